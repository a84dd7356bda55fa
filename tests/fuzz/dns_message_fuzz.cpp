// DNS packets from outside: the message reader, the stub's query handling (mesh zone, refusals)
// and the answer cache's store and hit path, where a reply is copied and patched in place.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tundns/resolver/dns_test_util.hpp"
#include "base/clock.hpp"
#include "tundns/resolver/cache.hpp"
#include "tundns/resolver/resolver.hpp"
#include "tundns/wire/message.hpp"

namespace {

using namespace vover;
using namespace vover::tundns;
using resolver::Outcome;
using resolver::Phase;
using resolver::ResolverTestPeer;
using resolver::Transport;

struct World {
  base::FakeClock clock;
  resolver::Resolver split{resolver::Options{.clock = &clock}};
  resolver::Resolver forward{resolver::Options{.clock = &clock}};
  World() {
    std::vector<resolver::Peer> peers = {
        {"host", *base::Addr::Parse("10.0.0.1"), *base::Addr::Parse("fd00::1")},
        {"v6", *base::Addr::Parse("fd00::2"), {}},
    };
    split.UpdatePeers(peers);
    forward.UpdatePeers(peers);
    // Never asked: the handler runs in its fast phase only.
    forward.SetMode(resolver::ModeForward, {"192.0.2.1:53"});
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();

  wire::MessageInfo info;
  std::vector<uint32_t> ttls;
  wire::Status st = wire::ReadMessage(data, size, &info, &ttls);
  if (st == wire::Status::kOk) {
    for (uint32_t off : ttls) check(off + 4 <= size);
    wire::Reader rd(data, size);
    wire::Header h;
    check(rd.ReadHeader(&h) == wire::Status::kOk);
    for (int i = 0; i < h.qdcount; i++) {
      wire::Question q;
      check(rd.NextQuestion(&q) == wire::Status::kOk);
      (void)wire::NameText(q.name, true);
    }
    for (int i = 0; i < h.ancount + h.nscount + h.arcount; i++) {
      wire::Record r;
      wire::Name owner;
      check(rd.NextRecord(&r, &owner) == wire::Status::kOk);
      check(r.end <= size);
      (void)wire::NameText(owner);
      if (r.type == wire::kTypeSOA) {
        wire::SOA soa;
        (void)wire::ReadSOA(data, size, r, &soa);
      }
    }
  }

  // As a query, to both resolvers; every reply must read back.
  for (auto* r : {&world->split, &world->forward}) {
    for (Transport t : {Transport::kUDP, Transport::kTCP}) {
      std::vector<uint8_t> out;
      Outcome o = ResolverTestPeer::Core(*r).Handle(base::Context::Background(), data, size, t,
                                                    Phase::kFast, out);
      if (o == Outcome::kReply) {
        wire::MessageInfo ri;
        check(wire::ReadMessage(out.data(), out.size(), &ri) == wire::Status::kOk);
        check(ri.header.QR());
        if (t == Transport::kUDP && st == wire::Status::kOk) {
          check(out.size() <= wire::ClientUDPSize(info));
        }
      }
    }
  }

  // As an upstream reply: stored under its own question, then hit by the same bytes as a query
  // (with QR cleared), some seconds later.
  if (st == wire::Status::kOk && info.hasQuestion && size >= wire::kHeaderLen) {
    auto& core = ResolverTestPeer::Core(world->forward);
    if (core.cache.Put(info.question, data, size)) {
      world->clock.Advance(std::chrono::milliseconds(1500));
      std::vector<uint8_t> got;
      check(core.cache.Get(info.question, got));
      check(got.size() == size);
      // Only TTL fields change. (A forged name pointer may point into one, so the aged copy
      // need not read back: it is the upstream's own garbage, passed on.)
      std::vector<bool> ttlByte(size, false);
      for (uint32_t off : ttls) {
        for (uint32_t i = 0; i < 4; i++) ttlByte[off + i] = true;
      }
      for (size_t i = 0; i < size; i++) check(ttlByte[i] || got[i] == data[i]);
      std::vector<uint8_t> query(data, data + size);
      query[2] &= 0x7F;
      std::vector<uint8_t> out;
      (void)core.Handle(base::Context::Background(), query.data(), query.size(), Transport::kUDP,
                        Phase::kFast, out);
      // As a reply shared with another asker of the same question in flight: fitted to the
      // query's ID, spelling and size, it must still read back.
      (void)core.FlightKey(query.data(), query.size());
      std::vector<uint8_t> shared(data, data + size);
      core.Adapt(query.data(), query.size(), Transport::kUDP, shared);
      check(shared.size() <= wire::kMaxMessageLen);
      core.cache.Flush();
    }
  }
  return 0;
}
