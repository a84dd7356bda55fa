#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/task.hpp"
#include "tundns/wire/message.hpp"

namespace vover::tundns::resolver {

// Bounds on what the cache holds, so a flood of distinct names cannot grow it without end.
inline constexpr size_t kCacheMaxEntries = 10000;
inline constexpr size_t kCacheMaxBytes = 8 * 1024 * 1024;
inline constexpr base::Duration kCachePurgeInterval = std::chrono::seconds(60);

// "example.com.|A|IN": the lower-cased name, the type's and the class's mnemonics. Numbers
// without a mnemonic are written as RFC 3597 does ("TYPE65280", "CLASS7"), so two of them
// never share a key.
std::string keyOf(const wire::Name& name, uint16_t type, uint16_t qclass);
std::string keyOfText(std::string_view lowerName, uint16_t type, uint16_t qclass);
// The key of a forwarded query: keyOfText of its question, followed by what in the query
// changes the upstream's answer: "|CD" (checking disabled: unvalidated data), "|DO" (DNSSEC
// records wanted), "|NORD" (no recursion). A reply is thus only ever served to a query that
// would have got it from the upstream. (The EDNS size only decides truncation, which each hit
// does for its own client.)
std::string keyOfQuery(std::string_view lowerName, const wire::MessageInfo& query);
std::string typeMnemonic(uint16_t type);
std::string classMnemonic(uint16_t qclass);

// How long a reply may be kept, or nothing when it must not be: NOERROR with answers for its
// lowest answer or authority TTL within [5 s, 3600 s], NXDOMAIN for 30 s.
std::optional<base::Duration> computeTTL(const wire::MessageInfo& reply);

// Each TTL field at `ttlOffsets` lowered by `elapsed` seconds, never below 1.
void decrementTTL(uint8_t* msg, size_t len, const std::vector<uint32_t>& ttlOffsets,
                  uint32_t elapsed);

struct cacheEntry {
  base::SteadyTime storedAt;
  base::SteadyTime expiresAt;
  std::vector<uint8_t> msg;                // private copy of the reply
  std::vector<uint32_t> ttlOffsets;        // TTL fields to age (OPT records left out)
  std::list<std::string>::iterator order;  // place in the eviction order
};

// Replies of upstream servers by question, each kept for its own lifetime.
class dnsCache {
 public:
  explicit dnsCache(base::Clock& now, size_t maxEntries = kCacheMaxEntries,
                    size_t maxBytes = kCacheMaxBytes);
  ~dnsCache();
  dnsCache(const dnsCache&) = delete;
  dnsCache& operator=(const dnsCache&) = delete;

  // A fresh copy of the entry for `key` into `out`, every TTL aged by the whole seconds since
  // it was stored; false when there is none or it has run out.
  bool Get(const std::string& key, std::vector<uint8_t>& out) const;
  bool Get(const wire::Question& q, std::vector<uint8_t>& out) const;
  // Stores a private copy when computeTTL allows it; false when the reply was not kept
  // (not cacheable, unreadable, without a plain question name, or larger than the whole cache).
  bool Put(const std::string& key, const uint8_t* reply, size_t len);
  bool Put(const wire::Question& q, const uint8_t* reply, size_t len);
  void Flush();
  // Drops expired entries; the purge task runs it every 60 s.
  void Purge();
  size_t Len() const;
  size_t Bytes() const;

  // The purge every 60 s, for the life of the cache (or until StopPurge); no thread waits
  // between the passes.
  void StartPurge();
  void StopPurge();

 private:
  void eraseLocked(std::unordered_map<std::string, cacheEntry>::iterator it);

  base::Clock& now;
  const size_t maxEntries;
  const size_t maxBytes;
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, cacheEntry> c;
  std::list<std::string> order;  // oldest store first
  size_t bytes = 0;

  base::CancelFunc purgeCancel;
};

}  // namespace vover::tundns::resolver
