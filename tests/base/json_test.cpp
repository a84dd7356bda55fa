/*
 * Decodes JSON into plain structs through FromJson overloads built on json::ObjectReader, which
 * chain Field calls and report through Finish. Also covers the strictness and depth limit of
 * ParseJson, and the key order and invalid-UTF-8 handling of DumpJson.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_decode.hpp"

namespace vover::base {
namespace {

struct Inner {
  std::string name;
  int32_t mtu = 0;
};

// The decoder reaches this overload for each element of Outer::items, as the "[0]: field \"mtu\""
// path in the last decode error shows.
Error FromJson(const Json& j, Inner& v) {
  json::ObjectReader r(j);
  r.Field("name", v.name).Field("mtu", v.mtu);
  return r.Finish();
}

struct Outer {
  std::vector<Inner> items;
  std::optional<uint16_t> port;
  Time when;
  bool flag = false;
};

Error FromJson(const Json& j, Outer& v) {
  json::ObjectReader r(j);
  r.Field("items", v.items).Field("port", v.port).Field("when", v.when).Field("flag", v.flag);
  return r.Finish();
}

TEST(JsonTest, DecodesRecordsAndTreatsNullAsZero) {
  Outer o;
  Error err = json::DecodeText(
      R"({"items":[{"name":"a","mtu":1400},{"name":null}],"port":53,"when":null,"extra":1})", o);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items[0].mtu, 1400);
  EXPECT_EQ(o.items[1].name, "");
  EXPECT_EQ(o.port, 53);
  EXPECT_TRUE(o.when.IsZero());
}

TEST(JsonTest, RejectsWrongTypesFractionsAndOverflow) {
  struct Case {
    const char* text;
    const char* wantSubstr;
  } cases[] = {
      {R"({"items":[{"mtu":1.5}]})", "cannot unmarshal number 1.5 into integer"},
      {R"({"items":[{"mtu":5000000000}]})", "overflows 32-bit integer"},
      {R"({"items":[{"mtu":-2147483649}]})", "overflows 32-bit integer"},
      {R"({"port":-1})", "out of range"},
      {R"({"port":65536})", "overflows 16-bit integer"},
      {R"({"items":[{"mtu":"1400"}]})", "cannot unmarshal string into integer"},
      {R"({"flag":"true"})", "cannot unmarshal string into bool"},
      {R"({"items":{}})", "cannot unmarshal object into array"},
      {R"({"when":"yesterday"})", "not RFC 3339"},
      {R"([1])", "cannot unmarshal array into object"},
      {R"({"items":[{"mtu":1e3}]})", "into integer"},
  };
  // In each case a field's JSON type or value doesn't fit. Fractions and exponent forms are
  // refused for integers, values outside int32 or uint16 overflow, and a negative port is out of
  // range.
  for (const auto& c : cases) {
    Outer o;
    Error err = json::DecodeText(c.text, o);
    ASSERT_TRUE(err) << c.text;
    EXPECT_NE(err.Message().find(c.wantSubstr), std::string::npos)
        << c.text << " -> " << err.Message();
  }
  Outer o;
  // The full message builds the path from the outer field through the array index to the inner
  // field.
  EXPECT_EQ(json::DecodeText(R"({"items":[{"mtu":"x"}]})", o).Message(),
            "json: field \"items\": [0]: field \"mtu\": cannot unmarshal string into integer");
}

TEST(JsonTest, ParseRejectsGarbageAndDeepNesting) {
  EXPECT_FALSE(ParseJson("{"));
  // Unlike ParseFirstJson, any text after the value is an error.
  EXPECT_FALSE(ParseJson("{} x"));
  EXPECT_FALSE(ParseJson("\"\xff\""));
  // kMaxJsonDepth + 5 nested arrays fail with "nested deeper", while four levels parse.
  std::string deep(kMaxJsonDepth + 5, '[');
  deep += std::string(kMaxJsonDepth + 5, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.Err().Message().find("nested deeper"), std::string::npos);
  EXPECT_TRUE(ParseJson("[[[[1]]]]"));
}

TEST(JsonTest, DumpNeverThrowsAndKeepsKeyOrder) {
  Json j = Json::object();
  // Keys stay in insertion order, so "zeta" is written before "alpha".
  j["zeta"] = 1;
  // The lone 0xff byte is written as the bytes of the Unicode replacement character instead of
  // throwing.
  j["alpha"] = std::string("bad \xff utf8");
  std::string out = DumpJson(j);
  EXPECT_EQ(out, "{\"zeta\":1,\"alpha\":\"bad \xEF\xBF\xBD utf8\"}");
  EXPECT_EQ(DumpJsonIndent(Json::array({1})), "[\n  1\n]");
}

}  // namespace
}  // namespace vover::base
