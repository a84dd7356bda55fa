#pragma once

// The stub's UDP and TCP listeners: plain threads around poll(2). They know nothing of DNS
// beyond framing; every query goes to a QueryHandler.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "tundns/resolver/exchange.hpp"

namespace vover::tundns::resolver {

enum class Transport { kUDP, kTCP };

// How far a handler may go for one query.
enum class Phase {
  kFast,        // answer only what needs no upstream; say kSlow otherwise
  kBlocking,    // ask upstreams as needed
  kOverloaded,  // too many exchanges in flight: answer without asking upstreams
};

enum class Outcome { kReply, kDrop, kSlow };

class QueryHandler {
 public:
  virtual ~QueryHandler() = default;
  // `ctx` ends when the server shuts down; upstream exchanges end with it.
  virtual Outcome Handle(const base::Context& ctx, const uint8_t* query, size_t len, Transport t,
                         Phase phase, std::vector<uint8_t>& reply) = 0;
  // Names the question a slow query asks upstream, so identical ones in flight share one
  // exchange; "" when the query must go alone.
  virtual std::string FlightKey(const uint8_t*, size_t) { return {}; }
  // Fits the reply to another query of the same flight key to this one.
  virtual void Adapt(const uint8_t*, size_t, Transport, std::vector<uint8_t>&) {}
};

struct ServerLimits {
  int udpWorkers = 2;  // threads reading the UDP socket
  // UDP exchanges with upstreams at once; one source (address and port) leads at most a
  // quarter of them, and waits on at most a quarter of kWaitersPerForward times as many
  // identical questions, so no single client can starve the others.
  size_t maxForwards = 256;
  size_t maxTCPConns = 64;                            // open TCP connections at once
  base::Duration tcpIdle = std::chrono::seconds(10);  // between queries on a connection
  base::Duration tcpWrite = std::chrono::seconds(5);  // to write one reply
};

// Queries that may wait on the exchanges in flight, per exchange slot.
inline constexpr size_t kWaitersPerForward = 4;

class udpServer : public std::enable_shared_from_this<udpServer> {
 public:
  udpServer(std::shared_ptr<QueryHandler> h, ServerLimits limits);
  ~udpServer();
  // Binds the socket; nothing is served before Serve.
  base::Error Listen(const SockAddr& addr);
  uint16_t Port() const;
  // Starts the serving tasks; the server must be owned by a shared_ptr.
  void Serve();
  // Ends the tasks and closes the socket.
  base::Error Shutdown();

 private:
  struct Waiter {
    std::vector<uint8_t> query;
    SockAddr client;
  };
  struct SourceLoad {
    size_t leading = 0;
    size_t waiting = 0;
  };
  enum class Admit { kLead, kJoined, kFull };

  void worker();
  // Books a slot for a slow query: it leads a new exchange, joins the one in flight for the
  // same key, or finds no room.
  Admit admit(const std::string& key, const SockAddr& client, const uint8_t* q, size_t len);
  void forward(std::vector<uint8_t> query, SockAddr client, std::string key);
  void sendTo(const std::vector<uint8_t>& reply, const SockAddr& client);

  std::shared_ptr<QueryHandler> handler_;
  ServerLimits limits_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<base::Task> workers_;
  base::TaskGroup forwards_;

  std::mutex flightMu_;  // guards what follows
  std::unordered_map<std::string, std::vector<Waiter>> flights_;
  std::unordered_map<std::string, SourceLoad> sources_;  // by the client's address bytes
  size_t leading_ = 0;
  size_t waiting_ = 0;
};

class tcpServer : public std::enable_shared_from_this<tcpServer> {
 public:
  tcpServer(std::shared_ptr<QueryHandler> h, ServerLimits limits);
  ~tcpServer();
  base::Error Listen(const SockAddr& addr);
  uint16_t Port() const;
  void Serve();
  base::Error Shutdown();

 private:
  void acceptLoop();
  void serveConn(int fd);

  std::shared_ptr<QueryHandler> handler_;
  ServerLimits limits_;
  int fd_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Task acceptor_;
  base::TaskGroup conns_;
};

}  // namespace vover::tundns::resolver
