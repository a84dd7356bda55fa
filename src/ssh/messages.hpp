/*
 * Declares the SSH message numbers, the disconnect and channel-open reason codes, plain structs
 * for decoded messages, and decode and encode functions per message. string_view fields in these
 * structs refer into the decoded payload, so that buffer must stay alive while a struct is in use.
 * The vector fields of KexInitMsg and UserauthFailureMsg hold their own strings. Encoders return a
 * new payload with the message number first.
 */
#pragma once

// SSH message codecs (RFC 4253, 4252, 4254). Decoded messages hold views into the payload
// they came from; a decoder returns false for a truncated, overlong or otherwise malformed
// payload and never reads past it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vover::ssh {

namespace msg {
// Each number here has a case in MessageName, so a new constant needs one there too.
inline constexpr uint8_t kDisconnect = 1;
inline constexpr uint8_t kIgnore = 2;
inline constexpr uint8_t kUnimplemented = 3;
inline constexpr uint8_t kDebug = 4;
inline constexpr uint8_t kServiceRequest = 5;
inline constexpr uint8_t kServiceAccept = 6;
inline constexpr uint8_t kExtInfo = 7;
inline constexpr uint8_t kKexInit = 20;
inline constexpr uint8_t kNewKeys = 21;
inline constexpr uint8_t kKexEcdhInit = 30;
inline constexpr uint8_t kKexEcdhReply = 31;
inline constexpr uint8_t kUserauthRequest = 50;
inline constexpr uint8_t kUserauthFailure = 51;
inline constexpr uint8_t kUserauthSuccess = 52;
inline constexpr uint8_t kUserauthBanner = 53;
inline constexpr uint8_t kUserauthPkOk = 60;
inline constexpr uint8_t kGlobalRequest = 80;
inline constexpr uint8_t kRequestSuccess = 81;
inline constexpr uint8_t kRequestFailure = 82;
inline constexpr uint8_t kChannelOpen = 90;
inline constexpr uint8_t kChannelOpenConfirmation = 91;
inline constexpr uint8_t kChannelOpenFailure = 92;
inline constexpr uint8_t kChannelWindowAdjust = 93;
inline constexpr uint8_t kChannelData = 94;
inline constexpr uint8_t kChannelExtendedData = 95;
inline constexpr uint8_t kChannelEof = 96;
inline constexpr uint8_t kChannelClose = 97;
inline constexpr uint8_t kChannelRequest = 98;
inline constexpr uint8_t kChannelSuccess = 99;
inline constexpr uint8_t kChannelFailure = 100;
}  // namespace msg

// Disconnect reason codes (RFC 4253 section 11.1) used here.
inline constexpr uint32_t kDisconnectProtocolError = 2;
inline constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
inline constexpr uint32_t kDisconnectMacError = 5;
inline constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;
inline constexpr uint32_t kDisconnectByApplication = 11;
inline constexpr uint32_t kDisconnectNoMoreAuthMethods = 14;

// Channel open failure codes (RFC 4254 section 5.1).
inline constexpr uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr uint32_t kOpenConnectFailed = 2;
inline constexpr uint32_t kOpenUnknownChannelType = 3;
inline constexpr uint32_t kOpenResourceShortage = 4;

// "administratively prohibited", "connect failed", ... or "unknown reason N".
std::string OpenFailureReasonText(uint32_t reason);
// The name of a message number for error texts ("SSH_MSG_KEXINIT", "message 200").
std::string MessageName(uint8_t type);

// language is left empty when the peer omitted it.
struct DisconnectMsg {
  uint32_t reason = 0;
  std::string_view description;
  std::string_view language;
};

// The ten lists are in wire order; DecodeKexInit and EncodeKexInit walk them in the same sequence.
struct KexInitMsg {
  std::array<uint8_t, 16> cookie{};
  std::vector<std::string> kex, hostKey, cipherCtoS, cipherStoC, macCtoS, macStoC, compCtoS,
      compStoC, langCtoS, langStoC;
  bool firstKexFollows = false;
  uint32_t reserved = 0;
};

struct KexEcdhReplyMsg {
  std::string_view hostKey;
  std::string_view serverPublic;
  std::string_view signature;
};

struct UserauthFailureMsg {
  std::vector<std::string> methods;
  bool partialSuccess = false;
};

struct UserauthBannerMsg {
  std::string_view message;
  std::string_view language;
};

struct GlobalRequestMsg {
  std::string_view name;
  bool wantReply = false;
  std::string_view payload;
};

// extra holds the channel-type-specific fields after maxPacket; EncodeChannelOpen appends it raw.
struct ChannelOpenMsg {
  std::string_view type;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t maxPacket = 0;
  std::string_view extra;
};

struct ChannelOpenConfirmMsg {
  uint32_t recipient = 0;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t maxPacket = 0;
  std::string_view extra;
};

struct ChannelOpenFailureMsg {
  uint32_t recipient = 0;
  uint32_t reason = 0;
  std::string_view description;
  std::string_view language;
};

// dataType stays 0 after DecodeChannelData.
struct ChannelDataMsg {
  uint32_t recipient = 0;
  uint32_t dataType = 0;  // extended data only
  std::string_view data;
};

// payload holds the request-specific fields that follow wantReply.
struct ChannelRequestMsg {
  uint32_t recipient = 0;
  std::string_view type;
  bool wantReply = false;
  std::string_view payload;
};

// Decoders take the whole payload, message number included, and check that number.
bool DecodeDisconnect(std::string_view p, DisconnectMsg* m);
bool DecodeKexInit(std::string_view p, KexInitMsg* m);
bool DecodeKexEcdhReply(std::string_view p, KexEcdhReplyMsg* m);
bool DecodeServiceAccept(std::string_view p, std::string_view* service);
bool DecodeUserauthFailure(std::string_view p, UserauthFailureMsg* m);
bool DecodeUserauthBanner(std::string_view p, UserauthBannerMsg* m);
bool DecodeGlobalRequest(std::string_view p, GlobalRequestMsg* m);
// SSH_MSG_REQUEST_SUCCESS or _FAILURE; the rest of the message is the reply's data.
bool DecodeRequestReply(std::string_view p, bool* success, std::string_view* data);
bool DecodeChannelOpen(std::string_view p, ChannelOpenMsg* m);
bool DecodeChannelOpenConfirm(std::string_view p, ChannelOpenConfirmMsg* m);
bool DecodeChannelOpenFailure(std::string_view p, ChannelOpenFailureMsg* m);
bool DecodeWindowAdjust(std::string_view p, uint32_t* recipient, uint32_t* bytes);
bool DecodeChannelData(std::string_view p, ChannelDataMsg* m);
bool DecodeChannelExtendedData(std::string_view p, ChannelDataMsg* m);
// SSH_MSG_CHANNEL_EOF, _CLOSE, _SUCCESS or _FAILURE: only the recipient channel.
bool DecodeChannelOnly(std::string_view p, uint8_t type, uint32_t* recipient);
bool DecodeChannelRequest(std::string_view p, ChannelRequestMsg* m);
bool DecodeUnimplemented(std::string_view p, uint32_t* seq);

// Writes the description followed by an empty language tag.
std::string EncodeDisconnect(uint32_t reason, std::string_view description);
std::string EncodeKexInit(const KexInitMsg& m);
std::string EncodeKexEcdhInit(std::string_view clientPublic);
std::string EncodeKexEcdhReply(const KexEcdhReplyMsg& m);
std::string EncodeNewKeys();
std::string EncodeServiceRequest(std::string_view service);
std::string EncodeUnimplemented(uint32_t seq);
std::string EncodeGlobalRequest(std::string_view name, bool wantReply, std::string_view payload);
// data is appended raw after the number byte.
std::string EncodeRequestReply(bool success, std::string_view data);
std::string EncodeChannelOpen(const ChannelOpenMsg& m);
std::string EncodeChannelOpenFailure(uint32_t recipient, uint32_t reason,
                                     std::string_view description);
std::string EncodeWindowAdjust(uint32_t recipient, uint32_t bytes);
// Builds the recipient-only messages that DecodeChannelOnly reads.
std::string EncodeChannelOnly(uint8_t type, uint32_t recipient);

// The bytes a user-authentication signature covers (RFC 4252 section 7).
std::string UserauthSignedData(std::string_view sessionId, std::string_view user,
                               std::string_view service, std::string_view algorithm,
                               std::string_view keyBlob);
// SSH_MSG_USERAUTH_REQUEST for "publickey" with a signature.
std::string EncodeUserauthPublickey(std::string_view user, std::string_view service,
                                    std::string_view algorithm, std::string_view keyBlob,
                                    std::string_view signature);

}  // namespace vover::ssh
