#pragma once

// Decoding of the local API's request bodies, apart from the HTTP handlers so that the fuzz
// build takes it without the server.
#include <string_view>

#include "base/error.hpp"
#include "base/json_decode.hpp"
#include "base/json_first.hpp"

namespace vover::daemon {

// One JSON value from the body into out (a new, empty record); what follows the value is not
// read. Strict: a wrong type, a fraction or an out-of-range integer is an error. The error
// reads "invalid JSON: " and the decoder's text; an empty body is an error too.
template <class T>
base::Error decodeBody(std::string_view body, T& out) {
  auto parsed = base::ParseFirstJson(body);
  if (!parsed) return parsed.Err().Wrap("invalid JSON");
  if (base::Error err = base::json::Decode(*parsed, out)) return err.Wrap("invalid JSON");
  return base::Error();
}

}  // namespace vover::daemon
