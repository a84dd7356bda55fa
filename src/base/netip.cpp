#include "base/netip.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vover::base {

namespace {
// These twelve bytes are written ahead of every IPv4 address by FromV4Bytes and tested by Is4In6.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return FromV4Bytes(v);
}

Addr Addr::FromV4Bytes(const uint8_t* b4) {
  Addr r;
  std::memcpy(r.b_.data(), kMappedPrefix, 12);
  std::memcpy(r.b_.data() + 12, b4, 4);
  r.family_ = 4;
  return r;
}

Addr Addr::FromV6Bytes(const uint8_t* b16) {
  Addr r;
  std::memcpy(r.b_.data(), b16, 16);
  r.family_ = 6;
  return r;
}

Addr Addr::FromV4Uint(uint32_t v) {
  // The most significant byte comes first: 0x0A000001 gives 10.0.0.1.
  return V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

uint32_t Addr::V4Uint() const {
  if (!Is4()) return 0;
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) |
         uint32_t{b_[15]};
}

Result<Addr> Addr::Parse(std::string_view text) {
  std::string s(text);
  auto bad = [&]() {
    return Error::New("ParseAddr(\"" + s + "\"): unable to parse IP", ErrorKind::kInvalid);
  };
  // 45 is INET6_ADDRSTRLEN less its terminator, the longest text inet_ntop writes, so longer input
  // is refused before parsing.
  if (s.empty() || s.size() > 45) return bad();
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return bad();
    return FromV4Bytes(buf);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return bad();
  return FromV6Bytes(buf);
}

bool Addr::Is4In6() const {
  return Is6() && std::memcmp(b_.data(), kMappedPrefix, 12) == 0;
}

Addr Addr::Unmap() const {
  return Is4In6() ? FromV4Bytes(b_.data() + 12) : *this;
}

bool Addr::IsUnspecified() const {
  if (!Valid()) return false;
  for (size_t i = 0; i < Size(); i++) {
    if (Data()[i] != 0) return false;
  }
  return true;
}

bool Addr::IsLoopback() const {
  // Every 127.x.x.x counts for IPv4. For IPv6 only ::1 counts.
  if (Is4()) return b_[12] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; i++) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return Is6() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool Addr::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return Is6() && b_[0] == 0xff;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    // For 172 the high nibble of the second byte must be 1, which covers 172.16 to 172.31.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) ||
           (b_[12] == 192 && b_[13] == 168);
  }
  return Is6() && (b_[0] & 0xfe) == 0xfc;
}

std::string Addr::String() const {
  if (!Valid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(Is4() ? AF_INET : AF_INET6, Data(), buf, sizeof buf);
  return buf;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  std::string s(text);
  auto slash = s.rfind('/');
  if (slash == std::string::npos) {
    return Error::New("netip.ParsePrefix(\"" + s + "\"): no '/'", ErrorKind::kInvalid);
  }
  auto addr = Addr::Parse(std::string_view(s).substr(0, slash));
  if (!addr) {
    return Error::New("netip.ParsePrefix(\"" + s + "\"): " + addr.Err().Message(),
                      ErrorKind::kInvalid);
  }
  std::string_view bits = std::string_view(s).substr(slash + 1);
  auto badBits = [&]() {
    return Error::New(
        "netip.ParsePrefix(\"" + s + "\"): bad bits after slash: \"" + std::string(bits) + "\"",
        ErrorKind::kInvalid);
  };
  // One to three digits with no leading zero, so "08" and "0032" are refused while "0" passes.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return badBits();
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return badBits();
    n = n * 10 + (c - '0');
  }
  // The range depends on the family: /33 is refused for IPv4 while /128 is accepted for IPv6.
  if (n > addr->BitLen()) {
    return Error::New("netip.ParsePrefix(\"" + s + "\"): prefix length out of range",
                      ErrorKind::kInvalid);
  }
  return Prefix(*addr, n);
}

Prefix Prefix::Masked() const {
  if (!Valid()) return Prefix();
  uint8_t b[16];
  size_t n = addr_.Size();
  std::memcpy(b, addr_.Data(), n);
  for (size_t i = 0; i < n; i++) {
    int keep = bits_ - static_cast<int>(i) * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  return Prefix(addr_.Is4() ? Addr::FromV4Bytes(b) : Addr::FromV6Bytes(b), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!Valid() || !a.Valid() || a.Is4() != addr_.Is4()) return false;
  // The address is masked to this prefix's length and compared with the network. Families must
  // match, so an IPv4 prefix never contains a mapped IPv6 address.
  return Prefix(a, bits_).Masked().addr_ == Masked().addr_;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!Valid() || !o.Valid() || addr_.Is4() != o.addr_.Is4()) return false;
  // Two prefixes overlap exactly when they agree on the shorter length.
  int min = bits_ < o.bits_ ? bits_ : o.bits_;
  return Prefix(addr_, min).Masked().addr_ == Prefix(o.addr_, min).Masked().addr_;
}

std::string Prefix::String() const {
  if (!Valid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return hp.Err();
  auto a = Addr::Parse(hp->first);
  if (!a) return a.Err();
  const std::string& p = hp->second;
  // The five-digit cap keeps v from overflowing before the range check. Leading zeros pass, so
  // "0053" gives 53.
  if (p.empty() || p.size() > 5)
    return Error::New("invalid port \"" + p + "\"", ErrorKind::kInvalid);
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Error::New("invalid port \"" + p + "\"", ErrorKind::kInvalid);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return Error::New("invalid port \"" + p + "\"", ErrorKind::kInvalid);
  return AddrPort(*a, static_cast<uint16_t>(v));
}

std::string AddrPort::String() const {
  return JoinHostPort(addr_.String(), std::to_string(port_));
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  std::string s(hp);
  auto fail = [&](const char* why) {
    return Error::New("address " + s + ": " + why, ErrorKind::kInvalid);
  };
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host, port = s.substr(colon + 1);
  // In the bracketed form the `]` must come directly before the last colon. "[::1]x:53" reports a
  // missing port, while "[::1]:53:1" reports too many colons.
  if (!s.empty() && s[0] == '[') {
    auto end = s.find(']');
    if (end == std::string::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, colon);
    // An unbracketed host may not hold a colon, so "::1:53" fails.
    if (host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (host.find('[') != std::string::npos || host.find(']') != std::string::npos ||
      port.find('[') != std::string::npos || port.find(']') != std::string::npos) {
    return fail("unexpected bracket in address");
  }
  return std::make_pair(host, port);
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace vover::base
