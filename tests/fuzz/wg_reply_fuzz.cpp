// What comes back to the path probe: any datagram is sorted by ParseReply and taken or
// ignored by the initiator, which holds a few initiations whose indexes the input may name.
// A forged datagram never completes a handshake nor yields a cookie, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "wg/handshake.hpp"
#include "wg/messages.hpp"
#include "wg/tai64n.hpp"

using namespace vover;

namespace {

wg::Key seeded(uint8_t seed) {
  wg::Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

wg::noise::Initiator* initiator() {
  static wg::noise::Initiator* in = [] {
    // Any 32 bytes with a shared secret serve as the peer's key.
    auto r = wg::noise::Initiator::New(seeded(1), seeded(3));
    if (!r) std::abort();
    auto* p = r->release();
    auto ts = wg::noise::EncodeTAI64N(1700000000, 0);
    auto now = base::SteadyClock::now();
    // Indexes a fuzzer finds easily: 0, 1 and "AAAA".
    for (uint32_t sender : {0u, 1u, 0x41414141u}) {
      if (!p->CreateInitiationWith(seeded(static_cast<uint8_t>(10 + sender)), sender, ts, now)) {
        std::abort();
      }
    }
    return p;
  }();
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  auto r = wg::noise::ParseReply(d);
  if (r.type == wg::noise::ReplyType::kResponse && size != wg::noise::kResponseSize) std::abort();
  if (r.type == wg::noise::ReplyType::kCookieReply && size != wg::noise::kCookieReplySize) {
    std::abort();
  }
  auto out = initiator()->Consume(d, base::SteadyClock::now());
  if (out != wg::noise::Initiator::Outcome::kIgnored) std::abort();
  return 0;
}
