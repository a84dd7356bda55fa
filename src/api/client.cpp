#include "api/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_info.hpp"
#include "base/netip.hpp"
#include "base/strings.hpp"
#include "core/server_error.hpp"
#include "log/log.hpp"
#include "netutil/dial.hpp"
#include "netutil/sys_error.hpp"
#include "netutil/transport.hpp"

namespace vover::api {

const char* const DefaultAPIEndpoint = VOVER_DEFAULT_API_ENDPOINT;

namespace {

using base::Error;
using base::SteadyClock;
using base::SteadyTime;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Control characters (tab aside) would let a value end its header line and start another.
bool validHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "GET" -> "Get", as transport errors name the operation.
std::string displayMethod(std::string_view m) {
  if (m.empty()) return "Get";
  std::string out(1, m[0]);
  out += base::ToLower(m.substr(1));
  return out;
}

Error urlError(std::string_view method, std::string_view url, const Error& err) {
  return Error::WithCause(fmt::format("{} {}: {}", displayMethod(method), base::Quote(url), err),
                          err);
}

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // the scheme's default when absent
};

base::Result<URLParts> parseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("out of memory");
  URLParts out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  auto get = [&](CURLUPart part, std::string& dst, unsigned flags) {
    char* p = nullptr;
    CURLUcode r = curl_url_get(u, part, &p, flags);
    if (r == CURLUE_OK && p != nullptr) dst = p;
    curl_free(p);
    return r;
  };
  if (rc == CURLUE_OK) rc = get(CURLUPART_SCHEME, out.scheme, 0);
  if (rc == CURLUE_OK) rc = get(CURLUPART_HOST, out.host, 0);
  if (rc == CURLUE_OK) rc = get(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  }
  out.scheme = base::ToLower(out.scheme);
  out.host = base::ToLower(out.host);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  auto a = base::Addr::Parse(host);
  return a && a->Unmap().IsLoopback();
}

Error checkScheme(const URLParts& u, const ClientOptions& opts) {
  if (u.scheme == "https") return Error();
  if (u.scheme == "http" && opts.allowLoopbackHTTP && isLoopbackHost(u.host)) return Error();
  // The device token and the enrolment key travel in headers: never in the clear.
  return base::KindErrorf(base::ErrorKind::kInvalid,
                          "refusing scheme {}: the control plane is reached over https only",
                          base::Quote(u.scheme));
}

bool isRedirectStatus(int s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

curl_slist* appendHeader(curl_slist* list, const Header& h) {
  // "Name:" would remove a header; "Name;" sends it with an empty value.
  std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
  return curl_slist_append(list, line.c_str());
}

enum class Phase { kDial, kTLS, kTransfer };

struct Transfer {
  CURL* easy = nullptr;
  // What to send.
  std::string method;
  std::string url;
  const Headers* headers = nullptr;
  const std::optional<std::string>* body = nullptr;
  std::string host;       // for lookup errors
  std::string connectTo;  // CURLOPT_CONNECT_TO entry of an IPv4-only attempt
  std::string dialLabel;  // "dial tcp host:443"
  bool https = true;
  // Limits.
  base::Duration dialTimeout{};
  base::Duration tlsTimeout{};
  base::Duration stallTimeout{};
  base::Context dialCtx;  // bounds the connection set-up only
  base::Context reqCtx;   // the whole exchange: caller's context plus the client's time-out
  base::Context callerCtx;
  // Progress.
  std::vector<int> sockets;
  Phase phase = Phase::kDial;
  SteadyTime lastProgress{};
  curl_off_t dlSeen = 0;
  curl_off_t ulSeen = 0;
  bool headersDone = false;
  size_t headerBytes = 0;
  size_t cap = 0;
  bool capHit = false;
  bool headerCapHit = false;
  // Outcome.
  Response resp;
  std::string redirectURL;
  Error dialErr;  // the connection could not be made: the dial policy may try again
  Error err;      // any later failure
  char errbuf[CURL_ERROR_SIZE] = {0};
};

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->lastProgress = SteadyClock::now();
  t->headerBytes += len;
  if (t->headerBytes > kMaxErrorBody) {
    t->headerCapHit = true;
    return 0;
  }
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new header block (after 100 Continue): only the last one counts.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->headersDone = false;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(line.substr(sp2 + 1));
    }
    return len;
  }
  if (line.empty()) {
    t->headersDone = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1)))});
  return len;
}

size_t onWrite(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->lastProgress = SteadyClock::now();
  if (t->cap == 0) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    t->cap = code >= 200 && code <= 299 ? kMaxRecordBody : kMaxErrorBody;
  }
  size_t room = t->cap - t->resp.body.size();
  if (len > room) {
    t->resp.body.append(buf, room);
    t->capHit = true;
    return 0;
  }
  t->resp.body.append(buf, len);
  return len;
}

int onProgress(void* ud, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
               curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (dlnow != t->dlSeen || ulnow != t->ulSeen) {
    t->dlSeen = dlnow;
    t->ulSeen = ulnow;
    t->lastProgress = SteadyClock::now();
  }
  return 0;
}

bool tcpEstablished(const Transfer& t) {
  for (int fd : t.sockets) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
        ti.tcpi_state == TCP_ESTABLISHED) {
      return true;
    }
  }
  return false;
}

std::string firstLine(const char* text) {
  std::string s(text);
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  return s;
}

}  // namespace

struct Client::Impl {
  std::string endpoint;
  ClientOptions opts;
  std::map<std::string, std::vector<std::string>> headers;
  netutil::HTTPTransport transport;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transfer* current = nullptr;
  bool cookiesOn = false;

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Sockets are made here so that the transfer can tell when TCP stands and the TLS
  // handshake begins, which libcurl does not report.
  static curl_socket_t openSocket(void* clientp, curlsocktype /*purpose*/, curl_sockaddr* addr) {
    auto* self = static_cast<Impl*>(clientp);
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (self->current != nullptr) self->current->sockets.push_back(fd);
    return fd;
  }

  static int closeSocket(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(clientp);
    if (self->current != nullptr) {
      auto& s = self->current->sockets;
      s.erase(std::remove(s.begin(), s.end(), fd), s.end());
    }
    return ::close(fd);
  }

  static CURLcode sslContext(CURL* /*easy*/, void* sslctx, void* clientp) {
    auto* self = static_cast<Impl*>(clientp);
    X509_STORE* store = self->transport.tlsConfig.rootCAs.get();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
  }

  bool setup(Transfer& t, curl_slist* headerList);
  void run(Transfer& t);
  void finish(Transfer& t, CURLcode rc);
  Error timeoutError(const Transfer& t) const;
};

bool Client::Impl::setup(Transfer& t, curl_slist* headerList) {
  CURL* e = easy;
  curl_easy_reset(e);
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  const auto& tr = transport;
  set(curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // An abandoned transfer must not wait for a hung name lookup: its thread is left to end.
  set(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
  // Verbose output would print the token header: never enabled.
  set(curl_easy_setopt(e, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, opts.allowLoopbackHTTP ? "http,https" : "https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY, tr.useEnvironmentProxy ? nullptr : ""));
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                       tr.forceAttemptHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  set(curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip"));
  // An in-memory cookie jar that lives as long as the handle. libcurl 7.88 leaks the file list
  // of CURLOPT_COOKIEFILE on this path, so the engine is started by handing it one cookie, which
  // is erased at once; it stays on across resets.
  if (!cookiesOn) {
    set(curl_easy_setopt(e, CURLOPT_COOKIELIST, "Set-Cookie: start=1; Domain=invalid; Path=/"));
    set(curl_easy_setopt(e, CURLOPT_COOKIELIST, "ALL"));
    cookiesOn = true;
  }
  set(curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(base::Seconds(tr.idleConnTimeout))));
  set(curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       static_cast<long>(base::Milliseconds(tr.expectContinueTimeout))));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(base::Seconds(tr.keepAlive))));
  set(curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(base::Seconds(tr.keepAlive))));
  // A backstop only: the transfer loop enforces the dial and handshake limits itself.
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(base::Milliseconds(t.dialTimeout + t.tlsTimeout) + 1000)));
  // TLS: only the trusted roots are ours; verification stays on.
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::sslContext));
  set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList));
  if (t.method == "HEAD") {
    set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
  } else if (t.body->has_value()) {
    const std::string& b = **t.body;
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size())));
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    if (t.method != "GET") set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str()));
  }
  return ok;
}

Error Client::Impl::timeoutError(const Transfer& t) const {
  if (t.callerCtx.Done()) return t.callerCtx.Err();
  const char* where = t.headersDone ? "Client.Timeout or context cancellation while reading body"
                                    : "Client.Timeout exceeded while awaiting headers";
  return base::KindErrorf(base::ErrorKind::kTimeout, "context deadline exceeded ({})", where);
}

void Client::Impl::run(Transfer& t) {
  curl_slist* headerList = nullptr;
  for (const auto& h : *t.headers) headerList = appendHeader(headerList, h);
  // libcurl's own defaults that the control plane has no use for.
  headerList = curl_slist_append(headerList, "Accept:");
  headerList = curl_slist_append(headerList, "Expect:");
  curl_slist* connectTo = nullptr;
  if (!t.connectTo.empty()) connectTo = curl_slist_append(nullptr, t.connectTo.c_str());

  t.easy = easy;
  current = &t;
  bool ok = setup(t, headerList);
  if (ok && connectTo != nullptr) {
    // Only where to connect changes: the name checked in the certificate stays the URL's.
    ok = curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4) == CURLE_OK;
  }
  if (!ok) {
    t.err = Error::New("http client set-up failed (libcurl without OpenSSL?)");
    current = nullptr;
    curl_slist_free_all(headerList);
    curl_slist_free_all(connectTo);
    return;
  }

  auto start = SteadyClock::now();
  SteadyTime dialDeadline = base::SaturatingAdd(start, t.dialTimeout);
  SteadyTime tlsDeadline = SteadyTime::max();
  t.lastProgress = start;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  bool aborted = false;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
    if (done) break;

    auto now = SteadyClock::now();
    curl_off_t pre = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (t.phase == Phase::kDial && (pre > 0 || tcpEstablished(t))) {
      t.phase = Phase::kTLS;
      tlsDeadline = base::SaturatingAdd(now, t.tlsTimeout);
    }
    if (t.phase == Phase::kTLS && (pre > 0 || !t.https)) {
      t.phase = Phase::kTransfer;
      t.lastProgress = std::max(t.lastProgress, now);
    }

    if (t.reqCtx.Done()) {
      t.err = timeoutError(t);
      aborted = true;
    } else if (t.phase == Phase::kDial && (t.dialCtx.Done() || now >= dialDeadline)) {
      Error cerr = t.dialCtx.Err();
      if (cerr && cerr.Is(base::ErrorKind::kCancelled)) {
        t.dialErr = Error::WithCause(t.dialLabel + ": operation was canceled", cerr);
      } else {
        t.dialErr = base::KindErrorf(base::ErrorKind::kTimeout, "{}: i/o timeout", t.dialLabel);
      }
      aborted = true;
    } else if (t.phase == Phase::kTLS && now >= tlsDeadline) {
      t.err = base::KindErrorf(base::ErrorKind::kTimeout, "net/http: TLS handshake timeout");
      aborted = true;
    } else if (t.phase == Phase::kTransfer && t.stallTimeout > base::Duration::zero() &&
               now - t.lastProgress >= t.stallTimeout) {
      t.err = base::KindErrorf(base::ErrorKind::kTimeout,
                               "net/http: transfer stalled: no progress for {}",
                               base::FormatDuration(t.stallTimeout));
      aborted = true;
    }
    if (aborted) break;

    SteadyTime wake = SteadyTime::max();
    if (auto dl = t.reqCtx.Deadline()) wake = std::min(wake, *dl);
    if (t.phase == Phase::kDial) {
      wake = std::min(wake, dialDeadline);
      if (auto dl = t.dialCtx.Deadline()) wake = std::min(wake, *dl);
    } else if (t.phase == Phase::kTLS) {
      wake = std::min(wake, tlsDeadline);
    } else if (t.stallTimeout > base::Duration::zero()) {
      wake = std::min(wake, base::SaturatingAdd(t.lastProgress, t.stallTimeout));
    }
    // Phase changes follow socket events, which end the wait; the limits are exact deadlines.
    int timeoutMs = 1000;
    if (wake != SteadyTime::max()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, timeoutMs));
    }
    curl_waitfd extra[2];
    unsigned nextra = 0;
    for (int fd : {t.reqCtx.Fd(), t.phase == Phase::kDial ? t.dialCtx.Fd() : -1}) {
      if (fd >= 0) extra[nextra++] = curl_waitfd{fd, CURL_WAIT_POLLIN, 0};
    }
    curl_multi_poll(multi, extra, nextra, timeoutMs, nullptr);
  }

  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, easy);
  current = nullptr;
  curl_slist_free_all(headerList);
  curl_slist_free_all(connectTo);
  if (!aborted) finish(t, result);
}

void Client::Impl::finish(Transfer& t, CURLcode rc) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  auto fill = [&] {
    t.resp.status = static_cast<int>(code);
    char* eff = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
      t.resp.url = eff;
    }
    char* loc = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) {
      t.redirectURL = loc;
    }
  };
  if (rc == CURLE_OK) {
    fill();
    return;
  }
  if (rc == CURLE_WRITE_ERROR && t.capHit) {
    if (t.cap == kMaxErrorBody) {
      // A refusal's body is kept up to the cap; the rest is dropped with the connection.
      t.resp.bodyTruncated = true;
      fill();
      return;
    }
    t.err = base::Errorf("http: response body larger than {} bytes", t.cap);
    return;
  }
  if (t.headerCapHit) {
    t.err = base::Errorf("http: response headers larger than {} bytes", kMaxErrorBody);
    return;
  }
  std::string detail = t.errbuf[0] != '\0' ? firstLine(t.errbuf) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      t.dialErr =
          base::KindErrorf(base::ErrorKind::kNotFound, "dial tcp: lookup {}: no such host", t.host);
      return;
    case CURLE_COULDNT_CONNECT: {
      long oserr = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &oserr);
      if (oserr != 0) {
        t.dialErr = netutil::SysError(static_cast<int>(oserr), t.dialLabel + ": connect");
      } else {
        t.dialErr = base::Errorf("{}: connect: {}", t.dialLabel, detail);
      }
      return;
    }
    case CURLE_OPERATION_TIMEDOUT:
      if (t.phase == Phase::kDial) {
        t.dialErr = base::KindErrorf(base::ErrorKind::kTimeout, "{}: i/o timeout", t.dialLabel);
      } else if (t.phase == Phase::kTLS) {
        t.err = base::KindErrorf(base::ErrorKind::kTimeout, "net/http: TLS handshake timeout");
      } else {
        t.err = base::KindErrorf(base::ErrorKind::kTimeout, "{}", detail);
      }
      return;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long vr = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &vr);
      if (vr != X509_V_OK) {
        t.err = base::Errorf("tls: failed to verify certificate: {}",
                             X509_verify_cert_error_string(vr));
      } else {
        t.err = base::Errorf("tls: {}", detail);
      }
      return;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
      t.err = base::Errorf("tls: {}", detail);
      return;
    case CURLE_GOT_NOTHING:
      t.err = Error::New("EOF", base::ErrorKind::kClosed);
      return;
    default:
      t.err = Error::New(detail);
      return;
  }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Client New(std::string_view baseURL, std::initializer_list<Option> opts) {
  globalInit();
  auto impl = std::make_unique<Client::Impl>();
  impl->endpoint = baseURL.empty() ? std::string(DefaultAPIEndpoint) : std::string(baseURL);
  impl->transport = netutil::NewHTTPTransport();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (impl->multi != nullptr) {
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(impl->transport.maxIdleConns));
  }
  for (const auto& o : opts) {
    if (o) o(impl->opts);
  }
  return Client(std::move(impl));
}

Option WithUserAgent(std::string userAgent) {
  return [ua = std::move(userAgent)](ClientOptions& o) { o.userAgent = ua; };
}
Option WithTimeout(base::Duration timeout) {
  return [timeout](ClientOptions& o) { o.timeout = timeout; };
}
Option WithStallTimeout(base::Duration stall) {
  return [stall](ClientOptions& o) { o.stallTimeout = stall; };
}
Option WithLoopbackHTTP() {
  return [](ClientOptions& o) { o.allowLoopbackHTTP = true; };
}

Client& Client::WithHeader(std::string_view name, std::string value) {
  impl_->headers[std::string(name)].push_back(std::move(value));
  return *this;
}

const std::string& Client::Endpoint() const {
  return impl_->endpoint;
}
const ClientOptions& Client::Options() const {
  return impl_->opts;
}
const std::map<std::string, std::vector<std::string>>& Client::DefaultHeaders() const {
  return impl_->headers;
}

void Request::SetHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return base::EqualFold(h.name, name); }),
                headers.end());
  headers.push_back({CanonicalHeaderKey(name), std::move(value)});
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return "";
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!validToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string joinURLPath(std::string_view base, std::string_view path) {
  return std::string(base::TrimRight(base, "/")) + "/" + std::string(base::TrimLeft(path, "/"));
}

base::Result<Request> Client::NewRequest(std::string_view method, std::string_view path,
                                         const Query* query, const base::Json* body) const {
  Request r;
  r.method = std::string(method);
  r.url = joinURLPath(impl_->endpoint, path);
  if (query != nullptr) {
    std::string enc = query->Encode();
    if (!enc.empty()) r.url += "?" + enc;
  }
  if (body != nullptr) r.body = base::DumpJson(*body) + "\n";
  auto parts = parseURL(r.url);
  if (!parts) return parts.Err();
  const std::string& ua = impl_->opts.userAgent;
  r.headers.push_back(
      {"User-Agent", ua.empty() ? fmt::format("Zelk-Client/{}", base::BuildVersion) : ua});
  for (const auto& [name, values] : impl_->headers) {
    for (const auto& v : values) r.headers.push_back({CanonicalHeaderKey(name), v});
  }
  if (body != nullptr) r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

base::Result<Response> Client::Send(const Request& req) {
  Impl& c = *impl_;
  if (c.multi == nullptr || c.easy == nullptr) {
    return urlError(req.method, req.url, Error::New("http client unavailable (out of memory)"));
  }
  std::string method = req.method;
  std::string url = req.url;
  std::optional<std::string> body = req.body;
  Headers headers = req.headers;

  base::Context rctx = req.ctx;
  base::CancelFunc cancel;
  if (c.opts.timeout > base::Duration::zero()) {
    std::tie(rctx, cancel) = base::WithTimeout(req.ctx, c.opts.timeout);
  }
  base::ScopedCancel guard(cancel);

  for (int hop = 0;; hop++) {
    if (!validToken(method)) {
      return urlError(method, url,
                      base::Errorf("net/http: invalid method {}", base::Quote(method)));
    }
    auto parts = parseURL(url);
    if (!parts) return urlError(method, url, parts.Err());
    if (Error err = checkScheme(*parts, c.opts)) return urlError(method, url, err);
    for (const auto& h : headers) {
      if (!validToken(h.name)) {
        return urlError(
            method, url,
            base::Errorf("net/http: invalid header field name {}", base::Quote(h.name)));
      }
      // The value is never quoted: it may be a secret.
      if (!validHeaderValue(h.value)) {
        return urlError(
            method, url,
            base::Errorf("net/http: invalid header field value for {}", base::Quote(h.name)));
      }
    }

    struct Outcome {
      Response resp;
      std::string redirectURL;
      Error err;
    };
    std::optional<Outcome> outcome;
    std::string hostport = base::JoinHostPort(parts->host, parts->port);
    Error derr = netutil::DialWithFallback(
        rctx, "tcp", hostport, [&](const base::Context& actx, const netutil::DialAttempt& at) {
          auto t = std::make_unique<Transfer>();
          t->method = method;
          t->url = url;
          t->headers = &headers;
          t->body = &body;
          t->host = parts->host;
          t->https = parts->scheme == "https";
          // An IPv4-only attempt: any host and port of this URL go to that address.
          if (at.ipv4.Valid()) t->connectTo = "::" + at.address;
          t->dialLabel = fmt::format("dial {} {}", at.network, at.address);
          t->dialTimeout = std::min(at.timeout, c.transport.dialTimeout);
          t->tlsTimeout = c.transport.tlsHandshakeTimeout;
          t->stallTimeout = c.opts.stallTimeout;
          t->dialCtx = actx;
          t->reqCtx = rctx;
          t->callerCtx = req.ctx;
          c.run(*t);
          if (t->dialErr) return t->dialErr;
          outcome.emplace();
          outcome->resp = std::move(t->resp);
          outcome->redirectURL = std::move(t->redirectURL);
          outcome->err = t->err;
          return Error();
        });
    if (derr) return urlError(method, url, derr);
    if (outcome->err) return urlError(method, url, outcome->err);
    Response resp = std::move(outcome->resp);
    if (!isRedirectStatus(resp.status) || outcome->redirectURL.empty()) return resp;

    const std::string& target = outcome->redirectURL;
    auto next = parseURL(target);
    bool sameOrigin = next && next->scheme == parts->scheme && next->host == parts->host &&
                      next->port == parts->port;
    if (!sameOrigin) {
      // The headers would go along: the 3xx itself is the caller's answer.
      log::Warn("Control-plane redirect to another origin not followed",
                {{"status", resp.status},
                 {"location", base::EscapeControl(base::Truncate(target, 256))}});
      return resp;
    }
    if (hop >= kMaxRedirects) {
      return urlError(method, target, base::Errorf("stopped after {} redirects", kMaxRedirects));
    }
    if ((resp.status == 301 || resp.status == 302 || resp.status == 303) && method != "GET" &&
        method != "HEAD") {
      method = "GET";
      body.reset();
      headers.erase(
          std::remove_if(headers.begin(), headers.end(),
                         [](const Header& h) { return base::EqualFold(h.name, "Content-Type"); }),
          headers.end());
    }
    url = target;
  }
}

base::Error Client::DoRequest(const Request& req, base::Json* result) {
  auto resp = Send(req);
  if (!resp) return resp.Err();
  if (Error err = checkResponse(*resp)) return err;
  if (result == nullptr) return Error();
  if (base::TrimSpace(resp->body).empty()) return Error::New("unexpected end of JSON input");
  auto parsed = base::ParseJson(resp->body);
  if (!parsed) return parsed.Err();
  *result = std::move(*parsed);
  return Error();
}

base::Error checkResponse(const Response& resp) {
  if (resp.status >= 200 && resp.status <= 299) return Error();
  return core::ErrorFromResponse(resp.status, resp.body);
}

}  // namespace vover::api
