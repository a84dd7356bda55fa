/*
 * Parses absolute URLs into URL, renders them for dialling, the Host header and the request line,
 * and resolves redirect references against a base. ParseURL rejects control bytes, drops the
 * fragment, lowercases the scheme and passes the authority to parseAuthority for host and port,
 * then splitPathQuery fills path and query. ResolveReference reuses ParseURL for absolute and
 * network-path references and merges other paths itself before removeDotSegments. Every parse
 * failure is a kInvalid error from parseError.
 */
#include "api/url.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/netip.hpp"
#include "base/strings.hpp"

namespace vover::api {

namespace {

using base::Error;

Error parseError(std::string_view text, std::string_view reason) {
  return base::KindErrorf(base::ErrorKind::kInvalid, "parse {}: {}", base::Quote(text), reason);
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // After the unsigned cast, bytes 0x80 and above pass this test; only bytes below 0x20 and 0x7f
    // are refused.
    return c < 0x20 || c == 0x7f;
  });
}

// The scheme of a reference that has one ("https:..."); npos otherwise.
size_t schemeEnd(std::string_view s) {
  // The scheme must start with a letter and reach ':' before any other character. So "1http:" and
  // "a/b:c" give npos, while "svn+ssh:" gives 7.
  if (s.empty() || !isAlpha(s[0])) return std::string_view::npos;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

// A host name's characters: letters, digits, '-', '.', '_'. Anything else (a space, a
// percent escape, a non-ASCII byte) would have to be mapped first, which the client does not do.
bool validHostChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
}

std::string charText(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return base::Quote(std::string_view(&c, 1));
  return fmt::format("\"\\x{:02x}\"", u);
}

// "[v6]:port", "host:port", "host" -> host, port. The reason on failure.
Error parseAuthority(std::string_view text, std::string_view auth, URL& u) {
  if (auth.find('@') != std::string_view::npos) {
    return parseError(text, "user information in the URL is not supported");
  }
  std::string_view host;
  std::string_view rest;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return parseError(text, "missing ']' in host");
    host = auth.substr(1, close - 1);
    rest = auth.substr(close + 1);
    auto a = base::Addr::Parse(host);
    // The brackets must hold an IPv6 address, and any '%' zone suffix is refused.
    if (!a || !a->Is6() || host.find('%') != std::string_view::npos) {
      return parseError(text, fmt::format("invalid IPv6 address {}", base::Quote(host)));
    }
    if (!rest.empty() && rest[0] != ':') {
      return parseError(text, fmt::format("invalid port {} after host", base::Quote(rest)));
    }
  } else {
    // Splitting at the last ':' makes "a:b:c" leave host "a:b", which then fails on its ':', so an
    // unbracketed IPv6 address is refused.
    size_t colon = auth.rfind(':');
    host = auth.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
    for (char c : host) {
      if (!validHostChar(c)) {
        return parseError(text, fmt::format("invalid character {} in host name", charText(c)));
      }
    }
  }
  if (host.empty()) return parseError(text, "missing host");
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    // The five-digit limit keeps stoul from throwing or overflowing. "host:" leaves an empty port,
    // which passes and leaves port empty.
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit);
    if (!digits || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return parseError(text, fmt::format("invalid port {} after host", base::Quote(rest)));
    }
    u.port = std::string(port);
  }
  u.host = base::ToLower(host);
  return Error();
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // With out "/a/c" and in "/../d", in becomes "/d" and out is cut at its last '/' to "/a", so
      // the result is "/a/d".
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

bool mustEscape(unsigned char c) {
  // '%' is not escaped, so escapes already in the path or query pass through unchanged.
  return c <= 0x20 || c >= 0x7f || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (mustEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

void splitPathQuery(std::string_view rest, URL& u) {
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  u.hasQuery = q != std::string_view::npos;
  u.query = u.hasQuery ? std::string(rest.substr(q + 1)) : std::string();
}

}  // namespace

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string URL::HostPort() const {
  return base::JoinHostPort(host, PortOrDefault());
}

std::string URL::Authority() const {
  // Only an IPv6 literal can hold ':', since parseAuthority refuses ':' in names, so the brackets
  // are put back here.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  URL bare = *this;
  bare.port.clear();
  if (!port.empty() && port != bare.PortOrDefault()) h += ":" + port;
  return h;
}

std::string URL::RequestTarget() const {
  std::string out;
  if (path.empty()) {
    out = "/";
  } else {
    if (path[0] != '/') out = "/";
    appendEscaped(out, path);
  }
  if (hasQuery) {
    out += '?';
    appendEscaped(out, query);
  }
  return out;
}

std::string URL::String() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = scheme + "://" + h;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (hasQuery) out += "?" + query;
  return out;
}

bool URL::SameOrigin(const URL& other) const {
  return scheme == other.scheme && host == other.host && PortOrDefault() == other.PortOrDefault();
}

base::Result<URL> ParseURL(std::string_view text) {
  // Control bytes are checked over the whole text, fragment included, before the fragment is cut.
  if (hasControl(text)) return parseError(text, "net/url: invalid control character in URL");
  std::string_view s = text.substr(0, text.find('#'));
  size_t se = schemeEnd(s);
  if (se == std::string_view::npos) return parseError(text, "missing protocol scheme");
  URL u;
  u.scheme = base::ToLower(s.substr(0, se));
  s.remove_prefix(se + 1);
  if (s.substr(0, 2) != "//") return parseError(text, "missing authority");
  s.remove_prefix(2);
  size_t end = s.find_first_of("/?");
  if (end == std::string_view::npos) end = s.size();
  if (Error err = parseAuthority(text, s.substr(0, end), u)) return err;
  splitPathQuery(s.substr(end), u);
  return u;
}

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  if (hasControl(ref)) return parseError(ref, "net/url: invalid control character in URL");
  std::string_view r = ref.substr(0, ref.find('#'));
  if (schemeEnd(r) != std::string_view::npos) {
    auto u = ParseURL(r);
    if (!u) return u.Err();
    u->path = removeDotSegments(u->path);
    return u;
  }
  if (r.substr(0, 2) == "//") {
    // A network-path reference takes only the base's scheme; host, port, path and query all come
    // from the reference.
    auto u = ParseURL(base.scheme + ":" + std::string(r));
    if (!u) return u.Err();
    u->path = removeDotSegments(u->path);
    return u;
  }
  URL u = base;
  URL rel;
  splitPathQuery(r, rel);
  // An empty reference path keeps the base path, and the base query is replaced only when the
  // reference has one. So "" gives the base unchanged, and "?a" swaps in query "a".
  if (rel.path.empty()) {
    if (rel.hasQuery) {
      u.query = rel.query;
      u.hasQuery = true;
    }
    return u;
  }
  if (rel.path[0] == '/') {
    u.path = removeDotSegments(rel.path);
  } else {
    // Merge: the base path up to its last "/" ("/" when the base has an authority and no path).
    std::string merged;
    size_t slash = base.path.rfind('/');
    merged = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    merged += rel.path;
    u.path = removeDotSegments(merged);
  }
  u.query = rel.query;
  u.hasQuery = rel.hasQuery;
  return u;
}

}  // namespace vover::api
