#pragma once

// Key material from ssh-keygen, the two real peers (OpenSSH sshd and the Go fake node), a
// TCP echo server and small helpers shared by the SSH tests.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ssh/client.hpp"
#include "support/process.hpp"

namespace vover::ssh::testing {

// Runs ssh-keygen with the arguments; a failure fails the test.
void Keygen(const std::vector<std::string>& args);
// A new unencrypted Ed25519 (or "rsa") key pair at path and path.pub.
void NewKey(const std::string& path, const std::string& type = "ed25519");

struct Keys {
  vover::testing::TempDir dir{"vover-ssh"};
  std::string hostCA, userCA, otherCA;  // private key paths; ".pub" beside them
  std::string hostKey, hostCert;        // host certificate for 127.0.0.1 and localhost
  std::string userKey, userCert;        // principals root and zelk, signed by userCA
  std::string otherUserCert;            // the same user key, signed by otherCA

  PublicKey PublicOf(const std::string& pubPath) const;
  PublicKey HostCAKey() const { return PublicOf(hostCA + ".pub"); }
  // A certificate signer over the user key with the given certificate file.
  std::shared_ptr<const Signer> UserSigner(const std::string& certPath = "") const;
};
std::unique_ptr<Keys> MakeKeys();

// Connects to host:port (blocking), or -1.
int DialTcp(const std::string& address);
// A free TCP port on 127.0.0.1 (the tests run in a namespace of their own).
int FreePort();

ClientConfig MakeConfig(const Keys& keys, const std::string& user = "root");

base::Result<std::shared_ptr<Client>> Connect(const std::string& address, const ClientConfig& cfg,
                                              const base::Context& ctx = base::Context());

class Sshd {
 public:
  // Extra configuration lines are appended (RekeyLimit, Ciphers, ...).
  bool Start(const Keys& keys, const std::vector<std::string>& extra = {},
             const std::string& banner = "vover test banner\n");
  const std::string& Address() const { return addr_; }
  std::string Log() const { return proc_.Log(); }

 private:
  vover::testing::HelperProcess proc_;
  std::string addr_;
};

class FakeNode {
 public:
  // Starts the node with its flags and a JSON script (in the named network namespace when
  // one is given); waits until it listens. The binary is the build tree's, or the one
  // VOVER_FAKENODE names.
  bool Start(const std::vector<std::string>& args,
             const nlohmann::json& script = nlohmann::json::object(),
             const std::string& netns = "");
  const std::string& Address() const { return addr_; }
  const std::string& ControlPath() const { return control_; }
  std::vector<nlohmann::json> Events() const;
  // Waits until an event satisfies pred; the event, or null at the limit.
  nlohmann::json WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  nlohmann::json WaitEvent(const std::string& name,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends a control command and returns its answer; null when none comes within 30 s.
  nlohmann::json Command(const nlohmann::json& cmd) const;
  std::string Log() const { return proc_.Log(); }

 private:
  vover::testing::TempDir dir_{"vover-fakenode"};
  vover::testing::HelperProcess proc_;
  std::string addr_, control_;
};

// Echoes every TCP connection on 127.0.0.1 until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int Port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// The "direct-tcpip" open data for host:port from a made-up originator.
std::string DirectTcpip(const std::string& host, uint32_t port);

// The bytes of a position-dependent pattern, so that lost, repeated or moved data shows.
void FillPattern(uint64_t offset, uint8_t* buf, size_t len);
// The first offset where buf differs from the pattern, or -1.
int64_t CheckPattern(uint64_t offset, const uint8_t* buf, size_t len);

}  // namespace vover::ssh::testing
