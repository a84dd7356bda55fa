/*
 * Turns typed values into the text of an nft script. Each token overload renders one argument, and
 * a bad value records an error through fail while yielding empty text. appendLine then copies the
 * literal, putting the next token into each "{}" and noting any mismatch in counts. Only the first
 * error is kept.
 */
#include "tunroute/nft_script.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"

namespace vover::tunroute {

namespace detail {
void invalidNftIdentifier() {}
}  // namespace detail

base::Result<IfName> IfName::Parse(std::string_view s) {
  auto bad = [&]() {
    return base::KindErrorf(base::ErrorKind::kInvalid, "invalid interface name {}", base::Quote(s));
  };
  // A name that is empty, longer than 15 characters or starts with '-' is refused before its
  // characters are checked.
  if (s.empty() || s.size() > 15 || s[0] == '-') return bad();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return bad();
  }
  return IfName(std::string(s));
}

void NftScript::fail(std::string why) {
  // Later failures leave the first message in place.
  if (!err_) err_ = base::Error::New("nft script: " + why, base::ErrorKind::kInvalid);
}

std::string NftScript::token(NftHex v) {
  return fmt::format("0x{:x}", v.value);
}

std::string NftScript::token(const base::Addr& a) {
  if (!a.Valid()) {
    fail("invalid address");
    return {};
  }
  return a.String();
}

std::string NftScript::token(const base::Prefix& p) {
  if (!p.Valid()) {
    fail("invalid prefix");
    return {};
  }
  return p.Masked().String();
}

std::string NftScript::token(std::span<const base::Prefix> list) {
  if (list.empty()) {
    fail("empty element list");
    return {};
  }
  std::string out;
  out.reserve(list.size() * 20);
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += token(p);
  }
  return out;
}

void NftScript::appendLine(std::string_view fmt, const std::vector<std::string>& parts) {
  if (!text_.empty()) text_ += '\n';
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    // Only the pair "{}" is a placeholder; a lone brace is copied as plain text.
    if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      if (next < parts.size()) {
        text_ += parts[next];
      } else {
        fail("more placeholders than arguments");
      }
      next++;
      i++;
      continue;
    }
    text_ += fmt[i];
  }
  if (next < parts.size()) fail("more arguments than placeholders");
}

}  // namespace vover::tunroute
