// The country-preset fetcher as the daemon wires it (the real HTTPS client through the
// daemon's device-token client) against the fake control plane, with its test CA as the system
// trust store, in a fresh network and mount namespace per case: the cache file, entity-tag
// revalidation, fallbacks, refused codes, an untrusted or full cache folder, oversized presets
// and a cache that belongs to another control plane.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "fixtures/fakecp/fake_cp.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"
#include "vover/enrolment/control_plane_client.hpp"
#include "vover/policy/country_preset.hpp"

namespace vover::daemon {
namespace {

using A = DaemonTestAccess;
using base::Json;
using namespace std::chrono_literals;
using vover::testing::FakeControlPlane;
using vover::testing::MustSh;
using vover::testing::ReadText;
using vover::testing::RecordedHeader;
using vover::testing::TempDir;
using vover::testing::WriteText;

// Device token handed to every Fetch call in this file.
constexpr char kToken[] = "dtok-0001";
// Path prefix of every preset request. presetRequests cuts it off with sizeof(kPresetPath) - 1,
// which leaves out the terminating NUL, so ".../country_presets/de" is recorded as "de".
constexpr char kPresetPath[] = "/v1/internal/mesh/client/country_presets/";

// The fixture runs the real fetcher stack against a fake control plane over HTTPS. The daemon is
// built with the production NewControlPlane and NewCountryPresetFetcher factories in place of the
// FakeWorld ones, so requests, cache files and permissions are the real ones.
class CountryPresetNetnsTest : public vover::testing::FreshNetnsTest {
 protected:
  // The order matters: the server starts first, because the trust store is made from its CA's PEM.
  // The daemon is built last, on the fixture's own state folder.
  void SetUp() override {
    FreshNetnsTest::SetUp();
    cp = std::make_unique<FakeControlPlane>();
    ASSERT_TRUE(cp->Start());
    trust = std::make_unique<vover::testing::SystemTrustStore>(cp->CA().CertPEM());
    ASSERT_TRUE(trust->Ok());
    make(state.Path());
  }
  // The teardown runs in the reverse order of SetUp: the daemon, which talks to the server, goes
  // before the trust store and the server.
  void TearDown() override {
    d.reset();
    trust.reset();
    cp.reset();
  }

  // Rebuilds the daemon on another state folder and drops any previous one first. dir follows the
  // folder, so cacheFile points into wherever the current daemon keeps its cache.
  void make(const std::string& stateDir) {
    d.reset();
    DaemonOptions o;
    o.components = world.Components();
    o.components.newControlPlane = NewControlPlane;
    o.components.newCountryPresetFetcher = NewCountryPresetFetcher;
    dir = stateDir;
    d = Daemon::New(stateDir, std::move(o));
  }

  // Calls the daemon's own fetcher under a deadline of limit. An empty address means the fake
  // control plane's URL. ScopedCancel releases the timeout context when the call returns.
  base::Result<api::MeshCountryPresetDetail> fetch(const std::string& code,
                                                   base::Duration limit = 20s,
                                                   const std::string& address = "") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    base::ScopedCancel guard(cancel);
    return A::countryPresetFetcher(*d)->Fetch(ctx, address.empty() ? cp->URL() : address, kToken,
                                              code);
  }
  // The cache file the fetcher is expected to write, e.g. "<state>/country_presets/de.json".
  std::string cacheFile(const std::string& code) {
    return dir + "/country_presets/" + code + ".json";
  }
  // The requests for presets since the last call, with the If-None-Match each carried ("-"
  // when none).
  std::vector<std::string> presetRequests() {
    // A request is "new" when its index is at or past seen. Requests to other paths are skipped,
    // because rfind(prefix, 0) == 0 tests "starts with".
    std::vector<std::string> out;
    auto all = cp->Requests();
    for (size_t i = seen; i < all.size(); i++) {
      std::string path = all[i].value("path", "");
      if (path.rfind(kPresetPath, 0) != 0) continue;
      auto inm = RecordedHeader(all[i], "If-None-Match");
      // For example, a GET of ".../country_presets/de" carrying If-None-Match "de-v3" (with
      // quotes) is recorded as de "de-v3".
      out.push_back(path.substr(sizeof(kPresetPath) - 1) + " " + (inm.empty() ? "-" : inm[0]));
    }
    // Everything up to here now counts as seen, including the skipped requests.
    seen = all.size();
    return out;
  }
  // Every reply of one preset path; the built-in presets answer the others.
  void presetReply(const std::string& code, const Json& reply) {
    // SetRoutes replaces the whole route table, so only one scripted path is active at a time, and
    // each call undoes the previous one.
    cp->SetRoutes({{"routes", Json::array({{{"method", "GET"},
                                            {"path", std::string(kPresetPath) + code},
                                            {"reply", reply}}})}});
  }
  // An empty route table, so every preset path is answered by the server's built-in presets again.
  void builtinPresets() { cp->SetRoutes({{"routes", Json::array()}}); }

  std::unique_ptr<FakeControlPlane> cp;
  std::unique_ptr<vover::testing::SystemTrustStore> trust;
  TempDir state{"vover-presets"};
  std::string dir;
  fakes::FakeWorld world;
  std::unique_ptr<Daemon> d;
  // Number of recorded requests that presetRequests has already returned.
  size_t seen = 0;
};

TEST_F(CountryPresetNetnsTest, FreshThenRevalidatedThenFallbacks) {
  // One capture for the whole test. The case loop compares warning counts against a snapshot taken
  // before each case.
  fakes::LogCapture logs;
  // " DE " is fetched as de: its file is de.json and de the last path segment.
  auto fresh = fetch(" DE ");
  ASSERT_TRUE(fresh) << fresh.Err().Message();
  EXPECT_EQ(fresh->CIDRsV4, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(fresh->Version, 3);
  // With no cache yet, the first request carries no If-None-Match, shown as "-".
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de -"});
  const std::string text = ReadText(cacheFile("de"));
  auto j = base::ParseJson(text);
  ASSERT_TRUE(j) << text;
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  // The expected order of the keys is checked as the parsed object iterates them.
  EXPECT_EQ(keys, (std::vector<std::string>{"etag", "detail", "saved_at", "zelk_address"}));
  EXPECT_EQ((*j)["etag"], "\"de-v3\"");
  // The address of the control plane the copy came from. A fetch from another address treats the
  // file as not its own.
  EXPECT_EQ((*j)["zelk_address"], cp->URL());
  EXPECT_EQ((*j)["detail"]["cidrs_v6"], Json::array({"2001:db8::/32"}));
  // The expectation is that all 7 keys of the served detail are stored, not a subset.
  EXPECT_EQ((*j)["detail"].size(), 7u) << "every key of the detail";
  std::string savedAt = (*j)["saved_at"];
  EXPECT_TRUE(base::Time::Parse(savedAt)) << savedAt;
  // saved_at must parse as a time and is written in UTC with a trailing Z.
  EXPECT_EQ(savedAt.back(), 'Z');
  EXPECT_EQ(text.find('\n'), std::string::npos) << "written without indentation";
  struct stat st {};
  ASSERT_EQ(stat(cacheFile("de").c_str(), &st), 0);
  // The file must be 0644 and its folder 0755. The untrusted-folder test refuses a folder that its
  // group or everyone can write, so the fetcher's own folder must never be created that way.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((dir + "/country_presets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Revalidated with the tag; a 304 leaves the file as it was.
  auto same = fetch("de");
  ASSERT_TRUE(same) << same.Err().Message();
  EXPECT_EQ(*same, *fresh);
  // The revalidation carries the entity tag stored by the first fetch.
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de \"de-v3\""});
  EXPECT_EQ(ReadText(cacheFile("de")), text);

  // Each case scripts one reply for one code. err is a prefix of the expected error message,
  // matched with rfind(err, 0).
  struct Case {
    const char* name;
    std::string code;
    Json reply;
    base::Duration limit;
    std::string err;  // "" : the cached copy, with the warning
  } cases[] = {
      {"304 without a cache",
       "fr",
       {{"status", 304}},
       20s,
       "server returned 304 but no cached preset for \"fr\""},
      {"404 without a cache",
       "xx",
       {{"status", 404}},
       20s,
       "fetch country preset \"xx\": country preset get \"xx\": http 404"},
      {"404 with a cache", "de", {{"status", 404}}, 20s, ""},
      {"a hang past the caller's deadline, no cache",
       "pt",
       {{"hang", true}},
       400ms,
       "fetch country preset \"pt\": "},
      {"a hang past the caller's deadline, with a cache", "de", {{"hang", true}}, 400ms, ""},
      {"an undecodable body with a cache", "de", {{"status", 200}, {"body", "{"}}, 20s, ""},
  };
  // warned is taken before each case, so each cached-copy case must add exactly one warning.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presetReply(c.code, c.reply);
    size_t warned = logs.Count("country preset fetch failed, using cached version");
    auto start = std::chrono::steady_clock::now();
    auto got = fetch(c.code, c.limit);
    // 10s is well under the 20s limit, so a hang case must end at its own 400ms deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(*got, *fresh);
      EXPECT_EQ(logs.Count(log::Level::kWarn, "country preset fetch failed, using cached version"),
                warned + 1);
      // The warning names the saved_at of the copy it falls back to.
      EXPECT_TRUE(logs.Has("saved_at=\"" + savedAt + "\"")) << logs.All();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.Err().Message().rfind(c.err, 0), 0u) << got.Err().Message();
    }
    // No case changes de.json. Neither a failed fetch nor an undecodable 200 overwrites the copy.
    EXPECT_EQ(ReadText(cacheFile("de")), text);
  }
  // Codes whose fetch failed leave no cache file behind.
  EXPECT_FALSE(base::PathExists(cacheFile("fr")));
  EXPECT_FALSE(base::PathExists(cacheFile("xx")));

  // The cache never expires: an old copy is still the fallback.
  builtinPresets();
  // "de" and "DE" name one country. The expected result holds each prefix once, v4 before v6.
  auto many = A::countryPresetFetcher(*d)->FetchMany(base::Context::Background(), cp->URL(), kToken,
                                                     {"de", "DE"});
  ASSERT_TRUE(many) << many.Err().Message();
  EXPECT_EQ(*many, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
}

TEST_F(CountryPresetNetnsTest, CorruptOrMistypedCacheCountsAsAbsent) {
  // Primes de.json. The request this makes is then dropped from presetRequests.
  ASSERT_TRUE(fetch("de"));
  presetRequests();
  // The texts are, in order: not JSON, a numeric etag, no detail, cidrs_v4 as a string, an
  // unparsable saved_at, a JSON array, and an empty file.
  for (const char* text :
       {"not json", "{\"etag\":5,\"detail\":{}}", "{\"etag\":\"\\\"de-v3\\\"\"}",
        "{\"etag\":\"\\\"de-v3\\\"\",\"detail\":{\"cidrs_v4\":\"10.0.0.0/8\"}}",
        "{\"etag\":\"\\\"de-v3\\\"\",\"detail\":{},\"saved_at\":\"yesterday\"}", "[]", ""}) {
    SCOPED_TRACE(text);
    WriteText(cacheFile("de"), text);
    auto got = fetch("de");
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->CIDRsV4, std::vector<std::string>{"192.0.2.0/24"});
    // An undecodable cache sends no tag, so the server answers in full.
    EXPECT_EQ(presetRequests(), std::vector<std::string>{"de -"}) << "no If-None-Match";
    // The full answer replaces the bad file with one that decodes.
    EXPECT_TRUE(decodeCountryPresetCache(ReadText(cacheFile("de")))) << "written afresh";
  }
}

TEST_F(CountryPresetNetnsTest, CodesAreCheckedBeforeAnyFileOrRequest) {
  // Creates the folder holding de.json, so the final listing shows that no refused code added a
  // file.
  ASSERT_TRUE(fetch("de"));
  presetRequests();
  struct Case {
    // Codes are trimmed first, so "  " ends as empty. Slashes, dots, inner spaces, non-ASCII
    // letters and control characters are refused, and a newline is echoed escaped.
    std::string code, err;
  } cases[] = {
      {"d/e", "invalid country code \"d/e\""},
      {"de.", "invalid country code \"de.\""},
      {"..", "invalid country code \"..\""},
      {"../de", "invalid country code \"../de\""},
      {"", "empty country code"},
      {"  ", "empty country code"},
      {"d e", "invalid country code \"d e\""},
      {"dé", "invalid country code \"dé\""},
      {"d\ne", "invalid country code \"d\\ne\""},
  };
  for (const auto& c : cases) {
    auto got = fetch(c.code);
    ASSERT_FALSE(got) << c.code;
    EXPECT_EQ(got.Err().Message(), c.err);
  }
  // Not one refused code reached the server.
  EXPECT_TRUE(presetRequests().empty());
  // ls -A also lists dot files, so not even a hidden file was made.
  EXPECT_EQ(MustSh("ls -A " + dir + "/country_presets"), "de.json\n");
}

TEST_F(CountryPresetNetnsTest, ReadOnlyOrFullFolderKeepsTheOldFile) {
  // Two ways writing the new copy can fail, both with an old copy already on disk.
  for (const char* how : {"read-only", "full"}) {
    SCOPED_TRACE(how);
    TempDir mnt{"vover-presets-mnt"};
    // A 64k tmpfs per round gives a small, separate file system that can be remounted read-only or
    // filled.
    MustSh("mount -t tmpfs -o size=64k tmpfs " + mnt.Path());
    make(mnt.Path());
    builtinPresets();
    // The first fetch writes the old copy that both rounds must keep.
    ASSERT_TRUE(fetch("de"));
    const std::string old = ReadText(cacheFile("de"));
    if (std::string(how) == "read-only") {
      // Read-only from here on. The server then serves version 4, so the fetch succeeds with data
      // that cannot be saved.
      MustSh("mount -o remount,ro " + mnt.Path());
      cp->SetMesh(
          {{"country_presets", {{"de", {{"version", 4}, {"cidrs_v4", {"198.51.100.0/24"}}}}}}});
    } else {
      // A fresh preset larger than what is left.
      Json v4 = Json::array();
      for (int i = 0; i < 8000; i++) v4.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
      cp->SetMesh({{"country_presets", {{"de", {{"version", 4}, {"cidrs_v4", v4}}}}}});
    }
    fakes::LogCapture logs;
    auto got = fetch("de");
    ASSERT_TRUE(got) << got.Err().Message();
    // The fresh detail is still returned even though it was not saved.
    EXPECT_EQ(got->Version, 4) << "the fresh detail";
    EXPECT_EQ(logs.Count(log::Level::kWarn, "failed to persist country preset cache"), 1u)
        << logs.All();
    // A failed write must leave the earlier file byte for byte.
    EXPECT_EQ(ReadText(cacheFile("de")), old);
    EXPECT_EQ(MustSh("ls -A " + mnt.Path() + "/country_presets"), "de.json\n")
        << "no temporary file left";
    // The daemon was built on the mount's path, so it is dropped before the unmount. The next
    // round's make builds a new one.
    d.reset();
    MustSh("umount " + mnt.Path());
  }
}

TEST_F(CountryPresetNetnsTest, UntrustedFolderIsNeitherReadNorWritten) {
  // Each stands for a folder some other local user could have made or can write to; each
  // returns where its planted copy lies ("" : none).
  struct Case {
    const char* name;
    // Gets the cache folder's path and a separate temporary folder, and returns where a planted
    // copy should go.
    std::function<std::string(const std::string& folder, const std::string& elsewhere)> make;
  } cases[] = {
      {"a link to another folder",
       [](const std::string& f, const std::string& e) {
         // A copy planted elsewhere would be read through the link.
         MustSh("ln -s " + e + " " + f);
         return e + "/de.json";
       }},
      {"owned by another user",
       [](const std::string& f, const std::string&) {
         // The folder's owner is changed to a uid other than the test's own.
         MustSh("mkdir -m 0755 " + f + " && chown 65534 " + f);
         return f + "/de.json";
       }},
      {"writable by everyone",
       [](const std::string& f, const std::string&) {
         MustSh("mkdir -m 0777 " + f);
         return f + "/de.json";
       }},
      {"writable by its group",
       [](const std::string& f, const std::string&) {
         MustSh("mkdir " + f + " && chmod 0775 " + f);
         return f + "/de.json";
       }},
      {"a file",
       [](const std::string& f, const std::string&) {
         // A plain file stands where the folder should be, so there is nothing to plant into.
         WriteText(f, "x");
         return std::string();
       }},
  };
  // A planted copy whose tag the server would confirm: everything would leave natively.
  countryPresetCached planted{"\"de-v3\"", {}, base::Time::Now(), ""};
  planted.Detail.CIDRsV4 = {"0.0.0.0/0"};
  // Encoded with the fetcher's own encoder, so only the folder check can keep it out.
  const std::string plantedText = encodeCountryPresetCache(planted);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root{"vover-presets-untrusted"};
    TempDir elsewhere{"vover-presets-planted"};
    // root.File("country_presets") is the folder the daemon built on root uses for its cache.
    const std::string plantedAt = c.make(root.File("country_presets"), elsewhere.Path());
    if (!plantedAt.empty()) WriteText(plantedAt, plantedText);
    // The daemon is built after the planting, so it meets the folder as it was left.
    make(root.Path());
    presetRequests();
    fakes::LogCapture logs;
    auto got = fetch("de");
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->CIDRsV4, std::vector<std::string>{"192.0.2.0/24"}) << "never the planted one";
    // No tag is sent, which shows the planted copy was never read.
    EXPECT_EQ(presetRequests(), std::vector<std::string>{"de -"});
    EXPECT_EQ(logs.Count(log::Level::kWarn, "country preset cache folder not used"), 1u)
        << logs.All();
    if (!plantedAt.empty()) {
      EXPECT_EQ(ReadText(plantedAt), plantedText) << "nothing written there";
      // The folder holds only the planted file: no temporary file and no new copy.
      EXPECT_EQ(MustSh("ls -A " + base::DirName(plantedAt)), "de.json\n");
    }
    // A failed download has no fallback there either.
    presetReply("de", {{"status", 503}});
    EXPECT_FALSE(fetch("de"));
    builtinPresets();
    // The daemon is dropped before this iteration's temporary folders are removed.
    d.reset();
  }
}

TEST_F(CountryPresetNetnsTest, PresetsAboveTheLimitAreRefused) {
  ASSERT_TRUE(fetch("de"));
  const std::string text = ReadText(cacheFile("de"));
  presetRequests();
  // One more prefix than the limit, as a served body and as a cache file.
  std::string body = R"({"country_code":"de","version":9,"cidrs_v4":[)";
  // Reserves 20 MiB up front for a body of more than a million entries.
  body.reserve(20u << 20);
  for (size_t i = 0; i <= kMaxCountryPresetPrefixes; i++) {
    if (i > 0) body += ',';
    body += fmt::format("\"10.{}.{}.{}/32\"", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  }
  body += "]}";
  // Offers a new tag with the oversized body. It must never reach the cache.
  presetReply("de", {{"status", 200}, {"body", body}, {"etag", "\"de-v9\""}});
  fakes::LogCapture logs;
  // A longer deadline for sending and parsing a body this size.
  auto got = fetch("de", 50s);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(got->Version, 3) << "the cached copy";
  // The log gives the count and the cap, here 1000001 against 1000000.
  EXPECT_TRUE(logs.Has("1000001 prefixes, more than 1000000")) << logs.All().substr(0, 2000);
  EXPECT_EQ(ReadText(cacheFile("de")), text) << "nothing cached";
  // The request carried the stored tag, and the refused body took its place only in memory.
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de \"de-v3\""});

  // "it" has no cache, so the refusal comes back as the fetch's error.
  presetReply("it", {{"status", 200}, {"body", body}});
  auto none = fetch("it", 50s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err().Message(),
            "fetch country preset \"it\": country preset \"it\": 1000001 prefixes, more than "
            "1000000");
  EXPECT_FALSE(base::PathExists(cacheFile("it")));

  // A cache file that large is no cache.
  auto big = decodeCountryPresetCache(text);
  ASSERT_TRUE(big);
  // The cache copy gets one prefix more than the cap and is written back.
  big->Detail.CIDRsV4.assign(kMaxCountryPresetPrefixes + 1, "10.0.0.0/8");
  WriteText(cacheFile("de"), encodeCountryPresetCache(*big));
  builtinPresets();
  presetRequests();
  ASSERT_TRUE(fetch("de", 50s));
  // The oversized file counts as absent, so no tag is sent.
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de -"});
}

TEST_F(CountryPresetNetnsTest, CacheBelongsToItsControlPlane) {
  // The same server under two addresses stands for two control planes.
  const std::string other = "https://localhost:" + std::to_string(cp->Port());
  ASSERT_TRUE(fetch("de"));
  presetRequests();
  // The other address is the same server reached under a different URL string.
  auto got = fetch("de", 20s, other);
  ASSERT_TRUE(got) << got.Err().Message();
  // The copy saved for cp->URL() is not revalidated for another address.
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de -"}) << "not revalidated";
  auto j = base::ParseJson(ReadText(cacheFile("de")));
  ASSERT_TRUE(j);
  // The full answer is saved over the old file and now records the other address.
  EXPECT_EQ((*j)["zelk_address"], other);

  // Nor is it the fallback of a failed download.
  presetReply("de", {{"status", 503}});
  // After the save above, the file belongs to the other address, so cp->URL() has no fallback.
  auto failed = fetch("de");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.Err().Message(),
            "fetch country preset \"de\": country preset get \"de\": http 503");

  // A file from before the address was kept counts as the current control plane's.
  j->erase("zelk_address");
  // The file is written back without zelk_address.
  WriteText(cacheFile("de"), base::DumpJson(*j));
  builtinPresets();
  presetRequests();
  auto old = fetch("de");
  ASSERT_TRUE(old) << old.Err().Message();
  EXPECT_EQ(old->CIDRsV4, std::vector<std::string>{"192.0.2.0/24"});
  // The file with no address is revalidated with its tag, so it counts as the current control
  // plane's copy.
  EXPECT_EQ(presetRequests(), std::vector<std::string>{"de \"de-v3\""}) << "revalidated";
}

}  // namespace
}  // namespace vover::daemon
