// The mesh-client records: the exact request texts, every reply field decoded from a full
// reply, and the malformed replies that must fail.
#include "api/mesh_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json_decode.hpp"

namespace vover::api {
namespace {

using base::Json;
using base::Time;

// T parses a timestamp text into a Time. A text that fails to parse records a non-fatal failure
// naming that text and yields a default-constructed Time, so the comparison that follows still
// runs and fails visibly instead of the test aborting.
Time T(const char* text) {
  auto t = Time::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : Time();
}

// Every host-info field gets a distinct non-empty value, so the golden text kFullHostInfo can
// prove that each of the eleven keys is emitted under its own name.
MeshHostInfo fullHostInfo() {
  MeshHostInfo h;
  h.Hostname = "router-1";
  h.HardwareID = "ab12";
  h.OS = "linux";
  h.Arch = "mips";
  h.Platform = "openwrt";
  h.PlatformVersion = "23.05";
  h.KernelVersion = "5.15.137";
  h.KernelArch = "mips";
  h.VirtualizationSystem = "kvm";
  h.VirtualizationRole = "guest";
  h.Runtime = "vm";
  return h;
}

// The exact dumped form of fullHostInfo(), key order included, because cases compare dumped text,
// not parsed JSON. The request texts of the options that carry a hostinfo embed it.
constexpr const char* kFullHostInfo =
    R"({"hostname":"router-1","hardware_id":"ab12","os":"linux","arch":"mips",)"
    R"("platform":"openwrt","platform_version":"23.05","kernel_version":"5.15.137",)"
    R"("kernel_arch":"mips","virtualization_system":"kvm","virtualization_role":"guest",)"
    R"("runtime":"vm"})";
// An empty MeshHostInfo still emits hostname, hardware_id, os, arch and runtime as empty strings.
// The other six keys (platform, platform_version, kernel_version, kernel_arch and the two
// virtualization keys) are left out when empty.
constexpr const char* kEmptyHostInfo =
    R"({"hostname":"","hardware_id":"","os":"","arch":"","runtime":""})";

// Each request record is serialised with ToJson and dumped, then compared byte for byte. This pins
// the key order, the escaping of the newline in the SSH key as \n, and which keys an empty record
// drops.
TEST(MeshRecordsTest, RequestGoldenText) {
  MeshDeviceCodeInitOptions init{"ssh-ed25519 AAAA\n", "wgpub=", fullHostInfo(), "prod",
                                 "https://app.test/cb"};
  MeshHeadlessEnrollOptions headless{"ssh-ed25519 AAAA\n", "wgpub=", fullHostInfo(), "prod"};
  MeshCertRotateOptions rotate{"ssh-ed25519 AAAA\n", "wgpub=", fullHostInfo()};
  // Positional order, as the golden text confirms: src_type, src_value, dst_type, dst_value,
  // src_device_id, src_ip, dst_device_id, dst_ip, proto, port.
  MeshTeamACLSimulateOptions acl{"device",     "dev-1", "tag",        "web", "dev-1",
                                 "100.64.0.2", "dev-2", "100.64.0.3", "tcp", 443};
  // Fields in order: advertise_exit_node, advertise_exit_v6, advertise_routes.
  MeshRouteAdvertiseOptions adv{true, true, {"10.1.0.0/16", "fd00::/64"}};
  // Fields in order: exit_peer_ip, prefix, clear.
  MeshExitAssignmentOptions exit{"100.64.0.9", "0.0.0.0/0", true};

  // The empty cases fix the omission rules. Device-code init, headless and rotate keep
  // public_ssh_key and hostinfo but drop empty keys, environment and redirect_uri. The ACL record
  // keeps only proto, so a port of 0 is dropped. The advertise and exit records become {} because
  // false booleans, empty strings and empty lists are all left out.
  struct Case {
    const char* name;
    Json got;
    std::string want;
  } cases[] = {
      {"hostinfo full", ToJson(fullHostInfo()), kFullHostInfo},
      {"hostinfo empty", ToJson(MeshHostInfo{}), kEmptyHostInfo},
      {"device code init full", ToJson(init),
       std::string(
           R"({"public_ssh_key":"ssh-ed25519 AAAA\n","public_wg_key":"wgpub=","hostinfo":)") +
           kFullHostInfo + R"(,"environment":"prod","redirect_uri":"https://app.test/cb"})"},
      {"device code init empty", ToJson(MeshDeviceCodeInitOptions{}),
       std::string(R"({"public_ssh_key":"","hostinfo":)") + kEmptyHostInfo + "}"},
      {"headless full", ToJson(headless),
       std::string(
           R"({"public_ssh_key":"ssh-ed25519 AAAA\n","public_wg_key":"wgpub=","hostinfo":)") +
           kFullHostInfo + R"(,"environment":"prod"})"},
      {"headless empty", ToJson(MeshHeadlessEnrollOptions{}),
       std::string(R"({"public_ssh_key":"","hostinfo":)") + kEmptyHostInfo + "}"},
      {"rotate full", ToJson(rotate),
       std::string(
           R"({"public_ssh_key":"ssh-ed25519 AAAA\n","public_wg_key":"wgpub=","hostinfo":)") +
           kFullHostInfo + "}"},
      {"rotate empty", ToJson(MeshCertRotateOptions{}),
       std::string(R"({"public_ssh_key":"","hostinfo":)") + kEmptyHostInfo + "}"},
      {"poll", ToJson(MeshDeviceCodePollOptions{"dc-1"}), R"({"device_code":"dc-1"})"},
      {"poll empty", ToJson(MeshDeviceCodePollOptions{}), R"({"device_code":""})"},
      {"advertise full", ToJson(adv),
       R"({"advertise_exit_node":true,"advertise_exit_v6":true,)"
       R"("advertise_routes":["10.1.0.0/16","fd00::/64"]})"},
      {"advertise empty", ToJson(MeshRouteAdvertiseOptions{}), "{}"},
      {"acl full", ToJson(acl),
       R"({"src_type":"device","src_value":"dev-1","dst_type":"tag","dst_value":"web",)"
       R"("src_device_id":"dev-1","src_ip":"100.64.0.2","dst_device_id":"dev-2",)"
       R"("dst_ip":"100.64.0.3","proto":"tcp","port":443})"},
      {"acl empty", ToJson(MeshTeamACLSimulateOptions{}), R"({"proto":""})"},
      {"exit full", ToJson(exit),
       R"({"exit_peer_ip":"100.64.0.9","prefix":"0.0.0.0/0","clear":true})"},
      {"exit empty", ToJson(MeshExitAssignmentOptions{}), "{}"},
  };
  // Each failure is tagged with the case name, since EXPECT_EQ lets the loop go on to the
  // remaining cases.
  for (const auto& c : cases) EXPECT_EQ(base::DumpJson(c.got), c.want) << c.name;
}

// All eleven MeshNode fields are filled positionally, in the same order as the keys of kFullNode,
// with active set to true so a decoded false would show up.
MeshNode fullNode() {
  return MeshNode{"node-1",         "node-1.mesh",
                  "eu-west",        "node-1.example",
                  "203.0.113.5:22", "[2001:db8::5]:22",
                  "203.0.113.5",    "2001:db8::5",
                  "1.4.2",          true,
                  "ready"};
}

// One node reply in text form. It is decoded on its own and also spliced into the mesh_nodes
// arrays of larger replies.
constexpr const char* kFullNode =
    R"({"id":"node-1","hostname":"node-1.mesh","region":"eu-west",)"
    R"("ssh_endpoint_dns":"node-1.example","ssh_endpoint_v4":"203.0.113.5:22",)"
    R"("ssh_endpoint_v6":"[2001:db8::5]:22","public_addr_v4":"203.0.113.5",)"
    R"("public_addr_v6":"2001:db8::5","version":"1.4.2","active":true,"status":"ready"})";

// DecodeReply returns an error that converts to false on success, so ASSERT_FALSE means the reply
// decoded. Each block below decodes one reply type and compares every field.
TEST(MeshRecordsTest, RepliesDecodeEveryField) {
  {
    MeshNode n;
    ASSERT_FALSE(DecodeReply(kFullNode, n));
    EXPECT_EQ(n, fullNode());
  }
  {
    MeshDeviceCodeInitResult r;
    ASSERT_FALSE(DecodeReply(
        R"({"device_code":"dc","user_code":"UC","verification_uri":"https://v",)"
        R"("verification_uri_complete":"https://v?c=UC","expires_in":600,"interval":5})",
        r));
    // expires_in 600 and interval 5 fill the two trailing integer fields, after the four strings.
    EXPECT_EQ(r, (MeshDeviceCodeInitResult{"dc", "UC", "https://v", "https://v?c=UC", 600, 5}));
  }
  // The credential fields are written without braces so both the enrolled reply and the poll reply
  // can embed them. 9007199254740993 is 2^53+1, which a double cannot hold exactly, so it checks
  // integer parsing. 4294967295 is the largest unsigned 32-bit value.
  const std::string creds =
      std::string(R"("user_cert":"cert","device_token":"tok",)") +
      R"("device_token_expires_at":"2030-01-02T03:04:05Z","host_ca_pubkey":"hca",)"
      R"("user_ca_pubkey":"uca","device_id":"dev-1","team_id":9007199254740993,)"
      R"("assigned_ip":"100.64.0.2","subnet":"100.64.0.0/10","team_vni":4294967295,)"
      R"("mesh_nodes":[)" +
      kFullNode +
      R"(],"cert_valid_after":"2024-05-06T07:08:09.5+02:00",)"
      R"("cert_valid_before":"2024-05-07T07:08:09Z")";
  {
    MeshEnrolledResult r;
    // An unknown key with a nested value is appended so the decode must skip unrecognised keys
    // instead of failing on them.
    ASSERT_FALSE(DecodeReply("{" + creds + R"(,"unknown":{"x":[1,2]}})", r));
    EXPECT_EQ(r.UserCert, "cert");
    EXPECT_EQ(r.DeviceToken, "tok");
    EXPECT_EQ(r.DeviceTokenExpiresAt, T("2030-01-02T03:04:05Z"));
    EXPECT_EQ(r.HostCAPubKey, "hca");
    EXPECT_EQ(r.UserCAPubKey, "uca");
    EXPECT_EQ(r.DeviceID, "dev-1");
    EXPECT_EQ(r.TeamID, 9007199254740993LL) << "64-bit ids survive without rounding";
    EXPECT_EQ(r.AssignedIP, "100.64.0.2");
    EXPECT_EQ(r.Subnet, "100.64.0.0/10");
    EXPECT_EQ(r.TeamVNI, 4294967295u);
    ASSERT_EQ(r.MeshNodes.size(), 1u);
    EXPECT_EQ(r.MeshNodes[0], fullNode());
    // The offset and the fraction are both applied: 07:08:09.5+02:00 is 05:08:09.5 UTC. That is
    // 1714953600 (2024-05-06 00:00 UTC) plus 18489 seconds, giving 1714972089, with 0.5 s kept as
    // 500000000 ns.
    EXPECT_EQ(r.CertValidAfter, Time::FromUnix(1714972089, 500000000));
    EXPECT_EQ(r.CertValidBefore, T("2024-05-07T07:08:09Z"));
  }
  {
    MeshDeviceCodePollResult r;
    // The poll reply is status and interval in front of the same credential fields, so a poll
    // result must decode them exactly as the enrolled result does.
    ASSERT_FALSE(DecodeReply(R"({"status":"approved","interval":3,)" + creds + "}", r));
    EXPECT_EQ(r.Status, "approved");
    EXPECT_EQ(r.Interval, 3);
    EXPECT_EQ(r.UserCert, "cert");
    EXPECT_EQ(r.TeamVNI, 4294967295u);
    EXPECT_EQ(r.MeshNodes.size(), 1u);
    EXPECT_EQ(r.CertValidBefore, T("2024-05-07T07:08:09Z"));
    // Pending: no credentials, every time the zero time.
    MeshDeviceCodePollResult p;
    ASSERT_FALSE(DecodeReply(R"({"status":"pending","interval":5})", p));
    EXPECT_EQ(p.Status, "pending");
    EXPECT_EQ(p.Interval, 5);
    EXPECT_TRUE(p.UserCert.empty());
    EXPECT_TRUE(p.CertValidAfter.IsZero());
    EXPECT_TRUE(p.CertValidBefore.IsZero());
    EXPECT_TRUE(p.DeviceTokenExpiresAt.IsZero());
  }
  {
    MeshCertRotateResult r;
    ASSERT_FALSE(DecodeReply(R"({"user_cert":"c2","cert_valid_after":"2024-01-01T00:00:00Z",)"
                             R"("cert_valid_before":"2024-01-02T00:00:00Z","device_token":"t2",)"
                             R"("device_token_expires_at":"2024-02-01T00:00:00Z"})",
                             r));
    // Positional order: user_cert, cert_valid_after, cert_valid_before, device_token,
    // device_token_expires_at.
    EXPECT_EQ(r, (MeshCertRotateResult{"c2", T("2024-01-01T00:00:00Z"), T("2024-01-02T00:00:00Z"),
                                       "t2", T("2024-02-01T00:00:00Z")}));
    MeshCertRotateResult noToken;
    // An explicit null time and an absent token and expiry must all come back empty or zero.
    ASSERT_FALSE(DecodeReply(R"({"user_cert":"c3","cert_valid_after":null})", noToken));
    EXPECT_EQ(noToken.UserCert, "c3");
    EXPECT_TRUE(noToken.DeviceToken.empty());
    EXPECT_TRUE(noToken.CertValidAfter.IsZero());
    EXPECT_TRUE(noToken.DeviceTokenExpiresAt.IsZero());
  }
  {
    MeshNodesResult r;
    // team_id -7 checks that the team id is signed. Two copies of the same node check that
    // duplicates in the list are kept.
    ASSERT_FALSE(
        DecodeReply(std::string(R"({"assigned_ip":"100.64.0.2","subnet":"100.64.0.0/10",)") +
                        R"("team_id":-7,"team_name":"T","user_email":"u@x",)"
                        R"("team_vni":12,"mesh_nodes":[)" +
                        kFullNode + "," + kFullNode + R"(],"all_saturated":true})",
                    r));
    EXPECT_EQ(
        r, (MeshNodesResult{
               "100.64.0.2", "100.64.0.0/10", -7, "T", "u@x", 12, {fullNode(), fullNode()}, true}));
  }
  {
    // A top-level array decodes into a vector. The second element omits user_email, platform,
    // advertise_subnets and last_connected_at and sends revoked_at as null, and each must come
    // back empty or zero.
    std::vector<MeshDeviceSummary> r;
    ASSERT_FALSE(DecodeReply(
        R"([{"id":"d1","user_email":"u@x","hostname":"h","os":"linux","arch":"arm64",)"
        R"("platform":"debian","runtime":"bare_metal","environment":"prod",)"
        R"("enrolled_via":"headless","client_ip":"100.64.0.2","client_ipv6":"fd7a::2",)"
        R"("dns_name":"h.mesh","advertise_exit_node":true,"advertise_subnets":["10.0.0.0/8"],)"
        R"("is_online":true,"data_plane":"wireguard","is_revoked":true,)"
        R"("revoked_at":"2024-03-01T00:00:00Z","last_connected_at":"2024-02-01T00:00:00Z",)"
        R"("last_seen_at":"2024-02-02T00:00:00Z","created_at":"2024-01-01T00:00:00Z"},)"
        R"({"id":"d2","hostname":"h2","os":"linux","arch":"amd64","runtime":"vm",)"
        R"("environment":"","enrolled_via":"device_code","is_online":false,"is_revoked":false,)"
        R"("revoked_at":null,"last_seen_at":"2024-02-02T00:00:00Z",)"
        R"("created_at":"2024-01-01T00:00:00Z"}])",
        r));
    ASSERT_EQ(r.size(), 2u);
    MeshDeviceSummary want{"d1",
                           "u@x",
                           "h",
                           "linux",
                           "arm64",
                           "debian",
                           "bare_metal",
                           "prod",
                           "headless",
                           "100.64.0.2",
                           "fd7a::2",
                           "h.mesh",
                           true,
                           {"10.0.0.0/8"},
                           true,
                           "wireguard",
                           true,
                           T("2024-03-01T00:00:00Z"),
                           T("2024-02-01T00:00:00Z"),
                           T("2024-02-02T00:00:00Z"),
                           T("2024-01-01T00:00:00Z")};
    EXPECT_EQ(r[0], want);
    EXPECT_EQ(r[1].ID, "d2");
    EXPECT_TRUE(r[1].RevokedAt.IsZero());
    EXPECT_TRUE(r[1].LastConnectedAt.IsZero());
    EXPECT_TRUE(r[1].AdvertiseSubnets.empty());
  }
  {
    std::vector<MeshRouteAdvertiseItem> r;
    ASSERT_FALSE(DecodeReply(R"([{"route_id":"r1","prefix":"10.1.0.0/16","is_exit_node":false},)"
                             R"({"route_id":"r2","prefix":"0.0.0.0/0","is_exit_node":true}])",
                             r));
    EXPECT_EQ(r, (std::vector<MeshRouteAdvertiseItem>{{"r1", "10.1.0.0/16", false},
                                                      {"r2", "0.0.0.0/0", true}}));
  }
  {
    MeshTeamACLSimulateResult r;
    // -2147483648 is INT32_MIN, the lowest value matched_priority must accept.
    ASSERT_FALSE(DecodeReply(
        R"({"result":"deny","mode":"enforce","matched_rule_id":"rule-9",)"
        R"("matched_priority":-2147483648,"explanation":"denied","src_label":"a","dst_label":"b"})",
        r));
    EXPECT_EQ(
        r, (MeshTeamACLSimulateResult{"deny", "enforce", "rule-9", INT32_MIN, "denied", "a", "b"}));
  }
  {
    MeshExitAssignmentResult r;
    ASSERT_FALSE(
        DecodeReply(R"({"assignment_id":"a1","exit_device_id":"d9","exit_peer_ip":"100.64.0.9",)"
                    R"("exit_hostname":"exit"})",
                    r));
    EXPECT_EQ(r, (MeshExitAssignmentResult{"a1", "d9", "100.64.0.9", "exit"}));
  }
  {
    std::vector<MeshCountryPresetSummary> r;
    // updated_at holds "yesterday" and still decodes, because in the summary that field is a plain
    // string, not a Time. The detail record below keeps it as text too.
    ASSERT_FALSE(DecodeReply(
        R"([{"country_code":"de","name":"Germany","version":12,"checksum_sha256":"ff",)"
        R"("size_v4":100,"size_v6":20,"source_url":"https://s","updated_at":"yesterday"}])",
        r));
    EXPECT_EQ(r, (std::vector<MeshCountryPresetSummary>{
                     {"de", "Germany", 12, "ff", 100, 20, "https://s", "yesterday"}}));
  }
  {
    MeshCountryPresetDetail r;
    ASSERT_FALSE(DecodeReply(
        R"({"country_code":"de","version":12,"checksum_sha256":"ff",)"
        R"("cidrs_v4":["192.0.2.0/24"],"cidrs_v6":["2001:db8::/32"],"source_url":"https://s",)"
        R"("updated_at":"2024-01-01T00:00:00Z"})",
        r));
    EXPECT_EQ(r, (MeshCountryPresetDetail{"de",
                                          12,
                                          "ff",
                                          {"192.0.2.0/24"},
                                          {"2001:db8::/32"},
                                          "https://s",
                                          "2024-01-01T00:00:00Z"}));
  }
}

// Decodes into a value-initialised T and returns the error message, or "" on success. This lets
// the table below hold the outcome of every reply type in one string column.
template <class T>
std::string decodeError(const std::string& text) {
  T out{};
  base::Error err = DecodeReply(text, out);
  return err ? err.Message() : "";
}

TEST(MeshRecordsTest, MalformedRepliesFail) {
  // The numeric bounds in the cases below are one past each range. 2147483648 is INT32_MAX+1 for
  // interval, and -2147483649 is INT32_MIN-1 for expires_in. 4294967296 is one past uint32 for
  // team_vni, and 9223372036854775808 is one past int64 for team_id. The error for size_v4 must
  // also carry the array index [0] and the field name.
  struct Case {
    const char* name;
    std::string err;   // the error, "" for success
    const char* want;  // a part of it
  } cases[] = {
      {"empty body", decodeError<MeshNodesResult>(""), "unexpected end of JSON input"},
      {"white space", decodeError<MeshNodesResult>(" \n"), "unexpected end of JSON input"},
      {"not JSON", decodeError<MeshNodesResult>("<html>"), "parse error"},
      {"trailing garbage", decodeError<MeshNodesResult>("{} x"), "parse error"},
      {"array for record", decodeError<MeshNodesResult>("[]"), "cannot unmarshal array"},
      {"object for list", decodeError<std::vector<MeshDeviceSummary>>("{}"),
       "cannot unmarshal object into array"},
      {"team_vni negative", decodeError<MeshNodesResult>(R"({"team_vni":-1})"), "team_vni"},
      {"team_vni over 32 bits", decodeError<MeshNodesResult>(R"({"team_vni":4294967296})"),
       "overflows 32-bit"},
      {"team_id over 64 bits",
       decodeError<MeshEnrolledResult>(R"({"team_id":9223372036854775808})"), "overflows 64-bit"},
      {"team_id fraction", decodeError<MeshEnrolledResult>(R"({"team_id":1.5})"),
       "cannot unmarshal number 1.5"},
      {"team_id as text", decodeError<MeshEnrolledResult>(R"({"team_id":"42"})"),
       "cannot unmarshal string into integer"},
      {"interval over 32 bits", decodeError<MeshDeviceCodeInitResult>(R"({"interval":2147483648})"),
       "overflows 32-bit"},
      {"expires_in below 32 bits",
       decodeError<MeshDeviceCodeInitResult>(R"({"expires_in":-2147483649})"), "overflows 32-bit"},
      {"matched_priority exponent",
       decodeError<MeshTeamACLSimulateResult>(R"({"matched_priority":1e3})"),
       "cannot unmarshal number"},
      {"size_v4 over 32 bits",
       decodeError<std::vector<MeshCountryPresetSummary>>(R"([{"size_v4":3000000000}])"),
       "[0]: field \"size_v4\""},
      {"version as bool", decodeError<MeshCountryPresetDetail>(R"({"version":true})"),
       "cannot unmarshal bool"},
      {"time garbage", decodeError<MeshCertRotateResult>(R"({"cert_valid_before":"tomorrow"})"),
       "cert_valid_before"},
      {"time as number", decodeError<MeshCertRotateResult>(R"({"cert_valid_after":1700000000})"),
       "cannot unmarshal number into time"},
      {"node not object", decodeError<MeshNodesResult>(R"({"mesh_nodes":["x"]})"),
       "field \"mesh_nodes\": [0]: cannot unmarshal string into object"},
      {"active as text", decodeError<MeshNodesResult>(R"({"mesh_nodes":[{"active":"yes"}]})"),
       "cannot unmarshal string into bool"},
      {"cidrs with number", decodeError<MeshCountryPresetDetail>(R"({"cidrs_v4":[1]})"),
       "cidrs_v4"},
      {"status as number", decodeError<MeshDeviceCodePollResult>(R"({"status":1})"), "status"},
      {"too deep", decodeError<MeshNodesResult>(std::string(100, '[') + std::string(100, ']')),
       "nested deeper"},
      {"invalid UTF-8", decodeError<MeshNodesResult>("{\"team_name\":\"\xff\"}"), "parse error"},
  };
  // A case fails if decoding succeeded, or if the error lacks the expected fragment.
  for (const auto& c : cases) {
    EXPECT_NE(c.err, "") << c.name;
    EXPECT_NE(c.err.find(c.want), std::string::npos) << c.name << ": " << c.err;
    // Only four error shapes are accepted: a message starting with "json:", a parse error
    // anywhere, a leading "unexpected end", or a nesting-depth error. Any other message fails the
    // case, so type errors must keep the "json:" prefix.
    if (c.err.find("json:") == 0 || c.err.find("parse error") != std::string::npos ||
        c.err.find("unexpected end") == 0 || c.err.find("nested") != std::string::npos) {
      continue;
    }
    ADD_FAILURE() << c.name << ": decoding errors read \"json: ...\": " << c.err;
  }
}

// A top-level null must reset the whole record, including the stale DeviceID set beforehand. So a
// decode replaces the record rather than merging into it.
TEST(MeshRecordsTest, NullsAndAbsentKeysDecodeAsEmpty) {
  MeshEnrolledResult r;
  r.DeviceID = "stale";
  ASSERT_FALSE(DecodeReply("null", r));
  EXPECT_EQ(r, MeshEnrolledResult{}) << "null is the empty record";

  MeshEnrolledResult n;
  // Null for a string, an integer, a list and a time each decode to that field's empty value,
  // leaving the record equal to a default one.
  ASSERT_FALSE(DecodeReply(R"({"user_cert":null,"team_id":null,"team_vni":null,"mesh_nodes":null,)"
                           R"("cert_valid_after":null})",
                           n));
  EXPECT_EQ(n, MeshEnrolledResult{});

  MeshEnrolledResult a;
  ASSERT_FALSE(DecodeReply("{}", a));
  EXPECT_TRUE(a.CertValidAfter.IsZero());
  EXPECT_TRUE(a.CertValidBefore.IsZero());
  EXPECT_TRUE(a.DeviceTokenExpiresAt.IsZero());

  std::vector<MeshRouteAdvertiseItem> items{{"x", "y", true}};
  // A null reply for a list type must empty a list that already held an item.
  ASSERT_FALSE(DecodeReply("null", items));
  EXPECT_TRUE(items.empty());
}

// team_name comes before the invalid team_vni in the reply, yet the record must still read "kept"
// afterwards. So the decoded values may only be stored once the whole reply succeeds.
TEST(MeshRecordsTest, FailedDecodeLeavesTheRecordAlone) {
  MeshNodesResult r;
  r.TeamName = "kept";
  EXPECT_TRUE(DecodeReply(R"({"team_name":"new","team_vni":-1})", r));
  EXPECT_EQ(r.TeamName, "kept");
}

// The missing comma after the token value makes this a syntax error. The message must not echo any
// of the input, and the error must be of kind kInvalid.
TEST(MeshRecordsTest, ParseErrorsQuoteNoPartOfTheReply) {
  MeshEnrolledResult r;
  base::Error err = DecodeReply(R"({"device_token":"secret-token-123" "user_cert":1})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("secret"), std::string::npos) << err.Message();
  EXPECT_TRUE(err.Is(base::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace vover::api
