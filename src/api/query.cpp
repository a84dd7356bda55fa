/*
 * Keeps query parameters in a key-sorted map and renders them as form-encoded "key=value" pairs
 * joined by '&', with QueryEscape escaping each key and value byte by byte; an empty Query encodes
 * to "".
 */
#include "api/query.hpp"

namespace vover::api {

Query& Query::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
  return *this;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned cast keeps a byte such as 0xE9 from indexing kHex with a negative value; that
    // byte comes out as "%E9".
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, vs] : values_) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace vover::api
