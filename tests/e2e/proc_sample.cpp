#include "proc_sample.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace vover::testing {

namespace {

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Names starting with '.' are skipped, so "." and ".." never count.
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  // A folder that cannot be opened gives -1, which later makes the sample not ok.
  return n;
}

// The "Key:   123 kB" lines of a /proc file.
std::map<std::string, long> kbFields(const std::string& path) {
  std::map<std::string, long> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream rest(line.substr(colon + 1));
    long v = 0;
    // A line whose text after the colon does not start with a number is dropped, and a key that is
    // absent later reads 0 through operator[].
    if (rest >> v) out[line.substr(0, colon)] = v;
  }
  return out;
}

}  // namespace

ProcSample SampleProcess(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  auto status = kbFields(base + "/status");
  // An empty status means the process is gone or unreadable, so the sample stays ok=false.
  if (status.empty()) return s;
  s.vmRSS = status["VmRSS"];
  s.rssAnon = status["RssAnon"];
  s.rssFile = status["RssFile"];
  s.pss = kbFields(base + "/smaps_rollup")["Pss"];
  s.fds = countEntries(base + "/fd");

  DIR* d = ::opendir((base + "/task").c_str());
  if (d == nullptr) return s;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(base + "/task/" + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    s.threads++;
    s.threadNames[name]++;
  }
  ::closedir(d);

  std::set<std::string> libs;
  std::ifstream maps(base + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    auto so = path.find(".so");
    // Keeps "/usr/lib/libm.so" and "/usr/lib/libm.so.6" alike, but not a path where ".so" is
    // followed by another character.
    if (so != std::string::npos && (so + 3 == path.size() || path[so + 3] == '.')) {
      libs.insert(path);
    }
  }
  s.sharedLibs = static_cast<int>(libs.size());

  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close != std::string::npos) {
    // Skipping ") " makes the first field read field 3 of stat, so the counter reaches 14 (utime)
    // and 15 (stime).
    std::istringstream f(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; f >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    s.cpuTicks = utime + stime;
  }
  s.ok = s.threads > 0 && s.fds >= 0;
  return s;
}

std::string ThreadNames(const ProcSample& s) {
  std::string out;
  for (const auto& [name, n] : s.threadNames) {
    if (!out.empty()) out += ' ';
    // Three threads named "worker" give "worker*3".
    out += n == 1 ? name : name + "*" + std::to_string(n);
  }
  return out;
}

ProcSample SettledSample(pid_t pid, std::chrono::milliseconds still,
                         std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + limit;
  ProcSample last = SampleProcess(pid);
  auto since = Clock::now();
  while (last.ok && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ProcSample s = SampleProcess(pid);
    if (!s.ok) return s;
    // Any change restarts the quiet period: with still=2000 ms, about eight unchanged samples end
    // the loop.
    if (s.threads != last.threads || s.fds != last.fds) since = Clock::now();
    last = s;
    if (Clock::now() - since >= still) break;
  }
  return last;
}

}  // namespace vover::testing
