#include "base/byteorder.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vover::base {
namespace {

TEST(ByteOrderTest, WireOrderIsIndependentOfHost) {
  uint8_t b[8];
  StoreBE32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(LoadBE32(b), 0x01020304u);
  StoreLE32(b, 0x01020304);
  EXPECT_EQ(b[0], 4);
  EXPECT_EQ(LoadLE32(b), 0x01020304u);
  StoreBE64(b, 0x0102030405060708ULL);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(LoadBE64(b), 0x0102030405060708ULL);
  StoreLE16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xCD);
  EXPECT_EQ(LoadBE16(b), 0xCDAB);
}

TEST(ByteOrderTest, UnalignedLoads) {
  uint8_t buf[9] = {0, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  EXPECT_EQ(LoadBE32(buf + 1), 0xdeadbeefu);
}

// A host-order memcpy reads the wire differently on a big-endian machine: this is the case
// the cross-target run catches, and shows why the codecs never do it.
TEST(ByteOrderTest, HostMemcpyDiffersFromWireOrderOnLittleEndianOnly) {
  const uint8_t wire[4] = {0, 0, 0, 1};
  uint32_t host;
  std::memcpy(&host, wire, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  EXPECT_EQ(host, LoadBE32(wire));
#else
  EXPECT_NE(host, LoadBE32(wire));
#endif
  EXPECT_EQ(LoadHost32(wire), host);
}

// A codec that reads a length with a host-order memcpy: right on x86, wrong on the cross target.
// Registered twice by the build: expected to pass natively and to fail under qemu-mips, which
// shows that the cross run catches exactly this mistake.
TEST(ByteOrderTest, DISABLED_NaiveHostEndianRead) {
  const uint8_t frameLength[4] = {0x00, 0x00, 0x05, 0xdc};  // 1500, big-endian on the wire
  uint32_t naive;
  std::memcpy(&naive, frameLength, 4);
  naive = __builtin_bswap32(naive);  // "fix" the order the way a little-endian author would
  EXPECT_EQ(naive, 1500u);
}

}  // namespace
}  // namespace vover::base
