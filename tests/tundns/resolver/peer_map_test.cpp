/*
 * peerMap keeps names and addresses in step both ways. Set adds or moves one entry, Replace
 * installs a whole list, and DeleteByIP removes an entry by its address. The lookups read either
 * side. The cases check that moving a name or an address leaves no stale reverse entry, and that
 * name lookups ignore letter case. They also check that unusable entries (an empty name or IPv4
 * address) are dropped, and that an IPv4-mapped IPv6 address keys the same as plain IPv4.
 */
#include <gtest/gtest.h>

#include "tundns/resolver/peer_map.hpp"

namespace vover::tundns::resolver {
namespace {

// Dereferences the parse result unchecked, so each literal passed in must be a valid address.
base::Addr ip(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(PeerMapTest, SetMovesNamesAndAddresses) {
  peerMap m;
  m.Set({"host", ip("10.0.0.1"), {}});
  // Setting "host" again with a new address must drop the reverse entry of the old one, which the
  // next line checks.
  m.Set({"host", ip("10.0.0.2"), {}});
  EXPECT_FALSE(m.NameByIP(ip("10.0.0.1")));
  EXPECT_EQ(m.LookupByName("host"), ip("10.0.0.2"));
  // The address goes to another name: the first name no longer resolves.
  m.Set({"other", ip("10.0.0.2"), {}});
  EXPECT_FALSE(m.LookupByName("host"));
  EXPECT_EQ(m.NameByIP(ip("10.0.0.2")), "other");
  EXPECT_EQ(m.Size(), 1u);
}

TEST(PeerMapTest, SetWithoutIPv6RemovesTheFormerOne) {
  peerMap m;
  m.Set({"Host", ip("10.0.0.1"), ip("fd00::1")});
  EXPECT_EQ(m.LookupV6ByName("HOST"), ip("fd00::1"));
  // Set replaces the whole entry: an empty IPv6 field clears fd00::1, and "host" matches the
  // "Host" stored before.
  m.Set({"host", ip("10.0.0.1"), {}});
  EXPECT_FALSE(m.LookupV6ByName("host"));
  EXPECT_EQ(m.LookupByName("host"), ip("10.0.0.1"));
}

TEST(PeerMapTest, UnusablePeersAreIgnored) {
  peerMap m;
  m.Set({"", ip("10.0.0.1"), {}});
  m.Set({"host", {}, ip("fd00::1")});
  m.Replace({{"", ip("10.0.0.1"), {}}, {"x", {}, {}}, {"ok", ip("10.0.0.3"), {}}});
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(m.LookupByName("ok"), ip("10.0.0.3"));
  // An empty address is no key, so DeleteByIP({}) removes nothing.
  m.DeleteByIP({});
  EXPECT_EQ(m.Size(), 1u);
}

TEST(PeerMapTest, ReplaceKeepsTheMapsConsistent) {
  peerMap m;
  m.Set({"gone", ip("10.0.0.9"), {}});
  m.Replace({{"host", ip("10.0.0.1"), ip("fd00::1")},
             {"host", ip("10.0.0.2"), {}},  // later entry for the name wins
             {"a", ip("10.0.0.5"), {}},
             {"b", ip("10.0.0.5"), ip("fd00::5")}});  // and for the address
  EXPECT_FALSE(m.LookupByName("gone"));
  EXPECT_EQ(m.LookupByName("host"), ip("10.0.0.2"));
  EXPECT_FALSE(m.LookupV6ByName("host"));
  EXPECT_FALSE(m.LookupByName("a"));
  EXPECT_EQ(m.LookupV6ByName("b"), ip("fd00::5"));
  // The stale address of host must not take the live name with it.
  m.DeleteByIP(ip("10.0.0.1"));
  EXPECT_EQ(m.LookupByName("host"), ip("10.0.0.2"));
  m.DeleteByIP(ip("10.0.0.2"));
  EXPECT_FALSE(m.LookupByName("host"));
  // Only "b" remains once host's live address is deleted.
  EXPECT_EQ(m.Size(), 1u);
}

TEST(PeerMapTest, MappedAddressesShareTheIPv4Key) {
  peerMap m;
  m.Set({"host", ip("::ffff:10.0.0.1"), {}});
  EXPECT_EQ(m.NameByIP(ip("10.0.0.1")), "host");
  // ipKey writes a mapped address as dotted IPv4 and IPv6 in compressed form, so both spellings
  // find the same entry, as the delete below shows.
  EXPECT_EQ(ipKey(ip("::ffff:10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(ipKey(ip("fd00:0::1")), "fd00::1");
  m.DeleteByIP(ip("10.0.0.1"));
  EXPECT_FALSE(m.LookupByName("host"));
}

}  // namespace
}  // namespace vover::tundns::resolver
