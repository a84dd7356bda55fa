#pragma once

// Packet protection: chacha20-poly1305@openssh.com and AES-GCM (RFC 5647 as OpenSSH runs it),
// both from OpenSSL EVP, and the "none" framing of the first key exchange. Every cipher works
// in place on one packet laid out as uint32 packet_length, then the body of packet_length
// bytes, then TagSize() bytes of tag.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::ssh {

class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  virtual const char* Name() const = 0;
  // Padding block of the body (8 at least).
  virtual size_t BlockSize() const = 0;
  virtual size_t TagSize() const = 0;
  // True when the length field is part of the padded blocks (no cipher yet).
  virtual bool LengthInBlocks() const = 0;
  // Encrypts p[0, 4 + bodyLen) in place and writes the tag after it.
  virtual void Seal(uint32_t seq, uint8_t* p, size_t bodyLen) = 0;
  // As Seal, with the n body bytes from `off` on (p + 4 + off) read from src instead: the
  // cipher takes them from where they are as it encrypts, so a payload is not copied into the
  // packet first. The same packet as a copy and Seal give.
  virtual void SealFrom(uint32_t seq, uint8_t* p, size_t bodyLen, size_t off, const uint8_t* src,
                        size_t n);
  // packet_length from the first four bytes as they arrived; leaves them unchanged.
  virtual uint32_t DecryptLength(uint32_t seq, const uint8_t* p) = 0;
  // Checks the tag and decrypts the body in place; false when the packet was tampered with.
  virtual bool Open(uint32_t seq, uint8_t* p, size_t bodyLen) = 0;
};

std::unique_ptr<PacketCipher> NewNoneCipher();

size_t CipherKeyLength(const std::string& name);
size_t CipherIVLength(const std::string& name);
// `seal` picks the direction: true for the packets we send.
base::Result<std::unique_ptr<PacketCipher>> NewPacketCipher(const std::string& name,
                                                            std::string_view key,
                                                            std::string_view iv, bool seal);

}  // namespace vover::ssh
