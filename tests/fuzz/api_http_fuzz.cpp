// What the control plane sends back comes from outside: the reply bytes (through Beast's parser,
// the caps and gzip), the Location of a redirect and the Set-Cookie values. None may crash the
// client, and what it accepts must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/cookie_jar.hpp"
#include "api/http_transport.hpp"
#include "api/url.hpp"

namespace {

using namespace vover::api;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // The reply, cut into pieces of 1 to 64 bytes or taken whole.
  size_t piece = (mode & 0x3f) == 0 ? in.size() + 1 : (mode & 0x3f);
  const char* method = (mode & 0x40) != 0 ? "HEAD" : "GET";
  auto parsed = detail::ParseReplyBytes(in, method, (mode & 0x80) != 0, piece);
  if (!parsed.err) {
    bool success = parsed.resp.status >= 200 && parsed.resp.status <= 299;
    check(parsed.resp.body.size() <= (success ? kMaxRecordBody : kMaxErrorBody));
    check(!parsed.resp.bodyTruncated || !parsed.keepAlive);
    check(std::string_view(method) != "HEAD" || parsed.resp.body.empty());
  }

  // A Location against the URL of the request; what parses prints and parses back the same.
  static const URL base = *ParseURL("https://cp.example:8443/api/v1/x?q=1");
  std::string text(in);
  for (auto r : {ParseURL(text), ResolveReference(base, text)}) {
    if (!r) continue;
    auto again = ParseURL(r->String());
    check(again.Ok());
    check(again->String() == r->String());
    check(again->SameOrigin(*r));
    std::string target = r->RequestTarget();
    for (char c : target) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  }

  // Set-Cookie values, one a line; what goes back is one header line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  CookieJar jar;
  auto now = CookieJar::Time(std::chrono::seconds(1700000000));
  jar.SetCookies(base, lines, now);
  check(jar.Size() <= CookieJar::kMaxCookies);
  std::string header = jar.CookieHeader(base, now);
  for (char c : header) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  (void)ParseCookieDate(text);
  return 0;
}
