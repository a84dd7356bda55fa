// The kernel's view of a WireGuard device for the health monitor, over the configuration
// client, which stays open for the monitor's life.
#include <limits>

#include "wg/genl_client.hpp"
#include "wg/health.hpp"

namespace vover::wg::health {

namespace {

class kernelDeviceSnapshot : public DeviceSnapshot {
 public:
  kernelDeviceSnapshot(std::unique_ptr<ConfigClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  base::Result<std::vector<PeerStat>> SnapshotPeers() override {
    auto dev = client_->GetDevice(name_);
    if (!dev) return base::Wrapf(dev.Err(), "read wireguard device {}", name_);
    std::vector<PeerStat> out;
    out.reserve(dev->Peers.size());
    for (const PeerInfo& p : dev->Peers) {
      PeerStat s;
      s.PublicKey = p.PublicKey;
      s.LastHandshake = p.LastHandshake;
      // The kernel's counter is unsigned; past the signed range it stays at the top.
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      s.BytesRx = static_cast<int64_t>(p.RxBytes > kMax ? kMax : p.RxBytes);
      out.push_back(s);
    }
    return out;
  }

 private:
  std::unique_ptr<ConfigClient> client_;
  std::string name_;
};

}  // namespace

base::Result<std::shared_ptr<DeviceSnapshot>> newKernelDeviceSnapshot(const std::string& name) {
  auto client = ConfigClient::Open();
  if (!client) return client.Err();
  return std::shared_ptr<DeviceSnapshot>(
      std::make_shared<kernelDeviceSnapshot>(std::move(*client), name));
}

}  // namespace vover::wg::health
