#pragma once

// The device's credentials, the parts on OpenSSL (target vover_daemon_creds): the device key
// made once and kept, and the SSH client configuration the mesh session authenticates with.
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "ssh/client.hpp"
#include "vover/enrolment/credentials.hpp"
#include "vover/state/persistent_state.hpp"

namespace vover::daemon {

// The key at deviceKeyPath(statePath), made (Ed25519 from the system's random source) and
// stored atomically the first time. Calls are serialised by one process-wide lock, so the key
// is generated at most once and every caller gets the one on disk. Errors: "empty state path,
// cannot locate device key", "read device key: %w", "parse device key: %w", "generate ed25519:
// %w", "write device key: %w".
base::Result<LoadedDeviceKey> loadOrGenerateDeviceKey(const std::string& statePath);

// The banner callback of the mesh session: empty banners ignored, others logged as a warning
// "mesh SSH server banner" and, with a not-ready word in them, passed to notReady.
ssh::BannerCallback meshBannerCallback(NotReadyCallback notReady);

// The configuration of the mesh session: the user, the certificate joined to the device key,
// only OpenSSH host certificates signed by the enrolled host CA accepted (the transport's
// standard checks: host type, principals against the dialled host, no critical options,
// validity now, signature), the banner callback, 30 s to connect. The first failing check of
// the enrolment and key is returned (texts in the implementation).
base::Result<std::shared_ptr<const ssh::ClientConfig>> buildMeshSSHConfig(
    const MeshEnrollment* enrollment, const DeviceKey& deviceKey, const std::string& user,
    NotReadyCallback notReady);

}  // namespace vover::daemon
