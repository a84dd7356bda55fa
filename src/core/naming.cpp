/*
 * Builds DNS labels from host names, derives mesh IPv6 addresses from IPv4 ones under a /64
 * prefix, and searches an error's cause chain for a message. IPv6FromIPv4 wraps a cause whose text
 * is exactly one of the header's error constants, so HasCause can tell its two failures apart by
 * exact comparison.
 */
#include "core/naming.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vover::core {

std::string SanitizeHostname(std::string_view name) {
  std::string out;
  out.reserve(std::min(name.size(), kMaxLabelLength));
  for (char c : name) {
    // The cap counts bytes written before trimming, so the result can be shorter than 63; "-My
    // Host!" becomes "-my-host-", then "my-host".
    if (out.size() >= kMaxLabelLength) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  size_t begin = out.find_first_not_of('-');
  // An empty name, or one made only of dashes, gives "".
  if (begin == std::string::npos) return "";
  size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

base::Prefix TeamIPv6Prefix() {
  static const std::array<uint8_t, 16> kBytes = {0xfd, 0x7a, 0x65, 0x6c, 0x6b, 0x00, 0x01, 0x00};
  return base::Prefix(base::Addr::FromV6Bytes(kBytes.data()), 64);
}

base::Result<base::Addr> IPv6FromIPv4(const base::Prefix& prefix, const base::Addr& v4) {
  if (!prefix.Valid() || prefix.Bits() != 64 || !prefix.Address().Is6()) {
    // An invalid prefix reports its length as -1; an IPv4 /64 cannot exist, but it is no
    // IPv6 prefix either.
    int bits = prefix.Valid() ? prefix.Bits() : -1;
    return base::Error::WithCause(fmt::format("{}: got /{}", kErrInvalidTeamPrefix, bits),
                                  base::Error::New(std::string(kErrInvalidTeamPrefix)),
                                  base::ErrorKind::kInvalid);
  }
  // Unmap turns an IPv4-mapped IPv6 address into IPv4; any other IPv6 address still fails Is4.
  base::Addr a = v4.Unmap();
  if (!a.Is4()) {
    return base::Error::WithCause(fmt::format("{}: {}", kErrInvalidIPv4ForMapping, v4.String()),
                                  base::Error::New(std::string(kErrInvalidIPv4ForMapping)),
                                  base::ErrorKind::kInvalid);
  }
  // Zero-initialised, so bytes 8 to 11 stay zero between the prefix and the IPv4 address.
  std::array<uint8_t, 16> b{};
  const uint8_t* p = prefix.Address().Data();
  for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = p[i];
  const uint8_t* q = a.Data();
  for (int i = 0; i < 4; i++) b[static_cast<size_t>(12 + i)] = q[i];
  return base::Addr::FromV6Bytes(b.data());
}

bool HasCause(const base::Error& err, std::string_view text) {
  // Walks from err through each Cause and stops at the first error that tests false.
  for (base::Error e = err; e; e = e.Cause()) {
    if (e.Message() == text) return true;
  }
  return false;
}

}  // namespace vover::core
