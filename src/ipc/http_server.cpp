// <utility> must come before Asio under C++20 with Boost 1.74.
#include <utility>

#include "ipc/http_server.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
// g++ 12 with the sanitizers reports a false maybe-uninitialized in Beast's parser
// (boost::optional's storage); the warning is Boost's, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>

#include "base/http_status.hpp"
#include "base/strings.hpp"
#include "base/task.hpp"
#include "log/log.hpp"

namespace vover::ipc {

namespace http = boost::beast::http;
using base::Error;

// Exact, case-sensitive match, and the first pair in arrival order wins. Returns nullopt when the
// key is absent and "" when it appeared without a value.
std::optional<std::string> Request::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Names compare case-insensitively and the first matching header wins. Repeated headers are not
// joined.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string_view StatusText(int status) {
  std::string_view t = base::HTTPStatusText(status);
  // Codes with no known reason text get "Status", as in "HTTP/1.1 599 Status".
  return t.empty() ? "Status" : t;
}

// Decodes %XX escapes. Callers set plusIsSpace for query parts and clear it for the path, so '+'
// stays literal in paths.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters. For "a%4", i=1 and i+2=3 equals the size, so the
      // result is nullopt. "%41" decodes to 4*16+1=65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Formats the current time in UTC in the fixed-length form HTTP uses for the Date header.
std::string httpDate() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Waits until fd is ready for `events`, the context ends or the deadline passes.
// Returns 1 when ready, 0 on time-out, -1 when the context ended or the fd failed.
int waitFd(int fd, short events, const base::Context& ctx, base::SteadyTime deadline) {
  for (;;) {
    if (ctx.Done()) return -1;
    auto now = base::SteadyClock::now();
    if (now >= deadline) return 0;
    // Adds one millisecond so a wait just short of the deadline does not poll with a zero
    // time-out. Each slice is capped at 60 s, and the loop checks the deadline again after each
    // one.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int ms = left > 60000 ? 60000 : static_cast<int>(left);
    struct pollfd p[2] = {{fd, events, 0}, {ctx.Fd(), POLLIN, 0}};
    // When the context has no descriptor (Fd below 0), only the socket is polled, and cancellation
    // is seen only through ctx.Done at the top of each round.
    int n = ::poll(p, p[1].fd >= 0 ? 2 : 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A capped slice ran out before the deadline: loop again, so 0 is returned only once the real
    // deadline has passed.
    if (n == 0) continue;
    // Context readiness wins over socket readiness in the same wake-up, and hang-up or error on
    // the socket gives -1.
    if (p[1].revents) return -1;
    if (p[0].revents & (POLLERR | POLLNVAL)) return -1;
    if (p[0].revents) return 1;
  }
}

// Writes all of data to a non-blocking socket within limit, which bounds the whole write rather
// than each chunk. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool writeAll(int fd, std::string_view data, const base::Context& ctx, base::Duration limit) {
  auto deadline = base::SaturatingAdd(base::SteadyClock::now(), limit);
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFd(fd, POLLOUT, ctx, deadline) != 1) return false;
      continue;
    }
    // A zero-byte send or any other error ends the write as failed.
    return false;
  }
  return true;
}

// Cancels a request's context as soon as its client hangs up, for every in-flight request
// at once with one epoll set.
class HangupWatcher {
 public:
  // Id 0 is taken by the wake eventfd so loop can skip it; connection entries start at 1.
  HangupWatcher() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
    task_ = base::Task::Start("ipc-hangup", [this] { loop(); });
  }
  // Sets stop_ first, then wakes epoll_wait through the eventfd so the loop sees the flag and ends
  // before both descriptors are closed.
  ~HangupWatcher() {
    stop_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    task_.Join();
    ::close(epfd_);
    ::close(wake_);
  }
  uint64_t Add(int fd, base::CancelFunc cancel) {
    std::lock_guard<std::mutex> lk(mu_);
    uint64_t id = nextId_++;
    entries_[id] = std::move(cancel);
    struct epoll_event ev {};
    // Only hang-up and error events are registered, with no EPOLLIN, so request bytes still
    // waiting to be read never wake the loop.
    ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) entries_.erase(id);
    return id;
  }
  void Remove(int fd, uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    entries_.erase(id);
  }

 private:
  void loop() {
    struct epoll_event evs[32];
    while (!stop_) {
      int n = ::epoll_wait(epfd_, evs, 32, -1);
      for (int i = 0; i < n; i++) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) continue;
        base::CancelFunc cancel;
        {
          std::lock_guard<std::mutex> lk(mu_);
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          // The cancel function is copied and called outside the lock, so running it cannot block
          // Add or Remove.
          cancel = it->second;
        }
        cancel();
      }
    }
  }
  int epfd_ = -1, wake_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<uint64_t, base::CancelFunc> entries_;
  uint64_t nextId_ = 1;
  base::Task task_;
};

class Response : public ResponseWriter {
 public:
  // head suppresses the body, and http10 selects HTTP/1.0 framing. keepAlive starts as the
  // request's wish, which the response may still turn off.
  Response(int fd, const base::Context& ctx, bool head, bool http10, bool keepAlive)
      : fd_(fd), ctx_(ctx), head_(head), http10_(http10), keepAlive_(keepAlive) {}

  void SetHeader(std::string name, std::string value) override {
    // Headers set after sending are ignored. A repeated name replaces the earlier value, matched
    // case-insensitively, keeping the first spelling and position.
    if (headersSent_) return;
    for (auto& [k, v] : headers_) {
      if (base::EqualFold(k, name)) {
        v = std::move(value);
        return;
      }
    }
    headers_.emplace_back(std::move(name), std::move(value));
  }
  void WriteHeader(int status) override {
    // Only the first status counts; a handler that never calls WriteHeader answers 200.
    if (!statusSet_) {
      status_ = status;
      statusSet_ = true;
      // A refused caller gets no connection to keep: otherwise one request now and then holds
      // a slot for as long as it likes.
      if (status == 403) keepAlive_ = false;
    }
  }
  bool Write(std::string_view data) override {
    if (failed_) return false;
    buf_.append(data);
    // Until headers are sent, everything stays buffered so a small response can get a
    // Content-Length. After a Flush, data goes out in pieces of at least 4096 bytes.
    if (headersSent_ && buf_.size() >= 4096) return Flush();
    return true;
  }
  bool Flush() override {
    if (failed_) return false;
    if (!headersSent_) {
      // A flushed response has no known length: chunked for HTTP/1.1, close-delimited for 1.0.
      chunked_ = !http10_ && !head_;
      if (http10_) keepAlive_ = false;
      if (!sendHeaders(std::nullopt)) return false;
    }
    // For HEAD only the headers go out, and any body text is discarded.
    if (buf_.empty() || head_) {
      buf_.clear();
      return true;
    }
    std::string out;
    if (chunked_) {
      // Chunk framing: 10 buffered bytes go out as "a\r\n", the data, then "\r\n".
      out = fmt::format("{:x}\r\n", buf_.size());
      out += buf_;
      out += "\r\n";
    } else {
      out.swap(buf_);
    }
    buf_.clear();
    return send(out);
  }
  // Ends the response; false when the connection cannot be reused.
  bool Finish() {
    if (failed_) return false;
    // Never flushed, so the whole body is known: it goes out with an exact Content-Length, and the
    // connection is reusable if keep-alive still holds.
    if (!headersSent_) {
      if (!sendHeaders(buf_.size())) return false;
      if (!head_ && !buf_.empty() && !send(buf_)) return false;
      return keepAlive_;
    }
    if (!Flush()) return false;
    if (chunked_ && !send("0\r\n\r\n")) return false;
    // After a flush, reuse needs a framed end, either chunked or HEAD with no body. An HTTP/1.0
    // flush was close-delimited, and Flush already turned keep-alive off.
    return keepAlive_ && (chunked_ || head_);
  }
  bool HeadersSent() const { return headersSent_; }

 private:
  bool sendHeaders(std::optional<size_t> length) {
    std::string h =
        fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1, status_, StatusText(status_));
    bool haveType = false;
    for (const auto& [k, v] : headers_) {
      // Framing and Connection headers set by the handler are not copied. The server writes its
      // own from the length, chunked_ and keepAlive_.
      if (base::EqualFold(k, "Content-Length") || base::EqualFold(k, "Transfer-Encoding")) continue;
      if (base::EqualFold(k, "Connection")) continue;
      if (base::EqualFold(k, "Content-Type")) haveType = true;
      h += k + ": " + v + "\r\n";
    }
    // A default text type is added only for a body of known, non-zero length.
    if (!haveType && length && *length > 0) h += "Content-Type: text/plain; charset=utf-8\r\n";
    h += "Date: " + httpDate() + "\r\n";
    if (length) {
      h += fmt::format("Content-Length: {}\r\n", *length);
    } else if (chunked_) {
      h += "Transfer-Encoding: chunked\r\n";
    }
    // A handler's "Connection: keep-alive" is not copied, but it makes the server state keep-alive
    // explicitly.
    bool askedKeepAlive = false;
    for (const auto& [k, v] : headers_) {
      if (base::EqualFold(k, "Connection") && base::EqualFold(v, "keep-alive"))
        askedKeepAlive = true;
    }
    // Keep-alive is always stated for HTTP/1.0, where closing is the default; for 1.1 it is stated
    // only when the handler asked.
    if (!keepAlive_) {
      h += "Connection: close\r\n";
    } else if (askedKeepAlive || http10_) {
      h += "Connection: keep-alive\r\n";
    }
    h += "\r\n";
    headersSent_ = true;
    return send(h);
  }
  bool send(std::string_view data) {
    // Each send gets 30 s. One failure marks the writer failed, so every later Write, Flush and
    // Finish returns false.
    if (!writeAll(fd_, data, ctx_, std::chrono::seconds(30))) failed_ = true;
    return !failed_;
  }

  int fd_;
  base::Context ctx_;
  bool head_, http10_, keepAlive_;
  int status_ = 200;
  bool statusSet_ = false;
  bool headersSent_ = false;
  bool chunked_ = false;
  bool failed_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buf_;
};

// noexcept and catching everything, so a failure while logging cannot escape the connection task.
void logConnFailure(const char* what) noexcept {
  try {
    log::Error("http: connection task failed", {{"error", std::string(what)}});
  } catch (...) {
    // Nothing left to log with.
  }
}

// Error replies always carry "Connection: close". The result of the 5 s write is ignored because
// each caller closes the socket right after.
void sendSimple(int fd, int status, std::string_view body, const base::Context& ctx) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, StatusText(status), body.size(), body);
  writeAll(fd, out, ctx, std::chrono::seconds(5));
}

}  // namespace

// Shared through shared_ptr by the server and every connection task, so a task's copy keeps the
// state alive even after the HttpServer object is gone.
struct HttpServer::State {
  Handler handler;
  ServerOptions opts;
  base::Context ctx;  // ends at the forced end of shutdown
  base::CancelFunc cancel;
  base::Context idleCtx;  // ends when shutdown starts: idle connections close
  base::CancelFunc idleCancel;
  std::unique_ptr<HangupWatcher> watcher;
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t connections = 0;
  // Open connections per peer uid; an entry is erased when its count drops to zero.
  std::map<uid_t, size_t> perUser;
  std::atomic<bool> shuttingDown{false};
  int stopFd = -1;

  void serveConn(int fd, PeerCred peer);
};

HttpServer::HttpServer(Handler handler, ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->handler = std::move(handler);
  s_->opts = opts;
  // idleCtx derives from ctx, so the forced cancel also ends idle waits, while idleCancel alone
  // leaves requests in progress running.
  std::tie(s_->ctx, s_->cancel) = base::WithCancel(base::Context());
  std::tie(s_->idleCtx, s_->idleCancel) = base::WithCancel(s_->ctx);
  s_->watcher = std::make_unique<HangupWatcher>();
  s_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Forces every connection's context to end, then waits up to 2 s for connection tasks to give back
// their slots.
HttpServer::~HttpServer() {
  s_->cancel();
  {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait_for(lk, std::chrono::seconds(2), [&] { return s_->connections == 0; });
  }
  if (s_->stopFd >= 0) ::close(s_->stopFd);
}

size_t HttpServer::ActiveConnections() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->connections;
}

Error HttpServer::Serve(int listenFd) {
  // Backoff doubles on each consecutive transient accept error (5, 10, 20 ms and so on), is capped
  // at 1 s, and resets on the next accepted connection.
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (s_->shuttingDown) return Error();
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {s_->stopFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll listener");
    }
    // Shutdown writes to stopFd to wake this poll.
    if (p[1].revents || s_->shuttingDown) return Error();
    // A listener that was shut down or closed under the server stays readable while accept
    // keeps failing with EAGAIN: end instead of spinning.
    if (p[0].revents & POLLNVAL) return Error::FromErrno(EBADF, "accept");
    if (p[0].revents & POLLHUP) {
      return Error::New("accept: the listener was shut down", base::ErrorKind::kClosed);
    }
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EPROTO) {
        // Transient: wait and go on rather than ending the server.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
        log::Warn("http: accept error; retrying",
                  {{"error", Error::FromErrno(e, "accept")}, {"retry_in", backoff}});
        // Waits on idleCtx so that Shutdown cuts the backoff short.
        s_->idleCtx.WaitFor(backoff);
        continue;
      }
      return Error::FromErrno(e, "accept");
    }
    backoff = std::chrono::milliseconds(0);
    PeerCred peer = PeerCredFromFd(fd);
    const ServerOptions& o = s_->opts;
    // Slots open to every caller. For example, 64 maximum with 4 reserved gives 60, and a reserve
    // larger than the maximum gives 0.
    size_t general = o.maxConnections - std::min(o.reservedConnections, o.maxConnections);
    // Root may always use the reserved slots. Any other known uid may use them only if
    // mayUseReserved allows, and the predicate is asked only while the general slots are full.
    bool privileged = peer.known && peer.uid == 0;
    if (!privileged && peer.known && o.mayUseReserved) {
      // The predicate may take the daemon's lock: never under ours, and only when it matters.
      bool generalFull;
      {
        std::lock_guard<std::mutex> lk(s_->mu);
        generalFull = s_->connections >= general;
      }
      if (generalFull) privileged = o.mayUseReserved(peer.uid);
    }
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      // The count may change between the two locks, so this check under the lock is the one that
      // admits or refuses.
      bool full = s_->connections >= (privileged ? o.maxConnections : general);
      // Root is exempt from the per-user cap, and peers with unknown credentials are bounded only
      // by the totals.
      if (!full && peer.known && peer.uid != 0 &&
          s_->perUser[peer.uid] >= o.maxConnectionsPerUser) {
        full = true;
      }
      if (full) {
        // The refusal is written while mu is held, bounded by the 5 s send limit in sendSimple.
        sendSimple(fd, 503, "too many connections\n", s_->ctx);
        ::close(fd);
        continue;
      }
      s_->connections++;
      if (peer.known) s_->perUser[peer.uid]++;
    }
    auto st = s_;
    // Each connection runs on its own task, holding its own copy of the shared state.
    base::Go("ipc-conn", [st, fd, peer] {
      // A connection that fails (out of memory included) ends alone; its slot is given back.
      try {
        st->serveConn(fd, peer);
      } catch (const std::exception& e) {
        logConnFailure(e.what());
      } catch (...) {
        logConnFailure("unknown exception");
      }
      ::close(fd);
      {
        std::lock_guard<std::mutex> lk(st->mu);
        st->connections--;
        // The count is decremented and the entry erased before notify_all, so Shutdown and the
        // destructor wake to the updated count.
        if (peer.known && --st->perUser[peer.uid] == 0) st->perUser.erase(peer.uid);
      }
      st->cv.notify_all();
    });
  }
}

void HttpServer::State::serveConn(int fd, PeerCred peer) {
  // pending carries bytes read past the end of one request into the next, so pipelined requests
  // are not lost.
  std::string pending;
  char buf[16384];
  for (;;) {
    // A fresh parser for each request. eager lets one put consume body bytes along with the
    // header.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(opts.maxBodyBytes);
    parser.eager(true);
    // The read deadline covers a whole request, starting when the previous one finished, so it
    // includes the idle wait before the first byte.
    auto deadline = base::SaturatingAdd(base::SteadyClock::now(), opts.requestReadTimeout);
    // Leftover pipelined bytes count as a request already begun.
    bool gotAny = !pending.empty();
    while (!parser.is_done()) {
      if (!pending.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        pending.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec == http::error::body_limit) {
          sendSimple(fd, 413, "request body too large\n", ctx);
          return;
        } else if (ec == http::error::header_limit) {
          sendSimple(fd, 431, "request header too large\n", ctx);
          return;
        } else if (ec) {
          sendSimple(fd, 400, "400 Bad Request\n", ctx);
          return;
        }
        if (parser.is_done()) break;
        // The parser took some bytes and more remain, so feed the rest before reading from the
        // socket again.
        if (used > 0 && !pending.empty()) continue;
      }
      // Beast bounds a header block but not a chunk-size line still waiting for its CRLF:
      // without this a client could make one connection hold any amount of memory.
      if (pending.size() >= opts.maxPendingBytes) {
        // The status depends on progress: 413 once the header has been parsed, 431 before.
        if (parser.is_header_done()) {
          sendSimple(fd, 413, "request body too large\n", ctx);
        } else {
          sendSimple(fd, 431, "request header too large\n", ctx);
        }
        return;
      }
      // Idle connections close when shutdown starts; a request being read may finish.
      const base::Context& waitCtx = gotAny ? ctx : idleCtx;
      // While waiting for a request's first byte, idleCtx is used, and Shutdown cancels it.
      int r = waitFd(fd, POLLIN, waitCtx, deadline);
      if (r == 0) {
        // A connection that sent nothing closes silently at the deadline, while a partly sent
        // request gets 408.
        if (gotAny) sendSimple(fd, 408, "request timed out\n", ctx);
        return;
      }
      if (r < 0) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // EAGAIN can still happen on this non-blocking socket after poll reported it readable.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;  // the client went away
      gotAny = true;
      pending.append(buf, static_cast<size_t>(n));
    }
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    auto q = target.find('?');
    // Only the part before '?' is the path, decoded without turning '+' into a space. A bad escape
    // there rejects the request, while a bad escape in the query only drops that pair.
    auto path = PercentDecode(target.substr(0, q), false);
    if (!path) {
      sendSimple(fd, 400, "400 Bad Request: invalid URL escape\n", ctx);
      return;
    }
    req.path = *path;
    if (q != std::string_view::npos) {
      for (const auto& part : base::Split(target.substr(q + 1), '&')) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        // "a=1&b&=x" gives the pairs (a,"1"), (b,"") and ("","x"), while a pair like "%zz=1" is
        // dropped.
        auto k = PercentDecode(std::string_view(part).substr(0, eq), true);
        auto v = eq == std::string::npos
                     ? std::optional<std::string>("")
                     : PercentDecode(std::string_view(part).substr(eq + 1), true);
        if (k && v) req.query.emplace_back(*k, *v);
      }
    }
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.peer = peer;
    // Once shutdown has started, keep-alive is off, so the connection closes after this reply.
    bool keepAlive = msg.keep_alive() && !shuttingDown;
    auto [reqCtx, reqCancel] = base::WithCancel(ctx);
    req.ctx = reqCtx;
    // The watcher cancels reqCtx if the client hangs up while the handler runs.
    uint64_t watchId = watcher->Add(fd, reqCancel);
    Response w(fd, reqCtx, req.method == "HEAD", msg.version() == 10, keepAlive);
    handler(req, w);
    watcher->Remove(fd, watchId);
    // A request cancelled by hang-up or by forced shutdown leaves the connection unusable, even if
    // Finish succeeded.
    bool reusable = w.Finish() && !reqCtx.Done();
    reqCancel();
    if (!reusable || shuttingDown) return;
  }
}

Error HttpServer::Shutdown(base::Duration deadline) {
  // Order: set the flag, wake Serve's poll, end idle waits, then wait for the connections. The
  // forced cancel is used only after the deadline, and then the deadline-exceeded error is
  // returned.
  s_->shuttingDown = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(s_->stopFd, &one, sizeof one);
  s_->idleCancel();
  std::unique_lock<std::mutex> lk(s_->mu);
  bool done = s_->cv.wait_for(lk, deadline, [&] { return s_->connections == 0; });
  lk.unlock();
  if (done) return Error();
  s_->cancel();
  return base::DeadlineExceededError();
}

void Mux::Handle(std::string method, std::string path, Handler h) {
  // A second handler for the same method and path replaces the first.
  routes_[std::move(path)][std::move(method)] = std::move(h);
}

void Mux::Serve(Request& req, ResponseWriter& w) const {
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  auto m = it->second.find(req.method);
  // HEAD falls back to the GET handler, and the Response drops the body.
  if (m == it->second.end() && req.method == "HEAD") m = it->second.find("GET");
  if (m == it->second.end()) {
    std::vector<std::string> allow;
    for (const auto& [method, h] : it->second) {
      allow.push_back(method);
      // A GET route also lists HEAD because it serves HEAD. The list is sorted, giving for example
      // "GET, HEAD, POST".
      if (method == "GET") allow.push_back("HEAD");
    }
    std::sort(allow.begin(), allow.end());
    w.SetHeader("Allow", base::Join(allow, ", "));
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(405);
    w.Write("Method Not Allowed\n");
    return;
  }
  m->second(req, w);
}

}  // namespace vover::ipc
