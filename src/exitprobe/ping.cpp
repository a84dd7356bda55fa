// The probe's echo: a reply counts only when it comes from the target and answers this very
// request.
#include "exitprobe/probe.hpp"
#include "netutil/icmp_echo.hpp"

namespace vover::exitprobe {

base::Result<bool> defaultPing(const base::Addr& targetIn, base::Duration timeout, uint16_t seq) {
  const base::Addr target = targetIn.Unmap();
  if (!target.Is4()) {
    return base::Error::New("exit probe: target is not an IPv4 address", base::ErrorKind::kInvalid);
  }
  netutil::IcmpEcho echo;
  if (base::Error err = echo.Open(true)) return base::Error::FromErrno(err.Errno(), "listen icmp");
  if (base::Error err = echo.Send(target, seq, {kProbePayload, sizeof kProbePayload - 1})) {
    return base::Error::FromErrno(err.Errno(), "write icmp");
  }
  auto replied = echo.AwaitReply(target, seq, base::SteadyClock::now() + timeout);
  if (!replied) return base::Error::FromErrno(replied.Err().Errno(), "read icmp");
  return *replied;
}

}  // namespace vover::exitprobe
