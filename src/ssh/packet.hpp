#pragma once

// Binary packet framing (RFC 4253 section 6): uint32 packet_length, byte padding_length,
// payload, random padding, then the cipher's tag. Pure byte handling; the ciphers live apart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vover::ssh {

// The largest packet_length accepted or sent, as OpenSSH bounds it.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;
// The largest payload that fits in such a packet with the largest block size and padding.
inline constexpr uint32_t kMaxPayload = kMaxPacketLength - 1 - 255;
inline constexpr size_t kMinPadding = 4;

// Padding bytes for a payload of `payloadLen`: at least 4, bringing the bytes the cipher
// blocks cover to a multiple of `blockSize` (at least 8). `lengthInBlocks` is true when the
// 4-byte length field counts (no cipher yet); AEAD modes leave it out.
uint8_t PaddingFor(size_t payloadLen, size_t blockSize, bool lengthInBlocks);

// Checks a packet_length before the body arrives: within bounds and aligned to the block.
bool PacketLengthValid(uint32_t packetLength, size_t blockSize, bool lengthInBlocks);

// Checks a decrypted packet body (padding_length, payload, padding: packet_length bytes) and
// returns the payload; false for a padding length that is short or overruns the body, or an
// empty payload.
bool SplitPacketBody(std::string_view body, std::string_view* payload);

// Frames one unencrypted packet, padding with zero bytes (tests and fuzzing; the transport
// pads with random bytes).
std::string FramePlainPacket(std::string_view payload);

// Parses one unencrypted packet from the front of `in`: kNeedMore until it is complete,
// kBad for a malformed frame.
enum class FrameStatus { kOk, kNeedMore, kBad };
FrameStatus ParsePlainPacket(std::string_view in, std::string_view* payload, size_t* consumed);

}  // namespace vover::ssh
