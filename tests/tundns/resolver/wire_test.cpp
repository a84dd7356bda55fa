/*
 * Checks the DNS wire-format code on hand-built bytes. The cases cover ReadMessage's Status for
 * each kind of malformed input, the 255-byte name limit, compression pointers, name text in both
 * directions, the fields MessageInfo gathers, an SOA round trip through Builder and Reader, and a
 * truncated reply. The helpers below assemble messages as a header followed by labels and tails.
 */
#include <gtest/gtest.h>

#include "dns_test_util.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::wire {
namespace {

using testutil::put16;

// Builds a 12-byte header: ID 0xBEEF, flags 0x0100 (RD only) and the four section counts, all
// big-endian.
std::vector<uint8_t> header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  std::vector<uint8_t> b;
  put16(b, 0xBEEF);
  put16(b, 0x0100);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

// Takes `a` by value, so a base header can be reused for several cases.
std::vector<uint8_t> cat(std::vector<uint8_t> a, std::initializer_list<uint8_t> tail) {
  a.insert(a.end(), tail);
  return a;
}

// Each label costs len + 1 bytes with its length byte; no root label is added.
std::vector<uint8_t> labels(size_t count, size_t len) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < count; i++) {
    b.push_back(static_cast<uint8_t>(len));
    b.insert(b.end(), len, 'a');
  }
  return b;
}

struct Malformed {
  const char* what;
  std::vector<uint8_t> msg;
  Status want;
};

TEST(WireTest, MalformedMessagesAreRefusedWithTheirReason) {
  auto q1 = header(1);
  auto longName = q1;
  // Five 63-byte labels take 5 × 64 = 320 bytes, past 255.
  auto l = labels(5, 63);
  longName.insert(longName.end(), l.begin(), l.end());
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  // One 63-byte label, then a pointer back to it: the name grows on each pass until too long.
  auto growing = q1;
  auto l63 = labels(1, 63);
  growing.insert(growing.end(), l63.begin(), l63.end());
  // The pointer goes back to offset 12, the label's start. Each pass adds 64 bytes, so the name
  // reaches 256 on the fourth pass.
  growing.insert(growing.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  // A question, then an answer whose record head ends early.
  auto q = cat(header(1, 1), {1, 'a', 0, 0, 1, 0, 1});
  // Each OPT record here is 11 bytes: root owner, type 41, class 0x1000 (a 4096-byte UDP size),
  // four TTL bytes and rdlength 0.
  auto twoOpt = cat(header(1, 0, 0, 2), {1, 'a', 0,  0,    1, 0, 1,              //
                                         0, 0,   41, 0x10, 0, 0, 0, 0, 0, 0, 0,  //
                                         0, 0,   41, 0x10, 0, 0, 0, 0, 0, 0, 0});
  // Names start at offset 12. 0x0E points at the second pointer, which points back to 12. 0x41 and
  // 0x81 carry the label top bits 01 and 10. The cut record stops after two TTL bytes, and the
  // overflowing one claims 4 rdata bytes but has only 2.
  std::vector<Malformed> cases = {
      {"empty", {}, Status::kShort},
      {"11 bytes", std::vector<uint8_t>(11, 0), Status::kShort},
      {"question missing", q1, Status::kShort},
      {"label past the end", cat(q1, {5, 'a', 'b'}), Status::kShort},
      {"no root label", cat(q1, {1, 'a'}), Status::kShort},
      {"question without class", cat(q1, {0, 0, 1, 0}), Status::kShort},
      {"pointer to itself", cat(q1, {0xC0, 0x0C, 0, 1, 0, 1}), Status::kPointerLoop},
      {"pointers to each other", cat(q1, {0xC0, 0x0E, 0xC0, 0x0C, 0, 1, 0, 1}),
       Status::kPointerLoop},
      {"pointer past the end", cat(q1, {0xC0, 0xFF, 0, 1, 0, 1}), Status::kBadPointer},
      {"half a pointer", cat(q1, {0xC0}), Status::kShort},
      {"extended label 0x40", cat(q1, {0x41, 'a', 0, 0, 1, 0, 1}), Status::kBadLabel},
      {"reserved label 0x80", cat(q1, {0x81, 'a', 0, 0, 1, 0, 1}), Status::kBadLabel},
      {"name over 255 bytes", longName, Status::kNameTooLong},
      {"name grown by a pointer", growing, Status::kNameTooLong},
      {"record head cut", cat(q, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0}), Status::kShort},
      {"rdata past the end", cat(q, {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0}),
       Status::kRdataOverflow},
      {"counts larger than the message", cat(header(1, 65535, 65535, 65535), {0, 0, 1, 0, 1}),
       Status::kShort},
      {"two OPT records", twoOpt, Status::kBadRdata},
  };
  // ReadMessage runs a second time only to print its status text on failure.
  for (const auto& c : cases) {
    MessageInfo info;
    EXPECT_EQ(ReadMessage(c.msg.data(), c.msg.size(), &info), c.want)
        << c.what << ": " << StatusText(ReadMessage(c.msg.data(), c.msg.size(), &info));
  }
}

// Exactly 255 bytes is allowed. The root is not counted among the four labels.
TEST(WireTest, NamesOfExactly255BytesAndForwardPointersAreRead) {
  auto m = header(1);
  auto l = labels(3, 63);  // 192 bytes
  m.insert(m.end(), l.begin(), l.end());
  m.push_back(61);
  m.insert(m.end(), 61, 'b');
  m.insert(m.end(), {0, 0, 1, 0, 1});  // 192 + 62 + 1 = 255
  MessageInfo info;
  ASSERT_EQ(ReadMessage(m.data(), m.size(), &info), Status::kOk);
  EXPECT_EQ(info.question.name.len, 255);
  EXPECT_EQ(info.question.name.Labels(), 4u);

  // A question whose name points forward to labels after it.
  auto f = cat(header(1, 1), {0xC0, 18,  0,   1,   0, 1,  // question at 12..17
                              3,    'f', 'o', 'o', 0,     // "foo." at 18, owner of the answer
                              0,    1,   0,   1,   0, 0, 0, 9, 0, 4, 1, 2, 3, 4});
  ASSERT_EQ(ReadMessage(f.data(), f.size(), &info), Status::kOk);
  EXPECT_EQ(NameText(info.question.name), "foo.");
  EXPECT_TRUE(info.question.compressed);
  EXPECT_EQ(info.minTTL, 9u);
}

// Text form puts a backslash before '.', space, ';' and backslash. Bytes outside printable ASCII
// become three decimal digits, so 0x07 gives \007 and 0xFF gives \255. Folding lowercases only
// ASCII letters.
TEST(WireTest, NameTextEscapesAndFolds) {
  struct Case {
    std::vector<uint8_t> wire;
    const char* text;
    const char* lower;
  };
  std::vector<Case> cases = {
      {{0}, ".", "."},
      {{3, 'W', 'w', 'W', 4, 'Z', 'e', 'l', 'k', 0}, "WwW.Zelk.", "www.zelk."},
      {{3, 'a', '.', 'b', 0}, "a\\.b.", "a\\.b."},
      {{4, 'a', ' ', ';', '\\', 0}, "a\\ \\;\\\\.", "a\\ \\;\\\\."},
      {{3, 0x07, 'A', 0xFF, 0}, "\\007A\\255.", "\\007a\\255."},
  };
  for (const auto& c : cases) {
    Name n;
    size_t next = 0;
    ASSERT_EQ(ReadName(c.wire.data(), c.wire.size(), 0, &n, &next), Status::kOk);
    // next is the offset just past the name, here the end of the buffer.
    EXPECT_EQ(next, c.wire.size());
    EXPECT_EQ(NameText(n), c.text);
    EXPECT_EQ(NameText(n, true), c.lower);
  }
}

// A trailing dot is optional, and "." is the root of length 1. An empty string, an empty label or
// a 64-byte label is refused. Three 63-byte labels and one of 61 make 3 × 64 + 62 + 1 = 255 bytes;
// with 62, the total of 256 is refused.
TEST(WireTest, NameFromTextRefusesBadNames) {
  Name n;
  EXPECT_TRUE(NameFromText("ns.zelk.", &n));
  EXPECT_EQ(n.Wire(), std::string_view("\x02ns\x04zelk\x00", 9));
  EXPECT_TRUE(NameFromText("ns.zelk", &n));
  EXPECT_EQ(n.len, 9);
  EXPECT_TRUE(NameFromText(".", &n));
  EXPECT_EQ(n.len, 1);
  EXPECT_FALSE(NameFromText("", &n));
  EXPECT_FALSE(NameFromText("a..b.", &n));
  EXPECT_FALSE(NameFromText(std::string(64, 'a') + ".", &n));
  std::string l63(63, 'a');
  EXPECT_TRUE(NameFromText(l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".", &n));
  EXPECT_FALSE(NameFromText(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b') + ".", &n));
}

TEST(WireTest, NameEqualFoldIgnoresOnlyAsciiCase) {
  Name a, b, c;
  NameFromText("Host.ZELK.", &a);
  NameFromText("host.zelk.", &b);
  NameFromText("host.zelj.", &c);
  EXPECT_TRUE(NameEqualFold(a, b));
  EXPECT_FALSE(NameEqualFold(a, c));
}

// minTTL is the smallest of 300, 20 and 900. ttls holds the byte offset of each TTL field, read
// back with LoadBE32.
TEST(WireTest, MessageInfoFindsOptAndTTLFields) {
  auto q = testutil::Query("example.com.", kTypeA, {.ednsSize = 1232, .ednsTTL = 0x00008000});
  auto r = testutil::ReplyFor(q, {testutil::A(300), testutil::A(20, 2), testutil::SOA(900),
                                  testutil::OPT(1232, 0x00008000)});
  MessageInfo info;
  std::vector<uint32_t> ttls;
  ASSERT_EQ(ReadMessage(r.data(), r.size(), &info, &ttls), Status::kOk);
  EXPECT_TRUE(info.hasOPT);
  EXPECT_EQ(info.udpSize, 1232);
  EXPECT_EQ(info.minTTL, 20u);
  EXPECT_EQ(info.answerAuthorityRecords, 3u);
  // Two answers and the SOA; the OPT record's TTL field is no TTL.
  ASSERT_EQ(ttls.size(), 3u);
  EXPECT_EQ(base::LoadBE32(r.data() + ttls[0]), 300u);
  EXPECT_EQ(base::LoadBE32(r.data() + ttls[2]), 900u);

  MessageInfo qi;
  ASSERT_EQ(ReadMessage(q.data(), q.size(), &qi), Status::kOk);
  // ClientUDPSize gives the advertised 1232 as is. It gives 512 when there is no OPT record, and
  // 512 again when the advertised 100 is smaller.
  EXPECT_EQ(ClientUDPSize(qi), 1232u);
  auto plain = testutil::Query("example.com.", kTypeA);
  ASSERT_EQ(ReadMessage(plain.data(), plain.size(), &qi), Status::kOk);
  EXPECT_EQ(ClientUDPSize(qi), 512u);
  auto tiny = testutil::Query("example.com.", kTypeA, {.ednsSize = 100});
  ASSERT_EQ(ReadMessage(tiny.data(), tiny.size(), &qi), Status::kOk);
  EXPECT_EQ(ClientUDPSize(qi), 512u);
}

// Builds a reply as header, question, and SOA in the authority section, then Finish. The Reader
// reads it back in the same order, and ReadSOA decodes the rdata.
TEST(WireTest, SOARoundTripAndBadSOAData) {
  std::vector<uint8_t> out;
  Header h;
  h.id = 7;
  h.flags = kFlagQR | kFlagAA;
  Builder b(out, h);
  Name q;
  NameFromText("x.zelk.", &q);
  b.AddQuestion(q, kTypeA, kClassIN);
  SOA soa;
  NameFromText("ns.zelk.", &soa.mname);
  NameFromText("hostmaster.zelk.", &soa.rname);
  soa.serial = 1;
  soa.refresh = 3600;
  soa.retry = 600;
  soa.expire = 86400;
  soa.minimum = 5;
  Name zone;
  NameFromText("zelk.", &zone);
  b.AddSOA(zone, 5, soa, true);
  b.Finish();

  Reader rd(out.data(), out.size());
  Header rh;
  ASSERT_EQ(rd.ReadHeader(&rh), Status::kOk);
  EXPECT_EQ(rh.id, 7);
  EXPECT_EQ(rh.qdcount, 1);
  EXPECT_EQ(rh.nscount, 1);
  Question qq;
  ASSERT_EQ(rd.NextQuestion(&qq), Status::kOk);
  Record r;
  Name owner;
  ASSERT_EQ(rd.NextRecord(&r, &owner), Status::kOk);
  EXPECT_EQ(NameText(owner), "zelk.");
  SOA got;
  ASSERT_EQ(ReadSOA(out.data(), out.size(), r, &got), Status::kOk);
  EXPECT_EQ(NameText(got.mname), "ns.zelk.");
  EXPECT_EQ(NameText(got.rname), "hostmaster.zelk.");
  EXPECT_EQ(got.serial, 1u);
  EXPECT_EQ(got.expire, 86400u);
  EXPECT_EQ(got.minimum, 5u);

  // The same record claiming one byte less data: the fixed fields no longer fit.
  Record shorter = r;
  shorter.rdlength--;
  EXPECT_EQ(ReadSOA(out.data(), out.size(), shorter, &got), Status::kBadRdata);
  // A record of another type is refused the same way.
  Record notSOA = r;
  notSOA.type = kTypeA;
  EXPECT_EQ(ReadSOA(out.data(), out.size(), notSOA, &got), Status::kBadRdata);
}

// The result is a header with TC and QR set, ID 0x1234 as in both messages, the query's spelling
// Big.Example., and no records.
TEST(WireTest, TruncateReplyKeepsHeaderAndQuestionOnly) {
  auto q = testutil::Query("Big.Example.", kTypeTXT);
  auto r = testutil::ReplyFor(q, {testutil::TXT(1000)});
  MessageInfo qi, ri;
  ASSERT_EQ(ReadMessage(q.data(), q.size(), &qi), Status::kOk);
  ASSERT_EQ(ReadMessage(r.data(), r.size(), &ri), Status::kOk);
  std::vector<uint8_t> out;
  TruncateReply(ri.header, qi.question, out);
  auto p = testutil::Parse(out);
  ASSERT_TRUE(p.ok);
  EXPECT_TRUE(p.h.TC());
  EXPECT_TRUE(p.h.QR());
  EXPECT_EQ(p.h.id, 0x1234);
  EXPECT_EQ(p.h.Rcode(), kRcodeNoError);
  ASSERT_EQ(p.questions.size(), 1u);
  EXPECT_EQ(p.questions[0], "Big.Example.");
  EXPECT_TRUE(p.rrs.empty());
}

}  // namespace
}  // namespace vover::tundns::wire
