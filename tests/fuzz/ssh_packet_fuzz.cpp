// A server's byte stream: unencrypted packet framing, then every message decoder on each
// payload, and the algorithm negotiation on a KEXINIT.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/algorithms.hpp"
#include "ssh/messages.hpp"
#include "ssh/packet.hpp"

using namespace vover::ssh;

// Offers one payload to every decoder in turn, each writing into its own record; a payload of
// another message type should simply be refused.
static void decodeAll(std::string_view p) {
  DisconnectMsg d;
  (void)DecodeDisconnect(p, &d);
  KexInitMsg k;
  // Negotiation against a fixed local offer, and re-encoding, run only on a server offer that
  // decoded.
  if (DecodeKexInit(p, &k)) {
    KexInitMsg mine;
    mine.kex = {kKexCurve25519, kKexCurve25519LibSSH, kKexStrictClient};
    mine.hostKey = {kKeyEd25519Cert};
    mine.cipherCtoS = mine.cipherStoC = DefaultCiphers();
    mine.compCtoS = mine.compStoC = {"none"};
    (void)Negotiate(mine, k, true);
    (void)EncodeKexInit(k);
  }
  KexEcdhReplyMsg r;
  (void)DecodeKexEcdhReply(p, &r);
  std::string_view s;
  (void)DecodeServiceAccept(p, &s);
  UserauthFailureMsg f;
  (void)DecodeUserauthFailure(p, &f);
  UserauthBannerMsg b;
  (void)DecodeUserauthBanner(p, &b);
  GlobalRequestMsg g;
  (void)DecodeGlobalRequest(p, &g);
  bool ok;
  (void)DecodeRequestReply(p, &ok, &s);
  ChannelOpenMsg o;
  (void)DecodeChannelOpen(p, &o);
  ChannelOpenConfirmMsg c;
  (void)DecodeChannelOpenConfirm(p, &c);
  ChannelOpenFailureMsg of;
  (void)DecodeChannelOpenFailure(p, &of);
  uint32_t a, n;
  (void)DecodeWindowAdjust(p, &a, &n);
  ChannelDataMsg dm;
  (void)DecodeChannelData(p, &dm);
  (void)DecodeChannelExtendedData(p, &dm);
  // The shared decoder is run once for each of these four message types.
  for (uint8_t t :
       {msg::kChannelEof, msg::kChannelClose, msg::kChannelSuccess, msg::kChannelFailure})
    (void)DecodeChannelOnly(p, t, &a);
  ChannelRequestMsg cr;
  (void)DecodeChannelRequest(p, &cr);
  (void)DecodeUnimplemented(p, &a);
  // The first byte is the message number, so its name is looked up only when a byte is there.
  if (!p.empty()) (void)MessageName(static_cast<uint8_t>(p[0]));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Each payload on its own, then the input as a stream of frames.
  decodeAll(in);
  // Frames are cut one after another until the stream is empty or ParsePlainPacket reports
  // anything other than kOk.
  while (!in.empty()) {
    std::string_view payload;
    size_t used = 0;
    if (ParsePlainPacket(in, &payload, &used) != FrameStatus::kOk) break;
    decodeAll(payload);
    // used spans the whole frame, so the next pass starts at the following frame's first byte.
    in.remove_prefix(used);
  }
  return 0;
}
