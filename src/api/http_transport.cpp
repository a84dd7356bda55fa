// <utility> must come before Asio under C++20 with Boost 1.74.
#include <utility>

#include "api/http_transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
// g++ 12 with the sanitizers reports a false maybe-uninitialized in Beast's parser
// (boost::optional's storage); the warning is Boost's, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <stdexcept>

#include <fmt/format.h>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "netutil/dial.hpp"
#include "netutil/sys_error.hpp"

namespace vover::api::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using base::Error;
using base::SteadyClock;
using base::SteadyTime;
using error_code = boost::system::error_code;

constexpr size_t kReadChunk = 16 * 1024;

// What a reply body turns into: the bytes as sent, or gunzipped when the request offered gzip
// and the reply uses it; capped in either case on what is kept.
class BodySink {
 public:
  enum class State { kOK, kTruncated, kTooLarge, kBadEncoding };

  BodySink() = default;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink() {
    if (zInit_) inflateEnd(&zs_);
  }

  // hardCap: a body over the cap is an error; otherwise it is cut there.
  void Start(size_t cap, bool hardCap, bool gzip) {
    cap_ = cap;
    hardCap_ = hardCap;
    gzip_ = gzip;
  }

  // False once the body must not grow any further (state() says why).
  bool Append(std::string_view data) {
    if (state_ != State::kOK) return false;
    if (!gzip_) return keep(data);
    if (!zInit_) {
      zs_ = {};
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
      zInit_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char out[kReadChunk];
    while (zs_.avail_in > 0) {
      if (zEnded_) {
        // Concatenated gzip members read as one body.
        if (inflateReset(&zs_) != Z_OK) return fail("gzip: invalid header");
        zEnded_ = false;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = sizeof out - zs_.avail_out;
      if (got > 0 && !keep(std::string_view(out, got))) return false;
      if (rc == Z_STREAM_END) {
        zEnded_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail(zs_.msg != nullptr ? std::string("gzip: ") + zs_.msg : "gzip: invalid data");
      } else if (rc == Z_BUF_ERROR && got == 0) {
        break;
      }
    }
    // Output still held inside zlib comes out with the next input or at the end.
    return drain();
  }

  // The body ended: a gzip stream must be complete.
  bool Finish() {
    if (state_ != State::kOK) return false;
    if (gzip_ && zInit_ && !zEnded_) return fail("gzip: unexpected EOF");
    return true;
  }

  State state() const { return state_; }
  const std::string& reason() const { return reason_; }
  size_t cap() const { return cap_; }
  std::string& body() { return body_; }

 private:
  bool keep(std::string_view data) {
    size_t room = cap_ - body_.size();
    if (data.size() <= room) {
      body_.append(data);
      return true;
    }
    if (hardCap_) {
      state_ = State::kTooLarge;
      return false;
    }
    body_.append(data.substr(0, room));
    state_ = State::kTruncated;
    return false;
  }
  bool drain() {
    char out[kReadChunk];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = sizeof out - zs_.avail_out;
      if (got > 0 && !keep(std::string_view(out, got))) return false;
      if (rc == Z_STREAM_END) zEnded_ = true;
      if (rc != Z_OK || got == 0) {
        if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
          return fail(zs_.msg != nullptr ? std::string("gzip: ") + zs_.msg : "gzip: invalid data");
        }
        return true;
      }
    }
  }
  bool fail(std::string reason) {
    state_ = State::kBadEncoding;
    reason_ = std::move(reason);
    return false;
  }

  size_t cap_ = kMaxErrorBody;
  bool hardCap_ = false;
  bool gzip_ = false;
  std::string body_;
  State state_ = State::kOK;
  std::string reason_;
  z_stream zs_{};
  bool zInit_ = false;
  bool zEnded_ = false;
};

// Beast's parser does the framing (status line, fields, content length, chunks, trailers);
// this keeps what the client needs and applies the caps as the bytes arrive.
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(bool acceptGzip, bool head) : acceptGzip_(acceptGzip) {
    header_limit(static_cast<std::uint32_t>(kMaxErrorBody));
    // The caps are the sink's. (Beast 1.74 compares a length with an empty limit as larger, so
    // "no limit" is the largest one.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
    if (head) skip(true);
  }

  Response resp;
  BodySink sink;

 private:
  void on_request_impl(http::verb, boost::string_view, boost::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::string_view reason, int /*version*/,
                        error_code& /*ec*/) override {
    resp.status = code;
    resp.reason = std::string(reason);
  }
  void on_field_impl(http::field, boost::string_view name, boost::string_view value,
                     error_code& /*ec*/) override {
    resp.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code& ec) override {
    bool success = resp.status >= 200 && resp.status <= 299;
    std::string enc = base::ToLower(base::TrimSpace(HeaderValue(resp.headers, "Content-Encoding")));
    sink.Start(success ? kMaxRecordBody : kMaxErrorBody, success,
               acceptGzip_ && (enc == "gzip" || enc == "x-gzip"));
    // A record that cannot fit is refused before any of it is read.
    auto len = content_length();
    if (success && !skip() && len && *len > kMaxRecordBody) {
      ec = http::error::body_limit;
      tooLargeEarly_ = true;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::string_view body, error_code& ec) override {
    if (!sink.Append(std::string_view(body.data(), body.size()))) ec = http::error::body_limit;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::string_view body, error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(error_code& ec) override {
    if (!sink.Finish()) ec = http::error::body_limit;
  }

 public:
  bool tooLargeEarly() const { return tooLargeEarly_; }

 private:
  bool acceptGzip_;
  bool tooLargeEarly_ = false;
};

// Feeds bytes to one reply's parser, skipping interim (1xx) replies.
class ReplyReader {
 public:
  enum class Status { kNeedMore, kDone, kError };

  ReplyReader(bool acceptGzip, bool head) : acceptGzip_(acceptGzip), head_(head) { reset(); }

  // Parses what `buf` holds and removes what was taken.
  Status Feed(std::string& buf, error_code& ec) {
    for (;;) {
      if (p_->is_done()) {
        int s = p_->resp.status;
        if (s >= 100 && s <= 199 && s != 101) {
          reset();
          continue;
        }
        return Status::kDone;
      }
      if (buf.empty()) return Status::kNeedMore;
      size_t n = p_->put(asio::buffer(buf.data(), buf.size()), ec);
      buf.erase(0, n);
      if (ec == http::error::need_more) {
        ec = {};
        return Status::kNeedMore;
      }
      if (ec) return Status::kError;
      if (n == 0 && !p_->is_done()) return Status::kNeedMore;
    }
  }

  // The peer closed: a reply delimited by the end of the stream is complete now.
  Status Eof(error_code& ec) {
    // Beast completes a message it has seen nothing of: here that is a reply cut short (after
    // an interim one) or no reply at all.
    if (!p_->got_some()) {
      ec = http::error::partial_message;
      return Status::kError;
    }
    p_->put_eof(ec);
    if (ec) return Status::kError;
    return p_->is_done() ? Status::kDone : Status::kError;
  }

  ReplyParser& parser() { return *p_; }

 private:
  void reset() { p_.emplace(acceptGzip_, head_); }
  bool acceptGzip_;
  bool head_;
  std::optional<ReplyParser> p_;
};

bool isCloseError(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

Error eofError() {
  return Error::New("EOF", base::ErrorKind::kClosed);
}

std::string sslReason(const error_code& ec) {
  const char* r = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
  return r != nullptr ? r : ec.message();
}

// A failure of the socket or TLS layer, worded as the dialled connection's errors are.
Error ioError(const error_code& ec, std::string_view op) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return eofError();
  if (ec.category() == asio::error::get_system_category()) {
    return netutil::SysError(ec.value(), op);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    return base::Errorf("tls: {}", sslReason(ec));
  }
  return base::Errorf("{}: {}", op, ec.message());
}

Error parseError(ReplyParser& p, const error_code& ec) {
  if (ec == http::error::body_limit) {
    if (p.tooLargeEarly() || p.sink.state() == BodySink::State::kTooLarge) {
      return base::Errorf("http: response body larger than {} bytes", kMaxRecordBody);
    }
    if (p.sink.state() == BodySink::State::kBadEncoding) return Error::New(p.sink.reason());
  }
  if (ec == http::error::header_limit) {
    return base::Errorf("http: response headers larger than {} bytes", kMaxErrorBody);
  }
  if (ec == http::error::partial_message) {
    return Error::New("unexpected EOF", base::ErrorKind::kClosed);
  }
  return base::Errorf("malformed HTTP response: {}", ec.message());
}

// Ends an exchange as the caller's context or the overall time-out says.
Error timeoutError(const RoundTripRequest& r, bool headersDone) {
  if (r.callerCtx.Done()) return r.callerCtx.Err();
  const char* where = headersDone ? "Client.Timeout or context cancellation while reading body"
                                  : "Client.Timeout exceeded while awaiting headers";
  return base::KindErrorf(base::ErrorKind::kTimeout, "context deadline exceeded ({})", where);
}

std::string serialize(const RoundTripRequest& r, bool& acceptGzip) {
  std::string out =
      r.method + " " + r.url.RequestTarget() + " HTTP/1.1\r\nHost: " + r.url.Authority() + "\r\n";
  acceptGzip = true;
  for (const auto& h : r.headers) {
    if (base::EqualFold(h.name, "Host") || base::EqualFold(h.name, "Content-Length")) continue;
    // The caller asked for an encoding of its own: the body is handed over as it comes.
    if (base::EqualFold(h.name, "Accept-Encoding")) acceptGzip = false;
    out += h.name;
    out += h.value.empty() ? ":" : ": ";
    out += h.value;
    out += "\r\n";
  }
  if (acceptGzip) out += "Accept-Encoding: gzip\r\n";
  const auto* body = r.body;
  bool hasBody = body != nullptr && body->has_value();
  if (hasBody) {
    out += fmt::format("Content-Length: {}\r\n", (*body)->size());
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
  if (hasBody) out += **body;
  return out;
}

std::string stripDot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

}  // namespace

bool IsIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

struct Transport::Impl {
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;                               // a plain connection
    std::unique_ptr<ssl::stream<tcp::socket>> tls;  // or a TLS one, which owns its socket
    std::string key;
    std::string buf;  // read and not yet parsed
    SteadyTime idleSince{};
    tcp::socket& lowest() { return tls ? tls->next_layer() : sock; }
    void close() {
      error_code ignored;
      lowest().close(ignored);
    }
  };

  enum class Stop { kNone, kCtx, kTLS, kStall };

  // The caller's context, watched for the whole exchange: its end cancels what runs.
  struct Watch {
    Watch(Impl& t, const RoundTripRequest& r) : impl(t), req(r), fd(t.ioc) {
      int cfd = r.ctx.Fd();
      int dupFd = cfd >= 0 ? ::dup(cfd) : -1;
      if (dupFd < 0) return;
      error_code ec;
      fd.assign(dupFd, ec);
      if (ec) {
        ::close(dupFd);
        return;
      }
      pending = true;
      fd.async_wait(asio::posix::descriptor_base::wait_read, [this](const error_code& wec) {
        pending = false;
        if (wec) return;
        ctxEnded = true;
        if (current != nullptr) {
          error_code ignored;
          current->lowest().cancel(ignored);
        }
      });
    }
    ~Watch() {
      error_code ignored;
      fd.cancel(ignored);
      // While an exception unwinds, the loop is dropped with its queued handlers instead.
      if (std::uncaught_exceptions() == 0) impl.drain([this] { return !pending; });
      fd.close(ignored);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    Impl& impl;
    const RoundTripRequest& req;
    asio::posix::stream_descriptor fd;
    bool pending = false;
    bool ctxEnded = false;
    Conn* current = nullptr;
    Stop stop = Stop::kNone;
  };

  // Completion of one asynchronous operation.
  struct OpState {
    bool done = false;
    error_code ec;
    size_t n = 0;
  };
  struct OpDone {
    OpState* s;
    void operator()(const error_code& ec, size_t n) const {
      s->done = true;
      s->ec = ec;
      s->n = n;
    }
    void operator()(const error_code& ec) const { (*this)(ec, 0); }
  };

  Impl(netutil::HTTPTransport s, base::Duration stall)
      : settings(std::move(s)), stallTimeout(stall) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) return;
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    // Idle connections give their TLS buffers back (about 34 KiB each).
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(raw, kALPN, sizeof kALPN);
    if (X509_STORE* store = settings.tlsConfig.rootCAs.get()) {
      SSL_CTX_set1_cert_store(raw, store);
      haveRoots = true;
    }
    tlsCtx.emplace(raw);
  }

  ~Impl() {
    for (auto& c : idle) c->close();
  }

  void drain(const std::function<bool()>& finished) {
    while (!finished()) {
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one() == 0 && !finished()) {
        // Nothing left to run yet the awaited handler has not come: a fault of this file,
        // turned into an error rather than a spin.
        ioc.restart();
        if (ioc.poll() == 0 && !finished()) throw std::logic_error("event loop ran dry");
      }
    }
  }

  // Runs one operation until it completes, the limit passes (reason) or the context ends.
  error_code await(Watch& w, Conn& c, const std::function<void(OpDone)>& start, SteadyTime limitAt,
                   Stop reason, size_t* n) {
    if (w.ctxEnded || w.req.ctx.Done()) {
      w.stop = Stop::kCtx;
      return asio::error::operation_aborted;
    }
    OpState op;
    w.current = &c;
    start(OpDone{&op});
    SteadyTime wake = limitAt;
    if (auto dl = w.req.ctx.Deadline()) wake = std::min(wake, *dl);
    asio::steady_timer timer(ioc);
    bool timerPending = false;
    if (wake != SteadyTime::max()) {
      timer.expires_at(wake);
      timerPending = true;
      timer.async_wait([&](const error_code& ec) {
        timerPending = false;
        if (ec || op.done) return;
        w.stop = w.req.ctx.Done() ? Stop::kCtx : reason;
        error_code ignored;
        c.lowest().cancel(ignored);
      });
    }
    drain([&] { return op.done; });
    if (timerPending) {
      timer.cancel();
      drain([&] { return !timerPending; });
    }
    w.current = nullptr;
    if (w.ctxEnded && w.stop == Stop::kNone) w.stop = Stop::kCtx;
    if (n != nullptr) *n = op.n;
    return op.ec;
  }

  SteadyTime stallLimit() const {
    if (stallTimeout <= base::Duration::zero()) return SteadyTime::max();
    return base::SaturatingAdd(SteadyClock::now(), stallTimeout);
  }

  Error stopError(const Watch& w, bool headersDone) const {
    switch (w.stop) {
      case Stop::kTLS:
        return base::KindErrorf(base::ErrorKind::kTimeout, "net/http: TLS handshake timeout");
      case Stop::kStall:
        return base::KindErrorf(base::ErrorKind::kTimeout,
                                "net/http: transfer stalled: no progress for {}",
                                base::FormatDuration(stallTimeout));
      default:
        return timeoutError(w.req, headersDone);
    }
  }

  static std::string keyOf(const URL& u) { return u.scheme + "://" + u.HostPort(); }

  // An idle connection to the origin that is still open and quiet: a server that closed it
  // (or sent something unasked) has made it readable.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    auto now = SteadyClock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      Conn& c = **it;
      bool expired = now - c.idleSince >= settings.idleConnTimeout;
      if (!expired && c.key != key) {
        ++it;
        continue;
      }
      std::unique_ptr<Conn> got = std::move(*it);
      it = idle.erase(it);
      if (expired) {
        got->close();
        continue;
      }
      pollfd pfd{got->lowest().native_handle(), POLLIN | POLLRDHUP, 0};
      bool quiet =
          ::poll(&pfd, 1, 0) == 0 && (!got->tls || SSL_pending(got->tls->native_handle()) == 0);
      if (!quiet) {
        got->close();
        continue;
      }
      return got;
    }
    return nullptr;
  }

  void putIdle(std::unique_ptr<Conn> c) {
    c->idleSince = SteadyClock::now();
    idle.push_front(std::move(c));
    while (idle.size() > static_cast<size_t>(std::max(settings.maxIdleConns, 0))) {
      idle.back()->close();
      idle.pop_back();
    }
  }

  base::Result<std::unique_ptr<Conn>> connect(Watch& w) {
    const RoundTripRequest& r = w.req;
    auto tcpConn = netutil::DialContext(r.ctx, "tcp", r.url.HostPort());
    if (!tcpConn) {
      if (r.ctx.Done()) return timeoutError(r, false);
      return tcpConn.Err();
    }
    int domain = AF_INET6;
    socklen_t dlen = sizeof domain;
    ::getsockopt(tcpConn->Fd(), SOL_SOCKET, SO_DOMAIN, &domain, &dlen);
    tcp proto = domain == AF_INET ? tcp::v4() : tcp::v6();
    auto c = std::make_unique<Conn>(ioc);
    c->key = keyOf(r.url);
    bool https = r.url.scheme == "https";
    if (https && !tlsCtx) return Error::New("tls: out of memory");
    if (https) c->tls = std::make_unique<ssl::stream<tcp::socket>>(ioc, *tlsCtx);
    error_code ec;
    int fd = tcpConn->Release();
    c->lowest().assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return ioError(ec, "connect");
    }
    if (!https) return c;
    if (!haveRoots) return Error::New("tls: no trusted root certificates");

    // Only the trusted roots are ours: the peer's chain and its name are checked as
    // OpenSSL does, the name against the URL's host (SNI for names, not for addresses).
    SSL* s = c->tls->native_handle();
    std::string host = stripDot(r.url.host);
    bool isIP = base::Addr::Parse(host).Ok();
    X509_VERIFY_PARAM* vp = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str())
                  : X509_VERIFY_PARAM_set1_host(vp, host.c_str(), host.size());
    if (ok != 1 || (!isIP && SSL_set_tlsext_host_name(s, host.c_str()) != 1)) {
      return base::Errorf("tls: cannot verify the name {}", base::Quote(host));
    }
    SteadyTime limit = base::SaturatingAdd(SteadyClock::now(), settings.tlsHandshakeTimeout);
    ERR_clear_error();
    ec = await(
        w, *c, [&](OpDone h) { c->tls->async_handshake(ssl::stream_base::client, h); }, limit,
        Stop::kTLS, nullptr);
    if (w.stop != Stop::kNone) return stopError(w, false);
    if (ec) {
      long vr = SSL_get_verify_result(s);
      if (vr != X509_V_OK) {
        return base::Errorf("tls: failed to verify certificate: {}",
                            X509_verify_cert_error_string(vr));
      }
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        return Error::New("tls: handshake: EOF", base::ErrorKind::kClosed);
      }
      return ioError(ec, "tls: handshake");
    }
    return c;
  }

  struct Attempt {
    base::Result<Response> resp = Error::New("no reply");
    bool keepAlive = false;
    bool noReply = false;  // the connection closed before any byte of the reply
  };

  Attempt exchange(Watch& w, Conn& c, const std::string& wire, bool acceptGzip) {
    Attempt a;
    auto fail = [&](Error e) {
      a.resp = std::move(e);
      return a;
    };
    // The request.
    size_t off = 0;
    while (off < wire.size()) {
      size_t n = 0;
      error_code ec = await(
          w, c,
          [&](OpDone h) {
            auto b = asio::buffer(wire.data() + off, wire.size() - off);
            if (c.tls) {
              c.tls->async_write_some(b, h);
            } else {
              c.sock.async_write_some(b, h);
            }
          },
          stallLimit(), Stop::kStall, &n);
      if (w.stop != Stop::kNone) return fail(stopError(w, false));
      if (ec) {
        a.noReply = isCloseError(ec);
        return fail(a.noReply ? eofError() : ioError(ec, "write"));
      }
      off += n;
    }
    // The reply.
    ReplyReader reader(acceptGzip, w.req.method == "HEAD");
    auto parsed = [&](ReplyReader::Status st, const error_code& pec, bool reusable) {
      ReplyParser& p = reader.parser();
      // The parser stops at the cap of a refusal's body: what was kept is still the reply.
      if (st == ReplyReader::Status::kError && p.sink.state() != BodySink::State::kTruncated) {
        return fail(parseError(p, pec));
      }
      return finish(a, p, reusable && st == ReplyReader::Status::kDone && p.keep_alive());
    };
    size_t received = 0;
    std::string chunk(kReadChunk, '\0');
    for (;;) {
      error_code pec;
      auto st = reader.Feed(c.buf, pec);
      if (st != ReplyReader::Status::kNeedMore) return parsed(st, pec, c.buf.empty());
      size_t n = 0;
      error_code ec = await(
          w, c,
          [&](OpDone h) {
            auto b = asio::buffer(chunk.data(), chunk.size());
            if (c.tls) {
              c.tls->async_read_some(b, h);
            } else {
              c.sock.async_read_some(b, h);
            }
          },
          stallLimit(), Stop::kStall, &n);
      if (w.stop != Stop::kNone) {
        return fail(stopError(w, reader.parser().is_header_done()));
      }
      received += n;
      c.buf.append(chunk.data(), n);
      if (!ec) continue;
      if (received == 0 && isCloseError(ec)) {
        a.noReply = true;
        return fail(eofError());
      }
      if (ec != asio::error::eof && ec != ssl::error::stream_truncated) {
        return fail(ioError(ec, "read"));
      }
      // The peer closed: a reply delimited by the end of the stream is complete now.
      st = reader.Feed(c.buf, pec);
      if (st == ReplyReader::Status::kNeedMore) st = reader.Eof(pec);
      return parsed(st, pec, false);
    }
  }

  static Attempt& finish(Attempt& a, ReplyParser& p, bool keepAlive) {
    Response resp = std::move(p.resp);
    resp.body = std::move(p.sink.body());
    resp.bodyTruncated = p.sink.state() == BodySink::State::kTruncated;
    a.keepAlive = keepAlive && !resp.bodyTruncated;
    a.resp = std::move(resp);
    return a;
  }

  base::Result<Response> roundTrip(const RoundTripRequest& r) {
    if (r.ctx.Done()) return timeoutError(r, false);
    bool acceptGzip = false;
    std::string wire = serialize(r, acceptGzip);
    std::string key = keyOf(r.url);
    Watch w(*this, r);
    for (int attempt = 0;; attempt++) {
      std::unique_ptr<Conn> c = takeIdle(key);
      bool reused = c != nullptr;
      if (!c) {
        auto made = connect(w);
        if (!made) return made.Err();
        c = std::move(*made);
      }
      Attempt a = exchange(w, *c, wire, acceptGzip);
      if (a.resp) {
        if (a.keepAlive) {
          putIdle(std::move(c));
        } else {
          c->close();
        }
        return std::move(a.resp);
      }
      c->close();
      // A kept-alive connection the server let go of just as the request went out: the
      // request is sent again on a fresh connection once, when sending it twice is harmless.
      if (reused && a.noReply && attempt == 0 && IsIdempotent(r.method) && !r.ctx.Done()) {
        log::Debug("Control-plane connection closed while idle, retrying on a new one");
        continue;
      }
      return a.resp.Err();
    }
  }

  netutil::HTTPTransport settings;
  base::Duration stallTimeout;
  asio::io_context ioc{1};
  std::optional<ssl::context> tlsCtx;
  bool haveRoots = false;
  std::list<std::unique_ptr<Conn>> idle;
};

Transport::Transport(netutil::HTTPTransport settings, base::Duration stallTimeout)
    : settings_(std::move(settings)), stallTimeout_(stallTimeout) {}

Transport::~Transport() = default;

base::Result<Response> Transport::RoundTrip(const RoundTripRequest& req) {
  try {
    // Made on first use: a client that only builds requests holds no descriptors.
    if (!impl_) impl_ = std::make_unique<Impl>(settings_, stallTimeout_);
    return impl_->roundTrip(req);
  } catch (const std::exception& e) {
    // Asio reports a failure to make its descriptors or timers by throwing. Handlers of the
    // broken exchange may still be queued: the loop and its connections go with them.
    impl_.reset();
    return base::Errorf("http transport: {}", e.what());
  }
}

ParsedReply ParseReplyBytes(std::string_view bytes, std::string_view method, bool acceptGzip,
                            size_t piece) {
  ParsedReply out;
  ReplyReader reader(acceptGzip, method == "HEAD");
  std::string buf;
  piece = std::max<size_t>(piece, 1);
  error_code ec;
  auto st = ReplyReader::Status::kNeedMore;
  size_t off = 0;
  while (st == ReplyReader::Status::kNeedMore) {
    if (off >= bytes.size()) {
      st = reader.Eof(ec);
      break;
    }
    size_t n = std::min(piece, bytes.size() - off);
    buf.append(bytes.data() + off, n);
    off += n;
    st = reader.Feed(buf, ec);
  }
  ReplyParser& p = reader.parser();
  // Beast takes an end before any byte for a complete message: it is the closed connection.
  if (bytes.empty()) {
    out.err = eofError();
    return out;
  }
  if (st == ReplyReader::Status::kError && p.sink.state() != BodySink::State::kTruncated) {
    out.err = parseError(p, ec);
    return out;
  }
  out.resp = std::move(p.resp);
  out.resp.body = std::move(p.sink.body());
  out.resp.bodyTruncated = p.sink.state() == BodySink::State::kTruncated;
  out.keepAlive = st == ReplyReader::Status::kDone && p.is_done() && p.keep_alive() &&
                  !out.resp.bodyTruncated && buf.empty() && off == bytes.size();
  return out;
}

}  // namespace vover::api::detail
