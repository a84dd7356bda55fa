// /etc/resolv.conf as the DNS backends and the manager read it: the owner comment, the block
// the program writes and the way back to the former file, and the upstream resolvers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tundns/host/resolv_conf.hpp"
#include "tundns/linux_dns.hpp"

namespace host = vover::tundns::host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)host::resolvConfOwner(text);
  (void)host::hasNameserver(text);
  (void)host::firstNameserver(text);
  (void)host::stripZelkLines(text);
  (void)host::recoverOriginal(text);
  (void)host::stubHost(std::string(text));
  (void)host::parsePort(text);

  host::MergedSearch m = host::mergeSearchDomains({"zelk"}, text);
  if (m.search.size() > host::kMaxSearchDomains || m.search.empty()) __builtin_trap();
  std::string written = host::directContents("127.0.0.153", m.search, m.rest);
  // Whatever a host's file held, the block and the saved lines lead back to it exactly.
  if (text.find("zelk mesh") == std::string_view::npos && host::recoverOriginal(written) != text) {
    __builtin_trap();
  }

  auto upstream = vover::tundns::ensurePort53(vover::tundns::filterOutSelf(
      vover::tundns::parseSystemResolvers(text), *vover::base::Addr::Parse("100.64.0.5")));
  (void)upstream;
  return 0;
}
