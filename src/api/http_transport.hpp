#pragma once

// The control-plane client's HTTP/1.1 transport: connections made by the daemon's dialer
// (netutil), TLS on OpenSSL, replies parsed by Beast. Every Asio and Beast include stays in
// http_transport.cpp; this header names neither.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/url.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "netutil/transport.hpp"

namespace vover::api::detail {

struct RoundTripRequest {
  std::string method;
  URL url;          // http or https; the scheme check is the caller's
  Headers headers;  // sent in order after Host; validated by the caller
  const std::optional<std::string>* body = nullptr;
  // Bounds the whole exchange: the caller's context with the client's overall time-out.
  base::Context ctx;
  // The caller's own context, to tell its end from the client's time-out in the error.
  base::Context callerCtx;
};

// One connection pool (at most maxIdleConns idle, each closed after idleConnTimeout) and one
// event loop, run on the calling thread only while a round trip is in progress. Not safe for
// use from several tasks at once.
class Transport {
 public:
  Transport(netutil::HTTPTransport settings, base::Duration stallTimeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request and its reply (status, reason, headers, body), on an idle connection to the
  // same origin when one is alive, else on a new one. A reused connection that the server
  // closed before any byte of the reply is replaced by a fresh one once, for idempotent
  // methods only. The reply body is decoded (gzip) and capped: a success body over
  // kMaxRecordBody is an error, a refusal's body is cut at kMaxErrorBody (bodyTruncated).
  base::Result<Response> RoundTrip(const RoundTripRequest& req);

  struct Impl;

 private:
  netutil::HTTPTransport settings_;
  base::Duration stallTimeout_;
  std::unique_ptr<Impl> impl_;
};

// RFC 9110: GET, HEAD, OPTIONS, TRACE, PUT and DELETE.
bool IsIdempotent(std::string_view method);

// The reply parser of RoundTrip over bytes in memory, fed in pieces of at most `piece` bytes
// (the fuzz target and unit tests). `acceptGzip`: the request offered gzip, so a gzip body is
// decoded. keepAlive tells whether the connection could serve another request afterwards.
struct ParsedReply {
  Response resp;
  base::Error err;
  bool keepAlive = false;
};
ParsedReply ParseReplyBytes(std::string_view bytes, std::string_view method, bool acceptGzip,
                            size_t piece);

}  // namespace vover::api::detail
