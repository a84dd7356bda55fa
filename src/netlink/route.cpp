/*
 * Route calls encode each request with the route codec and run it through a Handle. Add, replace
 * and delete share one helper. RouteApply sends every route that encodes in one DoBatch, and the
 * dump and the lookup collect decoded replies through a callback.
 */
#include "netlink/route.hpp"

#include <cerrno>

namespace vover::netlink {

namespace {

// A dump cut short by EINTR is started again from scratch, up to this many attempts in all.
constexpr int kDumpAttempts = 3;

base::Error one(Handle& h, RouteOp op, const Route& r) {
  auto req = EncodeRoute(op, r);
  if (!req) return req.Err();
  return h.Do(*req);
}

}  // namespace

base::Error RouteAdd(Handle& h, const Route& r) {
  return one(h, RouteOp::kAdd, r);
}

base::Error RouteReplace(Handle& h, const Route& r) {
  return one(h, RouteOp::kReplace, r);
}

base::Error RouteDel(Handle& h, const Route& r) {
  return one(h, RouteOp::kDel, r);
}

std::vector<base::Error> RouteApply(Handle& h, RouteOp op, std::span<const Route> routes) {
  // where[k] is the route index of the k-th sent request, so a route that fails to encode keeps
  // its own error and every other route gets its batch answer.
  std::vector<base::Error> results(routes.size());
  std::vector<Message> reqs;
  std::vector<size_t> where;
  reqs.reserve(routes.size());
  for (size_t i = 0; i < routes.size(); i++) {
    auto req = EncodeRoute(op, routes[i]);
    if (!req) {
      results[i] = req.Err();
      continue;
    }
    reqs.push_back(std::move(*req));
    where.push_back(i);
  }
  std::vector<base::Error> got = h.DoBatch(reqs);
  for (size_t k = 0; k < got.size(); k++) results[where[k]] = std::move(got[k]);
  return results;
}

base::Result<std::vector<Route>> RouteList(Handle& h, uint8_t family, uint32_t table) {
  for (int attempt = 1;; attempt++) {
    // out is rebuilt on each attempt, so a retried dump does not repeat routes.
    std::vector<Route> out;
    Message req = EncodeRouteDump(family, table);
    base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
      auto r = DecodeRoute(m);
      if (!r) return r.Err();
      // Filtered here too, in case the kernel does not check strictly.
      if ((table == 0 || r->Table == table) && (family == AF_UNSPEC || r->Family == family)) {
        out.push_back(std::move(*r));
      }
      return {};
    });
    if (!err) return out;
    // The kernel refuses to dump a table it has never made.
    if (table != 0 && err.Errno() == ENOENT) return std::vector<Route>{};
    // Any error other than EINTR, or EINTR on the last attempt, is returned as it came.
    if (err.Errno() != EINTR || attempt == kDumpAttempts) return err;
  }
}

base::Result<Route> RouteGet(Handle& h, const base::Addr& dst) {
  if (!dst.Valid())
    return base::KindErrorf(base::ErrorKind::kInvalid, "netlink: route get: no address");
  std::optional<Route> got;
  Message req = EncodeRouteGet(dst);
  base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
    auto r = DecodeRoute(m);
    if (!r) return r.Err();
    got = std::move(*r);
    return {};
  });
  if (err) return err;
  // The kernel answered without error but no route message was decoded.
  if (!got) return Malformed("no route in the reply");
  return std::move(*got);
}

}  // namespace vover::netlink
