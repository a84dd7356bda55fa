/*
 * Derives a 32-byte subkey from a 32-byte key and 16 nonce bytes using the ChaCha20 state layout
 * and 20 rounds, then wipes the state.
 */
#include "wg/hchacha20.hpp"

#include "base/byteorder.hpp"

namespace vover::wg::crypto {
namespace {

// Callers pass n of 7, 8, 12 or 16, so neither shift is ever by 32.
inline uint32_t rotl(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

inline void quarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d = rotl(d ^ a, 16);
  c += d;
  b = rotl(b ^ c, 12);
  a += b;
  d = rotl(d ^ a, 8);
  c += d;
  b = rotl(b ^ c, 7);
}

}  // namespace

std::array<uint8_t, 32> HChaCha20(const uint8_t key[32], const uint8_t nonce16[16]) {
  // Row 0 holds the four constant words. The loops then fill row 1 and row 2 with the key and row
  // 3 with the nonce, all loaded as little-endian words.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; i++) s[4 + i] = base::LoadLE32(key + 4 * i);
  for (int i = 0; i < 4; i++) s[12 + i] = base::LoadLE32(nonce16 + 4 * i);
  // Ten iterations, each a column round followed by a diagonal round, give the 20 rounds.
  for (int round = 0; round < 10; round++) {
    quarterRound(s[0], s[4], s[8], s[12]);
    quarterRound(s[1], s[5], s[9], s[13]);
    quarterRound(s[2], s[6], s[10], s[14]);
    quarterRound(s[3], s[7], s[11], s[15]);
    quarterRound(s[0], s[5], s[10], s[15]);
    quarterRound(s[1], s[6], s[11], s[12]);
    quarterRound(s[2], s[7], s[8], s[13]);
    quarterRound(s[3], s[4], s[9], s[14]);
  }
  // Unlike the ChaCha20 block, no feed-forward: the first and last rows are the subkey.
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; i++) base::StoreLE32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; i++) base::StoreLE32(out.data() + 16 + 4 * i, s[12 + i]);
  // The state held the key: leave none of it behind.
  volatile uint32_t* v = s;
  for (int i = 0; i < 16; i++) v[i] = 0;
  return out;
}

}  // namespace vover::wg::crypto
