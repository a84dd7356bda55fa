/*
 * Tests the dial-fallback helpers: sorting error text into unreachable-network and DNS classes,
 * merging resolver answers into one IPv4 list, and when DialWithFallback calls its attempt
 * callback only once or returns its retry's error. Each callback counts its calls and checks the
 * DialAttempt it receives, so the tests see how many dials the policy made and with what network
 * and IPv4 address.
 */
#include <gtest/gtest.h>

#include "netutil/dial.hpp"

namespace vover::netutil {
namespace {

// The parse result is dereferenced unchecked, so only well-formed address literals may be passed.
base::Addr A(const char* s) {
  return *base::Addr::Parse(s);
}

TEST(DialPolicyTest, ErrorClassesBySubstring) {
  // Classification goes by the error text. All three "lookup" lines count as DNS, even the one
  // ending in an i/o timeout. Refused and plain timeouts fall in neither class. The bare
  // capitalised "Network is unreachable" does not count as unreachable.
  struct Case {
    const char* text;
    bool unreachable;
    bool dns;
  } cases[] = {
      {"dial tcp 10.0.0.1:443: connect: network is unreachable", true, false},
      {"dial tcp [2001:db8::1]:443: connect: no route to host", true, false},
      {"dial tcp [2001:db8::1]:443: connect: cannot assign requested address", true, false},
      {"dial tcp: lookup cp.example: no such host", false, true},
      {"lookup cp.example on 10.0.0.53:53: server misbehaving", false, true},
      {"dial tcp: lookup cp.example: i/o timeout", false, true},
      {"dial tcp 10.0.0.1:443: connect: connection refused", false, false},
      {"dial tcp 10.0.0.1:443: i/o timeout", false, false},
      {"Network is unreachable", false, false},
  };
  for (const auto& c : cases) {
    base::Error err = base::Error::New(c.text);
    EXPECT_EQ(isNetworkUnreachable(err), c.unreachable) << c.text;
    EXPECT_EQ(isDNSError(err), c.dns) << c.text;
  }
  // A default-constructed Error holds no failure and falls in neither class.
  EXPECT_FALSE(isNetworkUnreachable(base::Error()));
  EXPECT_FALSE(isDNSError(base::Error()));
}

TEST(DialPolicyTest, MergeKeepsFirstArrivalAndOnlyIPv4) {
  std::vector<std::vector<base::Addr>> answers = {
      {},
      {A("192.0.2.2"), A("192.0.2.1")},
      {A("2001:db8::1"), A("192.0.2.1"), A("::ffff:192.0.2.3")},
      {A("192.0.2.2"), A("::ffff:192.0.2.2")},
  };
  auto got = mergeIPv4Answers(answers);
  std::vector<base::Addr> want = {A("192.0.2.2"), A("192.0.2.1"), A("192.0.2.3")};
  EXPECT_EQ(got, want);
  // Answers holding only IPv6 addresses merge to an empty list.
  EXPECT_TRUE(mergeIPv4Answers({{A("2001:db8::1")}, {}}).empty());
}

TEST(DialPolicyTest, NonTcpNetworkIsNeverRetried) {
  int calls = 0;
  // With "tcp6" the attempt carries no IPv4 address, and the unreachable error comes back
  // unchanged after a single call.
  auto attempt = [&](const base::Context&, const DialAttempt& at) {
    calls++;
    EXPECT_EQ(at.network, "tcp6");
    EXPECT_FALSE(at.ipv4.Valid());
    return base::Error::New("dial tcp6 [2001:db8::1]:1: connect: network is unreachable");
  };
  base::Error err =
      DialWithFallback(base::Context::Background(), "tcp6", "[2001:db8::1]:1", attempt);
  EXPECT_EQ(err.Message(), "dial tcp6 [2001:db8::1]:1: connect: network is unreachable");
  EXPECT_EQ(calls, 1);
}

TEST(DialPolicyTest, EndedCallerContextIsNotRetried) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the dial, so the lookup failure, although DNS-like text,
  // brings no second attempt.
  cancel();
  int calls = 0;
  base::Error err =
      DialWithFallback(ctx, "tcp", "cp.example:443", [&](const base::Context&, const DialAttempt&) {
        calls++;
        return base::Error::New("dial tcp: lookup cp.example: operation was canceled");
      });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "dial tcp: lookup cp.example: operation was canceled");
}

TEST(DialPolicyTest, SplitErrorOfTheRetryIsReturnedUnchanged) {
  // A DNS failure on an address without a port: the retry's split error is what the caller sees.
  base::Error err =
      DialWithFallback(base::Context::Background(), "tcp", "cp.example",
                       [](const base::Context&, const DialAttempt&) {
                         return base::Error::New("dial tcp: lookup cp.example: no such host");
                       });
  ASSERT_TRUE(err);
  // Only the "missing port" substring is checked, not the whole message.
  EXPECT_NE(err.Message().find("missing port"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace vover::netutil
