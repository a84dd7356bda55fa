/*
 * Reads DNS messages in place and builds the few replies made locally. ReadName turns labels and
 * compression pointers into a flat Name. Reader walks the header, then the questions, then the
 * records, advancing one shared offset. ReadMessage runs a Reader once over the whole message to
 * fill MessageInfo and collect TTL offsets. ReadSOA re-reads one record's data using the record's
 * end as the limit. Builder appends to the caller's vector and writes the header counts only in
 * Finish, so Finish must be the last call.
 */
#include "tundns/wire/message.hpp"

#include <cstring>

#include "base/byteorder.hpp"

namespace vover::tundns::wire {

using base::LoadBE16;
using base::LoadBE32;
using base::StoreBE16;
using base::StoreBE32;

namespace {

// A name of 255 bytes has at most 127 labels; a chain of pointers longer than that can only
// be a loop (or pointers to pointers, which no encoder writes).
constexpr int kMaxPointerHops = 127;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  StoreBE16(b, v);
  out.insert(out.end(), b, b + 2);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  StoreBE32(b, v);
  out.insert(out.end(), b, b + 4);
}

void putName(std::vector<uint8_t>& out, const Name& n) {
  out.insert(out.end(), n.data, n.data + n.len);
}

// Characters that NameText writes as a backslash followed by the character itself.
bool special(uint8_t c) {
  switch (c) {
    case '.':
    case ' ':
    case '\'':
    case '@':
    case ';':
    case '(':
    case ')':
    case '"':
    case '\\':
      return true;
    default:
      return false;
  }
}

// Folds ASCII A-Z only; bytes at or above 0x80 stay as they are.
uint8_t foldByte(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

}  // namespace

std::string_view StatusText(Status s) {
  switch (s) {
    case Status::kOk:
      return "ok";
    case Status::kShort:
      return "message too short";
    case Status::kBadLabel:
      return "bad label type";
    case Status::kBadPointer:
      return "compression pointer out of range";
    case Status::kPointerLoop:
      return "too many compression pointers";
    case Status::kNameTooLong:
      return "name too long";
    case Status::kRdataOverflow:
      return "record data past the end";
    case Status::kBadRdata:
      return "bad record data";
  }
  // Reached only for a value outside the named enumerators.
  return "unknown";
}

Status ReadHeader(const uint8_t* msg, size_t len, Header* h) {
  if (len < kHeaderLen) return Status::kShort;
  h->id = LoadBE16(msg);
  h->flags = LoadBE16(msg + 2);
  h->qdcount = LoadBE16(msg + 4);
  h->ancount = LoadBE16(msg + 6);
  h->nscount = LoadBE16(msg + 8);
  h->arcount = LoadBE16(msg + 10);
  return Status::kOk;
}

void WriteHeader(uint8_t* p, const Header& h) {
  StoreBE16(p, h.id);
  StoreBE16(p + 2, h.flags);
  StoreBE16(p + 4, h.qdcount);
  StoreBE16(p + 6, h.ancount);
  StoreBE16(p + 8, h.nscount);
  StoreBE16(p + 10, h.arcount);
}

size_t Name::Labels() const {
  size_t n = 0;
  // Each step skips a length byte and that many label bytes, stopping at the root label or at len;
  // for 03 'w' 'w' 'w' 00 it counts 1.
  for (size_t i = 0; i < len && data[i] != 0; i += 1 + data[i]) n++;
  return n;
}

Status ReadName(const uint8_t* msg, size_t len, size_t off, Name* out, size_t* next) {
  size_t pos = off;
  size_t total = 0;  // uncompressed length so far
  int hops = 0;
  bool jumped = false;
  // On kOk the output ends with a root label and its len is at most 255. A label of length n adds
  // 1+n to total. For 03 'w' 'w' 'w' followed by C0 0C at offset 12, *next becomes 18 and reading
  // continues at offset 12.
  for (;;) {
    if (pos >= len) return Status::kShort;
    uint8_t c = msg[pos];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          // The root byte itself must also fit within the 255-byte limit.
          if (total + 1 > kMaxNameLen) return Status::kNameTooLong;
          if (out != nullptr) {
            out->data[total] = 0;
            out->len = static_cast<uint8_t>(total + 1);
          }
          if (!jumped) *next = pos + 1;
          return Status::kOk;
        }
        if (pos + 1 + c > len) return Status::kShort;
        // Room for this label and at least the root label after it.
        if (total + 1 + c + 1 > kMaxNameLen) return Status::kNameTooLong;
        // Copies the length byte together with its label, so data stays in wire form.
        if (out != nullptr) std::memcpy(out->data + total, msg + pos, 1 + size_t{c});
        total += 1 + size_t{c};
        pos += 1 + size_t{c};
        break;
      }
      case 0xC0: {
        if (pos + 2 > len) return Status::kShort;
        // The two top bits mark a pointer; the low 14 bits are an absolute offset. A pointer may
        // point forward, so only the hop count stops cycles.
        size_t target = LoadBE16(msg + pos) & 0x3FFF;
        if (target >= len) return Status::kBadPointer;
        if (++hops > kMaxPointerHops) return Status::kPointerLoop;
        // Only the first pointer sets *next; after a jump, the name's bytes in the message end
        // there.
        if (!jumped) {
          *next = pos + 2;
          jumped = true;
        }
        pos = target;
        break;
      }
      default:
        // 0x40 (extended labels, RFC 6891 dropped them) and 0x80 are reserved.
        return Status::kBadLabel;
    }
  }
}

std::string NameText(const Name& n, bool lower) {
  std::string s;
  // A len of 0 or 1 is the root name and prints as ".".
  if (n.len <= 1) return ".";
  s.reserve(n.len + 4);
  size_t i = 0;
  while (i < n.len && n.data[i] != 0) {
    size_t l = n.data[i];
    // The j < n.len bound keeps a length byte that claims more bytes than data holds from reading
    // past len.
    for (size_t j = i + 1; j <= i + l && j < n.len; j++) {
      uint8_t c = lower ? foldByte(n.data[j]) : n.data[j];
      if (special(c)) {
        s.push_back('\\');
        s.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7E) {
        // Three decimal digits, so byte 200 becomes "\200".
        char esc[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10), 0};
        s.append(esc, 4);
      } else {
        s.push_back(static_cast<char>(c));
      }
    }
    s.push_back('.');
    i += 1 + l;
  }
  return s;
}

bool NameFromText(std::string_view text, Name* out) {
  out->len = 0;
  if (text == ".") {
    out->data[0] = 0;
    out->len = 1;
    return true;
  }
  // Makes "a.bc." and "a.bc" give the same result, 01 'a' 02 'b' 'c' 00 with len 6.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  size_t total = 0;
  while (true) {
    size_t dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    // Rejects "a..b", a leading dot and empty text.
    if (label.empty() || label.size() > 63) return false;
    // Leaves room for the root label that is added after the loop.
    if (total + 1 + label.size() + 1 > kMaxNameLen) return false;
    out->data[total] = static_cast<uint8_t>(label.size());
    std::memcpy(out->data + total + 1, label.data(), label.size());
    total += 1 + label.size();
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  out->data[total] = 0;
  out->len = static_cast<uint8_t>(total + 1);
  return true;
}

bool NameEqualFold(const Name& a, const Name& b) {
  if (a.len != b.len) return false;
  for (size_t i = 0; i < a.len; i++) {
    // Length bytes are below 64, so folding them changes nothing.
    if (foldByte(a.data[i]) != foldByte(b.data[i])) return false;
  }
  return true;
}

Status Reader::ReadHeader(Header* h) {
  Status s = wire::ReadHeader(msg_, len_, h);
  // The offset moves only on success; questions start right after the 12 header bytes.
  if (s == Status::kOk) off_ = kHeaderLen;
  return s;
}

Status Reader::NextQuestion(Question* q) {
  size_t start = off_;
  size_t next = 0;
  Status s = ReadName(msg_, len_, off_, &q->name, &next);
  if (s != Status::kOk) return s;
  // Four bytes of type and class must follow the name.
  if (next + 4 > len_) return Status::kShort;
  q->type = LoadBE16(msg_ + next);
  q->qclass = LoadBE16(msg_ + next + 2);
  q->offset = start;
  q->end = next + 4;
  // An uncompressed name takes exactly its wire length in the message.
  q->compressed = (next - start) != q->name.len;
  off_ = q->end;
  return Status::kOk;
}

Status Reader::NextRecord(Record* r, Name* owner) {
  size_t start = off_;
  size_t next = 0;
  Status s = ReadName(msg_, len_, off_, owner, &next);
  if (s != Status::kOk) return s;
  // Type, class, TTL and rdlength take ten bytes after the owner name.
  if (next + 10 > len_) return Status::kShort;
  r->offset = start;
  r->type = LoadBE16(msg_ + next);
  r->rclass = LoadBE16(msg_ + next + 2);
  // Lets callers find the TTL field in the message bytes themselves.
  r->ttlOffset = next + 4;
  r->ttl = LoadBE32(msg_ + next + 4);
  r->rdlength = LoadBE16(msg_ + next + 8);
  r->rdataOffset = next + 10;
  // Checked before end and off_ change, so a failed record leaves the reader where it was.
  if (r->rdataOffset + r->rdlength > len_) return Status::kRdataOverflow;
  r->end = r->rdataOffset + r->rdlength;
  off_ = r->end;
  return Status::kOk;
}

Status ReadMessage(const uint8_t* msg, size_t len, MessageInfo* info,
                   std::vector<uint32_t>* ttlOffsets) {
  *info = MessageInfo{};
  Reader rd(msg, len);
  Status s = rd.ReadHeader(&info->header);
  if (s != Status::kOk) return s;
  const Header& h = info->header;
  for (uint16_t i = 0; i < h.qdcount; i++) {
    Question q;
    // Only the first question is kept. The others are still parsed into a scratch Question, so
    // that their bounds are checked and the offset moves past them.
    s = rd.NextQuestion(i == 0 ? &info->question : &q);
    if (s != Status::kOk) return s;
  }
  info->hasQuestion = h.qdcount > 0;
  // 65535 records of 11 bytes cannot fit in a message; the reader's bounds end the loop first.
  size_t records = size_t{h.ancount} + h.nscount + h.arcount;
  size_t answerAuthority = size_t{h.ancount} + h.nscount;
  for (size_t i = 0; i < records; i++) {
    Record r;
    s = rd.NextRecord(&r);
    if (s != Status::kOk) return s;
    // OPT records never count toward minTTL and never add a TTL offset, whatever section they are
    // in.
    if (r.type == kTypeOPT) {
      // Its TTL field is no TTL. RFC 6891 6.1.1: one OPT record at most, in the additional
      // section; more is a broken message.
      if (i >= answerAuthority) {
        if (info->hasOPT) return Status::kBadRdata;
        info->hasOPT = true;
        info->udpSize = r.rclass;
        // The DO flag is the top bit of the low 16 bits of the OPT TTL field.
        info->dnssecOK = (r.ttl & 0x8000u) != 0;
      }
      continue;
    }
    if (i < answerAuthority) {
      // The first counted record sets minTTL, so a starting value of 0 never wins.
      if (info->answerAuthorityRecords == 0 || r.ttl < info->minTTL) info->minTTL = r.ttl;
      info->answerAuthorityRecords++;
    }
    if (ttlOffsets != nullptr) ttlOffsets->push_back(static_cast<uint32_t>(r.ttlOffset));
  }
  // Anything after the last record is outside end.
  info->end = rd.Offset();
  return Status::kOk;
}

size_t ClientUDPSize(const MessageInfo& query) {
  // For example, an OPT size of 1232 gives 1232, while no OPT or a size of 400 gives 512.
  if (query.hasOPT && query.udpSize > kMinUDPSize) return query.udpSize;
  return kMinUDPSize;
}

Status ReadSOA(const uint8_t* msg, size_t len, const Record& r, SOA* out) {
  if (r.type != kTypeSOA) return Status::kBadRdata;
  size_t end = r.rdataOffset + r.rdlength;
  if (end > len) return Status::kRdataOverflow;
  size_t next = 0;
  // Names inside the data may point anywhere before it, but must not run past the record.
  Status s = ReadName(msg, end, r.rdataOffset, &out->mname, &next);
  // A name that runs past the record means the data is malformed, not the message short.
  if (s != Status::kOk) return s == Status::kShort ? Status::kBadRdata : s;
  s = ReadName(msg, end, next, &out->rname, &next);
  if (s != Status::kOk) return s == Status::kShort ? Status::kBadRdata : s;
  // After the two names, exactly five 32-bit fields must fill the data.
  if (next + 20 != end) return Status::kBadRdata;
  out->serial = LoadBE32(msg + next);
  out->refresh = LoadBE32(msg + next + 4);
  out->retry = LoadBE32(msg + next + 8);
  out->expire = LoadBE32(msg + next + 12);
  out->minimum = LoadBE32(msg + next + 16);
  return Status::kOk;
}

Builder::Builder(std::vector<uint8_t>& out, Header h) : out_(out), start_(out.size()), h_(h) {
  // Counts start at zero and grow with each Add call.
  h_.qdcount = h_.ancount = h_.nscount = h_.arcount = 0;
  // Reserves zeroed header bytes after anything already in out, so a message can be appended to
  // existing content.
  out_.resize(start_ + kHeaderLen);
}

void Builder::AddQuestion(const Name& name, uint16_t type, uint16_t qclass) {
  putName(out_, name);
  put16(out_, type);
  put16(out_, qclass);
  h_.qdcount++;
}

void Builder::addRecordHead(uint16_t type, uint32_t ttl, uint16_t rdlen) {
  put16(out_, type);
  put16(out_, kClassIN);
  put32(out_, ttl);
  put16(out_, rdlen);
}

void Builder::AddA(uint16_t ownerPtr, uint32_t ttl, const uint8_t addr[4]) {
  // The owner is a 2-byte compression pointer, for example 0xC00C.
  put16(out_, ownerPtr);
  addRecordHead(kTypeA, ttl, 4);
  out_.insert(out_.end(), addr, addr + 4);
  h_.ancount++;
}

void Builder::AddAAAA(uint16_t ownerPtr, uint32_t ttl, const uint8_t addr[16]) {
  put16(out_, ownerPtr);
  addRecordHead(kTypeAAAA, ttl, 16);
  out_.insert(out_.end(), addr, addr + 16);
  h_.ancount++;
}

void Builder::AddSOA(const Name& owner, uint32_t ttl, const SOA& soa, bool authority) {
  putName(out_, owner);
  // Names are written uncompressed, so for an mname of 9 bytes and an rname of 12 bytes the length
  // is 9+12+20 = 41.
  addRecordHead(kTypeSOA, ttl, static_cast<uint16_t>(soa.mname.len + soa.rname.len + 20));
  putName(out_, soa.mname);
  putName(out_, soa.rname);
  put32(out_, soa.serial);
  put32(out_, soa.refresh);
  put32(out_, soa.retry);
  put32(out_, soa.expire);
  put32(out_, soa.minimum);
  if (authority) {
    h_.nscount++;
  } else {
    h_.ancount++;
  }
}

void Builder::Finish() {
  // The header address is computed only now, because the appends above may have moved the vector's
  // storage.
  WriteHeader(out_.data() + start_, h_);
}

void TruncateReply(const Header& reply, const Question& q, std::vector<uint8_t>& out) {
  // Clears out, so the builder writes its header at offset 0.
  out.clear();
  Header h = reply;
  h.flags |= kFlagTC;
  // Builder zeroes every count, so the reply carries only the question added next.
  Builder b(out, h);
  b.AddQuestion(q.name, q.type, q.qclass);
  b.Finish();
}

}  // namespace vover::tundns::wire
