/*
 * Encodes and decodes SSH message payloads, whose first byte is the message number. Each decoder
 * starts with open, which resets the Reader and checks that number, then reads the fields in wire
 * order. Fixed-shape messages finish with done, which also rejects trailing bytes, while messages
 * ending in a free-form field return the remainder as a view. Encoders start from start and append
 * fields with Writer in the order the matching decoder reads them. Decoded string_view fields
 * point into the input payload and must not outlive it.
 */
#include "ssh/messages.hpp"

#include <fmt/format.h>

#include "ssh/wire.hpp"

namespace vover::ssh {
namespace {

// Positions the reader after the message number; false when the number differs.
bool open(std::string_view p, uint8_t type, Reader* r) {
  *r = Reader(p);
  uint8_t t;
  // An empty payload fails here, because there is no number byte to read.
  return r->Byte(&t) && t == type;
}

// Decoders without a trailing "rest" field reject trailing bytes.
bool done(const Reader& r) {
  // A failed earlier read still counts as failure even when nothing remains.
  return !r.Failed() && r.Empty();
}

// Every encoded payload begins with its message number byte.
std::string start(uint8_t type) {
  std::string s;
  s.push_back(static_cast<char>(type));
  return s;
}

}  // namespace

std::string OpenFailureReasonText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
    default:
      // Codes outside the four listed are shown by number, for example "unknown reason 7".
      return fmt::format("unknown reason {}", reason);
  }
}

std::string MessageName(uint8_t type) {
  switch (type) {
    case msg::kDisconnect:
      return "SSH_MSG_DISCONNECT";
    case msg::kIgnore:
      return "SSH_MSG_IGNORE";
    case msg::kUnimplemented:
      return "SSH_MSG_UNIMPLEMENTED";
    case msg::kDebug:
      return "SSH_MSG_DEBUG";
    case msg::kServiceRequest:
      return "SSH_MSG_SERVICE_REQUEST";
    case msg::kServiceAccept:
      return "SSH_MSG_SERVICE_ACCEPT";
    case msg::kExtInfo:
      return "SSH_MSG_EXT_INFO";
    case msg::kKexInit:
      return "SSH_MSG_KEXINIT";
    case msg::kNewKeys:
      return "SSH_MSG_NEWKEYS";
    case msg::kKexEcdhInit:
      return "SSH_MSG_KEX_ECDH_INIT";
    case msg::kKexEcdhReply:
      return "SSH_MSG_KEX_ECDH_REPLY";
    case msg::kUserauthRequest:
      return "SSH_MSG_USERAUTH_REQUEST";
    case msg::kUserauthFailure:
      return "SSH_MSG_USERAUTH_FAILURE";
    case msg::kUserauthSuccess:
      return "SSH_MSG_USERAUTH_SUCCESS";
    case msg::kUserauthBanner:
      return "SSH_MSG_USERAUTH_BANNER";
    case msg::kUserauthPkOk:
      return "SSH_MSG_USERAUTH_PK_OK";
    case msg::kGlobalRequest:
      return "SSH_MSG_GLOBAL_REQUEST";
    case msg::kRequestSuccess:
      return "SSH_MSG_REQUEST_SUCCESS";
    case msg::kRequestFailure:
      return "SSH_MSG_REQUEST_FAILURE";
    case msg::kChannelOpen:
      return "SSH_MSG_CHANNEL_OPEN";
    case msg::kChannelOpenConfirmation:
      return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION";
    case msg::kChannelOpenFailure:
      return "SSH_MSG_CHANNEL_OPEN_FAILURE";
    case msg::kChannelWindowAdjust:
      return "SSH_MSG_CHANNEL_WINDOW_ADJUST";
    case msg::kChannelData:
      return "SSH_MSG_CHANNEL_DATA";
    case msg::kChannelExtendedData:
      return "SSH_MSG_CHANNEL_EXTENDED_DATA";
    case msg::kChannelEof:
      return "SSH_MSG_CHANNEL_EOF";
    case msg::kChannelClose:
      return "SSH_MSG_CHANNEL_CLOSE";
    case msg::kChannelRequest:
      return "SSH_MSG_CHANNEL_REQUEST";
    case msg::kChannelSuccess:
      return "SSH_MSG_CHANNEL_SUCCESS";
    case msg::kChannelFailure:
      return "SSH_MSG_CHANNEL_FAILURE";
    default:
      // Numbers without a case are shown as "message N", for example "message 200".
      return fmt::format("message {}", type);
  }
}

bool DecodeDisconnect(std::string_view p, DisconnectMsg* m) {
  Reader r;
  if (!open(p, msg::kDisconnect, &r)) return false;
  if (!r.U32(&m->reason) || !r.String(&m->description)) return false;
  // Some peers leave out the language tag.
  m->language = {};
  if (!r.Empty() && !r.String(&m->language)) return false;
  return done(r);
}

bool DecodeKexInit(std::string_view p, KexInitMsg* m) {
  Reader r;
  if (!open(p, msg::kKexInit, &r)) return false;
  // The 16-byte cookie is read byte by byte; a payload shorter than 17 bytes fails here.
  for (auto& b : m->cookie) {
    if (!r.Byte(&b)) return false;
  }
  // The ten name-lists are read in this fixed wire order, which must match the loop in
  // EncodeKexInit.
  for (auto* list : {&m->kex, &m->hostKey, &m->cipherCtoS, &m->cipherStoC, &m->macCtoS, &m->macStoC,
                     &m->compCtoS, &m->compStoC, &m->langCtoS, &m->langStoC}) {
    if (!r.NameList(list)) return false;
  }
  return r.Bool(&m->firstKexFollows) && r.U32(&m->reserved) && done(r);
}

bool DecodeKexEcdhReply(std::string_view p, KexEcdhReplyMsg* m) {
  Reader r;
  if (!open(p, msg::kKexEcdhReply, &r)) return false;
  return r.String(&m->hostKey) && r.String(&m->serverPublic) && r.String(&m->signature) && done(r);
}

bool DecodeServiceAccept(std::string_view p, std::string_view* service) {
  Reader r;
  if (!open(p, msg::kServiceAccept, &r)) return false;
  return r.String(service) && done(r);
}

bool DecodeUserauthFailure(std::string_view p, UserauthFailureMsg* m) {
  Reader r;
  if (!open(p, msg::kUserauthFailure, &r)) return false;
  return r.NameList(&m->methods) && r.Bool(&m->partialSuccess) && done(r);
}

bool DecodeUserauthBanner(std::string_view p, UserauthBannerMsg* m) {
  Reader r;
  if (!open(p, msg::kUserauthBanner, &r)) return false;
  if (!r.String(&m->message)) return false;
  m->language = {};
  if (!r.Empty() && !r.String(&m->language)) return false;
  return done(r);
}

bool DecodeGlobalRequest(std::string_view p, GlobalRequestMsg* m) {
  Reader r;
  if (!open(p, msg::kGlobalRequest, &r)) return false;
  if (!r.String(&m->name) || !r.Bool(&m->wantReply)) return false;
  // The request-specific data stays undecoded for the handler, so there is no trailing-byte check.
  m->payload = r.Rest();
  return !r.Failed();
}

bool DecodeRequestReply(std::string_view p, bool* success, std::string_view* data) {
  // Read without a Reader: both reply types accept any trailing data, so there are no fields to
  // check.
  if (p.empty()) return false;
  uint8_t t = static_cast<uint8_t>(p[0]);
  if (t != msg::kRequestSuccess && t != msg::kRequestFailure) return false;
  *success = t == msg::kRequestSuccess;
  *data = p.substr(1);
  return true;
}

bool DecodeChannelOpen(std::string_view p, ChannelOpenMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelOpen, &r)) return false;
  if (!r.String(&m->type) || !r.U32(&m->sender) || !r.U32(&m->window) || !r.U32(&m->maxPacket))
    return false;
  // Channel-type-specific fields after maxPacket are left undecoded.
  m->extra = r.Rest();
  return !r.Failed();
}

bool DecodeChannelOpenConfirm(std::string_view p, ChannelOpenConfirmMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelOpenConfirmation, &r)) return false;
  if (!r.U32(&m->recipient) || !r.U32(&m->sender) || !r.U32(&m->window) || !r.U32(&m->maxPacket))
    return false;
  m->extra = r.Rest();
  return !r.Failed();
}

bool DecodeChannelOpenFailure(std::string_view p, ChannelOpenFailureMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelOpenFailure, &r)) return false;
  if (!r.U32(&m->recipient) || !r.U32(&m->reason) || !r.String(&m->description)) return false;
  m->language = {};
  if (!r.Empty() && !r.String(&m->language)) return false;
  return done(r);
}

bool DecodeWindowAdjust(std::string_view p, uint32_t* recipient, uint32_t* bytes) {
  Reader r;
  if (!open(p, msg::kChannelWindowAdjust, &r)) return false;
  return r.U32(recipient) && r.U32(bytes) && done(r);
}

bool DecodeChannelData(std::string_view p, ChannelDataMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelData, &r)) return false;
  // Plain data has no type code; zeroing it keeps a struct reused from extended data from carrying
  // an old code.
  m->dataType = 0;
  return r.U32(&m->recipient) && r.String(&m->data) && done(r);
}

bool DecodeChannelExtendedData(std::string_view p, ChannelDataMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelExtendedData, &r)) return false;
  return r.U32(&m->recipient) && r.U32(&m->dataType) && r.String(&m->data) && done(r);
}

// The caller picks the message number, so any message carrying only a recipient channel can be
// decoded here.
bool DecodeChannelOnly(std::string_view p, uint8_t type, uint32_t* recipient) {
  Reader r;
  if (!open(p, type, &r)) return false;
  return r.U32(recipient) && done(r);
}

bool DecodeChannelRequest(std::string_view p, ChannelRequestMsg* m) {
  Reader r;
  if (!open(p, msg::kChannelRequest, &r)) return false;
  if (!r.U32(&m->recipient) || !r.String(&m->type) || !r.Bool(&m->wantReply)) return false;
  // Request-specific fields after wantReply stay raw for the handler.
  m->payload = r.Rest();
  return !r.Failed();
}

bool DecodeUnimplemented(std::string_view p, uint32_t* seq) {
  Reader r;
  if (!open(p, msg::kUnimplemented, &r)) return false;
  return r.U32(seq) && done(r);
}

std::string EncodeDisconnect(uint32_t reason, std::string_view description) {
  std::string s = start(msg::kDisconnect);
  // An empty language tag is always written.
  Writer(&s).U32(reason).String(description).String("");
  return s;
}

std::string EncodeKexInit(const KexInitMsg& m) {
  std::string s = start(msg::kKexInit);
  Writer w(&s);
  // Cookie bytes first, then the lists in the same order DecodeKexInit reads them.
  for (uint8_t b : m.cookie) w.Byte(b);
  for (const auto* list : {&m.kex, &m.hostKey, &m.cipherCtoS, &m.cipherStoC, &m.macCtoS, &m.macStoC,
                           &m.compCtoS, &m.compStoC, &m.langCtoS, &m.langStoC}) {
    w.NameList(*list);
  }
  w.Bool(m.firstKexFollows).U32(m.reserved);
  return s;
}

std::string EncodeKexEcdhInit(std::string_view clientPublic) {
  std::string s = start(msg::kKexEcdhInit);
  Writer(&s).String(clientPublic);
  return s;
}

std::string EncodeKexEcdhReply(const KexEcdhReplyMsg& m) {
  std::string s = start(msg::kKexEcdhReply);
  Writer(&s).String(m.hostKey).String(m.serverPublic).String(m.signature);
  return s;
}

std::string EncodeNewKeys() {
  return start(msg::kNewKeys);
}

std::string EncodeServiceRequest(std::string_view service) {
  std::string s = start(msg::kServiceRequest);
  Writer(&s).String(service);
  return s;
}

std::string EncodeUnimplemented(uint32_t seq) {
  std::string s = start(msg::kUnimplemented);
  Writer(&s).U32(seq);
  return s;
}

std::string EncodeGlobalRequest(std::string_view name, bool wantReply, std::string_view payload) {
  std::string s = start(msg::kGlobalRequest);
  // The payload is appended raw, not length-prefixed, matching the Rest view DecodeGlobalRequest
  // returns.
  Writer(&s).String(name).Bool(wantReply).Raw(payload);
  return s;
}

std::string EncodeRequestReply(bool success, std::string_view data) {
  std::string s = start(success ? msg::kRequestSuccess : msg::kRequestFailure);
  // The reply data is appended raw after the number byte.
  s.append(data);
  return s;
}

std::string EncodeChannelOpen(const ChannelOpenMsg& m) {
  std::string s = start(msg::kChannelOpen);
  // extra is appended raw, as DecodeChannelOpen leaves it.
  Writer(&s).String(m.type).U32(m.sender).U32(m.window).U32(m.maxPacket).Raw(m.extra);
  return s;
}

std::string EncodeChannelOpenFailure(uint32_t recipient, uint32_t reason,
                                     std::string_view description) {
  std::string s = start(msg::kChannelOpenFailure);
  // An empty language tag is always written.
  Writer(&s).U32(recipient).U32(reason).String(description).String("");
  return s;
}

std::string EncodeWindowAdjust(uint32_t recipient, uint32_t bytes) {
  std::string s = start(msg::kChannelWindowAdjust);
  Writer(&s).U32(recipient).U32(bytes);
  return s;
}

std::string EncodeChannelOnly(uint8_t type, uint32_t recipient) {
  std::string s = start(type);
  Writer(&s).U32(recipient);
  return s;
}

// The fields here must match EncodeUserauthPublickey field for field, from the number byte through
// the key blob. The session id comes first as an SSH string and the signature is left out. If one
// changes without the other, the peer's signature check fails.
std::string UserauthSignedData(std::string_view sessionId, std::string_view user,
                               std::string_view service, std::string_view algorithm,
                               std::string_view keyBlob) {
  std::string s;
  Writer(&s)
      .String(sessionId)
      .Byte(msg::kUserauthRequest)
      .String(user)
      .String(service)
      .String("publickey")
      .Bool(true)
      .String(algorithm)
      .String(keyBlob);
  return s;
}

// User, service, algorithm and key blob must be the same values passed to UserauthSignedData for
// the signature.
std::string EncodeUserauthPublickey(std::string_view user, std::string_view service,
                                    std::string_view algorithm, std::string_view keyBlob,
                                    std::string_view signature) {
  std::string s = start(msg::kUserauthRequest);
  Writer(&s)
      .String(user)
      .String(service)
      .String("publickey")
      .Bool(true)
      .String(algorithm)
      .String(keyBlob)
      .String(signature);
  return s;
}

}  // namespace vover::ssh
