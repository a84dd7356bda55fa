// "ZELK_FORCE_IPV4" is read once per process: the whole check is one test in a process of
// its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "api/client.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "fixtures/log_capture.hpp"

namespace vover::api {
namespace {

// The variable is set before any client exists, because it is read only once per process. A client
// aimed at an IPv6 literal fails with a resolver error and the fake sees nothing. The IPv4 fake is
// still reached. Each of the two clients logs the IPv4-only notice once, so the count is 2.
TEST(ClientForceIPv4Test, EveryConnectionGoesOverIPv4) {
  ::setenv("ZELK_FORCE_IPV4", "1", 1);
  vover::testing::FakeControlPlane::Options o6;
  o6.listen = "::1";
  vover::testing::FakeControlPlane cp6(o6), cp4;
  ASSERT_TRUE(cp6.Start());
  ASSERT_TRUE(cp4.Start());
  // One store holds both fakes' CAs, so either connection can verify.
  vover::testing::SystemTrustStore trust(cp6.CA().CertPEM() + cp4.CA().CertPEM());
  ASSERT_TRUE(trust.Ok());
  base::Json ok = {{"status", 200}, {"json", base::Json::object()}};
  cp6.Route("GET", "/v1/x", ok);
  cp4.Route("GET", "/v1/x", ok);

  vover::testing::LogCapture logs;
  Client c6 = New(cp6.URL());
  auto r = c6.NewRequest("GET", "v1/x");
  ASSERT_TRUE(r);
  base::Error err = c6.DoRequest(*r, nullptr);
  EXPECT_EQ(err.Message(), "Get \"" + cp6.URL() + "/v1/x\": all DNS servers failed for ::1");
  EXPECT_TRUE(cp6.Requests().empty());

  Client c4 = New(cp4.URL());
  r = c4.NewRequest("GET", "v1/x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(c4.DoRequest(*r, nullptr));
  EXPECT_EQ(cp4.Requests().size(), 1u);
  EXPECT_EQ(logs.Count("Using IPv4-only mode (ZELK_FORCE_IPV4)"), 2) << logs.All();
  ::unsetenv("ZELK_FORCE_IPV4");
}

}  // namespace
}  // namespace vover::api
