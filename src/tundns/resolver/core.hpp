#pragma once

// The state of one Resolver and its query handling, shared with the serving tasks.
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "tundns/resolver/cache.hpp"
#include "tundns/resolver/peer_map.hpp"
#include "tundns/resolver/resolver.hpp"
#include "tundns/resolver/server.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::resolver::detail {

class Core : public QueryHandler {
 public:
  explicit Core(const Options& o);

  // Every query of both servers: exactly one reply, or none for a packet that is no query
  // (shorter than a header, or QR set).
  Outcome Handle(const base::Context& ctx, const uint8_t* query, size_t len, Transport t,
                 Phase phase, std::vector<uint8_t>& reply) override;

  // The cache key of a query forward() would cache; "" for one it would not.
  std::string FlightKey(const uint8_t* query, size_t len) override;
  // Another query's reply, with the same flight key, fitted to this query: its ID, its
  // spelling of the name, its UDP size.
  void Adapt(const uint8_t* query, size_t len, Transport t, std::vector<uint8_t>& reply) override;

  std::string Addr() const;

  const Options opts;
  base::Clock& clock;
  peerMap peers;
  dnsCache cache;

  mutable std::shared_mutex mu;  // guards what follows
  Mode mode = ModeSplit;
  std::shared_ptr<const std::vector<std::string>> upstream;  // replaced, never changed
  std::shared_ptr<udpServer> udpSrv;
  std::shared_ptr<tcpServer> tcpSrv;
  std::string addr;

 private:
  struct Query {
    const uint8_t* msg;
    size_t len;
    wire::MessageInfo info;
    std::string lowerName;
  };

  static bool readQuery(const uint8_t* msg, size_t len, Query* q);
  static void fitToQuery(const Query& q, std::vector<uint8_t>& out);
  Outcome handle(const base::Context& ctx, Query& q, Phase phase, std::vector<uint8_t>& out);
  void handleMeshZone(const Query& q, std::vector<uint8_t>& out);
  // The truncation for small UDP clients is Handle's, after this.
  Outcome forward(const base::Context& ctx, Query& q, const std::vector<std::string>& upstreams,
                  Phase phase, std::vector<uint8_t>& out);
};

// The common header of every reply the stub builds: the query's ID and opcode, RD and CD for
// a standard query, QR, and the given rcode and AA.
wire::Header replyHeader(const wire::Header& query, uint8_t rcode, bool aa);
// Not authoritative, no records; the question is left out when `q` is null.
void respondErr(const wire::Header& h, const wire::Question* q, uint8_t rcode,
                std::vector<uint8_t>& out);
// Authoritative, no records.
void respondEmpty(const wire::Header& h, const wire::Question& q, uint8_t rcode,
                  std::vector<uint8_t>& out);
// Authoritative with the zone's SOA as the only authority record.
void respondNegative(const wire::Header& h, const wire::Question& q, uint8_t rcode,
                     std::vector<uint8_t>& out);

// The zone's SOA record data; owner "zelk.", class IN, TTL 5.
const wire::SOA& meshSOA();
const wire::Name& meshZoneName();
inline constexpr uint32_t kMeshSOATTL = 5;
inline constexpr uint32_t kMeshAnswerTTL = 60;

bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vover::tundns::resolver::detail
