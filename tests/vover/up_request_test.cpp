/*
 * Tests for the checks on an up request: the data-plane name, the JSON body's decoding and
 * writing, and the fallback grace. NormalizeDataPlane takes an empty name as "auto" and accepts
 * only the exact lowercase names. An UpRequest decodes every known key, skips unknown ones and
 * writes back only the keys that are set. parseFallbackGrace keeps the grace between 10s and 600s
 * and falls back to 60s.
 */
#include "vover/state/up_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_decode.hpp"
#include "base/strings.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

TEST(NormalizeDataPlaneTest, Table) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: error
  };
  // Names must match byte for byte. Case, padding, a longer spelling and an embedded NUL ("wg"
  // plus one zero byte, three bytes long) are all rejected.
  std::vector<Case> cases = {
      {"", "auto"},
      {"auto", "auto"},
      {"wg", "wg"},
      {"ssh", "ssh"},
      {"AUTO", nullptr},
      {"WG", nullptr},
      {" wg", nullptr},
      {"wg ", nullptr},
      {"wireguard", nullptr},
      {"Ssh", nullptr},
      {std::string("wg\0", 3), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeDataPlane(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message(),
                "invalid data-plane " + base::Quote(c.in) + " (expected auto, wg or ssh)");
    }
  }
  // A literal message, so the quoting form is pinned independently of base::Quote.
  EXPECT_EQ(NormalizeDataPlane("WG").Err().Message(),
            "invalid data-plane \"WG\" (expected auto, wg or ssh)");
}

TEST(UpRequestTest, DecodesEveryKeyAndIgnoresUnknownOnes) {
  UpRequest r;
  // "unknown" holds a nested object and array, so skipping it must pass over a whole value, not a
  // single token.
  ASSERT_FALSE(base::json::DecodeText(
      R"({"zelk_address":"https://cp","mesh_node_hostname":"node-3","data_plane":"ssh",
          "advertise_exit_node":true,"advertise_routes":["10.1.0.0/16"],"exit_node":"gw",
          "exit_node_country_exclude":["de"],"exit_node_country_include":["nl"],
          "exit_node_extra_exclude_routes":["1.2.3.0/24"],
          "exit_node_extra_include_routes":["5.6.0.0/16"],"fallback_to_direct":true,
          "fallback_to_direct_grace":"90s","unknown":{"deep":[1,2]}})",
      r));
  UpRequest want;
  want.ZelkAddress = "https://cp";
  want.MeshNodeHostname = "node-3";
  want.DataPlane = "ssh";
  want.AdvertiseExitNode = true;
  want.AdvertiseRoutes = {"10.1.0.0/16"};
  want.ExitNode = "gw";
  want.ExitNodeCountryExclude = {"de"};
  want.ExitNodeCountryInclude = {"nl"};
  want.ExitNodeExtraExcludeRoutes = {"1.2.3.0/24"};
  want.ExitNodeExtraIncludeRoutes = {"5.6.0.0/16"};
  want.FallbackToDirect = true;
  want.FallbackToDirectGrace = "90s";
  EXPECT_EQ(r, want);

  // Written back with every key, and read again to the same record.
  UpRequest again;
  ASSERT_FALSE(base::json::Decode(ToJson(r), again));
  EXPECT_EQ(again, want);

  UpRequest empty;
  ASSERT_FALSE(base::json::DecodeText("{}", empty));
  EXPECT_EQ(empty, UpRequest{});
  // Default fields are left out on output, so an empty request writes as "{}".
  EXPECT_EQ(base::DumpJson(ToJson(empty)), "{}");
}

TEST(UpRequestTest, MalformedBodies) {
  std::vector<std::string> bad = {
      "",
      "[]",
      "\"text\"",
      "{\"zelk_address\": 5}",
      "{\"advertise_exit_node\": \"yes\"}",
      "{\"advertise_routes\": \"10.0.0.0/8\"}",
      "{\"advertise_routes\": [1]}",
      "{\"fallback_to_direct\": 1}",
      "{\"data_plane\": {}}",
      "{\"exit_node\": \"a\"",
      "{\"exit_node\": \"\xc3\x28\"}",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    UpRequest r;
    // A returned Error that tests true marks a failure: wrong types, a truncated body, invalid
    // UTF-8 or 200 levels of nesting.
    EXPECT_TRUE(base::json::DecodeText(b, r));
  }
}

TEST(FallbackGraceTest, Table) {
  struct Case {
    const char* in;
    base::Duration want;
  };
  // Unparsable input, such as "soon" or "90" with no unit, gives 60s. Parsed values are clamped:
  // "5s" and "-5m" rise to 10s, and "1h" falls to 600s.
  std::vector<Case> cases = {
      {"", std::chrono::seconds(60)},    {"5s", std::chrono::seconds(10)},
      {"1h", std::chrono::seconds(600)}, {"600s", std::chrono::seconds(600)},
      {"90s", std::chrono::seconds(90)}, {"1m30s", std::chrono::seconds(90)},
      {"-5m", std::chrono::seconds(10)}, {"soon", std::chrono::seconds(60)},
      {"90", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFallbackGrace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vover::daemon
