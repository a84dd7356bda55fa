// Request bodies of the local API come from any local caller: the first-value reader and the
// strict decoding must never crash, and the first value of a text must not depend on what
// follows it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "base/json_first.hpp"
#include "vover/enrolment/enroll.hpp"
#include "vover/local_api/request_body.hpp"
#include "vover/local_api/trace.hpp"
#include "vover/state/up_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t n = vover::base::FirstJsonValueLength(text);
  if (n > text.size()) std::abort();
  auto first = vover::base::ParseFirstJson(text);
  if (first) {
    // The value alone, and the value with other data after it, read the same.
    auto again = vover::base::ParseFirstJson(text.substr(0, n) + " {\"x\":[");
    if (!again || vover::base::DumpJson(*again) != vover::base::DumpJson(*first)) std::abort();
  }
  auto check = [&](auto record) {
    vover::base::Error err = vover::daemon::decodeBody(text, record);
    if (err && err.Message().rfind("invalid JSON: ", 0) != 0) std::abort();
  };
  check(vover::daemon::UpRequest{});
  check(vover::daemon::EnrollInitRequest{});
  check(vover::daemon::EnrollPollRequest{});
  check(vover::daemon::TraceRequest{});
  check(vover::daemon::DebugACLTraceRequest{});
  return 0;
}
