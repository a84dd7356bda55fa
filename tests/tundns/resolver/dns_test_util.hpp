#pragma once

// Query and reply builders and a reader for the stub's tests, on the stub's own codec (ldns
// stays in the one oracle test source).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byteorder.hpp"
#include "tundns/resolver/core.hpp"
#include "tundns/resolver/resolver.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::resolver {

// Reaches the handler of a Resolver, which the servers call, without sockets.
struct ResolverTestPeer {
  static detail::Core& Core(Resolver& r) { return *r.core_; }
  // One query answered as the UDP server answers it (blocking where it forwards).
  static std::vector<uint8_t> Ask(Resolver& r, const std::vector<uint8_t>& q,
                                  Transport t = Transport::kUDP, bool* dropped = nullptr) {
    std::vector<uint8_t> out;
    Outcome o =
        r.core_->Handle(base::Context::Background(), q.data(), q.size(), t, Phase::kBlocking, out);
    if (dropped != nullptr) *dropped = o == Outcome::kDrop;
    if (o != Outcome::kReply) out.clear();
    return out;
  }
};

}  // namespace vover::tundns::resolver

namespace vover::tundns::testutil {

namespace w = vover::tundns::wire;

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// Uncompressed wire form of a plain name text ("a.b." or "."); labels as written (case kept).
inline void putName(std::vector<uint8_t>& b, std::string_view name) {
  w::Name n;
  if (!w::NameFromText(name, &n)) n.len = 0;
  b.insert(b.end(), n.data, n.data + n.len);
}

struct QueryOpts {
  uint16_t id = 0x1234;
  uint16_t flags = w::kFlagRD;
  int ednsSize = -1;     // an OPT record with this UDP size when >= 0
  uint32_t ednsTTL = 0;  // extended rcode, version, DO bit
  uint16_t qclass = w::kClassIN;
};

inline std::vector<uint8_t> Query(std::string_view name, uint16_t type, QueryOpts o = {}) {
  std::vector<uint8_t> b;
  put16(b, o.id);
  put16(b, o.flags);
  put16(b, 1);
  put16(b, 0);
  put16(b, 0);
  put16(b, o.ednsSize >= 0 ? 1 : 0);
  putName(b, name);
  put16(b, type);
  put16(b, o.qclass);
  if (o.ednsSize >= 0) {
    b.push_back(0);
    put16(b, w::kTypeOPT);
    put16(b, static_cast<uint16_t>(o.ednsSize));
    put32(b, o.ednsTTL);
    put16(b, 0);
  }
  return b;
}

// A record for ReplyFor: owner by pointer to the question (when `owner` is empty) or by text.
struct RR {
  uint16_t type = w::kTypeA;
  uint32_t ttl = 60;
  std::vector<uint8_t> rdata = {10, 0, 0, 1};
  int section = 0;  // 0 answer, 1 authority, 2 additional
  std::string owner;
  uint16_t rclass = w::kClassIN;
};

inline RR A(uint32_t ttl, uint8_t last = 1) {
  return RR{w::kTypeA, ttl, {10, 0, 0, last}, 0, "", w::kClassIN};
}
inline RR TXT(size_t len, uint32_t ttl = 60) {
  RR r{w::kTypeTXT, ttl, {}, 0, "", w::kClassIN};
  while (r.rdata.size() < len) {
    size_t chunk = std::min<size_t>(255, len - r.rdata.size() - 1);
    r.rdata.push_back(static_cast<uint8_t>(chunk));
    r.rdata.insert(r.rdata.end(), chunk, 'x');
  }
  return r;
}
inline RR SOA(uint32_t ttl, std::string owner = "example.") {
  RR r{w::kTypeSOA, ttl, {}, 1, owner, w::kClassIN};
  putName(r.rdata, "ns.example.");
  putName(r.rdata, "host.example.");
  for (uint32_t v : {1u, 3600u, 600u, 86400u, 30u}) put32(r.rdata, v);
  return r;
}
inline RR OPT(uint16_t udpSize, uint32_t ttlField) {
  return RR{w::kTypeOPT, ttlField, {}, 2, ".", udpSize};
}

struct ReplyOpts {
  uint8_t rcode = w::kRcodeNoError;
  uint16_t extraFlags = w::kFlagRA;
  int idOverride = -1;
  std::string questionName;  // a different question, for forged replies
};

// A reply to `query` with the given records; the question copied from the query.
inline std::vector<uint8_t> ReplyFor(const std::vector<uint8_t>& query, const std::vector<RR>& rrs,
                                     ReplyOpts o = {}) {
  w::MessageInfo qi;
  w::ReadMessage(query.data(), query.size(), &qi);
  std::vector<uint8_t> b;
  uint16_t id = o.idOverride >= 0 ? static_cast<uint16_t>(o.idOverride) : qi.header.id;
  put16(b, id);
  put16(b, static_cast<uint16_t>(w::kFlagQR | (qi.header.flags & (w::kFlagRD | w::kFlagCD)) |
                                 o.extraFlags | o.rcode));
  uint16_t counts[3] = {0, 0, 0};
  for (const auto& r : rrs) counts[r.section]++;
  put16(b, 1);
  put16(b, counts[0]);
  put16(b, counts[1]);
  put16(b, counts[2]);
  if (!o.questionName.empty()) {
    putName(b, o.questionName);
  } else {
    b.insert(b.end(), qi.question.name.data, qi.question.name.data + qi.question.name.len);
  }
  put16(b, qi.question.type);
  put16(b, qi.question.qclass);
  for (int sec = 0; sec < 3; sec++) {
    for (const auto& r : rrs) {
      if (r.section != sec) continue;
      if (r.owner.empty()) {
        put16(b, 0xC00C);
      } else {
        putName(b, r.owner);
      }
      put16(b, r.type);
      put16(b, r.rclass);
      put32(b, r.ttl);
      put16(b, static_cast<uint16_t>(r.rdata.size()));
      b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
  }
  return b;
}

// A reply read back for checks.
struct ParsedRR {
  std::string owner;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> rdata;
  int section = 0;
};
struct Parsed {
  bool ok = false;
  w::Header h;
  std::vector<std::string> questions;  // presentation names, case kept
  std::vector<uint16_t> qtypes;
  std::vector<ParsedRR> rrs;
  size_t count(int section) const {
    size_t n = 0;
    for (const auto& r : rrs) n += r.section == section;
    return n;
  }
};

inline Parsed Parse(const std::vector<uint8_t>& m) {
  Parsed p;
  w::Reader rd(m.data(), m.size());
  if (rd.ReadHeader(&p.h) != w::Status::kOk) return p;
  for (int i = 0; i < p.h.qdcount; i++) {
    w::Question q;
    if (rd.NextQuestion(&q) != w::Status::kOk) return p;
    p.questions.push_back(w::NameText(q.name));
    p.qtypes.push_back(q.type);
  }
  int counts[3] = {p.h.ancount, p.h.nscount, p.h.arcount};
  for (int sec = 0; sec < 3; sec++) {
    for (int i = 0; i < counts[sec]; i++) {
      w::Record r;
      w::Name owner;
      if (rd.NextRecord(&r, &owner) != w::Status::kOk) return p;
      ParsedRR pr;
      pr.owner = w::NameText(owner);
      pr.type = r.type;
      pr.rclass = r.rclass;
      pr.ttl = r.ttl;
      pr.rdata.assign(m.begin() + r.rdataOffset, m.begin() + r.rdataOffset + r.rdlength);
      pr.section = sec;
      p.rrs.push_back(pr);
    }
  }
  p.ok = true;
  return p;
}

}  // namespace vover::tundns::testutil
