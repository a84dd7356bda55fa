// The resolvconf backend: the stub handed to the host's `resolvconf` program as a record of
// its own, Debian's resolvconf and openresolv alike.
#include "base/exec.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/program.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

namespace {

using namespace std::chrono_literals;

bool sameAddress(const std::string& a, const std::string& b) {
  auto x = base::Addr::Parse(a);
  auto y = base::Addr::Parse(b);
  if (x && y) return x->Unmap() == y->Unmap();
  return a == b;
}

class resolvconfBackend : public Manager {
 public:
  base::Error Apply(const Config& config) override {
    if (!validInterfaceName(config.TunInterface)) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "invalid interface name {}",
                              base::Quote(config.TunInterface));
    }
    ns = config.TunInterface + ".inet";
    std::string port;
    auto host = stubHost(config.ServerAddr, &port);
    if (!host) return host.Err();
    if (base::Error err = requirePort53(Name(), port)) return err;
    std::string record = resolvconfRecord(*host, config.SearchDomains);

    // "-x" makes the record the exclusive one (openresolv); Debian's resolvconf lacks it.
    ProgramRun first = runProgram({"resolvconf", "-a", ns, "-x"}, record, kTimeout);
    if (first.err) {
      ProgramRun second = runProgram({"resolvconf", "-a", ns}, record, kTimeout);
      if (second.err) {
        return base::Error::WithCause(fmt::format("resolvconf -a: {}: {} (and: {})", first.output,
                                                  first.err.Message(), second.output),
                                      first.err);
      }
    }
    // Debian's resolvconf takes no "-x" and orders records by its interface-order list, where
    // ours may land behind the host's own servers; and a resolv.conf that resolvconf does not
    // generate is not changed at all. Either way the host would not ask the stub first.
    auto now = readFileOrEmpty(kResolvConfPath);
    std::string head = now ? firstNameserver(*now) : "";
    if (!sameAddress(head, *host)) {
      runProgram({"resolvconf", "-d", ns}, "", kTimeout);
      if (head.empty()) {
        return base::Errorf("resolvconf did not put nameserver {} into {}", *host, kResolvConfPath);
      }
      return base::Errorf("resolvconf put nameserver {} behind {} in {}", *host, head,
                          kResolvConfPath);
    }
    applied = true;
    return base::Error();
  }

  std::string Name() const override { return "resolvconf"; }

  base::Error Restore() override {
    if (!applied) return base::Error();
    applied = false;
    ProgramRun r = runProgram({"resolvconf", "-d", ns}, "", kTimeout);
    if (r.err) {
      return base::Error::WithCause(
          fmt::format("resolvconf -d {}: {}: {}", ns, r.output, r.err.Message()), r.err);
    }
    return base::Error();
  }

  bool SupportsSplitDNS() const override { return false; }

 private:
  static constexpr base::Duration kTimeout = 15s;
  std::string ns;
  bool applied = false;
};

}  // namespace

base::Result<std::unique_ptr<Manager>> newResolvconf() {
  auto path = base::FindExecutable("resolvconf");
  if (!path) return base::Wrapf(path.Err(), "resolvconf binary not found");
  return std::unique_ptr<Manager>(new resolvconfBackend());
}

}  // namespace vover::tundns::host
