#include "ssh/kex.hpp"

#include "ssh/crypto.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh {

std::string SharedSecretMpint(std::string_view sharedSecret) {
  std::string out;
  Writer(&out).MpintUnsigned(sharedSecret);
  return out;
}

std::string ExchangeHash(const ExchangeInputs& in) {
  std::string buf;
  Writer w(&buf);
  w.String(in.clientVersion)
      .String(in.serverVersion)
      .String(in.clientKexInit)
      .String(in.serverKexInit)
      .String(in.hostKey)
      .String(in.clientPublic)
      .String(in.serverPublic)
      .MpintUnsigned(in.sharedSecret);
  std::string h = crypto::SHA256(buf);
  crypto::Wipe(&buf);
  return h;
}

std::string DeriveKey(std::string_view kMpint, std::string_view h, char letter,
                      std::string_view sessionId, size_t len) {
  std::string in(kMpint);
  in.append(h);
  in.push_back(letter);
  in.append(sessionId);
  std::string out = crypto::SHA256(in);
  while (out.size() < len) {
    in.assign(kMpint);
    in.append(h);
    in.append(out);
    out.append(crypto::SHA256(in));
  }
  crypto::Wipe(&in);
  out.resize(len);
  return out;
}

}  // namespace vover::ssh
