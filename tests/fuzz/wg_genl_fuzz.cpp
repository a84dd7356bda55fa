// Kernel replies to WG_CMD_GET_DEVICE as the dump decoder folds them, message after message;
// what decodes must encode again as a set request and fold back to the same peers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netlink/message.hpp"
#include "wg/genl_codec.hpp"

namespace nl = vover::netlink;
namespace wg = vover::wg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<nl::MessageView> msgs;
  (void)nl::SplitMessages(data, size, msgs);
  if (msgs.empty()) return 0;
  // The family id is the kernel's choice: take the first message's, so the rest is reached.
  const uint16_t family = msgs[0].type;
  wg::DeviceInfo dev;
  for (const auto& m : msgs) {
    (void)wg::DecodeDeviceMessage(m, family, dev);
    wg::DeviceConfig ignored;
    (void)wg::DecodeSetDeviceMessage(m, family, ignored);
  }

  wg::DeviceConfig cfg;
  cfg.Name = "zelk";
  for (const wg::PeerInfo& p : dev.Peers) {
    wg::PeerConfig pc;
    pc.PublicKey = p.PublicKey;
    pc.Endpoint = p.Endpoint;
    pc.AllowedIPs = p.AllowedIPs;
    cfg.Peers.push_back(pc);
  }
  auto set = wg::EncodeSetDevice(family, cfg, 512);
  if (!set) __builtin_trap();  // every decoded value must be encodable
  wg::DeviceConfig back;
  for (const nl::Message& m : *set) {
    std::vector<nl::MessageView> one;
    if (nl::SplitMessages(m.Data(), m.Size(), one) || one.size() != 1) __builtin_trap();
    if (wg::DecodeSetDeviceMessage(one[0], family, back)) __builtin_trap();
  }
  // The decoder merged adjacent fragments of one peer, so no two neighbours share a key.
  if (!(back == cfg)) __builtin_trap();
  return 0;
}
