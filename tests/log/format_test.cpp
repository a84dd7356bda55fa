/*
 * Checks FormatEntry in text and JSON form at one fixed instant, ParseLevel's accepted spellings
 * and error text, and the process-wide logger's level filter and hook. SetUp pins TZ to UTC so the
 * rendered time does not depend on the host's zone.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "log/log.hpp"

namespace vover::log {
namespace {

class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The fraction never shows: text prints "00:15:30" and JSON a whole-second RFC 3339 stamp.
  base::Time when_ = base::Time::FromUnix(1797207330, 250000000);  // 00:15:30.25 UTC
};

TEST_F(LogFormatTest, TextLineSortsFieldsAndQuotes) {
  std::string line =
      FormatEntry(Format::kText, when_, Level::kWarn, "Connection lost, reconnecting",
                  {{"retry_in", std::chrono::milliseconds(1500)},
                   {"error", base::Error::New("ssh: handshake failed")},
                   {"node_id", "node-1"},
                   {"rtt_ms", 12},
                   {"ok", true}});
  // time, level and msg come first in that order, then the fields sorted by key whatever their
  // order in the call. Values holding a space, comma or quote are quoted. A 1500 ms duration
  // prints as 1.5s, and kWarn prints as "warning".
  EXPECT_EQ(line,
            "time=\"00:15:30\" level=warning msg=\"Connection lost, reconnecting\" "
            "error=\"ssh: handshake failed\" node_id=node-1 ok=true retry_in=1.5s rtt_ms=12\n");
}

TEST_F(LogFormatTest, TextQuotesControlCharacters) {
  std::string line =
      FormatEntry(Format::kText, when_, Level::kInfo, "peer", {{"hostname", "evil\nlevel=error"}});
  // The newline is escaped inside quotes, so a field value cannot start a second, forged log line.
  // "peer" needs no quoting.
  EXPECT_EQ(line, "time=\"00:15:30\" level=info msg=peer hostname=\"evil\\nlevel=error\"\n");
}

TEST_F(LogFormatTest, JsonLineParses) {
  std::string line = FormatEntry(Format::kJson, when_, Level::kError, "daemon \"error\"",
                                 {{"error", base::Error::New("bad \xff byte")},
                                  {"count", uint64_t{3}},
                                  {"msg", "shadow"},
                                  {"ratio", 0.5}});
  ASSERT_EQ(line.back(), '\n');
  auto j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2026-12-14T00:15:30Z");
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["msg"], "daemon \"error\"");
  // The invalid byte 0xff comes out as the UTF-8 replacement character, so the line stays valid
  // JSON.
  EXPECT_EQ(j["error"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(j["count"], 3);
  // A field named msg would collide with the message key, so it is renamed "fields.msg" instead of
  // overwriting it.
  EXPECT_EQ(j["fields.msg"], "shadow");
  EXPECT_EQ(j["ratio"], 0.5);
  // The object must begin with the time key.
  EXPECT_EQ(line.rfind("{\"time\":", 0), 0u);
}

TEST(LogLevelTest, ParseTable) {
  struct Case {
    const char* name;
    Level want;
  } good[] = {{"panic", Level::kPanic}, {"FATAL", Level::kFatal},  {"Error", Level::kError},
              {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
              {"debug", Level::kDebug}, {"trace", Level::kTrace}};
  for (const auto& c : good) {
    auto r = ParseLevel(c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want);
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.Err().Message(), "not a valid logrus Level: \"verbose\"");
}

TEST(LoggerTest, LevelFiltersAndHookSeesLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The hook holds references to the locals mu and lines, so it is cleared with SetHook(nullptr)
  // before they go out of scope.
  SetHook([&](Level, std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  // At info level Debug("hidden") is filtered out, so the hook must see exactly one line: the JSON
  // one carrying k=v.
  Configure(Level::kInfo, Format::kJson, NewFdSink(2));
  Debug("hidden");
  Info("shown", {{"k", "v"}});
  Flush();
  SetHook(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["k"], "v");
  EXPECT_FALSE(Enabled(Level::kDebug));
  // Configure changes process-wide state, so the text format at info level is restored for
  // whatever runs next.
  Configure(Level::kInfo, Format::kText, NewFdSink(2));
}

}  // namespace
}  // namespace vover::log
