#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace vover::base {

// An IPv4 or IPv6 address held by value, or the invalid zero value. Parsing is strict
// (dotted quad without leading zeros, RFC 4291 text, no zones), so a parsed value always
// prints in one canonical form.
class Addr {
 public:
  Addr() = default;
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr FromV4Bytes(const uint8_t* b4);
  static Addr FromV6Bytes(const uint8_t* b16);
  // Host-order 32-bit value, as a kernel attribute decoder would hold it.
  static Addr FromV4Uint(uint32_t v);
  static Result<Addr> Parse(std::string_view text);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; any other address unchanged.
  Addr Unmap() const;
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // The address bytes in network order: 4 for IPv4, 16 for IPv6.
  const uint8_t* Data() const { return family_ == 4 ? b_.data() + 12 : b_.data(); }
  size_t Size() const { return family_ == 4 ? 4 : family_ == 6 ? 16 : 0; }
  uint32_t V4Uint() const;  // host-order value of an IPv4 address

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsPrivate() const;  // RFC 1918 and fc00::/7

  // Canonical text; "invalid IP" for the zero value.
  std::string String() const;

  auto operator<=>(const Addr&) const = default;

 private:
  // IPv4 is kept at the end of the 16 bytes, as ::ffff:a.b.c.d would be, with family 4.
  std::array<uint8_t, 16> b_{};
  uint8_t family_ = 0;
};

// An address with a prefix length. Parse keeps the host bits ("10.1.2.3/16");
// Masked() gives the network.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);
  // A prefix covering exactly one address (/32 or /128).
  static Prefix Host(Addr a) { return Prefix(a, a.BitLen()); }

  bool Valid() const { return addr_.Valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  bool Overlaps(const Prefix& o) const;
  bool IsSingleIP() const { return Valid() && bits_ == addr_.BitLen(); }
  // "10.1.0.0/16"; "invalid Prefix" for the zero value.
  std::string String() const;

  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// An address with a port: "1.2.3.4:53", "[::1]:53".
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr a, uint16_t port) : addr_(a), port_(port) {}
  static Result<AddrPort> Parse(std::string_view text);
  const Addr& Address() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool Valid() const { return addr_.Valid(); }
  std::string String() const;
  auto operator<=>(const AddrPort&) const = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// "host:port" split as Go's net.SplitHostPort does: brackets required around an IPv6 host.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Brackets an IPv6 literal.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace vover::base
