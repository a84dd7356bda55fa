// 10,000 routes installed and removed through the netlink layer, beside `ip -batch` doing
// the same in the same run. Runs in a network namespace of its own (needs root).
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/exec.hpp"
#include "base/file.hpp"
#include "netlink/link.hpp"
#include "netlink/route.hpp"

namespace nl = vover::netlink;
using vover::base::Addr;
using vover::base::Prefix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRoutes = 10000;
// Every route goes into this table alone, so tableSize counts only the bench's routes and not the
// ones the kernel adds for the veth.
constexpr uint32_t kTable = 7170;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs a command; on failure it prints the error with an excerpt of the output and returns false.
bool sh(const std::vector<std::string>& argv) {
  auto r = vover::base::Exec(vover::base::Context::Background(), argv);
  if (r.err) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0].c_str(), r.err.Message().c_str(),
                 r.OutputExcerpt().c_str());
    return false;
  }
  return true;
}

std::vector<nl::Route> makeRoutes(int link) {
  std::vector<nl::Route> out;
  out.reserve(kRoutes);
  for (int i = 0; i < kRoutes; i++) {
    nl::Route r;
    r.Dst =
        Prefix(Addr::V4(10, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256), 0), 24);
    r.LinkIndex = link;
    r.Table = kTable;
    out.push_back(r);
  }
  return out;
}

// A failed listing returns the largest size_t, which never equals a wanted count, so check reports
// it.
size_t tableSize(nl::Handle& h) {
  auto l = nl::RouteList(h, AF_INET, kTable);
  return l ? l->size() : static_cast<size_t>(-1);
}

struct Row {
  const char* name;
  double addMs;
  double delMs;
};

}  // namespace

int main() {
  // A namespace of its own keeps the 10000 routes and the veth off the host.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (needs root)\n", std::strerror(errno));
    return 1;
  }
  // Routes need a device that is up; eth0 is the one every route names.
  if (!sh({"ip", "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}) ||
      !sh({"ip", "link", "set", "eth0", "up"}) || !sh({"ip", "link", "set", "eth0p", "up"})) {
    return 1;
  }
  auto h = nl::Handle::Open(NETLINK_ROUTE);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.Err().Message().c_str());
    return 1;
  }
  auto link = nl::LinkByName(**h, "eth0");
  if (!link) return 1;
  const auto routes = makeRoutes(link->Index);

  char dir[] = "/tmp/vover-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string addFile = std::string(dir) + "/add", delFile = std::string(dir) + "/del";
  std::string add, del;
  for (const auto& r : routes) {
    std::string line = r.Dst.String() + " dev eth0 table " + std::to_string(kTable) + "\n";
    add += "route add " + line;
    del += "route del " + line;
  }
  (void)vover::base::WriteFileAtomic(addFile, add);
  (void)vover::base::WriteFileAtomic(delFile, del);

  std::vector<Row> rows;
  bool ok = true;
  // A mismatch only clears ok; the run goes on, so all timings are still printed.
  auto check = [&](size_t want, const char* what) {
    size_t got = tableSize(**h);
    if (got != want) {
      std::fprintf(stderr, "%s: table holds %zu routes, want %zu\n", what, got, want);
      ok = false;
    }
  };

  // A warm-up round, so that no method pays for the table's first growth.
  (void)nl::RouteApply(**h, nl::RouteOp::kAdd, routes);
  (void)nl::RouteApply(**h, nl::RouteOp::kDel, routes);
  check(0, "warm-up");

  // ip -batch: one process, one request and one acknowledgement per line.
  auto t0 = Clock::now();
  ok &= sh({"ip", "-batch", addFile});
  double ipAdd = msSince(t0);
  check(kRoutes, "ip -batch add");
  t0 = Clock::now();
  ok &= sh({"ip", "-batch", delFile});
  double ipDel = msSince(t0);
  check(0, "ip -batch del");
  rows.push_back({"ip -batch", ipAdd, ipDel});

  // Our layer, one acknowledged request at a time.
  t0 = Clock::now();
  // The first failed request exits with 1 at once, leaving the added routes in the namespace.
  for (const auto& r : routes) {
    if (auto err = nl::RouteAdd(**h, r)) {
      std::fprintf(stderr, "add: %s\n", err.Message().c_str());
      return 1;
    }
  }
  double oneAdd = msSince(t0);
  check(kRoutes, "RouteAdd");
  t0 = Clock::now();
  for (const auto& r : routes) {
    if (auto err = nl::RouteDel(**h, r)) {
      std::fprintf(stderr, "del: %s\n", err.Message().c_str());
      return 1;
    }
  }
  double oneDel = msSince(t0);
  check(0, "RouteDel");
  rows.push_back({"RouteAdd/RouteDel", oneAdd, oneDel});

  // Our layer, pipelined.
  auto countErrors = [](const std::vector<vover::base::Error>& errs) {
    size_t n = 0;
    for (const auto& e : errs) n += e ? 1 : 0;
    return n;
  };
  t0 = Clock::now();
  // RouteApply returns one error for each route, and countErrors counts those that are set.
  size_t bad = countErrors(nl::RouteApply(**h, nl::RouteOp::kAdd, routes));
  double batchAdd = msSince(t0);
  check(kRoutes, "RouteApply add");
  t0 = Clock::now();
  bad += countErrors(nl::RouteApply(**h, nl::RouteOp::kDel, routes));
  double batchDel = msSince(t0);
  check(0, "RouteApply del");
  if (bad != 0) {
    std::fprintf(stderr, "RouteApply: %zu failures\n", bad);
    ok = false;
  }
  rows.push_back({"RouteApply (batched)", batchAdd, batchDel});

  ::unlink(addFile.c_str());
  ::unlink(delFile.c_str());
  ::rmdir(dir);

  std::printf("%d IPv4 routes into table %u, one run\n", kRoutes, kTable);
  std::printf("%-22s %10s %10s %10s %8s\n", "method", "add ms", "del ms", "total ms", "vs ip");
  // The "vs ip" column is ip's total over a row's total, e.g. 400 ms against 150 ms gives 2.67x,
  // so the ip row itself always shows 1.00x.
  const double ipTotal = ipAdd + ipDel;
  for (const auto& r : rows) {
    double total = r.addMs + r.delMs;
    std::printf("%-22s %10.1f %10.1f %10.1f %7.2fx\n", r.name, r.addMs, r.delMs, total,
                ipTotal / total);
  }
  // Only the batched layer is held to the 2x target.
  double best = (batchAdd + batchDel);
  std::printf("target: at least 2x faster than ip -batch: %s\n",
              ipTotal / best >= 2.0 ? "met" : "NOT met");
  return ok ? 0 : 1;
}
