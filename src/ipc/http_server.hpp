#pragma once

// HTTP/1.1 on the local Unix socket: one thread per connection, the caller's credentials read
// once per connection, bounded header time, body size, unparsed input and connection count,
// responses that can be flushed piecewise (chunked) for the event stream, and a graceful
// shutdown with a deadline.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "ipc/socket.hpp"

namespace vover::ipc {

struct Request {
  std::string method;                                        // as sent, e.g. "GET"
  std::string target;                                        // the raw request target
  std::string path;                                          // the decoded path of the target
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // as sent
  std::string body;
  PeerCred peer;
  // Ends when the client disconnects or the server shuts down.
  base::Context ctx;

  // The first value of a query key, or nullopt.
  std::optional<std::string> QueryValue(std::string_view key) const;
  std::optional<std::string> Header(std::string_view name) const;  // case-insensitive
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // The status sent with the headers (200 when never called).
  virtual void WriteHeader(int status) = 0;
  // Buffered; false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends the headers (once) and what is buffered; the response is then chunked.
  virtual bool Flush() = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  // Time allowed for one request's headers and body to arrive (also the keep-alive idle time).
  base::Duration requestReadTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = 64 * 1024;
  // Room for an Up request with long route lists (about ten thousand prefixes), while all
  // connections together still hold at most 32 MiB of bodies.
  size_t maxBodyBytes = 256 * 1024;
  // Bytes a connection may hold that the parser has not taken yet (a header block still
  // arriving, a chunk-size line waiting for its CRLF); more is answered 431 or 413 and closed.
  size_t maxPendingBytes = 64 * 1024 + 4096;
  size_t maxConnections = 128;
  // One local user (root excepted) cannot take every connection.
  size_t maxConnectionsPerUser = 16;
  // Of maxConnections, these are left to root and to the users mayUseReserved admits, so other
  // users filling their shares cannot lock them out.
  size_t reservedConnections = 16;
  // Asked only when the other slots are full; root always may.
  std::function<bool(uint32_t uid)> mayUseReserved;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the listening descriptor until Shutdown (then returns no error) or a
  // non-transient accept failure. Transient accept errors are retried after a back-off.
  base::Error Serve(int listenFd);
  // Stops accepting, closes idle connections and waits for the active ones until the
  // deadline; whatever is still running then is cancelled and the result is
  // "context deadline exceeded".
  base::Error Shutdown(base::Duration deadline);

  size_t ActiveConnections() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Method-and-exact-path routes. Unknown paths get the plain 404 answer, known paths with
// another method the plain 405 answer; a GET route also answers HEAD.
class Mux {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
};

// "%XX" and, in queries, "+" decoding; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);
std::string_view StatusText(int status);

}  // namespace vover::ipc
