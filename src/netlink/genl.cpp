/*
 * Looks up a generic netlink family id by sending a controller GETFAMILY request through
 * Handle::Do and keeping the id decoded from the reply; an ack with no family message is
 * Malformed.
 */
#include "netlink/genl.hpp"

#include <optional>

#include "netlink/genl_codec.hpp"

namespace vover::netlink {

base::Result<uint16_t> GenlFamilyId(Handle& genl, std::string_view name) {
  std::optional<uint16_t> id;
  Message req = EncodeGetFamily(name);
  base::Error err = genl.Do(req, [&](const MessageView& m) -> base::Error {
    auto got = DecodeFamilyId(m);
    if (!got) return got.Err();
    id = *got;
    return {};
  });
  if (err) return err;
  if (!id) return Malformed("no family in the reply");
  return *id;
}

}  // namespace vover::netlink
