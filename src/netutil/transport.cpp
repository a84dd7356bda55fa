/*
 * Returns the default transport settings, with TLSConfigWithFallback() as the TLS configuration.
 */
#include "netutil/transport.hpp"

namespace vover::netutil {

HTTPTransport NewHTTPTransport() {
  HTTPTransport t;
  t.tlsConfig = TLSConfigWithFallback();
  return t;
}

}  // namespace vover::netutil
