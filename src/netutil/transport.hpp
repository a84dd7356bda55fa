#pragma once

#include "base/duration.hpp"
#include "netutil/ca_pool.hpp"
#include "netutil/dial.hpp"

namespace vover::netutil {

// The settings of the control-plane HTTP transport. Connections are made with the dial policy
// of DialWithFallback; the HTTP client applies the rest.
struct HTTPTransport {
  base::Duration dialTimeout = kDialTimeout;
  base::Duration keepAlive = kKeepAlivePeriod;
  base::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  base::Duration expectContinueTimeout = std::chrono::seconds(1);
  base::Duration idleConnTimeout = std::chrono::seconds(90);
  int maxIdleConns = 100;
  bool forceAttemptHTTP2 = true;
  // Proxy settings from the environment (HTTPS_PROXY, ...) are never used.
  bool useEnvironmentProxy = false;
  TLSConfig tlsConfig;
};

// The settings above, with TLSConfigWithFallback() as the TLS configuration.
HTTPTransport NewHTTPTransport();

}  // namespace vover::netutil
