#pragma once

// What a running process holds, read from /proc: resident memory, threads, descriptors and
// mapped shared libraries. For the soak test and the footprint benchmark.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace vover::testing {

struct ProcSample {
  bool ok = false;  // false: the process is gone or /proc could not be read
  long vmRSS = 0, rssAnon = 0, rssFile = 0, pss = 0;  // KiB
  int threads = 0;
  int fds = 0;
  int sharedLibs = 0;
  std::map<std::string, int> threadNames;  // comm -> how many
  long cpuTicks = 0;                       // user + system, in clock ticks
};

ProcSample SampleProcess(pid_t pid);
// "name*count ..." of the threads, for messages.
std::string ThreadNames(const ProcSample& s);

// Samples until the threads and descriptors stay the same over `still` (short-lived helper
// threads, an API call being served, have come and gone), at most `limit`; the last sample.
ProcSample SettledSample(pid_t pid,
                         std::chrono::milliseconds still = std::chrono::milliseconds(2000),
                         std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

}  // namespace vover::testing
