// The exact bytes of the daemon's own records (the state file, the up request, the enrolment
// and trace bodies of the local API, the country-preset cache) and the exact error of every
// malformed body, including which fault is reported first. Older daemons and scripts read these
// texts, so a moved key or a changed omission rule is a break even where a round trip holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_decode.hpp"
#include "vover/enrolment/enroll.hpp"
#include "vover/local_api/trace.hpp"
#include "vover/policy/country_preset.hpp"
#include "vover/state/persistent_state.hpp"
#include "vover/state/up_request.hpp"

namespace vover::daemon {
namespace {

using base::Time;

// A mismatch also prints the text that came out, ready to paste.
void expectGolden(const char* id, const std::string& got, std::string_view want) {
  // EXPECT_EQ records the mismatch under the case id and lets the test go on, so every entry of a
  // case table is reported, not just the first bad one.
  EXPECT_EQ(got, want) << id;
  // The text is printed as one JSON string value, which escapes newlines and quotes, so even the
  // multi-line state golden fits on a single line after the GOLDEN|id| prefix.
  if (got != want) std::cout << "GOLDEN|" << id << "|" << base::DumpJson(base::Json(got)) << "\n";
}

// Unix seconds that the goldens render as 2030-01-01T00:00:00Z. The offsets +1, +2, +3 and +5 give
// each time field its own second, so a swapped field shows in both the text and the Unix() checks.
constexpr int64_t k2030 = 1893456000;

// Every field set here carries a non-default value, so no omission rule hides it and each one must
// appear in the state.full golden.
PersistentState fullState() {
  PersistentState st;
  st.Version = "1";
  st.State = "up";
  st.ZelkAddress = "https://cp.example";
  st.DataPlane = "wg";
  st.AdvertiseExitNode = true;
  st.AdvertiseRoutes = {"10.1.0.0/16"};
  st.ExitNode = "exit-a";
  st.ExitNodeCountryExclude = {"de"};
  st.ExitNodeCountryInclude = {"fr"};
  st.ExitNodeExtraExcludeRoutes = {"1.2.3.0/24"};
  st.ExitNodeExtraIncludeRoutes = {"4.5.6.0/24"};
  st.FallbackToDirect = true;
  st.FallbackToDirectGrace = "45s";
  st.MeshCPBypassCache = {"192.0.2.1", "2001:db8::1"};
  // The three times are one second apart, so cert_valid_after, cert_valid_before and
  // device_token_expires_at print as :01, :02 and :03.
  st.MeshEnrollment = MeshEnrollment{.UserCertSSH = "cert-ssh",
                                     .CertValidAfter = Time::FromUnix(k2030 + 1),
                                     .CertValidBefore = Time::FromUnix(k2030 + 2),
                                     .DeviceToken = "dev-token",
                                     .DeviceTokenExpiresAt = Time::FromUnix(k2030 + 3),
                                     .HostCAPubKey = "host-ca",
                                     .UserCAPubKey = "user-ca",
                                     .WGPrivateKey = "wg-priv"};
  st.OwnerUID = 1001;
  return st;
}

TEST(RecordsGoldenTest, StateFile) {
  // The file holds local times; the golden bytes are those of UTC.
  setenv("TZ", "UTC", 1);
  // tzset makes the C library read the TZ just set. Without it, local-time conversion could keep
  // the zone it read earlier, and the written times would not match the UTC golden.
  tzset();
  PersistentState st = fullState();
  // The state file is written indented over many lines, unlike the compact DumpJson bodies in the
  // tests below.
  std::string text = MarshalPersistentState(st);
  expectGolden("state.full", text, R"({
  "version": "1",
  "state": "up",
  "zelk_address": "https://cp.example",
  "data_plane": "wg",
  "advertise_exit_node": true,
  "advertise_routes": [
    "10.1.0.0/16"
  ],
  "exit_node": "exit-a",
  "exit_node_country_exclude": [
    "de"
  ],
  "exit_node_country_include": [
    "fr"
  ],
  "exit_node_extra_exclude_routes": [
    "1.2.3.0/24"
  ],
  "exit_node_extra_include_routes": [
    "4.5.6.0/24"
  ],
  "fallback_to_direct": true,
  "fallback_to_direct_grace": "45s",
  "mesh_cp_bypass_cache": [
    "192.0.2.1",
    "2001:db8::1"
  ],
  "mesh_enrollment": {
    "user_cert_ssh": "cert-ssh",
    "cert_valid_after": "2030-01-01T00:00:01Z",
    "cert_valid_before": "2030-01-01T00:00:02Z",
    "device_token": "dev-token",
    "device_token_expires_at": "2030-01-01T00:00:03Z",
    "host_ca_pubkey": "host-ca",
    "user_ca_pubkey": "user-ca",
    "wg_private_key": "wg-priv"
  },
  "owner_uid": 1001
})");
  PersistentState back;
  // A false base::Error means success, so ASSERT_FALSE checks that the golden text decodes without
  // error.
  ASSERT_FALSE(UnmarshalPersistentState(text, back));
  // Times come back in the local zone; the instant is the same.
  ASSERT_TRUE(back.MeshEnrollment);
  // The decoded times are compared as Unix seconds, which do not depend on the zone attached to
  // them.
  EXPECT_EQ(back.MeshEnrollment->CertValidAfter.Unix(), k2030 + 1);
  EXPECT_EQ(back.MeshEnrollment->CertValidBefore.Unix(), k2030 + 2);
  EXPECT_EQ(back.MeshEnrollment->DeviceTokenExpiresAt.Unix(), k2030 + 3);
  // Copying the original times over the decoded ones makes the whole-record comparison below test
  // all the other fields without turning on the zone the times carry.
  back.MeshEnrollment->CertValidAfter = st.MeshEnrollment->CertValidAfter;
  back.MeshEnrollment->CertValidBefore = st.MeshEnrollment->CertValidBefore;
  back.MeshEnrollment->DeviceTokenExpiresAt = st.MeshEnrollment->DeviceTokenExpiresAt;
  EXPECT_EQ(back, st);

  // Defaults() has version "1" and state "down" and leaves everything else unset, so only those
  // two keys are written.
  expectGolden("state.defaults", MarshalPersistentState(PersistentState::Defaults()),
               R"({
  "version": "1",
  "state": "down"
})");
  // A value-initialised state still writes version and state, as empty strings. Every other key is
  // left out.
  expectGolden("state.empty", MarshalPersistentState(PersistentState{}), R"({
  "version": "",
  "state": ""
})");
  // An empty enrolment and owner 0 are still written.
  PersistentState bare;
  // An enrolment that is present but empty is written in full: zero times print as
  // 0001-01-01T00:00:00Z. wg_private_key is the only enrolment key missing from the golden, so it
  // alone is dropped when empty.
  bare.MeshEnrollment = MeshEnrollment{};
  // state.empty has no owner_uid while this golden writes owner_uid 0. The key therefore depends
  // on the field being set, not on its value.
  bare.OwnerUID = 0;
  expectGolden("state.bare_enrollment", MarshalPersistentState(bare),
               R"({
  "version": "",
  "state": "",
  "mesh_enrollment": {
    "user_cert_ssh": "",
    "cert_valid_after": "0001-01-01T00:00:00Z",
    "cert_valid_before": "0001-01-01T00:00:00Z",
    "device_token": "",
    "device_token_expires_at": "0001-01-01T00:00:00Z",
    "host_ca_pubkey": "",
    "user_ca_pubkey": ""
  },
  "owner_uid": 0
})");
  PersistentState bareBack;
  // Round trip of the bare record: the zero times and owner 0 must decode back to equal values.
  ASSERT_FALSE(UnmarshalPersistentState(MarshalPersistentState(bare), bareBack));
  EXPECT_EQ(bareBack, bare);
}

// Returns "ok" on success, so a body that must be accepted (such as null) is checked in the same
// table as the failures.
std::string stateError(std::string_view text) {
  PersistentState st;
  base::Error err = UnmarshalPersistentState(text, st);
  return err ? err.Message() : "ok";
}

std::string upError(std::string_view text) {
  UpRequest r;
  // The generic decoder prefixes its messages with "json: ", which the state-file decoder does
  // not.
  base::Error err = base::json::DecodeText(text, r);
  return err ? err.Message() : "ok";
}

// got is computed while the table is built; want is the literal message expected.
struct BadBody {
  const char* id;
  std::string got;
  const char* want;
};

TEST(RecordsGoldenTest, MalformedStateFiles) {
  // Each "order" case holds several wrong fields. The one reported follows the record's key order,
  // not the text's. In state.order the text begins with owner_uid, yet version is reported. In
  // state.enrollment_before_owner, mesh_enrollment (written before owner_uid) wins. In
  // state.enrollment_order, cert_valid_after wins over wg_private_key. owner_uid 4294967296 is
  // 2^32, one past the 32-bit range; 1.5 fails as a non-integer.
  const BadBody cases[] = {
      {"state.garbage", stateError(R"({"device_token":"secret)"),
       R"(parse error at line 1, column 24: syntax error while parsing value - invalid string: missing closing quote)"},
      {"state.notobject", stateError("[]"), R"(cannot unmarshal array into object)"},
      {"state.null", stateError("null"), R"(ok)"},
      {"state.order", stateError(R"({"owner_uid":-1,"state":1,"version":2})"),
       R"(field "version": cannot unmarshal number into string)"},
      {"state.flag", stateError(R"({"advertise_exit_node":"yes"})"),
       R"(field "advertise_exit_node": cannot unmarshal string into bool)"},
      {"state.routes", stateError(R"({"advertise_routes":["a",2]})"),
       R"(field "advertise_routes": [1]: cannot unmarshal number into string)"},
      {"state.grace", stateError(R"({"fallback_to_direct_grace":45})"),
       R"(field "fallback_to_direct_grace": cannot unmarshal number into string)"},
      {"state.owner", stateError(R"({"owner_uid":4294967296})"),
       R"(field "owner_uid": number 4294967296 overflows 32-bit integer)"},
      {"state.owner_fraction", stateError(R"({"owner_uid":1.5})"),
       R"(field "owner_uid": cannot unmarshal number 1.5 into integer)"},
      {"state.enrollment", stateError(R"({"mesh_enrollment":[]})"),
       R"(field "mesh_enrollment": cannot unmarshal array into object)"},
      {"state.enrollment_order",
       stateError(R"({"mesh_enrollment":{"wg_private_key":1,"cert_valid_after":"x"}})"),
       R"(field "mesh_enrollment": field "cert_valid_after": parsing time "x": not RFC 3339)"},
      {"state.enrollment_before_owner",
       stateError(R"({"owner_uid":"x","mesh_enrollment":{"device_token":1}})"),
       R"(field "mesh_enrollment": field "device_token": cannot unmarshal number into string)"},
  };
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

TEST(RecordsGoldenTest, UpRequest) {
  UpRequest r;
  r.ZelkAddress = "https://cp.example";
  r.MeshNodeHostname = "node-1";
  r.DataPlane = "ssh";
  r.AdvertiseExitNode = true;
  r.AdvertiseRoutes = {"10.1.0.0/16"};
  r.ExitNode = "exit-a";
  r.ExitNodeCountryExclude = {"de"};
  r.ExitNodeCountryInclude = {"fr"};
  r.ExitNodeExtraExcludeRoutes = {"1.2.3.0/24"};
  r.ExitNodeExtraIncludeRoutes = {"4.5.6.0/24"};
  r.FallbackToDirect = true;
  r.FallbackToDirectGrace = "30s";
  // Request bodies use the compact single-line dump of ToJson.
  std::string text = base::DumpJson(ToJson(r));
  expectGolden(
      "up.full", text,
      R"({"zelk_address":"https://cp.example","mesh_node_hostname":"node-1","data_plane":"ssh","advertise_exit_node":true,"advertise_routes":["10.1.0.0/16"],"exit_node":"exit-a","exit_node_country_exclude":["de"],"exit_node_country_include":["fr"],"exit_node_extra_exclude_routes":["1.2.3.0/24"],"exit_node_extra_include_routes":["4.5.6.0/24"],"fallback_to_direct":true,"fallback_to_direct_grace":"30s"})");
  UpRequest back;
  // The full request must decode back to an equal value.
  ASSERT_FALSE(base::json::DecodeText(text, back));
  EXPECT_EQ(back, r);
  // An empty up request encodes as {}: unlike the state file, this record omits every unset field.
  expectGolden("up.empty", base::DumpJson(ToJson(UpRequest{})), R"({})");

  // up.order reports mesh_node_hostname although fallback_to_direct_grace comes first in the text.
  // up.list shows that a bare string is not taken as a one-element list.
  const BadBody cases[] = {
      {"up.notobject", upError("7"), R"(json: cannot unmarshal number into object)"},
      {"up.null", upError("null"), R"(ok)"},
      {"up.order", upError(R"({"fallback_to_direct_grace":1,"mesh_node_hostname":2})"),
       R"(json: field "mesh_node_hostname": cannot unmarshal number into string)"},
      {"up.flag", upError(R"({"fallback_to_direct":"true"})"),
       R"(json: field "fallback_to_direct": cannot unmarshal string into bool)"},
      {"up.list", upError(R"({"exit_node_country_include":"de"})"),
       R"(json: field "exit_node_country_include": cannot unmarshal string into array)"},
  };
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

// The same message-or-"ok" helper as upError, for any request type that DecodeText accepts.
template <class T>
std::string bodyError(std::string_view text) {
  T r;
  base::Error err = base::json::DecodeText(text, r);
  return err ? err.Message() : "ok";
}

TEST(RecordsGoldenTest, EnrolmentBodies) {
  EnrollInitRequest init;
  // The request bodies are only decoded here, and the result is compared field by field with the
  // expected value.
  ASSERT_FALSE(base::json::DecodeText(
      R"({"zelk_address":"https://cp","enroll_token":"tok","environment":"env",)"
      R"("redirect_uri":"https://r"})",
      init));
  EXPECT_EQ(init, (EnrollInitRequest{.ZelkAddress = "https://cp",
                                     .EnrollToken = "tok",
                                     .Environment = "env",
                                     .RedirectURI = "https://r"}));
  EnrollPollRequest poll;
  ASSERT_FALSE(
      base::json::DecodeText(R"({"zelk_address":"https://cp2","device_code":"dc"})", poll));
  EXPECT_EQ(poll, (EnrollPollRequest{.ZelkAddress = "https://cp2", .DeviceCode = "dc"}));

  expectGolden(
      "init.full",
      base::DumpJson(ToJson(EnrollInitResponse{.Flow = "device",
                                               .DeviceCode = "dc",
                                               .UserCode = "uc",
                                               .VerificationURI = "https://v",
                                               .VerificationURIComplete = "https://v/c",
                                               .ExpiresIn = 600,
                                               .Interval = 5,
                                               .Enrolled = true})),
      R"({"flow":"device","device_code":"dc","user_code":"uc","verification_uri":"https://v","verification_uri_complete":"https://v/c","expires_in":600,"interval":5,"enrolled":true})");
  // An empty init response keeps only "flow". The zero numbers, empty strings and false enrolled
  // flag are left out.
  expectGolden("init.empty", base::DumpJson(ToJson(EnrollInitResponse{})), R"({"flow":""})");
  expectGolden(
      "poll.full",
      base::DumpJson(ToJson(EnrollPollResponse{.Status = "pending", .Interval = 7, .Error = "e"})),
      R"({"status":"pending","interval":7,"error":"e"})");
  // Likewise, an empty poll response keeps only "status": interval 0 and an empty error are
  // dropped.
  expectGolden("poll.empty", base::DumpJson(ToJson(EnrollPollResponse{})), R"({"status":""})");

  // In init.order and poll.order, zelk_address comes last in the text but is reported, because it
  // is first in the request's own field order.
  const BadBody cases[] = {
      {"init.notobject", bodyError<EnrollInitRequest>("[]"),
       R"(json: cannot unmarshal array into object)"},
      {"init.order",
       bodyError<EnrollInitRequest>(R"({"redirect_uri":1,"enroll_token":2,"zelk_address":3})"),
       R"(json: field "zelk_address": cannot unmarshal number into string)"},
      {"poll.order", bodyError<EnrollPollRequest>(R"({"device_code":1,"zelk_address":2})"),
       R"(json: field "zelk_address": cannot unmarshal number into string)"},
      {"poll.code", bodyError<EnrollPollRequest>(R"({"device_code":true})"),
       R"(json: field "device_code": cannot unmarshal bool into string)"},
  };
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

TEST(RecordsGoldenTest, TraceBodies) {
  TraceRequest tr;
  ASSERT_FALSE(base::json::DecodeText(R"({"target":"peer-a","probes":3})", tr));
  EXPECT_EQ(tr, (TraceRequest{.Target = "peer-a", .Probes = 3}));
  DebugACLTraceRequest acl;
  ASSERT_FALSE(base::json::DecodeText(R"({"src":"a","dst":"b","proto":"udp","port":53})", acl));
  EXPECT_EQ(acl, (DebugACLTraceRequest{.Src = "a", .Dst = "b", .Proto = "udp", .Port = 53}));

  // The second hop sets only kind, so the golden shows that a hop writes nothing else when its
  // other fields are empty.
  TraceResponse resp{.TargetIP = "100.64.0.2",
                     .TargetHostname = "peer-a",
                     .Hops = {{.Kind = "you",
                               .Label = "me",
                               .IP = "100.64.0.1",
                               .Region = "eu",
                               .Notes = "n",
                               .RTTMs = 4},
                              {.Kind = "target_peer"}},
                     .RTTSamplesMs = {3, 5},
                     .RTTAvgMs = 4,
                     .RTTAttempts = 2,
                     .RTTSuccess = 1,
                     .Warnings = {"w"}};
  expectGolden(
      "trace.full", base::DumpJson(ToJson(resp)),
      R"({"target_ip":"100.64.0.2","target_hostname":"peer-a","hops":[{"kind":"you","label":"me","ip":"100.64.0.1","region":"eu","notes":"n","rtt_ms":4},{"kind":"target_peer"}],"rtt_samples_ms":[3,5],"rtt_avg_ms":4,"rtt_attempts":2,"rtt_success":1,"warnings":["w"]})");
  // An empty trace response keeps target_ip and an empty hops array but drops target_hostname and
  // all RTT fields.
  expectGolden("trace.empty", base::DumpJson(ToJson(TraceResponse{})),
               R"({"target_ip":"","hops":[]})");
  expectGolden(
      "acl.full",
      base::DumpJson(ToJson(DebugACLTraceResponse{.Result = "allow",
                                                  .MatchedRuleID = "r",
                                                  .MatchedPriority = 9,
                                                  .Explanation = "ex",
                                                  .SrcLabel = "sl",
                                                  .DstLabel = "dl",
                                                  .ResolvedSrcIP = "100.64.0.3",
                                                  .ResolvedDstIP = "100.64.0.4"})),
      R"({"result":"allow","matched_rule_id":"r","matched_priority":9,"explanation":"ex","src_label":"sl","dst_label":"dl","resolved_src_ip":"100.64.0.3","resolved_dst_ip":"100.64.0.4"})");
  // An empty ACL response keeps result, explanation and matched_priority 0. The rule id, labels
  // and resolved IPs are dropped.
  expectGolden("acl.empty", base::DumpJson(ToJson(DebugACLTraceResponse{})),
               R"({"result":"","matched_priority":0,"explanation":""})");

  // acl.order reports src, not the non-integer port 70000.5, following field order. trace.probes
  // rejects 2.5. acl.port rejects 2^32 as it does the owner id.
  const BadBody cases[] = {
      {"trace.order", bodyError<TraceRequest>(R"({"probes":"x","target":1})"),
       R"(json: field "target": cannot unmarshal number into string)"},
      {"trace.probes", bodyError<TraceRequest>(R"({"probes":2.5})"),
       R"(json: field "probes": cannot unmarshal number 2.5 into integer)"},
      {"acl.order", bodyError<DebugACLTraceRequest>(R"({"port":70000.5,"src":1})"),
       R"(json: field "src": cannot unmarshal number into string)"},
      {"acl.port", bodyError<DebugACLTraceRequest>(R"({"port":4294967296})"),
       R"(json: field "port": number 4294967296 overflows 32-bit integer)"},
  };
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

TEST(RecordsGoldenTest, CountryPresetCache) {
  // The ETag value holds quote characters, which the golden shows escaped as \".
  countryPresetCached c{.ETag = "\"etag-1\"",
                        .Detail = {.CountryCode = "nl",
                                   .Version = 3,
                                   .ChecksumSHA256 = "abc",
                                   .CIDRsV4 = {"1.0.0.0/8"},
                                   .CIDRsV6 = {"2001::/16"},
                                   .SourceURL = "https://s",
                                   .UpdatedAt = "today"},
                        .SavedAt = Time::FromUnix(k2030 + 5),
                        .ZelkAddress = "https://cp"};
  // The cache encoder omits nothing: its empty golden below writes every key, including empty
  // lists and the zero time.
  std::string text = encodeCountryPresetCache(c);
  expectGolden(
      "cache.full", text,
      R"({"etag":"\"etag-1\"","detail":{"country_code":"nl","version":3,"checksum_sha256":"abc","cidrs_v4":["1.0.0.0/8"],"cidrs_v6":["2001::/16"],"source_url":"https://s","updated_at":"today"},"saved_at":"2030-01-01T00:00:05Z","zelk_address":"https://cp"})");
  auto back = decodeCountryPresetCache(text);
  // decodeCountryPresetCache returns a result that is true on success; on failure, the assertion
  // prints the decode error.
  ASSERT_TRUE(back) << back.Err().Message();
  EXPECT_EQ(back->SavedAt.Unix(), k2030 + 5);
  back->SavedAt = c.SavedAt;
  // As in the state test, SavedAt is checked as Unix seconds and then copied over, so the
  // whole-record comparison tests the remaining fields.
  EXPECT_EQ(*back, c);
  expectGolden(
      "cache.empty", encodeCountryPresetCache(countryPresetCached{}),
      R"({"etag":"","detail":{"country_code":"","version":0,"checksum_sha256":"","cidrs_v4":[],"cidrs_v6":[],"source_url":"","updated_at":""},"saved_at":"0001-01-01T00:00:00Z","zelk_address":""})");

  auto cacheError = [](std::string_view t) -> std::string {
    auto r = decodeCountryPresetCache(t);
    // Cache errors carry no "json: " prefix, unlike the request bodies.
    return r ? "ok" : r.Err().Message();
  };
  // A missing or null detail fails with "no preset detail". A bad field inside detail is reported
  // before a bad saved_at. An empty detail object is accepted, so cache.saved_at reaches the time
  // parse.
  const BadBody cases[] = {
      {"cache.notobject", cacheError("1"), R"(cannot unmarshal number into object)"},
      {"cache.order", cacheError(R"({"zelk_address":1,"etag":2})"),
       R"(field "etag": cannot unmarshal number into string)"},
      {"cache.nodetail", cacheError(R"({"etag":"x"})"), R"(no preset detail)"},
      {"cache.detail_null", cacheError(R"({"detail":null})"), R"(no preset detail)"},
      {"cache.detail_type", cacheError(R"({"detail":{"version":"1"},"saved_at":"x"})"),
       R"(field "detail": field "version": cannot unmarshal string into integer)"},
      {"cache.saved_at", cacheError(R"({"detail":{},"saved_at":"x"})"),
       R"(field "saved_at": parsing time "x": not RFC 3339)"},
  };
  // Each cache case is checked on its own, printing its text on a mismatch.
  for (const auto& cs : cases) expectGolden(cs.id, cs.got, cs.want);
}

}  // namespace
}  // namespace vover::daemon
