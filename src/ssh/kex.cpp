#include "ssh/kex.hpp"

#include <algorithm>

#include "ssh/crypto.hpp"
#include "ssh/wire.hpp"

namespace vover::ssh {

std::string SharedSecretMpint(std::string_view sharedSecret) {
  std::string out;
  // Room for the length, a pad byte and the number: no reallocation leaves a copy behind.
  out.reserve(4 + 1 + sharedSecret.size());
  Writer(&out).MpintUnsigned(sharedSecret);
  return out;
}

std::string ExchangeHash(const ExchangeInputs& in) {
  std::string buf;
  // Sized up front, so the buffer holding K is the only one and is wiped.
  buf.reserve(8 * 4 + 1 + in.clientVersion.size() + in.serverVersion.size() +
              in.clientKexInit.size() + in.serverKexInit.size() + in.hostKey.size() +
              in.clientPublic.size() + in.serverPublic.size() + in.sharedSecret.size());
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
  if (len == 0) return {};
  constexpr size_t kBlock = crypto::kSHA256Len;
  size_t blocks = (len + kBlock - 1) / kBlock;
  // Both buffers are sized once: a reallocation would free a copy of K or of the key unwiped.
  std::string out(blocks * kBlock, '\0');
  std::string in;
  size_t prefix = kMpint.size() + h.size();
  in.reserve(prefix + std::max(1 + sessionId.size(), (blocks - 1) * kBlock));
  in.append(kMpint);
  in.append(h);
  in.push_back(letter);
  in.append(sessionId);
  crypto::SHA256To(in, out.data());
  for (size_t i = 1; i < blocks; i++) {
    // K || H || K1 || ... || K(i): shrinking keeps the buffer.
    in.resize(prefix);
    in.append(out.data(), i * kBlock);
    crypto::SHA256To(in, out.data() + i * kBlock);
  }
  crypto::Wipe(&in);
  crypto::Cleanse(out.data() + len, out.size() - len);
  out.resize(len);
  return out;
}

}  // namespace vover::ssh
