/*
 * Lists and deletes conntrack entries: a dump through the handle decodes each reply into an entry,
 * and deletion sends one request for each matching entry as a single batch.
 */
#include "netlink/conntrack.hpp"

#include <cerrno>

namespace vover::netlink {

base::Result<std::vector<ConntrackEntry>> ConntrackList(Handle& h, uint8_t family) {
  // Each attempt starts an empty list, so entries from an interrupted dump are dropped; EINTR is
  // retried up to three attempts in all, and any other error returns at once.
  for (int attempt = 1;; attempt++) {
    std::vector<ConntrackEntry> out;
    Message req = EncodeConntrackDump(family);
    base::Error err = h.Do(req, [&](const MessageView& m) -> base::Error {
      auto e = DecodeConntrack(m);
      if (!e) return e.Err();
      out.push_back(std::move(*e));
      return {};
    });
    if (!err) return out;
    if (err.Errno() != EINTR || attempt == 3) return err;
  }
}

base::Result<size_t> ConntrackDeleteIf(Handle& h, uint8_t family,
                                       const std::function<bool(const ConntrackEntry&)>& match) {
  auto entries = ConntrackList(h, family);
  if (!entries) return entries.Err();
  std::vector<Message> reqs;
  for (const auto& e : *entries) {
    if (match(e)) reqs.push_back(EncodeConntrackDelete(e));
  }
  if (reqs.empty()) return size_t{0};
  size_t deleted = 0;
  base::Error first;
  // Each request gets its own result; an entry already gone reports kNotFound and is neither
  // counted nor a failure.
  for (const auto& err : h.DoBatch(reqs)) {
    if (!err) {
      deleted++;
    } else if (!err.Is(base::ErrorKind::kNotFound) && !first) {
      first = err;
    }
  }
  if (first) return first;
  return deleted;
}

}  // namespace vover::netlink
