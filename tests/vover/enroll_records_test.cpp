// The local API records of enrolment: strict decoding of the request bodies, the keys of the
// answers.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "vover/enrolment/enroll.hpp"
#include "vover/local_api/request_body.hpp"

namespace vover::daemon {
namespace {

// An empty error means the body must decode to want. An error ending in a space is a prefix, since
// the rest depends on the parser; any other error must match exactly. Unknown fields ("extra") are
// ignored, a null value counts as absent, and text after the first object is not an error.
TEST(EnrollRecordsTest, InitRequestDecoding) {
  struct Case {
    std::string body;
    EnrollInitRequest want;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"zelk_address":"https://cp","enroll_token":"ek","environment":"prod",)"
       R"("redirect_uri":"https://back","extra":[1]})",
       {"https://cp", "ek", "prod", "https://back"},
       ""},
      {"{}", {}, ""},
      {R"({"zelk_address":null})", {}, ""},
      {R"({"zelk_address":"a"} trailing)", {"a", "", "", ""}, ""},
      {"", {}, "invalid JSON: "},
      {"[]", {}, "invalid JSON: cannot unmarshal array into object"},
      {R"({"enroll_token":42})",
       {},
       "invalid JSON: field \"enroll_token\": cannot unmarshal number into string"},
      {R"({"redirect_uri":{}})",
       {},
       "invalid JSON: field \"redirect_uri\": cannot unmarshal object into string"},
      {R"({"environment":true})",
       {},
       "invalid JSON: field \"environment\": cannot unmarshal bool into string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EnrollInitRequest r;
    base::Error err = decodeBody(c.body, r);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(r, c.want);
    } else if (c.error.back() == ' ') {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST(EnrollRecordsTest, PollRequestDecoding) {
  EnrollPollRequest r;
  // Decoding succeeds and fills both fields in declaration order.
  ASSERT_FALSE(decodeBody(R"({"zelk_address":"https://cp","device_code":"dc-1"})", r));
  EXPECT_EQ(r, (EnrollPollRequest{"https://cp", "dc-1"}));
  EnrollPollRequest bad;
  EXPECT_EQ(decodeBody(R"({"device_code":["dc"]})", bad).Message(),
            "invalid JSON: field \"device_code\": cannot unmarshal array into string");
  // A JSON string at the top level is refused: the body must be an object.
  EXPECT_EQ(decodeBody("\"dc\"", bad).Message(),
            "invalid JSON: cannot unmarshal string into object");
}

TEST(EnrollRecordsTest, AnswersOmitEmptyKeys) {
  // "flow" and "status" are always written, even when empty; every other key is left out while
  // empty, zero or false.
  EXPECT_EQ(base::DumpJson(ToJson(EnrollInitResponse{})), R"({"flow":""})");
  // Positional fields: flow, device code, user code, verification URI, its complete form,
  // expires_in, interval, enrolled.
  EnrollInitResponse full{"device", "dc", "uc", "https://v", "https://v?c", 600, 5, true};
  EXPECT_EQ(base::DumpJson(ToJson(full)),
            R"({"flow":"device","device_code":"dc","user_code":"uc","verification_uri":)"
            R"("https://v","verification_uri_complete":"https://v?c","expires_in":600,)"
            R"("interval":5,"enrolled":true})");
  EXPECT_EQ(base::DumpJson(ToJson(EnrollPollResponse{})), R"({"status":""})");
  EXPECT_EQ(base::DumpJson(ToJson(EnrollPollResponse{"pending", 5, "x"})),
            R"({"status":"pending","interval":5,"error":"x"})");
}

}  // namespace
}  // namespace vover::daemon
