#pragma once

// nft scripts built only from typed values. The fixed text of a line can only be a string
// literal of this program; everything that varies is a parsed address or network (written
// in canonical form), a checked interface name, a compile-time checked identifier or a
// number. Nothing from outside can close a set, end a statement or start a new command.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"

namespace vover::tunroute {

namespace detail {
// Called only when a literal fails its compile-time check, which makes the build fail.
void invalidNftIdentifier();
}  // namespace detail

// Fixed script text: only string literals convert, so the text is part of the program.
class NftLit {
 public:
  template <size_t N>
  consteval NftLit(const char (&s)[N]) : text_(s, N - 1) {}  // NOLINT: implicit by design
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// A table, chain or set name: a literal of [A-Za-z_][A-Za-z0-9_]*, checked when compiled.
class NftIdent {
 public:
  template <size_t N>
  consteval NftIdent(const char (&s)[N]) : text_(s, N - 1) {  // NOLINT: implicit by design
    if (N < 2) detail::invalidNftIdentifier();
    for (size_t i = 0; i + 1 < N; i++) {
      char c = s[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!letter && !(digit && i > 0)) detail::invalidNftIdentifier();
    }
  }
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// A network interface name as this program accepts one: 1 to 15 of [A-Za-z0-9_.-], not
// starting with '-' (so it is never read as an option either). Linux itself allows quotes,
// braces and semicolons in names, which is why a name is checked before it goes anywhere.
class IfName {
 public:
  static base::Result<IfName> Parse(std::string_view s);
  const std::string& String() const { return s_; }

 private:
  explicit IfName(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// A number written in hexadecimal ("0x7171").
struct NftHex {
  uint32_t value;
};

class NftScript {
 public:
  // Appends one line: the literal with each "{}" replaced by the next argument. Arguments:
  // NftLit, NftIdent, IfName, base::Addr, base::Prefix (its network, canonical), a list of
  // prefixes (networks joined by ", "), uint32_t (decimal), NftHex. An invalid address or
  // prefix, an empty list or a count that does not match the placeholders makes the whole
  // script invalid (Err), and runNft refuses it.
  template <class... A>
  NftScript& Line(NftLit fmt, const A&... args) {
    std::vector<std::string> parts;
    parts.reserve(sizeof...(A));
    (parts.push_back(token(args)), ...);
    appendLine(fmt.Text(), parts);
    return *this;
  }

  const std::string& Text() const { return text_; }
  const base::Error& Err() const { return err_; }
  bool Empty() const { return text_.empty(); }

 private:
  void appendLine(std::string_view fmt, const std::vector<std::string>& parts);
  void fail(std::string why);
  std::string token(const NftLit& v) { return std::string(v.Text()); }
  std::string token(const NftIdent& v) { return std::string(v.Text()); }
  std::string token(const IfName& v) { return v.String(); }
  std::string token(uint32_t v) { return std::to_string(v); }
  std::string token(NftHex v);
  std::string token(const base::Addr& a);
  std::string token(const base::Prefix& p);
  std::string token(std::span<const base::Prefix> list);
  std::string token(const std::vector<base::Prefix>& list) {
    return token(std::span<const base::Prefix>(list));
  }

  std::string text_;
  base::Error err_;
};

}  // namespace vover::tunroute
