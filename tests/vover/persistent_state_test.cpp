/*
 * Exercises the daemon's state file. savePersistentState writes JSON through a temporary file and
 * a rename, loadPersistentState reads it back against a given time, and MarshalPersistentState and
 * UnmarshalPersistentState convert in memory. A fully populated state is compared byte for byte
 * with a golden file, and file and directory modes are checked. Unreadable, unparsable or
 * unknown-version files must be renamed with a ".bad-" suffix while defaults are returned, never
 * overwritten. The last group builds a Daemon with Daemon::New and reads its private members
 * through DaemonTestAccess to see how the state directory decides the state path and the fetcher's
 * directory.
 */
#include "vover/state/persistent_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/strings.hpp"
#include "fakes/daemon_access.hpp"
#include "fakes/fake_world.hpp"
#include "fakes/log_capture.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {
namespace {

using vover::testing::ReadText;
using vover::testing::TempDir;
using vover::testing::WriteText;
using A = DaemonTestAccess;

// Sets TZ for the whole process and calls tzset so later local-time conversions follow it; nothing
// resets it, so it stays in force for every later test in the same process.
void useUTC() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// A text that does not parse records a non-fatal failure naming the text and yields a default
// Time, so the calling test still runs to the end.
base::Time mustTime(const char* text) {
  auto t = base::Time::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time();
}

// "ls -A" lists dot files but not . and .., and blank pieces of the split output are dropped, so
// an empty directory gives an empty vector; the path is wrapped in single quotes and so must not
// contain one.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& l : base::Split(vover::testing::Sh("ls -A '" + dir + "'").out, '\n')) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Every field is set, including IPv4 and IPv6 routes, a half-second time and a nanosecond time, so
// the golden comparison covers each key and time precision; any change here must be mirrored in
// the golden file.
PersistentState fullState() {
  PersistentState st;
  st.Version = "1";
  st.State = "up";
  st.ZelkAddress = "https://cp.example.test";
  st.DataPlane = "wg";
  st.AdvertiseExitNode = true;
  st.AdvertiseRoutes = {"192.168.10.0/24", "10.20.0.0/16"};
  st.ExitNode = "exit-host";
  st.ExitNodeCountryExclude = {"de"};
  st.ExitNodeCountryInclude = {"nl"};
  st.ExitNodeExtraExcludeRoutes = {"203.0.113.0/24"};
  st.ExitNodeExtraIncludeRoutes = {"198.51.100.0/24", "2001:db8::/32"};
  st.FallbackToDirect = true;
  st.FallbackToDirectGrace = "90s";
  st.MeshCPBypassCache = {"8.8.8.8", "2001:4860:4860::8888"};
  MeshEnrollment e;
  e.UserCertSSH = "ssh-ed25519-cert-v01@openssh.com AAAAC3NzaC1lZDI1NTE5 device";
  e.CertValidAfter = mustTime("2025-01-02T03:04:05Z");
  e.CertValidBefore = mustTime("2025-01-03T03:04:05.5Z");
  e.DeviceToken = "dt-secret-token";
  e.DeviceTokenExpiresAt = mustTime("2025-02-01T00:00:00.000000001Z");
  e.HostCAPubKey = "ssh-ed25519 AAAAhostca";
  e.UserCAPubKey = "ssh-ed25519 AAAAuserca";
  e.WGPrivateKey = "YWEdSEUhF4ttghfqdW3wbFBle8D0rih5jEgnIvF1FGY=";
  st.MeshEnrollment = e;
  st.OwnerUID = 1000;
  return st;
}

// The first test asserts this text is non-empty before comparing, so an absent golden file cannot
// pass as a match.
std::string golden() {
  return ReadText(vover::testing::SourceDir() + "/tests/vover/testdata/vover.state.golden");
}

TEST(PersistentStateTest, SaveIsByteExactAgainstGoldenAndRoundTrips) {
  useUTC();
  TempDir tmp;
  // The "state" subdirectory does not exist yet, so the save itself must create it.
  std::string dir = tmp.File("state");
  std::string path = dir + "/vover.state";
  PersistentState st = fullState();
  // A false base::Error means success here and throughout these tests.
  ASSERT_FALSE(savePersistentState(path, st));
  ASSERT_FALSE(golden().empty());
  EXPECT_EQ(ReadText(path), golden());

  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  // Only the permission bits are compared: 0600 for the file and 0700 for the directory it
  // created.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The single entry shows that the temporary file used for the write was renamed into place
  // rather than left beside it.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"vover.state"});

  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  EXPECT_FALSE(loaded.err);
  // An empty movedTo means the file was accepted as it stands and not renamed.
  EXPECT_TRUE(loaded.movedTo.empty());
  EXPECT_EQ(loaded.state, fullState());
}

TEST(PersistentStateTest, DefaultsAndEmptyFieldsAreOmitted) {
  // Defaults serialize to just version and state "down"; every other empty or unset field is left
  // out.
  EXPECT_EQ(MarshalPersistentState(PersistentState::Defaults()),
            "{\n  \"version\": \"1\",\n  \"state\": \"down\"\n}");
  PersistentState st = PersistentState::Defaults();
  st.MeshEnrollment = MeshEnrollment{};
  st.MeshEnrollment->UserCertSSH = "cert";
  // Times of an enrolment are always written (the zero time as such), the key only when set.
  EXPECT_EQ(MarshalPersistentState(st),
            "{\n  \"version\": \"1\",\n  \"state\": \"down\",\n  \"mesh_enrollment\": {\n"
            "    \"user_cert_ssh\": \"cert\",\n"
            "    \"cert_valid_after\": \"0001-01-01T00:00:00Z\",\n"
            "    \"cert_valid_before\": \"0001-01-01T00:00:00Z\",\n"
            "    \"device_token\": \"\",\n"
            "    \"device_token_expires_at\": \"0001-01-01T00:00:00Z\",\n"
            "    \"host_ca_pubkey\": \"\",\n    \"user_ca_pubkey\": \"\"\n  }\n}");

  TempDir tmp;
  std::string path = tmp.File("vover.state");
  PersistentState empty = PersistentState::Defaults();
  // An empty route list is omitted on save, and the absent enrolment and owner uid load back as
  // unset optionals rather than as zero values.
  empty.AdvertiseRoutes = {};
  ASSERT_FALSE(savePersistentState(path, empty));
  EXPECT_EQ(ReadText(path).find("advertise_routes"), std::string::npos);
  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  EXPECT_TRUE(loaded.state.AdvertiseRoutes.empty());
  EXPECT_FALSE(loaded.state.MeshEnrollment.has_value());
  EXPECT_FALSE(loaded.state.OwnerUID.has_value());
}

TEST(PersistentStateTest, EmptyVersionIsWrittenAsOne) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  // A default-constructed state has an empty Version, yet the file still says "1", which keeps it
  // loadable; any other version is handled as unknown, as BadFilesAreMovedAsideAndDefaultsUsed
  // shows.
  PersistentState st;
  st.State = "down";
  ASSERT_FALSE(savePersistentState(path, st));
  EXPECT_EQ(ReadText(path), "{\n  \"version\": \"1\",\n  \"state\": \"down\"\n}");
}

TEST(PersistentStateTest, SaveTrimsKeyTextsInMemoryToo) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  PersistentState st = fullState();
  st.MeshEnrollment->UserCertSSH += "\r\n  \n";
  st.MeshEnrollment->HostCAPubKey += "\n";
  st.MeshEnrollment->UserCAPubKey += " \r";
  st.MeshEnrollment->DeviceToken += "\n";  // not a key text: kept as it is
  // Trailing CR, LF and spaces are stripped from the certificate and both CA keys in the caller's
  // object as well as in the file, since st is changed by the save; the device token is left as it
  // was.
  ASSERT_FALSE(savePersistentState(path, st));
  EXPECT_EQ(st.MeshEnrollment->UserCertSSH, fullState().MeshEnrollment->UserCertSSH);
  EXPECT_EQ(st.MeshEnrollment->HostCAPubKey, fullState().MeshEnrollment->HostCAPubKey);
  EXPECT_EQ(st.MeshEnrollment->UserCAPubKey, fullState().MeshEnrollment->UserCAPubKey);
  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  EXPECT_EQ(loaded.state.MeshEnrollment->UserCertSSH, fullState().MeshEnrollment->UserCertSSH);
  EXPECT_EQ(loaded.state.MeshEnrollment->DeviceToken, "dt-secret-token\n");
}

// A time the control plane sent at the far end of the calendar must not make the file unreadable.
TEST(PersistentStateTest, FarTimesStayReadable) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  // The UTC instants are outside four-digit years: 23:59:59 at -01:00 on the last day of year 9999
  // falls in year 10000, and midnight of year 0 at +23:00 falls in year -1. Only a non-zero time
  // after loading is checked, not its exact value.
  for (const char* t : {"9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+23:00"}) {
    SCOPED_TRACE(t);
    PersistentState st = PersistentState::Defaults();
    st.MeshEnrollment = MeshEnrollment{};
    st.MeshEnrollment->UserCertSSH = "cert";
    st.MeshEnrollment->CertValidBefore = mustTime(t);
    ASSERT_FALSE(savePersistentState(path, st));
    LoadedState loaded = loadPersistentState(path, base::Time::Now());
    ASSERT_FALSE(loaded.err) << loaded.err.Message();
    ASSERT_TRUE(loaded.state.MeshEnrollment);
    EXPECT_FALSE(loaded.state.MeshEnrollment->CertValidBefore.IsZero());
  }
}

TEST(PersistentStateTest, EmptyPathFails) {
  PersistentState st = PersistentState::Defaults();
  // An empty path fails both ways with the same message, and the load still hands back defaults.
  EXPECT_EQ(savePersistentState("", st).Message(), "empty zelkd state path");
  LoadedState loaded = loadPersistentState("", base::Time::Now());
  EXPECT_EQ(loaded.err.Message(), "empty zelkd state path");
  EXPECT_EQ(loaded.state, PersistentState::Defaults());
}

TEST(PersistentStateTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir tmp;
  // A missing file is not an error, sets no keepOff, and the empty directory listing shows nothing
  // is created.
  LoadedState loaded = loadPersistentState(tmp.File("vover.state"), base::Time::Now());
  EXPECT_FALSE(loaded.err);
  EXPECT_FALSE(loaded.keepOff);
  EXPECT_EQ(loaded.state, PersistentState::Defaults());
  EXPECT_TRUE(listDir(tmp.Path()).empty());
}

// A bad file is the only copy of the device's enrolment: it is moved aside, never overwritten.
TEST(PersistentStateTest, BadFilesAreMovedAsideAndDefaultsUsed) {
  useUTC();
  struct Case {
    const char* name;
    std::string content;
    const char* err;  // empty: no error, only the version warning
  };
  // An empty err marks files that parse but do not carry version "1", including an absent version
  // and a JSON null. These load without error but are still moved aside with a warning.
  std::vector<Case> cases = {
      {"garbage", "not json at all", "parsing zelkd state: "},
      {"empty file", "", "parsing zelkd state: "},
      {"truncated", "{\"version\": \"1\", \"state\": \"up\"", "parsing zelkd state: "},
      {"array", "[]", "parsing zelkd state: "},
      {"wrong type", "{\"version\": \"1\", \"state\": 5}", "parsing zelkd state: "},
      {"negative uid", "{\"version\": \"1\", \"state\": \"up\", \"owner_uid\": -1}",
       "parsing zelkd state: "},
      {"fraction uid", "{\"version\": \"1\", \"owner_uid\": 1.5}", "parsing zelkd state: "},
      {"bad time",
       "{\"version\": \"1\", \"mesh_enrollment\": {\"user_cert_ssh\": \"c\", "
       "\"cert_valid_before\": \"tomorrow\"}}",
       "parsing zelkd state: "},
      {"enrolment not an object", "{\"version\": \"1\", \"mesh_enrollment\": \"x\"}",
       "parsing zelkd state: "},
      {"invalid utf-8", "{\"version\": \"1\", \"exit_node\": \"\xff\"}", "parsing zelkd state: "},
      {"other version",
       "{\"version\": \"2\", \"state\": \"up\", \"mesh_enrollment\": {\"user_cert_ssh\": \"c\"}}",
       ""},
      {"absent version", "{\"state\": \"up\"}", ""},
      {"null document", "null", ""},
  };
  base::Time now = mustTime("2025-06-07T08:09:10.123Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.File("vover.state");
    WriteText(path, c.content);
    fakes::LogCapture logs;
    LoadedState loaded = loadPersistentState(path, now);
    // Checks for an empty err string; rfind(prefix, 0) can match only at position 0, so comparing
    // with 0 is a starts-with test.
    if (*c.err != '\0') {
      ASSERT_TRUE(loaded.err);
      EXPECT_EQ(loaded.err.Message().rfind(c.err, 0), 0u) << loaded.err.Message();
    } else {
      EXPECT_FALSE(loaded.err);
      EXPECT_TRUE(logs.Has("unknown zelkd state version, using defaults (re-enroll required)"));
    }
    EXPECT_EQ(loaded.state, PersistentState::Defaults());
    EXPECT_FALSE(loaded.keepOff);
    // The suffix is the load time with colons replaced by hyphens, the milliseconds kept and the
    // trailing Z dropped.
    EXPECT_EQ(loaded.movedTo, path + ".bad-2025-06-07T08-09-10.123");
    EXPECT_EQ(ReadText(loaded.movedTo), c.content);
    EXPECT_FALSE(base::PathExists(path));
    EXPECT_TRUE(logs.Has("bad state file moved aside"));

    // The next save writes a fresh file and leaves the bad one alone.
    PersistentState st = loaded.state;
    // Saving the defaults afterwards writes a new file at path while the moved-aside copy keeps
    // its bytes.
    ASSERT_FALSE(savePersistentState(path, st));
    EXPECT_EQ(ReadText(loaded.movedTo), c.content);
  }
}

TEST(PersistentStateTest, SecondBadFileInTheSameMillisecondGetsItsOwnName) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  // Both loads get the same instant, so the second name cannot come from the timestamp alone and
  // must be made distinct, or the second move would replace the first.
  base::Time now = base::Time::FromUnix(1700000000);
  WriteText(path, "bad one");
  LoadedState first = loadPersistentState(path, now);
  WriteText(path, "bad two");
  LoadedState second = loadPersistentState(path, now);
  EXPECT_NE(first.movedTo, second.movedTo);
  EXPECT_EQ(ReadText(first.movedTo), "bad one");
  EXPECT_EQ(ReadText(second.movedTo), "bad two");
}

TEST(PersistentStateTest, UnreadableStatePathIsMovedAside) {
  // A directory where the file should be cannot be read as one.
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  // The directory at the state path makes the read fail with a "reading" error instead of a parse
  // error, and that directory is moved aside as well.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.err.Message().rfind("reading zelkd state: ", 0), 0u) << loaded.err.Message();
  EXPECT_FALSE(loaded.movedTo.empty());
  EXPECT_FALSE(base::PathExists(path));
  EXPECT_EQ(loaded.state, PersistentState::Defaults());
}

TEST(PersistentStateTest, ParseErrorsDoNotQuoteTheFile) {
  TempDir tmp;
  std::string path = tmp.File("vover.state");
  // The truncated text holds part of a token; the parse error must not contain any of it.
  WriteText(path, "{\"mesh_enrollment\": {\"device_token\": \"dt-secret-tok");
  LoadedState loaded = loadPersistentState(path, base::Time::Now());
  ASSERT_TRUE(loaded.err);
  EXPECT_EQ(loaded.err.Message().find("dt-secret"), std::string::npos) << loaded.err.Message();
}

TEST(PersistentStateTest, UnknownKeysAreIgnored) {
  PersistentState st;
  // The unknown nested key is skipped, and a JSON null for owner_uid reads as unset rather than
  // failing.
  ASSERT_FALSE(UnmarshalPersistentState(
      "{\"version\": \"1\", \"state\": \"up\", \"future\": {\"x\": [1]}, \"owner_uid\": null}",
      st));
  EXPECT_EQ(st.State, "up");
  EXPECT_FALSE(st.OwnerUID.has_value());
}

TEST(PersistentStateTest, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  // A non-empty directory at the target path makes the final rename fail.
  std::string path = tmp.File("vover.state");
  // The rename over a non-empty directory fails; the listing holding only that directory shows the
  // temporary file was removed after the failure.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  WriteText(path + "/keep", "x");
  PersistentState st = fullState();
  base::Error err = savePersistentState(path, st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("renaming tmp state file: ", 0), 0u) << err.Message();
  EXPECT_EQ(listDir(tmp.Path()), std::vector<std::string>{"vover.state"});

  // A file where the directory should be.
  WriteText(tmp.File("plain"), "");
  // A plain file as the parent makes directory creation fail before any write is tried.
  err = savePersistentState(tmp.File("plain/vover.state"), st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("creating zelkd state dir: ", 0), 0u) << err.Message();
}

TEST(PersistentStateTest, EnrolmentQuestions) {
  base::Time now = mustTime("2025-01-02T12:00:00Z");
  PersistentState st = PersistentState::Defaults();
  EXPECT_FALSE(st.IsEnrolled());
  // With no enrolment the certificate counts as expired, and an enrolment with an empty
  // certificate is not enrolled.
  EXPECT_TRUE(st.IsCertExpired(now));
  st.MeshEnrollment = MeshEnrollment{};
  EXPECT_FALSE(st.IsEnrolled());
  st.MeshEnrollment->UserCertSSH = "cert";
  EXPECT_TRUE(st.IsEnrolled());
  st.MeshEnrollment->CertValidBefore = mustTime("2025-01-03T00:00:00Z");
  EXPECT_FALSE(st.IsCertExpired(now));
  // One second before now, at 11:59:59 against 12:00:00, already counts as expired.
  st.MeshEnrollment->CertValidBefore = mustTime("2025-01-02T11:59:59Z");
  EXPECT_TRUE(st.IsCertExpired(now));
}

// ---- New and the state directory ----

TEST(DaemonStateDirTest, EmptyStateDirDisablesTheFile) {
  fakes::FakeWorld world;
  fakes::LogCapture logs;
  // TMPDIR is set only around Daemon::New; the checks below show the presets fetcher takes its
  // directory from it when there is no state dir.
  setenv("TMPDIR", "/tmp/vover-presets-test", 1);
  DaemonOptions o;
  o.components = world.Components();
  auto d = Daemon::New("", std::move(o));
  unsetenv("TMPDIR");
  EXPECT_TRUE(logs.Has("empty state dir, persistent state disabled"));
  EXPECT_TRUE(A::statePath(*d).empty());
  EXPECT_EQ(A::persistent(*d), PersistentState::Defaults());
  EXPECT_EQ(A::state(*d), State::kStopped);
  ASSERT_TRUE(world.Fetcher());
  EXPECT_EQ(world.Fetcher()->dir, "/tmp/vover-presets-test");
  std::lock_guard<std::mutex> lk(A::mu(*d));
  // saveStateLocked expects the daemon's mutex held; with no state path it writes nothing and
  // returns no error.
  EXPECT_FALSE(A::saveStateLocked(*d));  // nothing to save to, and no failure
}

TEST(DaemonStateDirTest, LoadsTheFileAndRootsTheFetcherAtTheStateDir) {
  useUTC();
  fakes::FakeWorld world;
  TempDir tmp;
  WriteText(tmp.File("vover.state"), golden());
  DaemonOptions o;
  o.components = world.Components();
  // The trailing slash is passed through to the fetcher unchanged, but the state path is joined
  // without a doubled slash.
  auto d = Daemon::New(tmp.Path() + "/", std::move(o));
  EXPECT_EQ(A::statePath(*d), tmp.File("vover.state"));
  EXPECT_EQ(A::persistent(*d), fullState());
  EXPECT_EQ(world.Fetcher()->dir, tmp.Path() + "/");
}

TEST(DaemonStateDirTest, GarbageFileStartsWithDefaultsAndSurvivesTheNextSave) {
  fakes::FakeWorld world;
  fakes::LogCapture logs;
  TempDir tmp;
  WriteText(tmp.File("vover.state"), "{garbage");
  DaemonOptions o;
  o.components = world.Components();
  auto d = Daemon::New(tmp.Path(), std::move(o));
  EXPECT_TRUE(logs.Has("failed to load persistent state, starting with defaults"));
  EXPECT_EQ(A::persistent(*d), PersistentState::Defaults());
  {
    std::lock_guard<std::mutex> lk(A::mu(*d));
    // Marking the daemon down under its mutex saves a new state file beside the moved-aside one.
    A::markDownLocked(*d);
  }
  auto names = listDir(tmp.Path());
  ASSERT_EQ(names.size(), 2u);
  // ls sorts names, so "vover.state" comes before its longer ".bad-" sibling.
  EXPECT_EQ(names[0], "vover.state");
  EXPECT_EQ(names[1].rfind("vover.state.bad-", 0), 0u);
  EXPECT_EQ(ReadText(tmp.File(names[1])), "{garbage");
}

}  // namespace
}  // namespace vover::daemon
