#pragma once

// The exit world: a MeshWorld whose node side (the "uplink", the client's gateway) holds the
// fake control plane (198.51.100.10, "cp.e2e.test") apart from the fake node (198.51.100.1,
// with a TUN device) and a second fake node (198.51.100.3). Traffic the nodes take from their
// TUN devices that is not for the mesh goes to the "exit" namespace (mesh 100.64.0.9 and
// fd7a:115c:a1e0::9), which masquerades it as 192.0.2.9 / 2001:db8:9::9 towards "internet":
// the server (203.0.113.10, 2001:db8:ffff::10, and 203.0.113.20, 2001:db8:ffff::20 for traffic
// that is to take another path) that answers with the source it saw, the upstream dnsmasq
// (203.0.113.53) and dnsmasq on the six bootstrap resolvers' addresses.
// Direct traffic from the client reaches "internet" through the uplink, which counts what
// arrives from the client for the internet's ranges (the leak counter). Every namespace is made
// by the test, and nothing is routed out of them.
#include <memory>
#include <string>
#include <vector>

#include "mesh_world.hpp"

namespace vover::testing {

inline constexpr char kCPIP[] = "198.51.100.10";
inline constexpr char kNode2IP[] = "198.51.100.3";
inline constexpr char kServer4[] = "203.0.113.10";
inline constexpr char kServer6[] = "2001:db8:ffff::10";
inline constexpr char kOtherServer4[] = "203.0.113.20";
inline constexpr char kOtherServer6[] = "2001:db8:ffff::20";
inline constexpr char kExitMesh4[] = "100.64.0.9";
inline constexpr char kExitMasq4[] = "192.0.2.9";
inline constexpr char kExitMasq6[] = "2001:db8:9::9";

class ExitWorld {
 public:
  ExitWorld();
  ~ExitWorld();
  ExitWorld(const ExitWorld&) = delete;
  ExitWorld& operator=(const ExitWorld&) = delete;

  // Every namespace, server and node, the daemon started and enrolled with the control
  // plane's name.
  bool Start();

  MeshWorld& Mesh() { return *mesh_; }
  MeshNode& Node2() { return node2_; }
  const std::string& UplinkNs() const { return mesh_->NodeNs(); }
  const std::string& ExitNs() const { return exit_->Name(); }
  const std::string& InternetNs() const { return internet_->Name(); }

  // The peers the nodes list: "peer-1" and "exit-1" (an exit unless `exitIsExit` is false),
  // and `extra`. With `assigned`, "tun-setup" also assigns "exit-1" as the exit.
  static Json Peers(bool exitIsExit = true, const Json& extra = Json::array());
  // Both nodes' replies to "tun-setup", the state sync and the peer list, from now on.
  void SetPeers(const Json& peers, bool assigned = false);
  static Json NodeScript(const Json& peers, bool assigned);

  // "POST /api/v1/up" with the body (the relay plane added); the reply. The client's mesh
  // addresses are then routed to the node the session is on.
  ApiReply Up(Json body);
  // The nodes the control plane lists: the first, the second or both.
  void ListNodes(bool first, bool second);
  // Routes the client's mesh addresses to the node the session is on; its number.
  int FollowSession();
  // The node the session is on.
  MeshNode& SessionNode();
  ApiReply Down();

  // exit_tools.py in the client namespace ("tcp 203.0.113.10", ...): its output, trimmed.
  std::string Tool(const std::string& args) const;
  // What the server saw since the mark: "tcp <source>" / "udp <source>" lines.
  void MarkServer();
  std::vector<std::string> ServerSaw() const;

  // Packets from the client to the internet's ranges that went around the exit.
  uint64_t Leaks() const;
  void ResetLeaks();

  // The exit namespace drops everything it gets (and stops doing so).
  void ExitDropsAll(bool drop);
  // The bootstrap resolver at this address drops every query.
  void SilenceResolver(const std::string& ip);
  // The uplink sends the client's mesh addresses to node `n`'s TUN device (1 or 2).
  void RouteClientVia(int n);
  // Requests the control plane saw for a path ending in `tail`.
  std::vector<Json> CPRequests(const std::string& tail) const;
  // The client namespace's table 7170 has the exit's default route.
  bool HasExitDefault() const;

  std::string Logs() const;

 private:
  bool startServers();

  std::unique_ptr<MeshWorld> mesh_;
  std::unique_ptr<NetNs> exit_, internet_;
  std::vector<std::unique_ptr<Veth>> links_;
  MeshNode node2_;
  HelperProcess server_;
  std::vector<std::unique_ptr<HelperProcess>> dns_;
  TempDir tmp_{"vover-exit"};
  size_t serverMark_ = 0;
  Json node2Record_;
  Json peers_;
  bool assigned_ = false;
};

}  // namespace vover::testing
