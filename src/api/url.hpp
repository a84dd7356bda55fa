#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vover::api {

// An absolute URL with an authority, as the control-plane client sends requests to and follows
// redirects within. The path and query stay as written (no normalisation of the path, no
// decoding); the fragment is dropped.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal without its brackets
  std::string port;    // decimal digits as written; empty when the URL names none
  std::string path;    // may be empty
  std::string query;   // without the "?"
  bool hasQuery = false;

  // The scheme's port when the URL names none: "443" for https, "80" for http, else "".
  std::string PortOrDefault() const;
  // "host:port" for dialling, the port defaulted.
  std::string HostPort() const;
  // The Host header: the host (bracketed for IPv6) with ":port" when the URL names a port other
  // than the scheme's default.
  std::string Authority() const;
  // What the request line carries: the path ("/" when empty) and the query, with the bytes that
  // may not appear there (space, non-ASCII, '"', '<', '>', '\\', '^', '`', '{', '|', '}')
  // percent-encoded.
  std::string RequestTarget() const;
  // scheme://Authority() + path + ("?" + query).
  std::string String() const;
  // Same scheme, host and port (the port defaulted on both sides).
  bool SameOrigin(const URL& other) const;
};

// Parses an absolute URL with an authority ("scheme://host[:port][/path][?query][#fragment]").
// Errors read "parse \"<text>\": <reason>". User information ("user@host") is refused: the
// client never sends credentials taken from a URL, and a redirect could hide another host
// behind it.
base::Result<URL> ParseURL(std::string_view text);

// Resolves a reference (a Location header) against base as RFC 3986 section 5.2 does: an
// absolute URL, a network-path ("//host/p"), an absolute path or a relative one, with dot
// segments removed from the merged path.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

}  // namespace vover::api
