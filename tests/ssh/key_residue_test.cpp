// What a key exchange leaves in freed memory. This binary replaces the C library's free and
// realloc: while a capture runs, every block the client's threads give back is copied before it
// goes, and the copies are then searched for the shared secret K and the keys derived from it.
// (Not built with the sanitizers, which bring their own allocator.)
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ssh/algorithms.hpp"
#include "ssh/cipher.hpp"
#include "ssh/client.hpp"
#include "ssh/kex.hpp"
#include "support.hpp"
#include "test_server.hpp"

extern "C" {
void __libc_free(void* p);
void* __libc_malloc(size_t n);
}

namespace {

// The copies of freed blocks, in memory of their own (mmap: never from the allocator).
constexpr size_t kArena = size_t{512} << 20;
char* gArena = nullptr;
std::atomic<size_t> gUsed{0};
std::atomic<bool> gCapturing{false};
std::atomic<bool> gOverflow{false};
// Set on threads whose frees are not the client's (the test's own server).
thread_local bool tNotCaptured = false;

void capture(void* p) {
  if (p == nullptr || !gCapturing.load(std::memory_order_relaxed) || tNotCaptured) return;
  size_t n = malloc_usable_size(p);
  size_t at = gUsed.fetch_add(n, std::memory_order_relaxed);
  if (at + n > kArena) {
    gOverflow = true;
    return;
  }
  std::memcpy(gArena + at, p, n);
}

}  // namespace

extern "C" void free(void* p) {
  capture(p);
  __libc_free(p);
}

// The C library's own realloc frees the old block inside itself: do it as malloc, copy, free,
// so the old block passes through free above.
extern "C" void* realloc(void* p, size_t n) {
  if (p == nullptr) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  void* q = __libc_malloc(n);
  if (q == nullptr) return nullptr;
  size_t old = malloc_usable_size(p);
  std::memcpy(q, p, old < n ? old : n);
  free(p);
  return q;
}

namespace vover::ssh::testing {
namespace {

using base::Context;
using vover::testing::ReadText;

// Where `secret` (or any 16-byte piece of it) occurs in the captured blocks.
std::vector<std::string> findPieces(std::string_view what, std::string_view secret) {
  std::vector<std::string> found;
  std::string_view arena(gArena, std::min(gUsed.load(), kArena));
  // Pieces of 16 bytes (the whole of a shorter secret), the last one flush with the end.
  size_t piece = std::min<size_t>(16, secret.size());
  for (size_t off = 0; off < secret.size(); off += piece) {
    size_t at = std::min(off, secret.size() - piece);
    if (arena.find(secret.substr(at, piece)) != std::string_view::npos) {
      found.push_back(std::string(what) + " bytes " + std::to_string(at) + "+");
    }
  }
  return found;
}

class KeyResidueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = MakeKeys().release();
    void* m = mmap(nullptr, kArena, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    gArena = static_cast<char*>(m);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
    munmap(gArena, kArena);
    gArena = nullptr;
  }
  static Keys* keys_;
};

Keys* KeyResidueTest::keys_ = nullptr;

TEST_F(KeyResidueTest, NoFreedBlockHoldsTheSharedSecretOrADerivedKey) {
  for (const auto& cipher : DefaultCiphers()) {
    SCOPED_TRACE(cipher);
    TestServerOptions o;
    auto priv = ParseOpenSSHPrivateKey(ReadText(keys_->hostKey));
    ASSERT_TRUE(priv);
    o.hostSeed = priv->ed25519Seed;
    o.hostCert = keys_->PublicOf(keys_->hostCert);
    o.cipher = cipher;
    ClientConfig cfg = MakeConfig(*keys_);
    cfg.timeout = std::chrono::seconds(5);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    auto server = std::make_unique<TestServer>(sv[1], o);
    base::Error serverErr;

    gUsed = 0;
    gOverflow = false;
    gCapturing = true;
    std::thread t([&] {
      tNotCaptured = true;
      serverErr = server->Handshake();
    });
    {
      auto c = Handshake(Context(), sv[0], "127.0.0.1:22", cfg);
      t.join();
      ASSERT_TRUE(c) << c.Err().Message();
      ASSERT_FALSE(serverErr) << serverErr.Message();
      EXPECT_EQ((*c)->Info().cipherCtoS, cipher);
      // The whole life of the connection, its end included.
    }
    gCapturing = false;
    ASSERT_FALSE(gOverflow);
    ASSERT_GT(gUsed.load(), 0u);

    // K as the server computed it, and the four keys of each direction from it.
    std::string shared = server->SharedSecret();
    std::string k = SharedSecretMpint(shared);
    std::string h = server->ExchangeHashValue();
    std::string sid = server->SessionId();
    std::vector<std::pair<std::string, std::string>> secrets = {{"K", shared}};
    for (char letter : {'A', 'B'}) {
      size_t n = CipherIVLength(cipher);
      if (n > 0) secrets.push_back({std::string("IV ") + letter, DeriveKey(k, h, letter, sid, n)});
    }
    for (char letter : {'C', 'D'}) {
      secrets.push_back(
          {std::string("key ") + letter, DeriveKey(k, h, letter, sid, CipherKeyLength(cipher))});
    }
    std::vector<std::string> found;
    for (const auto& [what, secret] : secrets) {
      for (auto& f : findPieces(what, secret)) found.push_back(f);
    }
    EXPECT_TRUE(found.empty()) << "in freed memory: " << ::testing::PrintToString(found);
    server.reset();
  }
}

}  // namespace
}  // namespace vover::ssh::testing
