/*
 * Tests ServerError, the decoded error record of a control-plane reply. Error() writes the
 * description, the field errors, the code, the documentation link and the request ID as lines in
 * that order, and it skips the empty ones. The permanent check matches a fixed set of codes
 * exactly and still finds the record after Wrap. ErrorFromResponse uses the record only when the
 * body is a JSON object of the expected shape. Otherwise it gives a bounded, escaped "failed:"
 * excerpt of the body.
 */
#include "core/server_error.hpp"

#include <gtest/gtest.h>

#include "base/http_status.hpp"

#include <string>

#include "base/json_decode.hpp"

namespace vover::core {
namespace {

TEST(ServerErrorTest, TextLinesInOrderAndOnlyWhenSet) {
  ServerError e;
  e.ErrorDescription = "device not found";
  // With only a description set, no other lines are added.
  EXPECT_EQ(e.Error(), "device not found");
  e.ErrorCode = "NotFound";
  EXPECT_EQ(e.Error(), "device not found\n  Code: NotFound");
  // Each entry is {name, environment, message}; an empty environment leaves out the parenthesis.
  e.Errors = {{"hostname", "", "too long"}, {"arch", "prod", "unknown"}};
  e.DocumentationURL = "https://docs.example/errors";
  e.RequestID = "req-1";
  // The field errors come right after the description and before Code, even though they were set
  // after the code.
  EXPECT_EQ(e.Error(),
            "device not found\n"
            "  - hostname: too long\n"
            "  - arch: unknown (environment prod)\n"
            "  Code: NotFound\n"
            "  Details: https://docs.example/errors\n"
            "  Request ID: req-1");
}

TEST(ServerErrorTest, PermanentCodesAreExact) {
  struct Case {
    const char* code;
    bool permanent;
  } cases[] = {
      {"NotFound", true},        {"Forbidden", true},
      {"BadRequest", true},      {"Unauthorized", true},
      {"PaymentRequired", true}, {"UpgradeRequired", true},
      {"notfound", false},       {"NotFound ", false},
      {"Internal", false},       {"", false},
      {"Conflict", false},
  };
  // Matching is exact: a different case ("notfound") or a trailing space is not permanent.
  for (const auto& c : cases) {
    ServerError e;
    e.ErrorCode = c.code;
    e.ErrorDescription = "x";
    EXPECT_EQ(e.IsPermanentError(), c.permanent) << c.code;
    // AsError carries the record inside a base::Error, so the free IsPermanentError can find it
    // there.
    base::Error err = e.AsError();
    EXPECT_EQ(IsPermanentError(err), c.permanent) << c.code;
    // A caller's context in front keeps the refusal reachable.
    EXPECT_EQ(IsPermanentError(err.Wrap("fetch mesh nodes")), c.permanent) << c.code;
  }
  // An empty error is not permanent.
  EXPECT_FALSE(IsPermanentError(base::Error()));
}

// Status and body of a refused call -> the error text and whether it is permanent.
TEST(ServerErrorTest, ErrorFromResponseTable) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool permanent;
  } cases[] = {
      {404, R"({"code":"NotFound","error":"device not found"})",
       "device not found\n  Code: NotFound", true},
      {500, R"({"code":"Internal"})",
       "Unexpected response code: 500 Internal Server Error\n  Code: Internal", false},
      {502, "<html><body>Bad gateway</body></html>",
       "failed: <html><body>Bad gateway</body></html>", false},
      {401, R"({"code":"Unauthorized","error":"token expired","request_id":"r9"})",
       "token expired\n  Code: Unauthorized\n  Request ID: r9", true},
      {426, R"({"code":"UpgradeRequired","error":"client too old"})",
       "client too old\n  Code: UpgradeRequired", true},
      // An object of other keys, and null, decode as an empty record.
      {503, R"({"message":"down"})", "Unexpected response code: 503 Service Unavailable", false},
      {400, "null", "Unexpected response code: 400 Bad Request", false},
      {599, "{}", "Unexpected response code: 599 ", false},
      // Everything else is the plain failure, never permanent.
      {400, "", "failed: ", false},
      {400, R"({"code":5})", R"(failed: {"code":5})", false},
      {403, R"({"code":"Forbidden","errors":[1]})", R"(failed: {"code":"Forbidden","errors":[1]})",
       false},
      {403, R"(["Forbidden"])", R"(failed: ["Forbidden"])", false},
      {403, R"("Forbidden")", R"(failed: "Forbidden")", false},
      {500, R"({"code":"NotFound")", R"(failed: {"code":"NotFound")", false},
      {500, "{\"code\":\"NotFound\"} trailing", "failed: {\"code\":\"NotFound\"} trailing", false},
      {500, "line1\nline2\x01\xff", "failed: line1\\nline2\\x01\\xff", false},
  };
  // A JSON object whose fields have the right types uses the record. With no description, the text
  // is "Unexpected response code: " plus the status and its reason phrase, and that phrase is
  // empty for 599. A wrongly typed field, JSON that is not an object, and truncated or trailing
  // text all fall back to "failed: " plus the body. In that body, newlines and other control or
  // high bytes are escaped, as in \n or \xNN.
  for (const auto& c : cases) {
    base::Error err = ErrorFromResponse(c.status, c.body);
    // Every refused call yields a non-empty error, even one with an empty body.
    ASSERT_TRUE(err) << c.body;
    EXPECT_EQ(err.Message(), c.text) << c.status << " " << c.body;
    EXPECT_EQ(IsPermanentError(err), c.permanent) << c.body;
  }
}

TEST(ServerErrorTest, FailedExcerptIsBounded) {
  std::string body(200000, 'x');
  base::Error err = ErrorFromResponse(500, body);
  // A 200000-byte body shrinks to about kFailedBodyExcerpt bytes plus a short suffix that names
  // the bytes left out.
  EXPECT_LT(err.Message().size(), kFailedBodyExcerpt + 64);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(err.Message().rfind("failed: xxx", 0), 0u);
  EXPECT_NE(err.Message().find("more bytes"), std::string::npos);
}

TEST(ServerErrorTest, DecodeAndEncodeRoundTrip) {
  const char* text =
      R"({"code":"Forbidden","error":"no","errors":[{"name":"a","environment":"e","error":"m"}],)"
      R"("documentation_url":"u","request_id":"r"})";
  ServerError e;
  // DecodeText is falsy on success.
  ASSERT_FALSE(base::json::DecodeText(text, e));
  EXPECT_EQ(e.ErrorCode, "Forbidden");
  ASSERT_EQ(e.Errors.size(), 1u);
  EXPECT_EQ(e.Errors[0].Environment, "e");
  // Encoding writes the keys in the order they appear in text, so the JSON comes back byte for
  // byte.
  EXPECT_EQ(base::DumpJson(ToJson(e)), text);
  ServerError minimal;
  minimal.ErrorCode = "X";
  // Empty optional fields are left out, while "error" is written even when it is empty.
  EXPECT_EQ(base::DumpJson(ToJson(minimal)), R"({"code":"X","error":""})");
}

TEST(ServerErrorTest, StatusTextMatchesStandardPhrases) {
  EXPECT_EQ(base::HTTPStatusText(502), "Bad Gateway");
  EXPECT_EQ(base::HTTPStatusText(500), "Internal Server Error");
  EXPECT_EQ(base::HTTPStatusText(404), "Not Found");
  EXPECT_EQ(base::HTTPStatusText(418), "I'm a teapot");
  // A status with no standard phrase gives "", which is why the 599 row above ends in a space.
  EXPECT_EQ(base::HTTPStatusText(299), "");
}

}  // namespace
}  // namespace vover::core
