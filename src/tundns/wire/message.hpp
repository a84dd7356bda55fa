#pragma once

// DNS wire format (RFC 1035, 3597, 6891): reading messages in place, without copying them,
// and building the few replies the stub makes itself. Forwarded messages are never
// re-encoded: the stub hands on the bytes it got, so a reader only has to say where things
// are (names, records, TTL fields) and that every length stays inside the message.
//
// No allocation on the read path and no C library beyond the standard one: this code is also
// built for small 32-bit big-endian routers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vover::tundns::wire {

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameLen = 255;  // wire form, root label included
inline constexpr size_t kMaxMessageLen = 65535;
// The UDP payload a client accepts without EDNS (RFC 1035 4.2.1).
inline constexpr size_t kMinUDPSize = 512;

// Record types and classes the stub names; any other number is carried through untouched.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kOpcodeQuery = 0;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

// Header flag bits (the second 16-bit word).
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;
inline constexpr uint16_t kFlagAD = 0x0020;
inline constexpr uint16_t kFlagCD = 0x0010;

// Why a message was not readable; kOk when it was.
enum class Status {
  kOk = 0,
  kShort,          // the message ends inside a header, name, question or record
  kBadLabel,       // a label type other than a length or a pointer (0x40, 0x80)
  kBadPointer,     // a compression pointer outside the message
  kPointerLoop,    // more pointer hops than a name can have labels
  kNameTooLong,    // more than 255 bytes once uncompressed
  kRdataOverflow,  // a record's data runs past the end of the message
  kBadRdata,       // record data of the wrong length or form for its type
};
std::string_view StatusText(Status s);

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  bool QR() const { return (flags & kFlagQR) != 0; }
  bool TC() const { return (flags & kFlagTC) != 0; }
  bool AA() const { return (flags & kFlagAA) != 0; }
  bool RD() const { return (flags & kFlagRD) != 0; }
  bool RA() const { return (flags & kFlagRA) != 0; }
  bool CD() const { return (flags & kFlagCD) != 0; }
  uint8_t Opcode() const { return static_cast<uint8_t>((flags >> 11) & 0xF); }
  uint8_t Rcode() const { return static_cast<uint8_t>(flags & 0xF); }
};

Status ReadHeader(const uint8_t* msg, size_t len, Header* h);
void WriteHeader(uint8_t* p, const Header& h);

// A domain name in uncompressed wire form: length-prefixed labels ending with the root label.
struct Name {
  uint8_t data[kMaxNameLen];
  uint8_t len = 0;

  std::string_view Wire() const { return {reinterpret_cast<const char*>(data), len}; }
  size_t Labels() const;
};

// Reads the name at `off`, following compression pointers (each hop counted, so a loop ends
// with kPointerLoop). On success *next is the offset just past the name where it starts.
// `out` may be null when only the extent matters.
Status ReadName(const uint8_t* msg, size_t len, size_t off, Name* out, size_t* next);

// Presentation form ("www.Example.com.", "." for the root), with the usual escapes for dots
// inside labels ("\."), special characters ("\;") and bytes outside printable ASCII ("\010").
// `lower` folds A-Z to a-z, as the stub's keys and comparisons use it.
std::string NameText(const Name& n, bool lower = false);
// The reverse for plain texts the stub builds itself ("ns.zelk."); escapes are not read.
// False for an empty label, a label over 63 bytes or a name over 255 bytes.
bool NameFromText(std::string_view text, Name* out);
// Equal names ignoring ASCII case (RFC 4343).
bool NameEqualFold(const Name& a, const Name& b);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = 0;
  size_t offset = 0;        // where the question starts in the message
  size_t end = 0;           // just past its class
  bool compressed = false;  // the name uses a pointer, so its bytes cannot be copied alone
};

struct Record {
  size_t offset = 0;  // start of the owner name
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  size_t ttlOffset = 0;
  uint16_t rdlength = 0;
  size_t rdataOffset = 0;
  size_t end = 0;
};

// Sequential reader over one message: the header, then each question, then each record of
// the answer, authority and additional sections in turn.
class Reader {
 public:
  Reader(const uint8_t* msg, size_t len) : msg_(msg), len_(len) {}
  Status ReadHeader(Header* h);
  Status NextQuestion(Question* q);
  // `owner` may be null.
  Status NextRecord(Record* r, Name* owner = nullptr);
  size_t Offset() const { return off_; }

 private:
  const uint8_t* msg_;
  size_t len_;
  size_t off_ = 0;
};

// What the stub needs to know about a whole message, read in one pass that checks every name
// and record length.
struct MessageInfo {
  Header header;
  bool hasQuestion = false;
  Question question;  // the first one
  // EDNS (RFC 6891): the OPT record of the additional section.
  bool hasOPT = false;
  uint16_t udpSize = 0;   // the OPT record's class: the largest UDP reply the sender takes
  bool dnssecOK = false;  // the OPT record's DO bit: the sender wants DNSSEC records
  // Lowest TTL over the answer and authority records (0 when there are none), and how many
  // there are (OPT records aside).
  uint32_t minTTL = 0;
  size_t answerAuthorityRecords = 0;
  size_t end = 0;  // just past the last record; bytes after it are ignored
};

// Reads a whole message. `ttlOffsets`, when given, receives the offset of the TTL field of every
// record in the answer, authority and additional sections except OPT records, whose TTL field
// holds the extended RCODE, the EDNS version and the DO bit.
Status ReadMessage(const uint8_t* msg, size_t len, MessageInfo* info,
                   std::vector<uint32_t>* ttlOffsets = nullptr);

// The UDP payload size a query's sender accepts: its EDNS size, never below 512.
size_t ClientUDPSize(const MessageInfo& query);

// Record data the stub reads and writes.
struct SOA {
  Name mname;
  Name rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
};
// SOA record data at rdataOffset (its names may point elsewhere in the message).
Status ReadSOA(const uint8_t* msg, size_t len, const Record& r, SOA* out);

// Appends a message to a buffer. Sections are written in order; Finish() writes the header
// with the counts of what was added.
class Builder {
 public:
  explicit Builder(std::vector<uint8_t>& out, Header h);
  // A question with the name in uncompressed form.
  void AddQuestion(const Name& name, uint16_t type, uint16_t qclass);
  // Records owned by a pointer to an earlier name (0xC00C is the first question's name).
  void AddA(uint16_t ownerPtr, uint32_t ttl, const uint8_t addr[4]);
  void AddAAAA(uint16_t ownerPtr, uint32_t ttl, const uint8_t addr[16]);
  void AddSOA(const Name& owner, uint32_t ttl, const SOA& soa, bool authority);
  void Finish();

 private:
  void addRecordHead(uint16_t type, uint32_t ttl, uint16_t rdlen);
  std::vector<uint8_t>& out_;
  size_t start_;
  Header h_;
};

// A reply too large for a client's UDP size, cut down: the reply's header with TC set, the
// client's question and no records, so the client retries over TCP (RFC 1035 4.2.1).
void TruncateReply(const Header& reply, const Question& q, std::vector<uint8_t>& out);

}  // namespace vover::tundns::wire
