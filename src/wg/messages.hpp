#pragma once

// The layout of WireGuard's handshake and transport messages: sizes, field offsets, where
// the MACs sit, and the sorting of what comes back to an initiator. Pure byte handling (no
// cryptography), so it builds everywhere and is fuzzed on its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vover::wg::noise {

// The first four bytes of every message: the type as a little-endian 32-bit value, i.e. the
// type byte followed by three zero bytes.
inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeTransport = 4;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kTimestampSize = 12;
inline constexpr size_t kCookieSize = 16;
inline constexpr size_t kCookieNonceSize = 24;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
// A transport message with an empty payload: header and tag.
inline constexpr size_t kKeepaliveSize = kTransportHeaderSize + kTagSize;

// mac1 covers everything before it, mac2 everything before it (mac1 included); both close
// the handshake messages.
constexpr size_t Mac1Offset(size_t messageSize) {
  return messageSize - 2 * kMacSize;
}
constexpr size_t Mac2Offset(size_t messageSize) {
  return messageSize - kMacSize;
}

// Field offsets.
namespace initiation {
inline constexpr size_t kSender = 4;
inline constexpr size_t kEphemeral = 8;
inline constexpr size_t kStatic = 40;                                // 32 + tag
inline constexpr size_t kTimestamp = kStatic + kKeySize + kTagSize;  // 12 + tag
inline constexpr size_t kMac1 = Mac1Offset(kInitiationSize);
inline constexpr size_t kMac2 = Mac2Offset(kInitiationSize);
static_assert(kTimestamp + kTimestampSize + kTagSize == kMac1);
}  // namespace initiation
namespace response {
inline constexpr size_t kSender = 4;
inline constexpr size_t kReceiver = 8;
inline constexpr size_t kEphemeral = 12;
inline constexpr size_t kEmpty = 44;  // the tag over an empty payload
inline constexpr size_t kMac1 = Mac1Offset(kResponseSize);
inline constexpr size_t kMac2 = Mac2Offset(kResponseSize);
static_assert(kEmpty + kTagSize == kMac1);
}  // namespace response
namespace cookie_reply {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kNonce = 8;
inline constexpr size_t kCookie = 32;  // 16 + tag
static_assert(kCookie + kCookieSize + kTagSize == kCookieReplySize);
}  // namespace cookie_reply
namespace transport {
inline constexpr size_t kReceiver = 4;
inline constexpr size_t kCounter = 8;
inline constexpr size_t kData = 16;
}  // namespace transport

using Initiation = std::array<uint8_t, kInitiationSize>;
using Keepalive = std::array<uint8_t, kKeepaliveSize>;
using Timestamp = std::array<uint8_t, kTimestampSize>;

struct InitiationFields {
  uint32_t sender = 0;
  std::array<uint8_t, kKeySize> ephemeral{};
  std::array<uint8_t, kKeySize + kTagSize> encryptedStatic{};
  std::array<uint8_t, kTimestampSize + kTagSize> encryptedTimestamp{};
};
// The message with both MACs zero; the MACs are computed over its bytes afterwards.
Initiation EncodeInitiation(const InitiationFields& f);

struct ResponseFields {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, kKeySize> ephemeral{};
  std::array<uint8_t, kTagSize> encryptedEmpty{};
  std::array<uint8_t, kMacSize> mac1{};
};

struct CookieReplyFields {
  uint32_t receiver = 0;
  std::array<uint8_t, kCookieNonceSize> nonce{};
  std::array<uint8_t, kCookieSize + kTagSize> encryptedCookie{};
};

enum class ReplyType { kOther, kResponse, kCookieReply };

struct Reply {
  ReplyType type = ReplyType::kOther;
  ResponseFields response;        // kResponse
  CookieReplyFields cookieReply;  // kCookieReply
};

// What an initiator may get back: a handshake response or a cookie reply, each of exactly its
// size and header. Anything else (other types, other sizes, a non-zero reserved byte) is
// kOther, to be ignored.
Reply ParseReply(std::span<const uint8_t> datagram);

// The 16-byte header of a transport message; the payload and tag follow.
std::array<uint8_t, kTransportHeaderSize> EncodeTransportHeader(uint32_t receiver,
                                                                uint64_t counter);

}  // namespace vover::wg::noise
