#pragma once

// A test case in a fresh network namespace with the fake control plane running and its test CA
// as the system trust store; the fallback roots are put back after each case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/fakecp/fake_cp.hpp"
#include "netutil/ca_pool.hpp"
#include "support/netns.hpp"

namespace vover::api {

class FakeCPTest : public vover::testing::FreshNetnsTest {
 protected:
  void SetUp() override {
    FreshNetnsTest::SetUp();
    StartCP(vover::testing::FakeControlPlane::Options{});
  }
  void TearDown() override {
    trust_.reset();
    cp_.reset();
    netutil::SetFallbackBundleForTest(std::string(netutil::EmbeddedCABundle()));
  }
  void StartCP(vover::testing::FakeControlPlane::Options opts) {
    trust_.reset();
    cp_ = std::make_unique<vover::testing::FakeControlPlane>(std::move(opts));
    ASSERT_TRUE(cp_->Start());
    trust_ = std::make_unique<vover::testing::SystemTrustStore>(cp_->CA().CertPEM());
    ASSERT_TRUE(trust_->Ok());
  }

  std::unique_ptr<vover::testing::FakeControlPlane> cp_;
  std::unique_ptr<vover::testing::SystemTrustStore> trust_;
};

}  // namespace vover::api
