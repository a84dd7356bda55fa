/*
 * Builds and checks the unencrypted SSH binary packet layout. PaddingFor and PacketLengthValid
 * apply the same block arithmetic on the sending and receiving sides, and SplitPacketBody strips
 * padding_length and padding from a body. FramePlainPacket and ParsePlainPacket combine them for
 * 8-byte blocks with the length field counted.
 */
#include "ssh/packet.hpp"

#include "base/byteorder.hpp"

namespace vover::ssh {

uint8_t PaddingFor(size_t payloadLen, size_t blockSize, bool lengthInBlocks) {
  if (blockSize < 8) blockSize = 8;
  size_t covered = 1 + payloadLen + (lengthInBlocks ? 4 : 0);
  // Example: a 10-byte payload with the length counted covers 1+10+4 = 15 bytes, so pad = 8 - 7 =
  // 1, raised below to 9, for 24 bytes in all.
  size_t pad = blockSize - covered % blockSize;
  if (pad < kMinPadding) pad += blockSize;
  return static_cast<uint8_t>(pad);
}

bool PacketLengthValid(uint32_t packetLength, size_t blockSize, bool lengthInBlocks) {
  if (blockSize < 8) blockSize = 8;
  // 6 is the smallest length: the padding_length byte, 4 padding bytes and one payload byte.
  if (packetLength < 1 + kMinPadding + 1 || packetLength > kMaxPacketLength) return false;
  size_t covered = packetLength + (lengthInBlocks ? 4u : 0u);
  return covered % blockSize == 0;
}

bool SplitPacketBody(std::string_view body, std::string_view* payload) {
  if (body.size() < 2) return false;
  size_t pad = static_cast<uint8_t>(body[0]);
  // pad + 1 >= size also rejects padding that leaves no payload byte at all.
  if (pad < kMinPadding || pad + 1 >= body.size()) return false;
  *payload = body.substr(1, body.size() - 1 - pad);
  return true;
}

std::string FramePlainPacket(std::string_view payload) {
  uint8_t pad = PaddingFor(payload.size(), 8, true);
  uint32_t len = static_cast<uint32_t>(1 + payload.size() + pad);
  std::string out(4, '\0');
  base::StoreBE32(reinterpret_cast<uint8_t*>(out.data()), len);
  out.push_back(static_cast<char>(pad));
  out.append(payload);
  out.append(pad, '\0');
  return out;
}

FrameStatus ParsePlainPacket(std::string_view in, std::string_view* payload, size_t* consumed) {
  if (in.size() < 4) return FrameStatus::kNeedMore;
  uint32_t len = base::LoadBE32(reinterpret_cast<const uint8_t*>(in.data()));
  if (!PacketLengthValid(len, 8, true)) return FrameStatus::kBad;
  if (in.size() - 4 < len) return FrameStatus::kNeedMore;
  if (!SplitPacketBody(in.substr(4, len), payload)) return FrameStatus::kBad;
  *consumed = 4 + static_cast<size_t>(len);
  return FrameStatus::kOk;
}

}  // namespace vover::ssh
