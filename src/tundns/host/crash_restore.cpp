// What a crashed run may have left in the host's DNS configuration, removed by the clean-up
// mode. NetworkManager's device settings are runtime state that goes with the link.
#include "base/exec.hpp"
#include "base/file.hpp"
#include "log/log.hpp"
#include "tundns/host/file_backends.hpp"
#include "tundns/host/program.hpp"
#include "tundns/host/resolv_conf.hpp"

namespace vover::tundns::host {

using namespace std::chrono_literals;

void RestoreAfterCrash(const std::string& interfaceName) {
  if (validInterfaceName(interfaceName)) {
    runProgram({"resolvectl", "revert", interfaceName}, "", 5s);
    if (base::LookPath("resolvconf")) {
      runProgram({"resolvconf", "-d", interfaceName + ".inet"}, "", 15s);
    }
  }
  auto current = base::ReadFile(kResolvConfPath);
  if (!current || !hasZelkLines(*current)) return;
  std::string cleaned = recoverOriginal(*current);
  if (!hasNameserver(cleaned)) cleaned = std::string(kCrashRestoreContents);
  if (base::Error err = writeAtomic(kResolvConfPath, cleaned)) {
    log::Warn("RestoreAfterCrash: failed to clean resolv.conf", {{"error", err}});
    return;
  }
  log::Debug("RestoreAfterCrash: removed zelk markers from resolv.conf");
}

}  // namespace vover::tundns::host
