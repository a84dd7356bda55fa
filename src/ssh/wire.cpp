/*
 * Encodes and decodes SSH wire values. Writer appends to a caller's string or to its own buffer.
 * Reader walks a view with a position and a sticky failure flag. After a failed read the position
 * jumps to the end, so every later read fails and Rest returns empty. A caller can therefore check
 * Failed once after a sequence of reads.
 */
#include "ssh/wire.hpp"

#include "base/byteorder.hpp"

namespace vover::ssh {

Writer& Writer::Byte(uint8_t v) {
  out_->push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  uint8_t b[4];
  base::StoreBE32(b, v);
  out_->append(reinterpret_cast<const char*>(b), 4);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  uint8_t b[8];
  base::StoreBE64(b, v);
  out_->append(reinterpret_cast<const char*>(b), 8);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_->append(s);
  return *this;
}

Writer& Writer::Raw(std::string_view s) {
  out_->append(s);
  return *this;
}

Writer& Writer::MpintUnsigned(std::string_view m) {
  size_t i = 0;
  while (i < m.size() && m[i] == 0) i++;
  m.remove_prefix(i);
  bool pad = !m.empty() && (static_cast<uint8_t>(m[0]) & 0x80) != 0;
  U32(static_cast<uint32_t>(m.size() + (pad ? 1 : 0)));
  if (pad) out_->push_back('\0');
  out_->append(m);
  return *this;
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  return String(JoinNameList(names));
}

bool Reader::Byte(uint8_t* v) {
  if (failed_ || Remaining() < 1) return fail();
  *v = static_cast<uint8_t>(in_[pos_++]);
  return true;
}

bool Reader::Bool(bool* v) {
  uint8_t b;
  if (!Byte(&b)) return false;
  *v = b != 0;
  return true;
}

bool Reader::U32(uint32_t* v) {
  if (failed_ || Remaining() < 4) return fail();
  *v = base::LoadBE32(reinterpret_cast<const uint8_t*>(in_.data() + pos_));
  pos_ += 4;
  return true;
}

bool Reader::U64(uint64_t* v) {
  if (failed_ || Remaining() < 8) return fail();
  *v = base::LoadBE64(reinterpret_cast<const uint8_t*>(in_.data() + pos_));
  pos_ += 8;
  return true;
}

bool Reader::String(std::string_view* s) {
  uint32_t n;
  if (!U32(&n)) return false;
  // n comes from the input, so it is checked against what is left before any bytes are taken.
  if (Remaining() < n) return fail();
  *s = in_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::String(std::string* s) {
  std::string_view v;
  if (!String(&v)) return false;
  s->assign(v);
  return true;
}

bool Reader::MpintUnsigned(std::string_view* m) {
  std::string_view v;
  if (!String(&v)) return false;
  // A first byte with the top bit set would make the value negative.
  if (!v.empty() && (static_cast<uint8_t>(v[0]) & 0x80) != 0) return fail();
  // A leading zero is only allowed in front of a byte with its top bit set.
  if (v.size() >= 2 && v[0] == 0 && (static_cast<uint8_t>(v[1]) & 0x80) == 0) return fail();
  // Zero must be encoded as the empty string, so a lone zero byte is not minimal.
  if (v.size() == 1 && v[0] == 0) return fail();
  // After the checks, the one allowed leading zero is dropped and a minimal magnitude remains.
  if (!v.empty() && v[0] == 0) v.remove_prefix(1);
  *m = v;
  return true;
}

bool Reader::NameList(std::vector<std::string>* names) {
  std::string_view v;
  if (!String(&v)) return false;
  for (char c : v) {
    // Spaces, control characters and bytes from 0x7f upward fail before splitting.
    if (static_cast<uint8_t>(c) <= 0x20 || static_cast<uint8_t>(c) >= 0x7f) return fail();
  }
  if (!SplitNameList(v, names)) return fail();
  return true;
}

std::string_view Reader::Rest() {
  if (failed_) return {};
  auto r = in_.substr(pos_);
  pos_ = in_.size();
  return r;
}

bool SplitNameList(std::string_view text, std::vector<std::string>* names) {
  names->clear();
  if (text.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view name =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Empty names fail, so "a,,b" and the trailing comma of "a," are both rejected; empty text
    // yields an empty list.
    if (name.empty()) return false;
    names->emplace_back(name);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

std::string JoinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out += ',';
    out += names[i];
  }
  return out;
}

}  // namespace vover::ssh
