/*
 * Builds initiation messages and transport headers at the offsets of messages.hpp, and sorts the
 * datagrams an initiator receives into responses, cookie replies or neither. All integers are
 * little-endian.
 */
#include "wg/messages.hpp"

#include <algorithm>

#include "base/byteorder.hpp"

namespace vover::wg::noise {

Initiation EncodeInitiation(const InitiationFields& f) {
  // Zero-filled, so the reserved bytes and both MACs stay zero until the caller computes the MACs
  // over these bytes.
  Initiation m{};
  base::StoreLE32(m.data(), kTypeInitiation);
  base::StoreLE32(m.data() + initiation::kSender, f.sender);
  std::copy(f.ephemeral.begin(), f.ephemeral.end(), m.begin() + initiation::kEphemeral);
  std::copy(f.encryptedStatic.begin(), f.encryptedStatic.end(), m.begin() + initiation::kStatic);
  std::copy(f.encryptedTimestamp.begin(), f.encryptedTimestamp.end(),
            m.begin() + initiation::kTimestamp);
  return m;
}

Reply ParseReply(std::span<const uint8_t> d) {
  Reply r;
  if (d.size() < 4) return r;
  // The whole 32-bit word is compared, so a non-zero reserved byte fails every match: bytes 02 00
  // 00 01 load as 0x01000002, and the datagram stays kOther.
  uint32_t type = base::LoadLE32(d.data());
  const uint8_t* p = d.data();
  // The size must match exactly, so a response with trailing bytes is kOther as well.
  if (type == kTypeResponse && d.size() == kResponseSize) {
    r.type = ReplyType::kResponse;
    r.response.sender = base::LoadLE32(p + response::kSender);
    r.response.receiver = base::LoadLE32(p + response::kReceiver);
    std::copy_n(p + response::kEphemeral, kKeySize, r.response.ephemeral.begin());
    std::copy_n(p + response::kEmpty, kTagSize, r.response.encryptedEmpty.begin());
    std::copy_n(p + response::kMac1, kMacSize, r.response.mac1.begin());
  } else if (type == kTypeCookieReply && d.size() == kCookieReplySize) {
    r.type = ReplyType::kCookieReply;
    r.cookieReply.receiver = base::LoadLE32(p + cookie_reply::kReceiver);
    std::copy_n(p + cookie_reply::kNonce, kCookieNonceSize, r.cookieReply.nonce.begin());
    std::copy_n(p + cookie_reply::kCookie, r.cookieReply.encryptedCookie.size(),
                r.cookieReply.encryptedCookie.begin());
  }
  return r;
}

std::array<uint8_t, kTransportHeaderSize> EncodeTransportHeader(uint32_t receiver,
                                                                uint64_t counter) {
  std::array<uint8_t, kTransportHeaderSize> h{};
  base::StoreLE32(h.data(), kTypeTransport);
  base::StoreLE32(h.data() + transport::kReceiver, receiver);
  // The 64-bit counter fills bytes 8 to 15, so the header ends where transport::kData begins.
  base::StoreLE64(h.data() + transport::kCounter, counter);
  return h;
}

}  // namespace vover::wg::noise
