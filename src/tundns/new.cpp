// The daemon's manager: the backends detected on this host.
#include "tundns/host/detect.hpp"
#include "tundns/linux_dns.hpp"

namespace vover::tundns {

std::unique_ptr<Manager> New() {
  Options opts;
  opts.detectChain = host::DetectChain;
  return NewWithOptions(std::move(opts));
}

}  // namespace vover::tundns
