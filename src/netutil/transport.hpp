#pragma once

#include "base/duration.hpp"
#include "netutil/ca_pool.hpp"
#include "netutil/dial.hpp"

namespace vover::netutil {

// The settings of the control-plane HTTP transport. Its connections are those of DialContext
// (the dial policy with its IPv4 retry, 30 s connect time-out, 30 s keep-alive); the HTTP
// client applies the rest. HTTP/1.1 only: HTTP/2 is not attempted, and no request ever asks
// for a continue answer before its body.
struct HTTPTransport {
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  base::Duration idleConnTimeout = std::chrono::seconds(90);
  int maxIdleConns = 100;
  // Proxy settings from the environment (HTTPS_PROXY, ...) are never used.
  bool useEnvironmentProxy = false;
  TLSConfig tlsConfig;
};

// The settings above, with TLSConfigWithFallback() as the TLS configuration.
HTTPTransport NewHTTPTransport();

}  // namespace vover::netutil
