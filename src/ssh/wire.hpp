#pragma once

// The SSH wire encoding (RFC 4251 section 5): big-endian integers, length-prefixed strings,
// mpints and name-lists. Pure byte handling; every read is bounds-checked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vover::ssh {

// Appends to a byte string.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string* out) : out_(out) {}

  Writer& Byte(uint8_t v);
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  Writer& String(std::string_view s);
  // Raw bytes with no length in front.
  Writer& Raw(std::string_view s);
  // An unsigned big-endian magnitude as an mpint: leading zeros dropped, a zero byte in front
  // when the top bit is set.
  Writer& MpintUnsigned(std::string_view magnitude);
  Writer& NameList(const std::vector<std::string>& names);

  std::string& Out() { return *out_; }
  // The bytes written into the writer's own buffer (when built without an external one).
  std::string Take() { return std::move(own_); }

 private:
  std::string own_;
  std::string* out_ = &own_;
};

// Reads from a byte view. Every call returns false when the input is short or malformed,
// and then leaves the reader failed.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view in) : in_(in) {}

  bool Byte(uint8_t* v);
  bool Bool(bool* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  bool String(std::string_view* s);
  bool String(std::string* s);
  // The magnitude of a non-negative mpint (no leading zero bytes); negative values fail.
  bool MpintUnsigned(std::string_view* magnitude);
  // Comma-separated names; empty names and control characters fail.
  bool NameList(std::vector<std::string>* names);
  // Everything that is left.
  std::string_view Rest();

  bool Empty() const { return pos_ >= in_.size(); }
  size_t Remaining() const { return in_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    pos_ = in_.size();
    return false;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Splits a comma-separated name-list; false when a name is empty.
bool SplitNameList(std::string_view text, std::vector<std::string>* names);
std::string JoinNameList(const std::vector<std::string>& names);

}  // namespace vover::ssh
