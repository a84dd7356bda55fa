/*
 * Wraps one generic netlink handle together with the wireguard family id that Open resolves once.
 * ConfigureDevice sends the encoder's fragments in order. GetDevice folds each reply of the dump
 * into a single DeviceInfo through DecodeDeviceMessage.
 */
#include "wg/genl_client.hpp"

#include <linux/netlink.h>

#include "netlink/genl.hpp"
#include "netlink/handle.hpp"

namespace vover::wg {

base::Result<std::unique_ptr<ConfigClient>> ConfigClient::Open() {
  auto h = netlink::Handle::Open(NETLINK_GENERIC);
  if (!h) return h.Err();
  auto family = netlink::GenlFamilyId(**h, kGenlFamilyName);
  // The wrapped error keeps the family name that failed to resolve.
  if (!family) return base::Wrapf(family.Err(), "generic netlink family {}", kGenlFamilyName);
  return std::unique_ptr<ConfigClient>(new ConfigClient(std::move(*h), *family));
}

ConfigClient::ConfigClient(std::unique_ptr<netlink::Handle> h, uint16_t family)
    : h_(std::move(h)), family_(family) {}

ConfigClient::~ConfigClient() = default;

base::Error ConfigClient::ConfigureDevice(const DeviceConfig& cfg) {
  auto msgs = EncodeSetDevice(family_, cfg);
  if (!msgs) return msgs.Err();
  for (netlink::Message& m : *msgs) {
    // Stops at the first refused fragment; the fragments before it have already been acknowledged.
    if (base::Error err = h_->Do(m)) return err;
  }
  return {};
}

base::Result<DeviceInfo> ConfigClient::GetDevice(std::string_view name) {
  auto req = EncodeGetDevice(family_, name);
  if (!req) return req.Err();
  DeviceInfo dev;
  // Each reply is folded into dev by DecodeDeviceMessage, which merges a peer whose allowed IPs
  // continue from the previous message.
  base::Error err = h_->Do(
      *req, [&](const netlink::MessageView& m) { return DecodeDeviceMessage(m, family_, dev); });
  if (err) return err;
  return dev;
}

}  // namespace vover::wg
