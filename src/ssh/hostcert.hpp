#pragma once

// The host-key check: only an OpenSSH host certificate signed by the enrolled authority is
// accepted.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ssh/keys.hpp"

namespace vover::ssh {

// Called during every key exchange with the address the caller dialled and the server's host
// key; an error ends the connection.
using HostKeyCallback =
    std::function<base::Error(const std::string& address, const PublicKey& key)>;

// Checks, in this order: the key is a certificate; of the host type; signed by `authority`
// (wire encodings equal byte for byte); when it lists principals, the host part of `address`
// is one of them; no critical options; valid at `nowUnix`; the authority's signature verifies.
base::Error CheckHostCertificate(const PublicKey& key, const PublicKey& authority,
                                 std::string_view address, int64_t nowUnix);

// A HostKeyCallback running CheckHostCertificate against `authority`; `nowUnix` defaults to
// the wall clock. Build one per connection: the first accepted certificate without principals
// is logged as a warning with its key id and serial, later ones (rekeys) are not.
HostKeyCallback HostCertificateChecker(PublicKey authority,
                                       std::function<int64_t()> nowUnix = nullptr);

// The validity window test of any certificate: "" when valid at nowUnix, else what is wrong.
std::string CertificateTimeProblem(const Certificate& cert, int64_t nowUnix);

}  // namespace vover::ssh
