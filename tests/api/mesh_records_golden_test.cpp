// The exact request texts of every control-plane record, every reply field read from its own
// key, and the exact error of every malformed reply, including which fault is reported first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/mesh_records.hpp"
#include "base/json.hpp"

namespace vover::api {
namespace {

using base::Time;

// A mismatch also prints the text that came out, ready to paste.
void expectGolden(const char* id, const std::string& got, std::string_view want) {
  // Compares exactly; the id names the record in the failure message.
  EXPECT_EQ(got, want) << id;
  // Wrapping got in a JSON string makes DumpJson quote and escape it, so the printed text fits on
  // one line. The GOLDEN|id| prefix lets these lines be picked out of the test log.
  if (got != want) std::cout << "GOLDEN|" << id << "|" << base::DumpJson(base::Json(got)) << "\n";
}

// Every field carries a different value, so a field written under the wrong key shows up in the
// golden text.
MeshHostInfo hostInfo() {
  return {.Hostname = "router-1",
          .HardwareID = "hw-2",
          .OS = "linux",
          .Arch = "mipsel",
          .Platform = "openwrt",
          .PlatformVersion = "23.05",
          .KernelVersion = "5.15.137",
          .KernelArch = "mips",
          .VirtualizationSystem = "kvm",
          .VirtualizationRole = "guest",
          .Runtime = "vm"};
}

// Goes through ToJson and then DumpJson, so the golden text fixes key order and the compact form
// without spaces, not only the set of keys.
template <class T>
void encoded(const char* id, const T& v, std::string_view want) {
  expectGolden(id, base::DumpJson(ToJson(v)), want);
}

// Each options record is encoded once full and once empty, which shows which keys are always
// written and which are dropped when empty.
TEST(MeshRecordsGoldenTest, Requests) {
  encoded(
      "MeshHostInfo", hostInfo(),
      R"({"hostname":"router-1","hardware_id":"hw-2","os":"linux","arch":"mipsel","platform":"openwrt","platform_version":"23.05","kernel_version":"5.15.137","kernel_arch":"mips","virtualization_system":"kvm","virtualization_role":"guest","runtime":"vm"})");
  // With every string empty, hostname, hardware_id, os, arch and runtime are still written. The
  // platform, kernel and virtualization keys of the full case are left out.
  encoded("MeshHostInfo.empty", MeshHostInfo{},
          R"({"hostname":"","hardware_id":"","os":"","arch":"","runtime":""})");
  // The host info nests under "hostinfo" with the same key order it has on its own. Keys follow
  // the declaration order of the fields, not alphabetical order.
  encoded(
      "MeshDeviceCodeInitOptions",
      MeshDeviceCodeInitOptions{.PublicSSHKey = "ssh-ed25519 AAAA",
                                .PublicWGKey = "wg-pub",
                                .HostInfo = hostInfo(),
                                .Environment = "staging",
                                .RedirectURI = "https://r.example/cb"},
      R"({"public_ssh_key":"ssh-ed25519 AAAA","public_wg_key":"wg-pub","hostinfo":{"hostname":"router-1","hardware_id":"hw-2","os":"linux","arch":"mipsel","platform":"openwrt","platform_version":"23.05","kernel_version":"5.15.137","kernel_arch":"mips","virtualization_system":"kvm","virtualization_role":"guest","runtime":"vm"},"environment":"staging","redirect_uri":"https://r.example/cb"})");
  // Empty options keep public_ssh_key and a hostinfo object holding its always-written keys.
  // public_wg_key, environment and redirect_uri are dropped.
  encoded(
      "MeshDeviceCodeInitOptions.empty", MeshDeviceCodeInitOptions{},
      R"({"public_ssh_key":"","hostinfo":{"hostname":"","hardware_id":"","os":"","arch":"","runtime":""}})");
  // Setting only the hostname still writes the other always-present host keys as empty strings.
  encoded(
      "MeshHeadlessEnrollOptions",
      MeshHeadlessEnrollOptions{.PublicSSHKey = "ssh-ed25519 BBBB",
                                .PublicWGKey = "wg-pub-2",
                                .HostInfo = {.Hostname = "h2"},
                                .Environment = "prod"},
      R"({"public_ssh_key":"ssh-ed25519 BBBB","public_wg_key":"wg-pub-2","hostinfo":{"hostname":"h2","hardware_id":"","os":"","arch":"","runtime":""},"environment":"prod"})");
  encoded(
      "MeshHeadlessEnrollOptions.empty", MeshHeadlessEnrollOptions{},
      R"({"public_ssh_key":"","hostinfo":{"hostname":"","hardware_id":"","os":"","arch":"","runtime":""}})");
  // Rotation options carry no environment key at all, unlike the two enrolment options.
  encoded(
      "MeshCertRotateOptions",
      MeshCertRotateOptions{.PublicSSHKey = "ssh-ed25519 CCCC",
                            .PublicWGKey = "wg-pub-3",
                            .HostInfo = {.Runtime = "rt"}},
      R"({"public_ssh_key":"ssh-ed25519 CCCC","public_wg_key":"wg-pub-3","hostinfo":{"hostname":"","hardware_id":"","os":"","arch":"","runtime":"rt"}})");
  encoded(
      "MeshCertRotateOptions.empty", MeshCertRotateOptions{},
      R"({"public_ssh_key":"","hostinfo":{"hostname":"","hardware_id":"","os":"","arch":"","runtime":""}})");
  // device_code is written even when empty, as the next case shows.
  encoded("MeshDeviceCodePollOptions", MeshDeviceCodePollOptions{.DeviceCode = "dc-1"},
          R"({"device_code":"dc-1"})");
  encoded("MeshDeviceCodePollOptions.empty", MeshDeviceCodePollOptions{}, R"({"device_code":""})");
  // Booleans are written as JSON true, and the routes as an array in the order given.
  encoded(
      "MeshRouteAdvertiseOptions",
      MeshRouteAdvertiseOptions{.AdvertiseExitNode = true,
                                .AdvertiseExitV6 = true,
                                .AdvertiseRoutes = {"10.0.0.0/8", "fd00::/8"}},
      R"({"advertise_exit_node":true,"advertise_exit_v6":true,"advertise_routes":["10.0.0.0/8","fd00::/8"]})");
  // False booleans and an empty route list are all omitted, which leaves an empty object.
  encoded("MeshRouteAdvertiseOptions.empty", MeshRouteAdvertiseOptions{}, R"({})");
  encoded(
      "MeshTeamACLSimulateOptions",
      MeshTeamACLSimulateOptions{.SrcType = "device",
                                 .SrcValue = "sv",
                                 .DstType = "tag",
                                 .DstValue = "dv",
                                 .SrcDeviceID = "sd",
                                 .SrcIP = "100.64.0.1",
                                 .DstDeviceID = "dd",
                                 .DstIP = "100.64.0.2",
                                 .Proto = "tcp",
                                 .Port = 443},
      R"({"src_type":"device","src_value":"sv","dst_type":"tag","dst_value":"dv","src_device_id":"sd","src_ip":"100.64.0.1","dst_device_id":"dd","dst_ip":"100.64.0.2","proto":"tcp","port":443})");
  // Of all its keys only proto survives when empty. A port of 0 is dropped along with the empty
  // strings.
  encoded("MeshTeamACLSimulateOptions.empty", MeshTeamACLSimulateOptions{}, R"({"proto":""})");
  encoded(
      "MeshExitAssignmentOptions",
      MeshExitAssignmentOptions{.ExitPeerIP = "100.64.0.3", .Prefix = "0.0.0.0/0", .Clear = true},
      R"({"exit_peer_ip":"100.64.0.3","prefix":"0.0.0.0/0","clear":true})");
  // With Clear false and both strings empty, nothing is written.
  encoded("MeshExitAssignmentOptions.empty", MeshExitAssignmentOptions{}, R"({})");
}

// Seconds since the Unix epoch as a Time, for comparing parsed timestamps.
Time T(int64_t sec) {
  return Time::FromUnix(sec);
}

// The record that kNode encodes, field for field.
MeshNode node() {
  return {.ID = "n-1",
          .Hostname = "node-1",
          .Region = "eu",
          .SSHEndpointDNS = "node.example:22",
          .SSHEndpointV4 = "192.0.2.1:22",
          .SSHEndpointV6 = "[2001:db8::1]:22",
          .PublicAddrV4 = "192.0.2.1",
          .PublicAddrV6 = "2001:db8::1",
          .Version = "v9",
          .Active = true,
          .Status = "up"};
}

// Adjacent raw literals join into one constant; its keys and values match node().
constexpr const char* kNode =
    R"({"id":"n-1","hostname":"node-1","region":"eu","ssh_endpoint_dns":"node.example:22",)"
    R"("ssh_endpoint_v4":"192.0.2.1:22","ssh_endpoint_v6":"[2001:db8::1]:22",)"
    R"("public_addr_v4":"192.0.2.1","public_addr_v6":"2001:db8::1","version":"v9",)"
    R"("active":true,"status":"up"})";

// The credential keys both enrolment replies carry, each with its own value.
std::string credentialKeys() {
  // Carries no braces, so a caller can put other keys before it and wrap the whole. Each timestamp
  // differs from 2030-01-01T00:00:00Z by a different number of seconds: 3, 10 and 11.
  return std::string(R"("user_cert":"cert-1","device_token":"tok-2",)"
                     R"("device_token_expires_at":"2030-01-01T00:00:03Z",)"
                     R"("host_ca_pubkey":"host-ca-4","user_ca_pubkey":"user-ca-5",)"
                     R"("device_id":"dev-6","team_id":7,"assigned_ip":"100.64.0.8",)"
                     R"("subnet":"100.64.0.0/10","team_vni":9,"mesh_nodes":[)") +
         kNode +
         R"(],"cert_valid_after":"2030-01-01T00:00:10Z",)"
         R"("cert_valid_before":"2030-01-01T00:00:11Z")";
}

// The Unix seconds that the "2030-01-01T00:00:00Z" texts decode to, which the checks below rely
// on. For example, "2030-01-01T00:00:03Z" must equal T(k2030 + 3).
constexpr int64_t k2030 = 1893456000;

// Works for any result that has these fields; here that is the enrolled result and the poll
// result.
template <class R>
void expectCredentials(const R& r) {
  EXPECT_EQ(r.UserCert, "cert-1");
  EXPECT_EQ(r.DeviceToken, "tok-2");
  EXPECT_EQ(r.DeviceTokenExpiresAt, T(k2030 + 3));
  EXPECT_EQ(r.HostCAPubKey, "host-ca-4");
  EXPECT_EQ(r.UserCAPubKey, "user-ca-5");
  EXPECT_EQ(r.DeviceID, "dev-6");
  EXPECT_EQ(r.TeamID, 7);
  EXPECT_EQ(r.AssignedIP, "100.64.0.8");
  EXPECT_EQ(r.Subnet, "100.64.0.0/10");
  EXPECT_EQ(r.TeamVNI, 9u);
  // One node, decoded from the nested kNode text.
  EXPECT_EQ(r.MeshNodes, std::vector<MeshNode>{node()});
  EXPECT_EQ(r.CertValidAfter, T(k2030 + 10));
  EXPECT_EQ(r.CertValidBefore, T(k2030 + 11));
}

// Starts from a value-initialised T and returns it even after a failed decode. Later checks still
// run, and the failure message shows the error beside the input text.
template <class T>
T decoded(std::string_view text) {
  T v{};
  base::Error err = DecodeReply(text, v);
  EXPECT_FALSE(err) << err.Message() << " in " << text;
  return v;
}

// Every key holds a value no other key holds, so a field read from a neighbour's key fails the
// comparison.
TEST(MeshRecordsGoldenTest, Replies) {
  EXPECT_EQ(decoded<MeshNode>(kNode), node());
  // expires_in and interval decode as plain integers, here 600 and 5.
  EXPECT_EQ(decoded<MeshDeviceCodeInitResult>(
                R"({"device_code":"dc","user_code":"uc","verification_uri":"https://v",)"
                R"("verification_uri_complete":"https://v/c","expires_in":600,"interval":5})"),
            (MeshDeviceCodeInitResult{.DeviceCode = "dc",
                                      .UserCode = "uc",
                                      .VerificationURI = "https://v",
                                      .VerificationURIComplete = "https://v/c",
                                      .ExpiresIn = 600,
                                      .Interval = 5}));
  expectCredentials(decoded<MeshEnrolledResult>("{" + credentialKeys() + "}"));
  // The poll result reads its own status and interval alongside the same credential keys as the
  // enrolled result.
  auto poll = decoded<MeshDeviceCodePollResult>(R"({"status":"approved","interval":12,)" +
                                                credentialKeys() + "}");
  EXPECT_EQ(poll.Status, "approved");
  EXPECT_EQ(poll.Interval, 12);
  expectCredentials(poll);
  // Each time differs by one second, so the two certificate bounds and the token expiry cannot be
  // swapped unnoticed.
  EXPECT_EQ(decoded<MeshCertRotateResult>(
                R"({"user_cert":"c","cert_valid_after":"2030-01-01T00:00:01Z",)"
                R"("cert_valid_before":"2030-01-01T00:00:02Z","device_token":"t",)"
                R"("device_token_expires_at":"2030-01-01T00:00:03Z"})"),
            (MeshCertRotateResult{.UserCert = "c",
                                  .CertValidAfter = T(k2030 + 1),
                                  .CertValidBefore = T(k2030 + 2),
                                  .DeviceToken = "t",
                                  .DeviceTokenExpiresAt = T(k2030 + 3)}));
  // team_id and team_vni arrive as JSON numbers and all_saturated as a boolean; the node list
  // reuses kNode.
  EXPECT_EQ(decoded<MeshNodesResult>(std::string(R"({"assigned_ip":"100.64.0.1","subnet":"s",)"
                                                 R"("team_id":3,"team_name":"tn",)"
                                                 R"("user_email":"u@e","team_vni":4,)"
                                                 R"("mesh_nodes":[)") +
                                     kNode + R"(],"all_saturated":true})"),
            (MeshNodesResult{.AssignedIP = "100.64.0.1",
                             .Subnet = "s",
                             .TeamID = 3,
                             .TeamName = "tn",
                             .UserEmail = "u@e",
                             .TeamVNI = 4,
                             .MeshNodes = {node()},
                             .AllSaturated = true}));
  // The four timestamps differ by one second each, so swapping any two fails the comparison.
  EXPECT_EQ(
      decoded<std::vector<MeshDeviceSummary>>(
          R"([{"id":"d1","user_email":"e","hostname":"h","os":"o","arch":"a","platform":"p",)"
          R"("runtime":"r","environment":"env","enrolled_via":"ev","client_ip":"100.64.0.1",)"
          R"("client_ipv6":"fd00::1","dns_name":"dn","advertise_exit_node":true,)"
          R"("advertise_subnets":["10.0.0.0/8"],"is_online":true,"data_plane":"wg",)"
          R"("is_revoked":true,"revoked_at":"2030-01-01T00:00:01Z",)"
          R"("last_connected_at":"2030-01-01T00:00:02Z","last_seen_at":"2030-01-01T00:00:03Z",)"
          R"("created_at":"2030-01-01T00:00:04Z"}])"),
      (std::vector<MeshDeviceSummary>{{.ID = "d1",
                                       .UserEmail = "e",
                                       .Hostname = "h",
                                       .OS = "o",
                                       .Arch = "a",
                                       .Platform = "p",
                                       .Runtime = "r",
                                       .Environment = "env",
                                       .EnrolledVia = "ev",
                                       .ClientIP = "100.64.0.1",
                                       .ClientIPv6 = "fd00::1",
                                       .DNSName = "dn",
                                       .AdvertiseExitNode = true,
                                       .AdvertiseSubnets = {"10.0.0.0/8"},
                                       .IsOnline = true,
                                       .DataPlane = "wg",
                                       .IsRevoked = true,
                                       .RevokedAt = T(k2030 + 1),
                                       .LastConnectedAt = T(k2030 + 2),
                                       .LastSeenAt = T(k2030 + 3),
                                       .CreatedAt = T(k2030 + 4)}}));
  EXPECT_EQ(decoded<std::vector<MeshRouteAdvertiseItem>>(
                R"([{"route_id":"r1","prefix":"10.0.0.0/8","is_exit_node":true}])"),
            (std::vector<MeshRouteAdvertiseItem>{
                {.RouteID = "r1", .Prefix = "10.0.0.0/8", .IsExitNode = true}}));
  EXPECT_EQ(decoded<MeshTeamACLSimulateResult>(
                R"({"result":"allow","mode":"m","matched_rule_id":"rule","matched_priority":5,)"
                R"("explanation":"ex","src_label":"sl","dst_label":"dl"})"),
            (MeshTeamACLSimulateResult{.Result = "allow",
                                       .Mode = "m",
                                       .MatchedRuleID = "rule",
                                       .MatchedPriority = 5,
                                       .Explanation = "ex",
                                       .SrcLabel = "sl",
                                       .DstLabel = "dl"}));
  EXPECT_EQ(decoded<MeshExitAssignmentResult>(
                R"({"assignment_id":"a","exit_device_id":"d","exit_peer_ip":"100.64.0.1",)"
                R"("exit_hostname":"h"})"),
            (MeshExitAssignmentResult{.AssignmentID = "a",
                                      .ExitDeviceID = "d",
                                      .ExitPeerIP = "100.64.0.1",
                                      .ExitHostname = "h"}));
  // updated_at is compared as the plain text "yesterday", so it is not parsed as a time, unlike
  // the device timestamps.
  EXPECT_EQ(decoded<std::vector<MeshCountryPresetSummary>>(
                R"([{"country_code":"nl","name":"Netherlands","version":3,)"
                R"("checksum_sha256":"abc","size_v4":10,"size_v6":11,"source_url":"https://s",)"
                R"("updated_at":"yesterday"}])"),
            (std::vector<MeshCountryPresetSummary>{{.CountryCode = "nl",
                                                    .Name = "Netherlands",
                                                    .Version = 3,
                                                    .ChecksumSHA256 = "abc",
                                                    .SizeV4 = 10,
                                                    .SizeV6 = 11,
                                                    .SourceURL = "https://s",
                                                    .UpdatedAt = "yesterday"}}));
  // Both CIDR lists decode as arrays of strings, each kept in order.
  EXPECT_EQ(decoded<MeshCountryPresetDetail>(
                R"({"country_code":"de","version":4,"checksum_sha256":"def",)"
                R"("cidrs_v4":["1.0.0.0/8"],"cidrs_v6":["2001::/16"],"source_url":"https://t",)"
                R"("updated_at":"today"})"),
            (MeshCountryPresetDetail{.CountryCode = "de",
                                     .Version = 4,
                                     .ChecksumSHA256 = "def",
                                     .CIDRsV4 = {"1.0.0.0/8"},
                                     .CIDRsV6 = {"2001::/16"},
                                     .SourceURL = "https://t",
                                     .UpdatedAt = "today"}));
  // null is the empty record.
  EXPECT_EQ(decoded<MeshNode>("null"), MeshNode{});
}

// Returns the error text, or "ok" when decoding succeeds. A malformed body that wrongly decodes
// then shows as "ok" against the expected error.
template <class T>
std::string replyError(std::string_view body) {
  T v{};
  base::Error err = DecodeReply(body, v);
  return err ? err.Message() : "ok";
}

// got is filled in when the array is built, so every decode runs before any comparison.
struct BadBody {
  const char* id;
  std::string got;
  const char* want;
};

// When a reply has several faults, the one reported follows the record's field order, not the key
// order of the text. In node.order, the id fault is reported even though status and active come
// first in the text.
TEST(MeshRecordsGoldenTest, MalformedReplies) {
  // Nested faults name their path: in "mesh_nodes": [1], the empty first node decodes and the
  // second fails. Numbers just past the 32-bit range, 2147483648 and -2147483649, are refused for
  // integer fields, as is the fraction 1.5. The poll pair shows status checked before interval,
  // and interval before user_cert.
  const BadBody cases[] = {
      {"empty", replyError<MeshNode>("  "), R"(unexpected end of JSON input)"},
      {"garbage", replyError<MeshNode>(R"({"id":"secret)"),
       R"(parse error at line 1, column 14: syntax error while parsing value - invalid string: missing closing quote)"},
      {"node.notobject", replyError<MeshNode>("[]"), R"(json: cannot unmarshal array into object)"},
      {"node.order", replyError<MeshNode>(R"({"status":1,"active":"x","id":2})"),
       R"(json: field "id": cannot unmarshal number into string)"},
      {"init.fraction", replyError<MeshDeviceCodeInitResult>(R"({"interval":1.5})"),
       R"(json: field "interval": cannot unmarshal number 1.5 into integer)"},
      {"init.range", replyError<MeshDeviceCodeInitResult>(R"({"expires_in":2147483648})"),
       R"(json: field "expires_in": number 2147483648 overflows 32-bit integer)"},
      {"enrolled.time", replyError<MeshEnrolledResult>(R"({"cert_valid_before":"soon"})"),
       R"(json: field "cert_valid_before": parsing time "soon": not RFC 3339)"},
      {"enrolled.order",
       replyError<MeshEnrolledResult>(R"({"cert_valid_after":1,"team_vni":-1,"user_cert":2})"),
       R"(json: field "user_cert": cannot unmarshal number into string)"},
      {"enrolled.node", replyError<MeshEnrolledResult>(R"({"mesh_nodes":[{},{"active":1}]})"),
       R"(json: field "mesh_nodes": [1]: field "active": cannot unmarshal number into bool)"},
      {"poll.status_first",
       replyError<MeshDeviceCodePollResult>(R"({"user_cert":1,"interval":"x","status":2})"),
       R"(json: field "status": cannot unmarshal number into string)"},
      {"poll.interval_first",
       replyError<MeshDeviceCodePollResult>(R"({"user_cert":1,"interval":"x"})"),
       R"(json: field "interval": cannot unmarshal string into integer)"},
      {"rotate.order",
       replyError<MeshCertRotateResult>(R"({"device_token_expires_at":"x","device_token":1})"),
       R"(json: field "device_token": cannot unmarshal number into string)"},
      {"nodes.saturated", replyError<MeshNodesResult>(R"({"all_saturated":"no","team_id":"1"})"),
       R"(json: field "team_id": cannot unmarshal string into integer)"},
      {"devices.notarray", replyError<std::vector<MeshDeviceSummary>>("{}"),
       R"(json: cannot unmarshal object into array)"},
      {"devices.entry",
       replyError<std::vector<MeshDeviceSummary>>(R"([{},{"created_at":"x","is_online":1}])"),
       R"(json: [1]: field "is_online": cannot unmarshal number into bool)"},
      {"routes.entry", replyError<std::vector<MeshRouteAdvertiseItem>>(R"([{"prefix":3}])"),
       R"(json: [0]: field "prefix": cannot unmarshal number into string)"},
      {"acl.priority", replyError<MeshTeamACLSimulateResult>(R"({"matched_priority":"1"})"),
       R"(json: field "matched_priority": cannot unmarshal string into integer)"},
      {"assign.ip", replyError<MeshExitAssignmentResult>(R"({"exit_peer_ip":[]})"),
       R"(json: field "exit_peer_ip": cannot unmarshal array into string)"},
      {"presets.size",
       replyError<std::vector<MeshCountryPresetSummary>>(R"([{"size_v6":-2147483649}])"),
       R"(json: [0]: field "size_v6": number -2147483649 overflows 32-bit integer)"},
      {"preset.cidrs", replyError<MeshCountryPresetDetail>(R"({"cidrs_v6":["a",1]})"),
       R"(json: field "cidrs_v6": [1]: cannot unmarshal number into string)"},
  };
  // Each case goes through expectGolden, so a changed message is printed in a form ready to paste.
  for (const auto& c : cases) expectGolden(c.id, c.got, c.want);
}

}  // namespace
}  // namespace vover::api
