// The stub's codec and zone answers checked against ldns, an independent implementation.
// ldns redefines true and false for C++; <stdbool.h> first keeps them the language's own.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "dns_test_util.hpp"
#include "tundns/resolver/cache.hpp"
#include "tundns/resolver/resolver.hpp"

namespace vover::tundns::resolver {
namespace {

namespace w = wire;
using namespace std::chrono_literals;

// Lets Pkt free ldns packets through ldns_pkt_free when they leave scope.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// ldns_rdf2str returns malloc'd text that must go back through free; a null result becomes an
// empty string.
std::string str(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  std::string out = s != nullptr ? s : "";
  std::free(s);
  return out;
}

// ldns allocates the wire buffer, so it is copied into a vector and released with std::free. A
// serialising failure is recorded without stopping the test.
std::vector<uint8_t> toWire(const ldns_pkt* p) {
  uint8_t* buf = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, p, &n), LDNS_STATUS_OK);
  std::vector<uint8_t> out(buf, buf + n);
  std::free(buf);
  return out;
}

// A parse failure is recorded, and the returned Pkt may then be null, which callers check with
// ASSERT_TRUE.
Pkt fromWire(const std::vector<uint8_t>& m) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, m.data(), m.size()), LDNS_STATUS_OK);
  return Pkt(p);
}

// The query carries both RD and CD, so the replies can be checked for echoing each flag. With edns
// set, ldns adds an OPT record with UDP size 4096.
std::vector<uint8_t> ldnsQuery(const std::string& name, ldns_rr_type type, uint16_t id,
                               bool edns = false) {
  ldns_pkt* q = ldns_pkt_query_new(ldns_dname_new_frm_str(name.c_str()), type, LDNS_RR_CLASS_IN,
                                   LDNS_RD | LDNS_CD);
  ldns_pkt_set_id(q, id);
  if (edns) ldns_pkt_set_edns_udp_size(q, 4096);
  // Hands the packet to a Pkt so it is freed once serialised.
  Pkt hold(q);
  return toWire(q);
}

// Parses one record from zone-file text; the caller owns the returned record, and a failure is
// reported together with the text.
ldns_rr* rr(const char* text) {
  ldns_rr* r = nullptr;
  EXPECT_EQ(ldns_rr_new_frm_str(&r, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
  return r;
}

base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

// One expected reply: its rcode and AA bit, the answers in order as "TYPE rdata" text, and whether
// the mesh SOA is the only authority record.
struct ZoneCase {
  const char* name;
  ldns_rr_type type;
  Mode mode;
  ldns_pkt_rcode rcode;
  bool aa;
  std::vector<std::string> answers;  // "A 10.0.0.1", owner always the question's name
  bool soa;                          // the zone's SOA as the only authority record
};

// The mesh zone's SOA has TTL 5 and minimum 5, serial 1, refresh 3600, retry 600 and expire 86400.
void expectMeshSOA(const ldns_rr* soa) {
  EXPECT_EQ(str(ldns_rr_owner(soa)), "zelk.");
  EXPECT_EQ(ldns_rr_get_type(soa), LDNS_RR_TYPE_SOA);
  EXPECT_EQ(ldns_rr_get_class(soa), LDNS_RR_CLASS_IN);
  EXPECT_EQ(ldns_rr_ttl(soa), 5u);
  EXPECT_EQ(str(ldns_rr_rdf(soa, 0)), "ns.zelk.");
  EXPECT_EQ(str(ldns_rr_rdf(soa, 1)), "hostmaster.zelk.");
  EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 2)), 1u);
  EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 3)), 3600u);
  EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 4)), 600u);
  EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 5)), 86400u);
  EXPECT_EQ(ldns_rdf2native_int32(ldns_rr_rdf(soa, 6)), 5u);
}

// The peer set covers an IPv6 address in the IPv4 field (no A record), a v4-mapped address
// (answered as a plain A) and IPv4 text in the IPv6 field (no AAAA). Each query is written by ldns
// and each reply is read by ldns.
TEST(LdnsOracleTest, MeshZoneAndModeAnswers) {
  Resolver r;
  r.UpdatePeers({
      {"host", ip("10.0.0.1"), {}},
      {"Dual", ip("10.0.0.2"), ip("fd00::2")},
      {"v6only", ip("fd00::3"), {}},
      {"mapped", ip("::ffff:10.0.0.4"), {}},
      {"v4inv6", ip("10.0.0.5"), ip("10.0.0.6")},  // an IPv4 address as IPv6: no AAAA
  });
  const auto kNo = LDNS_RCODE_NOERROR;
  const auto kNX = LDNS_RCODE_NXDOMAIN;
  // A known name without the asked type gets NOERROR with the SOA, while unknown or deeper names
  // get NXDOMAIN with the SOA. Names outside the zone are REFUSED in ModeSplit and SERVFAIL in
  // ModeForward here. The in-addr.arpa lookup is NXDOMAIN with AA but no SOA, and the ip6.arpa
  // lookup is REFUSED.
  std::vector<ZoneCase> cases = {
      {"HOST.Zelk.", LDNS_RR_TYPE_A, ModeSplit, kNo, true, {"A 10.0.0.1"}, false},
      {"host.zelk.", LDNS_RR_TYPE_AAAA, ModeSplit, kNo, true, {}, true},
      {"host.zelk.", LDNS_RR_TYPE_MX, ModeSplit, kNo, true, {}, true},
      {"dual.zelk.", LDNS_RR_TYPE_AAAA, ModeSplit, kNo, true, {"AAAA fd00::2"}, false},
      {"dUAL.zelk.", LDNS_RR_TYPE_ANY, ModeSplit, kNo, true, {"A 10.0.0.2", "AAAA fd00::2"}, false},
      {"v6only.zelk.", LDNS_RR_TYPE_A, ModeSplit, kNo, true, {}, true},
      {"v6only.zelk.", LDNS_RR_TYPE_AAAA, ModeSplit, kNo, true, {}, true},
      {"mapped.zelk.", LDNS_RR_TYPE_A, ModeSplit, kNo, true, {"A 10.0.0.4"}, false},
      {"v4inv6.zelk.", LDNS_RR_TYPE_AAAA, ModeSplit, kNo, true, {}, true},
      {"a.host.zelk.", LDNS_RR_TYPE_A, ModeSplit, kNX, true, {}, true},
      {"x.zelk.", LDNS_RR_TYPE_A, ModeSplit, kNX, true, {}, true},
      {"zelk.", LDNS_RR_TYPE_A, ModeSplit, kNo, true, {}, true},
      {"ZELK.", LDNS_RR_TYPE_SOA, ModeForward, kNo, true, {}, true},
      {"zelk.", LDNS_RR_TYPE_TXT, ModeSplit, kNo, true, {}, true},
      {"host.zelk.", LDNS_RR_TYPE_A, ModeForward, kNo, true, {"A 10.0.0.1"}, false},
      {"example.com.", LDNS_RR_TYPE_A, ModeSplit, LDNS_RCODE_REFUSED, false, {}, false},
      {"4.3.2.1.in-addr.arpa.", LDNS_RR_TYPE_PTR, ModeSplit, kNX, true, {}, false},
      {"1.0.0.0.ip6.arpa.", LDNS_RR_TYPE_PTR, ModeSplit, LDNS_RCODE_REFUSED, false, {}, false},
      {"example.com.", LDNS_RR_TYPE_A, ModeForward, LDNS_RCODE_SERVFAIL, false, {}, false},
  };
  // The parity is taken before the increment, so ids run from 101 and every odd id carries EDNS,
  // giving both kinds of query across the cases.
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    r.SetMode(c.mode, {});
    bool edns = (id % 2) == 0;
    // Ask runs the handler in its blocking phase without sockets, the way the UDP server would.
    auto reply = ResolverTestPeer::Ask(r, ldnsQuery(c.name, c.type, ++id, edns));
    ASSERT_FALSE(reply.empty());
    Pkt p = fromWire(reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(ldns_pkt_id(p.get()), id);
    EXPECT_TRUE(ldns_pkt_qr(p.get()));
    // RD and CD are echoed from the query, RA is never set, and nothing is truncated.
    EXPECT_TRUE(ldns_pkt_rd(p.get()));
    EXPECT_TRUE(ldns_pkt_cd(p.get()));
    EXPECT_FALSE(ldns_pkt_ra(p.get()));
    EXPECT_FALSE(ldns_pkt_tc(p.get()));
    EXPECT_FALSE(ldns_pkt_edns(p.get()));  // no OPT record, even for an EDNS query
    EXPECT_EQ(ldns_pkt_get_rcode(p.get()), c.rcode);
    EXPECT_EQ(ldns_pkt_aa(p.get()), c.aa);
    ASSERT_EQ(ldns_pkt_qdcount(p.get()), 1);
    // The question comes back with the query's own letter case.
    EXPECT_EQ(str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p.get()), 0))), c.name);
    EXPECT_EQ(ldns_pkt_arcount(p.get()), 0);
    ldns_rr_list* an = ldns_pkt_answer(p.get());
    ASSERT_EQ(ldns_rr_list_rr_count(an), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); i++) {
      ldns_rr* a = ldns_rr_list_rr(an, i);
      EXPECT_EQ(str(ldns_rr_owner(a)), c.name);  // case kept as sent
      EXPECT_EQ(ldns_rr_get_class(a), LDNS_RR_CLASS_IN);
      // Every synthesized address record has TTL 60.
      EXPECT_EQ(ldns_rr_ttl(a), 60u);
      std::string t = ldns_rr_get_type(a) == LDNS_RR_TYPE_A ? "A " : "AAAA ";
      EXPECT_EQ(t + str(ldns_rr_rdf(a, 0)), c.answers[i]);
    }
    ldns_rr_list* ns = ldns_pkt_authority(p.get());
    // The count is asserted before the first authority record is indexed.
    ASSERT_EQ(ldns_rr_list_rr_count(ns), c.soa ? 1u : 0u);
    if (c.soa) expectMeshSOA(ldns_rr_list_rr(ns, 0));
  }
}

// A reply with compression, every section and EDNS, as ldns writes it.
std::vector<uint8_t> ldnsReply(uint16_t id) {
  ldns_pkt* p = ldns_pkt_new();
  // Pkt takes ownership, so the packet is freed once toWire has serialised it.
  Pkt hold(p);
  ldns_pkt_set_id(p, id);
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rd(p, true);
  ldns_pkt_set_ra(p, true);
  ldns_rr* q = nullptr;
  EXPECT_EQ(ldns_rr_new_question_frm_str(&q, "www.Example.com. IN A", nullptr, nullptr),
            LDNS_STATUS_OK);
  // The mixed-case "Example" in the question lets owner names be compared between this reader and
  // ldns exactly as written.
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr("www.Example.com. 300 IN CNAME web.example.com."));
  ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr("web.example.com. 120 IN A 192.0.2.1"));
  ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr("web.example.com. 60 IN AAAA 2001:db8::1"));
  ldns_pkt_push_rr(p, LDNS_SECTION_AUTHORITY,
                   rr("example.com. 900 IN SOA ns1.example.com. hostmaster.example.com. 2024 "
                      "7200 3600 1209600 300"));
  ldns_pkt_push_rr(p, LDNS_SECTION_ADDITIONAL, rr("ns1.example.com. 45 IN A 192.0.2.53"));
  // These settings make ldns write an OPT record in the additional section, with UDP size 1232 and
  // DO set.
  ldns_pkt_set_edns_udp_size(p, 1232);
  ldns_pkt_set_edns_do(p, true);
  ldns_pkt_set_edns_extended_rcode(p, 0);
  return toWire(p);
}

// The six records are CNAME, A, AAAA, SOA, the additional A and OPT. ReadMessage reports a minimum
// TTL of 60 (the AAAA's) and five TTL offsets, so OPT is neither counted nor offered for ageing.
TEST(LdnsOracleTest, ReaderAgreesWithLdnsOnACompressedMessage) {
  auto m = ldnsReply(0x4242);
  Pkt ref = fromWire(m);
  ASSERT_TRUE(ref);

  w::MessageInfo info;
  std::vector<uint32_t> ttlOffsets;
  ASSERT_EQ(w::ReadMessage(m.data(), m.size(), &info, &ttlOffsets), w::Status::kOk);
  EXPECT_EQ(info.header.id, 0x4242);
  EXPECT_EQ(info.header.ancount, 3);
  EXPECT_EQ(info.minTTL, 60u);
  EXPECT_TRUE(info.hasOPT);
  EXPECT_EQ(info.udpSize, ldns_pkt_edns_udp_size(ref.get()));
  EXPECT_EQ(ttlOffsets.size(), 5u);
  EXPECT_EQ(w::NameText(info.question.name), "www.Example.com.");

  // Every record in order, against ldns's view of the same bytes.
  std::vector<ldns_rr*> want;
  // Each section is cloned and then deep-freed, so its records are cloned again to outlive the
  // list; those clones are freed at the end.
  for (auto sec : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL}) {
    ldns_rr_list* l = ldns_pkt_get_section_clone(ref.get(), sec);
    for (size_t i = 0; i < ldns_rr_list_rr_count(l); i++)
      want.push_back(ldns_rr_clone(ldns_rr_list_rr(l, i)));
    ldns_rr_list_deep_free(l);
  }
  w::Reader rd(m.data(), m.size());
  w::Header h;
  ASSERT_EQ(rd.ReadHeader(&h), w::Status::kOk);
  w::Question q;
  ASSERT_EQ(rd.NextQuestion(&q), w::Status::kOk);
  bool sawPointer = false;
  size_t got = 0;
  // Walks every record in order and pairs each with the next ldns record; OPT is skipped because
  // ldns does not list it among the sections.
  for (int i = 0; i < h.ancount + h.nscount + h.arcount; i++) {
    w::Record rec;
    w::Name owner;
    ASSERT_EQ(rd.NextRecord(&rec, &owner), w::Status::kOk);
    // An owner whose first byte has both top bits set is a compression pointer, not a label.
    if ((m[rec.offset] & 0xC0) == 0xC0) sawPointer = true;
    if (rec.type == w::kTypeOPT) continue;  // ldns keeps EDNS apart
    ASSERT_LT(got, want.size());
    ldns_rr* ref_rr = want[got++];
    EXPECT_EQ(w::NameText(owner), str(ldns_rr_owner(ref_rr)));
    EXPECT_EQ(rec.type, ldns_rr_get_type(ref_rr));
    EXPECT_EQ(rec.ttl, ldns_rr_ttl(ref_rr));
    // ReadSOA must follow compressed names inside rdata. Refresh and retry are not compared.
    if (rec.type == w::kTypeSOA) {
      w::SOA soa;
      ASSERT_EQ(w::ReadSOA(m.data(), m.size(), rec, &soa), w::Status::kOk);
      EXPECT_EQ(w::NameText(soa.mname), str(ldns_rr_rdf(ref_rr, 0)));
      EXPECT_EQ(w::NameText(soa.rname), str(ldns_rr_rdf(ref_rr, 1)));
      EXPECT_EQ(soa.serial, ldns_rdf2native_int32(ldns_rr_rdf(ref_rr, 2)));
      EXPECT_EQ(soa.expire, ldns_rdf2native_int32(ldns_rr_rdf(ref_rr, 5)));
      EXPECT_EQ(soa.minimum, ldns_rdf2native_int32(ldns_rr_rdf(ref_rr, 6)));
    }
  }
  // Equal counts show that no ldns record was left unmatched.
  EXPECT_EQ(got, want.size());
  EXPECT_TRUE(sawPointer) << "ldns wrote no compression pointers; the test lost its point";
  for (auto* x : want) ldns_rr_free(x);
}

// All TTLs are at least 45, so after 7 s the entry is still live and every record in every section
// reads 7 lower. The EDNS fields reading back as written show that the OPT field was not aged.
TEST(LdnsOracleTest, CacheAgesTTLsAndLeavesEDNSAlone) {
  base::FakeClock clock;
  dnsCache cache(clock);
  auto m = ldnsReply(1);
  ASSERT_TRUE(cache.Put("www.example.com.|A|IN", m.data(), m.size()));
  clock.Advance(7s);
  std::vector<uint8_t> out;
  ASSERT_TRUE(cache.Get("www.example.com.|A|IN", out));
  Pkt before = fromWire(m);
  Pkt after = fromWire(out);
  ASSERT_TRUE(after);
  for (auto sec : {LDNS_SECTION_ANSWER, LDNS_SECTION_AUTHORITY, LDNS_SECTION_ADDITIONAL}) {
    ldns_rr_list* a = ldns_pkt_get_section_clone(before.get(), sec);
    ldns_rr_list* b = ldns_pkt_get_section_clone(after.get(), sec);
    ASSERT_EQ(ldns_rr_list_rr_count(a), ldns_rr_list_rr_count(b));
    for (size_t i = 0; i < ldns_rr_list_rr_count(a); i++) {
      EXPECT_EQ(ldns_rr_ttl(ldns_rr_list_rr(b, i)), ldns_rr_ttl(ldns_rr_list_rr(a, i)) - 7);
    }
    ldns_rr_list_deep_free(a);
    ldns_rr_list_deep_free(b);
  }
  EXPECT_TRUE(ldns_pkt_edns(after.get()));
  EXPECT_TRUE(ldns_pkt_edns_do(after.get()));
  EXPECT_EQ(ldns_pkt_edns_version(after.get()), 0);
  EXPECT_EQ(ldns_pkt_edns_extended_rcode(after.get()), 0);
  EXPECT_EQ(ldns_pkt_edns_udp_size(after.get()), 1232);
}

// TruncateReply builds a reply of header and question only. ldns must see TC, a single question
// with its letter case kept, and no answers.
TEST(LdnsOracleTest, TruncatedReplyReadsAsTC) {
  auto q = ldnsQuery("Big.Example.", LDNS_RR_TYPE_TXT, 9);
  w::MessageInfo qi;
  ASSERT_EQ(w::ReadMessage(q.data(), q.size(), &qi), w::Status::kOk);
  w::Header h;
  // Only the id and the flags are set here; TC is absent from these flags, so it has to come from
  // TruncateReply.
  h.id = 9;
  h.flags = w::kFlagQR | w::kFlagRD | w::kFlagRA;
  std::vector<uint8_t> out;
  w::TruncateReply(h, qi.question, out);
  Pkt p = fromWire(out);
  ASSERT_TRUE(p);
  EXPECT_TRUE(ldns_pkt_tc(p.get()));
  EXPECT_EQ(ldns_pkt_qdcount(p.get()), 1);
  EXPECT_EQ(ldns_pkt_ancount(p.get()), 0);
  EXPECT_EQ(str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(p.get()), 0))), "Big.Example.");
}

}  // namespace
}  // namespace vover::tundns::resolver
