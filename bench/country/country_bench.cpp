// SetCountrySplit with 100,000 prefixes, as a first install and as a refresh to a list that
// differs by 1%, beside `nft -f` of the same ruleset: the router's own nft script with the sets'
// elements written into it (which the router sends as a netlink batch instead), run over the
// same prior tables. Alternating, five repetitions, medians, each in a fresh network namespace.
// Time: the call's wall clock against nft's. Memory: this process's peak growth during the call
// plus the largest nft child's own peak (from /usr/bin/time) against that nft's peak alone. The
// sets the call leaves are read back and compared with what nft leaves. Also: nft fed the raw
// unmerged list, and the chain from a cached preset (a 304 from the fake control plane) through
// 1,000 override prefixes to the installed set. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/exec.hpp"
#include "base/file.hpp"
#include "base/strings.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "log/log.hpp"
#include "tunroute/cidrext.hpp"
#include "tunroute/linux_router.hpp"
#include "vover/enrolment/control_plane_client.hpp"
#include "vover/policy/country_preset.hpp"

namespace {

using vover::base::Addr;
using vover::base::Prefix;
using vover::tunroute::CountrySplitMode;
using Clock = std::chrono::steady_clock;

constexpr int kReps = 5;
constexpr int kV4 = 70000;
constexpr int kV6 = 30000;
constexpr int kOdd = 5;  // percent: duplicates, overlaps and host bits
constexpr int kOverrides = 1000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "country bench: %s\n", why.c_str());
  std::exit(1);
}

void run(const std::vector<std::string>& argv, const std::string& stdinText = "") {
  vover::base::ExecOptions o;
  o.stdinText = stdinText;
  o.timeout = std::chrono::seconds(120);
  auto r = vover::base::Exec(vover::base::Context::Background(), argv, o);
  if (r.err) die(vover::base::Join(argv, " ") + ": " + r.err.Message() + ": " + r.OutputExcerpt());
}

// ---- the lists

std::string v4Text(uint32_t v, int bits) {
  return Addr::FromV4Uint(v).String() + "/" + std::to_string(bits);
}
std::string v6Text(uint64_t hi, int bits) {
  uint8_t b[16] = {};
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
  return Addr::FromV6Bytes(b).String() + "/" + std::to_string(bits);
}

struct Gen {
  std::mt19937_64 rng{7172};
  uint64_t cur4 = uint64_t{11} << 24;
  uint64_t cur6 = uint64_t{0x2400} << 48;
  std::vector<std::pair<uint32_t, int>> made4;
  std::vector<std::pair<uint64_t, int>> made6;

  // Disjoint and never adjacent, so nothing merges by accident.
  std::string next4() {
    int bits = 18 + static_cast<int>(rng() % 7);
    uint64_t size = uint64_t{1} << (32 - bits);
    cur4 = (cur4 + size - 1) / size * size;
    uint32_t v = static_cast<uint32_t>(cur4);
    cur4 += 2 * size;
    made4.emplace_back(v, bits);
    return v4Text(v, bits);
  }
  std::string next6() {
    int bits = 32 + static_cast<int>(rng() % 17);
    uint64_t size = uint64_t{1} << (64 - bits);
    cur6 = (cur6 + size - 1) / size * size;
    uint64_t v = cur6;
    cur6 += 2 * size;
    made6.emplace_back(v, bits);
    return v6Text(v, bits);
  }
  // A duplicate, a prefix inside an existing one, or an existing one with host bits.
  std::string odd(bool v6) {
    int kind = static_cast<int>(rng() % 3);
    if (!v6) {
      auto [v, bits] = made4[rng() % made4.size()];
      if (kind == 0) return v4Text(v, bits);
      if (kind == 1) return v4Text(v + (1u << (32 - bits - 1)), bits + 1);
      return v4Text(v + 7, bits);
    }
    auto [v, bits] = made6[rng() % made6.size()];
    if (kind == 0) return v6Text(v, bits);
    if (kind == 1) return v6Text(v + (uint64_t{1} << (64 - bits - 1)), bits + 1);
    return v6Text(v + 7, bits);
  }
};

struct Lists {
  std::vector<std::string> a, b, overrides;
};

Lists makeLists() {
  Gen g;
  Lists l;
  const int odd4 = kV4 * kOdd / 100, odd6 = kV6 * kOdd / 100;
  for (int i = 0; i < kV4 - odd4; i++) l.a.push_back(g.next4());
  for (int i = 0; i < kV6 - odd6; i++) l.a.push_back(g.next6());
  for (int i = 0; i < odd4; i++) l.a.push_back(g.odd(false));
  for (int i = 0; i < odd6; i++) l.a.push_back(g.odd(true));
  std::shuffle(l.a.begin(), l.a.end(), g.rng);
  // 1% replaced by new prefixes.
  l.b = l.a;
  for (size_t i = 0; i < l.b.size() / 100; i++) {
    l.b[i * 100] = (i % 10 < 7) ? g.next4() : g.next6();
  }
  // Overrides inside existing prefixes, so that each splits one.
  for (int i = 0; i < kOverrides; i++) {
    if (i % 10 < 7) {
      auto [v, bits] = g.made4[g.rng() % (g.made4.size() / 2)];
      l.overrides.push_back(v4Text(v, std::min(bits + 4, 32)));
    } else {
      auto [v, bits] = g.made6[g.rng() % (g.made6.size() / 2)];
      l.overrides.push_back(v6Text(v, bits + 8));
    }
  }
  return l;
}

// ---- the effective list alone: overrides, and the shapes a hostile preset may take

void benchEffectiveList(const Lists& lists) {
  auto time = [](const std::vector<std::string>& preset, const std::vector<std::string>& ov) {
    std::vector<double> ms;
    size_t count = 0;
    std::string err;
    for (int rep = 0; rep < kReps; rep++) {
      auto t0 = Clock::now();
      auto got = vover::cidrext::effectiveCountrySplitCIDRs(
          preset, {}, ov, vover::tunroute::kMaxCountrySplitPrefixes);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (got)
        count = got->size();
      else
        err = got.Err().Message();
    }
    std::sort(ms.begin(), ms.end());
    return std::make_tuple(ms[ms.size() / 2], count, err);
  };
  auto [ms, count, err] = time(lists.a, lists.overrides);
  std::printf(
      "effective list: %zu prefixes minus %d overrides inside them: %.1f ms (%zu prefixes)\n",
      lists.a.size(), kOverrides, ms, count);
  std::vector<std::string> slash8(1, "10.0.0.0/8"), inside;
  for (int i = 0; i < 8000; i++) {
    inside.push_back(fmt::format("10.{}.{}.{}/32", i % 251, (i * 7) % 256, i % 256));
  }
  std::tie(ms, count, err) = time(slash8, inside);
  std::printf("effective list: one /8 minus 8000 /32 inside it: %.1f ms (%zu prefixes)\n", ms,
              count);
  std::vector<std::string> all(100000, "::/0");
  std::tie(ms, count, err) = time(all, {"2001:db8::1/128"});
  std::printf("effective list: 100000 x ::/0 minus one /128: %.1f ms (%zu prefixes%s%s)\n", ms,
              count, err.empty() ? "" : ", ", err.c_str());
}

// ---- namespaces and measurements

vover::tunroute::Config meshConfig() {
  vover::tunroute::Config c;
  c.InterfaceName = "zelk";
  c.Subnet = *Prefix::Parse("100.64.0.0/10");
  c.ClientIP = *Addr::Parse("100.64.0.2");
  c.IPv6Subnet = *Prefix::Parse("fd7a:115c:a1e0::/48");
  c.ClientIPv6 = *Addr::Parse("fd7a:115c:a1e0::2");
  return c;
}

void freshNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) die(std::string("unshare: ") + std::strerror(errno));
  run({"ip", "link", "set", "lo", "up"});
  run({"sh", "-c",
       "ip link add zelk type veth peer name zelk-p && ip link set zelk up && "
       "ip link set zelk-p up && ip addr add 100.64.0.2/10 dev zelk && "
       "ip addr add fd7a:115c:a1e0::2/48 dev zelk nodad && "
       "ip link add eth0 type veth peer name eth0-p && ip link set eth0 up && "
       "ip link set eth0-p up && ip addr add 192.0.2.2/24 dev eth0 && "
       "ip addr add 2001:db8::2/64 dev eth0 nodad && ip route add default via 192.0.2.1 && "
       "ip -6 route add default via 2001:db8::1"});
}

long statusKB(const char* key) {
  auto text = vover::base::ReadFile("/proc/self/status");
  if (!text) return 0;
  auto at = text->find(key);
  return at == std::string::npos ? 0 : std::atol(text->c_str() + at + std::strlen(key));
}

struct Sample {
  double ms = 0;
  long growthKB = 0;     // this process's peak during the call over its size before
  long childPeakKB = 0;  // the largest child's peak
  double nftMs = 0;      // of ms, the time in the router's nft runs
};

// nft's own peak through /usr/bin/time: a child's maxrss from getrusage starts at the size of
// the process it was forked from (the kernel carries the old image's peak over the exec), which
// here is a bench process holding the lists, so it would charge nft with memory it never had.
double gNftMs = 0;
long gNftPeakKB = 0;
vover::base::Error timedNft(const std::string& script) {
  const std::string out = "/tmp/vover-country-bench-time." + std::to_string(::getpid());
  vover::base::ExecOptions o;
  o.stdinText = script;
  o.timeout = std::chrono::seconds(120);
  auto t0 = Clock::now();
  auto r = vover::base::Exec(vover::base::Context::Background(),
                             {"/usr/bin/time", "-f", "%M", "-o", out, "nft", "-f", "-"}, o);
  gNftMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (auto text = vover::base::ReadFile(out))
    gNftPeakKB = std::max(gNftPeakKB, std::atol(text->c_str()));
  ::unlink(out.c_str());
  if (r.err) return vover::base::Error::New("nft: " + r.err.Message() + ": " + r.OutputExcerpt());
  return {};
}

// The router's nft runs, timed and measured.
void timeNftRuns() {
  vover::tunroute::runNft = [](const vover::tunroute::NftScript& script) {
    if (script.Err()) return script.Err();
    return timedNft(script.Text());
  };
}

// Runs fn in a child process and returns what it returned.
template <class T>
T forked(const std::function<T()>& fn) {
  int p[2];
  if (::pipe(p) != 0) die("pipe");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    T v = fn();
    [[maybe_unused]] ssize_t n = ::write(p[1], &v, sizeof v);
    ::_exit(0);
  }
  ::close(p[1]);
  T v{};
  if (::read(p[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) die("child failed");
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return v;
}

// Runs fn in a child of its own, so that the peaks are the call's alone.
Sample measure(const std::function<void()>& fn) {
  return forked<Sample>([&] {
    long before = statusKB("VmRSS:");
    // Resets the peak to the present size (when the kernel cannot, the growth reads high).
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, "5", 1);
      ::close(fd);
    }
    gNftMs = 0;
    gNftPeakKB = 0;
    auto t0 = Clock::now();
    fn();
    Sample s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    s.nftMs = gNftMs;
    s.growthKB = statusKB("VmHWM:") - before;
    s.childPeakKB = gNftPeakKB;
    return s;
  });
}

// Runs fn in a child in a fresh network namespace.
template <class T>
T inNamespace(const std::function<T()>& fn) {
  return forked<T>([&] {
    freshNamespace();
    return fn();
  });
}

const Addr kPeer = *Addr::Parse("100.64.0.1");

void mustSplit(vover::tunroute::Router& r, const std::vector<std::string>& list) {
  if (auto err = r.SetCountrySplit(CountrySplitMode::kInclude, list, kPeer)) {
    die("SetCountrySplit: " + err.Message());
  }
}

// The scripts the router runs for a first install of `a` and then a refresh to `b`.
struct Scripts {
  std::vector<std::string> first, refresh;
};

// The classifier's sets as `nft -j list set` shows them.
std::string listSets() {
  std::string out;
  for (const char* set : {"country_v4", "country_v6"}) {
    vover::base::ExecOptions o;
    o.timeout = std::chrono::seconds(120);
    auto r =
        vover::base::Exec(vover::base::Context::Background(),
                          {"nft", "-j", "list", "set", "inet", "zelk_country_classifier", set}, o);
    if (r.err) die(std::string("nft list set ") + set + ": " + r.err.Message());
    // The handle differs between the two ways of loading; the elements must not.
    auto at = r.stdoutText.find("\"elem\"");
    out += at == std::string::npos ? "no elements" : r.stdoutText.substr(at);
    out += "\n";
  }
  return out;
}

Scripts capture(const Lists& l, const std::string& dir) {
  (void)inNamespace<int>([&] {
    std::vector<std::string>* into = nullptr;
    Scripts s;
    vover::tunroute::runNft = [&](const vover::tunroute::NftScript& script) {
      into->push_back(script.Text());
      return vover::tunroute::ExecNft(script);
    };
    auto r = vover::tunroute::New();
    if (auto err = r->Configure(meshConfig())) die(err.Message());
    into = &s.first;
    mustSplit(*r, l.a);
    vover::base::WriteFileAtomic(dir + "/sets.first", listSets());
    into = &s.refresh;
    mustSplit(*r, l.b);
    vover::base::WriteFileAtomic(dir + "/sets.refresh", listSets());
    for (size_t i = 0; i < s.first.size(); i++) {
      vover::base::WriteFileAtomic(dir + "/first." + std::to_string(i), s.first[i]);
    }
    for (size_t i = 0; i < s.refresh.size(); i++) {
      vover::base::WriteFileAtomic(dir + "/refresh." + std::to_string(i), s.refresh[i]);
    }
    return 0;
  });
  Scripts s;
  for (const char* kind : {"first", "refresh"}) {
    for (int i = 0;; i++) {
      auto t = vover::base::ReadFile(dir + "/" + kind + "." + std::to_string(i));
      if (!t) break;
      (std::string(kind) == "first" ? s.first : s.refresh).push_back(*t);
    }
  }
  return s;
}

bool isLoad(const std::string& s) {
  return s.find("add set inet zelk_country_classifier country_v4") != std::string::npos;
}

// The router's load script as one nft run with the sets' elements in it: what the router ran
// before its elements went through netlink. A refresh empties the sets in the same run.
std::string withElements(const std::string& load, const std::vector<std::string>& list,
                         bool refresh) {
  std::vector<Prefix> v4, v6;
  for (const auto& p : vover::cidrext::MergePrefixes(vover::cidrext::parsePrefixes(list))) {
    (p.Address().Is4() ? v4 : v6).push_back(p);
  }
  auto joined = [](const std::vector<Prefix>& ps) {
    std::string out;
    for (const auto& p : ps) {
      if (!out.empty()) out += ", ";
      out += p.Masked().String();
    }
    return out;
  };
  std::string out;
  bool done = false;
  for (const auto& line : vover::base::Split(load, '\n')) {
    if (!done && line.rfind("add rule inet zelk_country_classifier", 0) == 0) {
      if (refresh) {
        out += "flush set inet zelk_country_classifier country_v4\n";
        out += "flush set inet zelk_country_classifier country_v6\n";
      }
      if (!v4.empty()) {
        out += "add element inet zelk_country_classifier country_v4 { " + joined(v4) + " }\n";
      }
      if (!v6.empty()) {
        out += "add element inet zelk_country_classifier country_v6 { " + joined(v6) + " }\n";
      }
      done = true;
    }
    out += line + "\n";
  }
  return out;
}

// nft alone: the scripts before the load run first, unmeasured.
Sample nftAlone(const std::vector<std::string>& prior, const std::string& load) {
  return inNamespace<Sample>([&] {
    for (const auto& s : prior) run({"nft", "-f", "-"}, s);
    return measure([&] {
      if (auto err = timedNft(load)) die(err.Message());
    });
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Result {
  std::vector<double> callMs, callNftMs, nftMs, callMem, nftMem, growth, childMem;
};

void report(const char* name, const Result& r, double goalMs, double goalMB) {
  double call = median(r.callMs), nft = median(r.nftMs);
  double mem = median(r.callMem), nftMem = median(r.nftMem);
  std::printf(
      "%s: SetCountrySplit %.0f ms (its nft runs %.0f ms), nft -f of the same ruleset %.0f ms: "
      "time ratio %.3f (%.1fx faster); goal <= %.0f ms: %s\n",
      name, call, median(r.callNftMs), nft, call / nft, nft / call, goalMs,
      call <= goalMs ? "met" : "NOT MET");
  std::printf(
      "%s: peak memory of the whole path %.1f MB (vover +%.1f MB, its nft child %.1f MB) against "
      "nft -f %.1f MB: memory ratio %.3f (%.1fx less); goal <= %.0f MB: %s\n",
      name, mem / 1024, median(r.growth) / 1024, median(r.childMem) / 1024, nftMem / 1024,
      mem / nftMem, nftMem / mem, goalMB, mem / 1024 <= goalMB ? "met" : "NOT MET");
}

}  // namespace

int main() {
  vover::log::SetLevel(vover::log::Level::kWarn);
  vover::testing::TempDir work("vover-country-bench");
  Lists lists = makeLists();
  std::printf(
      "country split: %zu prefixes (%d IPv4 of /18 to /24, %d IPv6 of /32 to /48, %d%% "
      "duplicates, overlaps and host bits), refresh to a list differing by 1%%; %d repetitions, "
      "alternating, medians\n",
      lists.a.size(), kV4, kV6, kOdd, kReps);
  Scripts scripts = capture(lists, work.Path());
  // nft's side: the router's scripts with the elements in its load script.
  std::vector<std::string> prior, firstAll;
  std::string firstLoad, refreshLoad;
  for (const auto& s : scripts.first) {
    if (isLoad(s) && firstLoad.empty()) {
      firstLoad = withElements(s, lists.a, false);
      firstAll.push_back(firstLoad);
      continue;
    }
    (firstLoad.empty() ? prior : firstAll).push_back(s);
  }
  for (const auto& s : scripts.refresh) {
    if (isLoad(s)) refreshLoad = withElements(s, lists.b, true);
  }
  if (firstLoad.empty() || refreshLoad.empty()) die("no load script captured");
  std::printf(
      "router: first install %zu nft runs and one netlink batch, refresh %zu nft run and one "
      "batch; nft -f of the same load: %.1f MB of script\n",
      scripts.first.size(), scripts.refresh.size(),
      static_cast<double>(firstLoad.size()) / (1 << 20));

  // The sets the router left against the sets nft leaves from the same ruleset.
  struct Same {
    bool first, refresh;
  };
  Same same = inNamespace<Same>([&] {
    for (const auto& s : prior) run({"nft", "-f", "-"}, s);
    run({"nft", "-f", "-"}, firstLoad);
    bool first = listSets() == vover::base::ReadFile(work.Path() + "/sets.first").ValueOr("");
    run({"nft", "-f", "-"}, refreshLoad);
    bool refresh = listSets() == vover::base::ReadFile(work.Path() + "/sets.refresh").ValueOr("");
    return Same{first, refresh};
  });
  std::printf("read back (nft -j list set): first install %s, refresh %s as nft -f leaves them\n",
              same.first ? "the same elements" : "DIFFERENT elements",
              same.refresh ? "the same elements" : "DIFFERENT elements");
  timeNftRuns();

  Result first, refresh;
  for (int rep = 0; rep < kReps; rep++) {
    auto callFirst = [&] {
      return inNamespace<Sample>([&] {
        auto r = vover::tunroute::New();
        if (auto err = r->Configure(meshConfig())) die(err.Message());
        return measure([&] { mustSplit(*r, lists.a); });
      });
    };
    auto callRefresh = [&] {
      return inNamespace<Sample>([&] {
        auto r = vover::tunroute::New();
        if (auto err = r->Configure(meshConfig())) die(err.Message());
        mustSplit(*r, lists.a);
        return measure([&] { mustSplit(*r, lists.b); });
      });
    };
    Sample cf, nf, cr, nr;
    if (rep % 2 == 0) {
      cf = callFirst();
      nf = nftAlone(prior, firstLoad);
      cr = callRefresh();
      nr = nftAlone(firstAll, refreshLoad);
    } else {
      nf = nftAlone(prior, firstLoad);
      cf = callFirst();
      nr = nftAlone(firstAll, refreshLoad);
      cr = callRefresh();
    }
    for (auto [res, c, n] : {std::tuple<Result*, Sample, Sample>{&first, cf, nf},
                             std::tuple<Result*, Sample, Sample>{&refresh, cr, nr}}) {
      res->callMs.push_back(c.ms);
      res->callNftMs.push_back(c.nftMs);
      res->childMem.push_back(static_cast<double>(c.childPeakKB));
      res->nftMs.push_back(n.ms);
      res->growth.push_back(static_cast<double>(std::max(c.growthKB, 0L)));
      res->callMem.push_back(static_cast<double>(std::max(c.growthKB, 0L) + c.childPeakKB));
      res->nftMem.push_back(static_cast<double>(n.childPeakKB));
    }
    std::printf("  rep %d: first %.0f/%.0f ms, refresh %.0f/%.0f ms (call/nft)\n", rep + 1, cf.ms,
                nf.ms, cr.ms, nr.ms);
    std::fflush(stdout);
  }
  report("first install", first, 400, 24);
  report("refresh (1%)", refresh, 300, 24);

  // nft given the raw list: duplicates, overlaps and host bits left to its auto-merge.
  std::vector<std::string> raw4, raw6;
  for (const auto& t : lists.a) (t.find(':') == std::string::npos ? raw4 : raw6).push_back(t);
  std::string rawLoad;
  for (const auto& line : vover::base::Split(firstLoad, '\n')) {
    if (line.rfind("add element inet zelk_country_classifier country_v4", 0) == 0) {
      rawLoad += "add element inet zelk_country_classifier country_v4 { " +
                 vover::base::Join(raw4, ", ") + " }\n";
    } else if (line.rfind("add element inet zelk_country_classifier country_v6", 0) == 0) {
      rawLoad += "add element inet zelk_country_classifier country_v6 { " +
                 vover::base::Join(raw6, ", ") + " }\n";
    } else {
      rawLoad += line + "\n";
    }
  }
  struct RawResult {
    double ms;
    bool ok;
  };
  RawResult rawr = inNamespace<RawResult>([&] {
    for (const auto& s : prior) run({"nft", "-f", "-"}, s);
    vover::base::ExecOptions o;
    o.stdinText = rawLoad;
    o.timeout = std::chrono::seconds(300);
    auto t0 = Clock::now();
    auto r = vover::base::Exec(vover::base::Context::Background(), {"nft", "-f", "-"}, o);
    return RawResult{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), !r.err};
  });
  std::printf(
      "nft fed the raw unmerged list: %.0f ms (%s), against %.0f ms for the router's list\n",
      rawr.ms, rawr.ok ? "loaded" : "refused", median(first.nftMs));

  // The chain: a cached preset revalidated (304), 1,000 overrides subtracted, the set installed.
  struct Chain {
    double fetchMs, subtractMs, installMs;
    size_t count;
  };
  Chain ch = inNamespace<Chain>([&] {
    vover::testing::FakeControlPlane cp;
    if (!cp.Start()) die("fake control plane: " + cp.Log());
    ::setenv("SSL_CERT_FILE", cp.CA().CertPath().c_str(), 1);
    std::vector<std::string> v4, v6;
    for (const auto& t : lists.a) (t.find(':') == std::string::npos ? v4 : v6).push_back(t);
    cp.SetMesh(
        {{"country_presets", {{"de", {{"version", 1}, {"cidrs_v4", v4}, {"cidrs_v6", v6}}}}}});
    auto fetcher = vover::daemon::NewCountryPresetFetcher(
        work.Path(), [](const std::string& address, const std::string& token) {
          vover::daemon::ControlPlaneOptions o;
          o.address = address;
          o.headers.emplace_back(std::string(vover::daemon::kDeviceTokenHeader), token);
          return vover::base::Result<std::unique_ptr<vover::daemon::ControlPlane>>(
              vover::daemon::NewControlPlane(o));
        });
    auto ctx = vover::base::Context::Background();
    auto r = vover::tunroute::New();
    if (auto err = r->Configure(meshConfig())) die(err.Message());
    auto warm = fetcher->FetchMany(ctx, cp.URL(), "dtok-0001", {"de"});
    if (!warm) die("fetch: " + warm.Err().Message());
    mustSplit(*r, *vover::cidrext::effectiveCountrySplitCIDRs(*warm, {}, lists.overrides));
    Chain c{};
    auto t0 = Clock::now();
    auto fetched = fetcher->FetchMany(ctx, cp.URL(), "dtok-0001", {"de"});
    if (!fetched) die("fetch: " + fetched.Err().Message());
    auto t1 = Clock::now();
    auto effective = *vover::cidrext::effectiveCountrySplitCIDRs(*fetched, {}, lists.overrides);
    auto t2 = Clock::now();
    mustSplit(*r, effective);
    auto t3 = Clock::now();
    c.fetchMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    c.subtractMs = std::chrono::duration<double, std::milli>(t2 - t1).count();
    c.installMs = std::chrono::duration<double, std::milli>(t3 - t2).count();
    c.count = effective.size();
    return c;
  });
  std::printf(
      "chain from a cached preset (304) through %d override prefixes: fetch and cache read %.0f "
      "ms, effective list %.0f ms (%zu prefixes), SetCountrySplit %.0f ms, total %.0f ms\n",
      kOverrides, ch.fetchMs, ch.subtractMs, ch.count, ch.installMs,
      ch.fetchMs + ch.subtractMs + ch.installMs);
  benchEffectiveList(lists);
  return 0;
}
