/*
 * Caches DNS replies under a text key built from the lowercased name, type and class, plus query
 * flags. Get returns a copy whose TTLs are lowered by the whole seconds since the store. Put
 * parses a reply and records the offsets of its TTL fields. It then sets a lifetime from the rcode
 * and records, and evicts the oldest stores until both the entry limit and the byte budget fit.
 * The map holds the entries and the list holds the store order; each entry keeps its list
 * iterator, so eraseLocked removes both in constant time. mu is shared for reads and exclusive for
 * writes. Between StartPurge and StopPurge a periodic pass drops expired entries.
 */
#include "tundns/resolver/cache.hpp"

#include <algorithm>
#include <mutex>

#include "base/byteorder.hpp"

namespace vover::tundns::resolver {

namespace {

struct Mnemonic {
  uint16_t code;
  const char* text;
};

// Searched linearly. Codes not in the table print as "TYPE" followed by the number.
constexpr Mnemonic kTypes[] = {
    {1, "A"},           {2, "NS"},          {3, "MD"},      {4, "MF"},      {5, "CNAME"},
    {6, "SOA"},         {7, "MB"},          {8, "MG"},      {9, "MR"},      {10, "NULL"},
    {12, "PTR"},        {13, "HINFO"},      {14, "MINFO"},  {15, "MX"},     {16, "TXT"},
    {17, "RP"},         {18, "AFSDB"},      {19, "X25"},    {20, "ISDN"},   {21, "RT"},
    {23, "NSAP-PTR"},   {24, "SIG"},        {25, "KEY"},    {26, "PX"},     {27, "GPOS"},
    {28, "AAAA"},       {29, "LOC"},        {30, "NXT"},    {31, "EID"},    {32, "NIMLOC"},
    {33, "SRV"},        {34, "ATMA"},       {35, "NAPTR"},  {36, "KX"},     {37, "CERT"},
    {39, "DNAME"},      {41, "OPT"},        {42, "APL"},    {43, "DS"},     {44, "SSHFP"},
    {45, "IPSECKEY"},   {46, "RRSIG"},      {47, "NSEC"},   {48, "DNSKEY"}, {49, "DHCID"},
    {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},   {53, "SMIMEA"}, {55, "HIP"},
    {56, "NINFO"},      {57, "RKEY"},       {58, "TALINK"}, {59, "CDS"},    {60, "CDNSKEY"},
    {61, "OPENPGPKEY"}, {62, "CSYNC"},      {63, "ZONEMD"}, {64, "SVCB"},   {65, "HTTPS"},
    {99, "SPF"},        {100, "UINFO"},     {101, "UID"},   {102, "GID"},   {103, "UNSPEC"},
    {104, "NID"},       {105, "L32"},       {106, "L64"},   {107, "LP"},    {108, "EUI48"},
    {109, "EUI64"},     {249, "TKEY"},      {250, "TSIG"},  {251, "IXFR"},  {252, "AXFR"},
    {253, "MAILB"},     {254, "MAILA"},     {255, "ANY"},   {256, "URI"},   {257, "CAA"},
    {258, "AVC"},       {260, "AMTRELAY"},  {32768, "TA"},  {32769, "DLV"},
};

constexpr Mnemonic kClasses[] = {
    {1, "IN"}, {2, "CS"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"},
};

// Returns nullptr for an unknown code, so callers choose the numeric form.
template <size_t N>
const char* lookup(const Mnemonic (&table)[N], uint16_t code) {
  for (const auto& m : table) {
    if (m.code == code) return m.text;
  }
  return nullptr;
}

// Lifetimes of what the cache keeps.
constexpr uint32_t kMinTTL = 5;
// Positive replies are clamped: a minimum TTL of 0 is kept 5 s, and one of 86400 is kept 3600 s.
constexpr uint32_t kMaxTTL = 3600;
// NXDOMAIN replies are kept this long whatever records they carry.
constexpr base::Duration kNegativeTTL = std::chrono::seconds(30);

// Example: key "a.zelk|A|IN" (11 bytes), a 60-byte reply and one TTL offset give 22 + 60 + 4 + 96
// = 182.
size_t entryCost(const std::string& key, const cacheEntry& e) {
  // The bytes an entry holds, roughly: its key twice (map and order), the reply and offsets.
  return 2 * key.size() + e.msg.size() + 4 * e.ttlOffsets.size() + 96;
}

}  // namespace

std::string typeMnemonic(uint16_t type) {
  if (const char* t = lookup(kTypes, type)) return t;
  return "TYPE" + std::to_string(type);
}

std::string classMnemonic(uint16_t qclass) {
  if (const char* t = lookup(kClasses, qclass)) return t;
  return "CLASS" + std::to_string(qclass);
}

// Example: ("host.zelk", 1, 1) gives "host.zelk|A|IN", and type 999 gives "host.zelk|TYPE999|IN".
std::string keyOfText(std::string_view lowerName, uint16_t type, uint16_t qclass) {
  std::string k;
  const char* t = lookup(kTypes, type);
  const char* c = lookup(kClasses, qclass);
  k.reserve(lowerName.size() + 16);
  k.append(lowerName);
  k.push_back('|');
  if (t != nullptr) {
    k.append(t);
  } else {
    k.append(typeMnemonic(type));
  }
  k.push_back('|');
  if (c != nullptr) {
    k.append(c);
  } else {
    k.append(classMnemonic(qclass));
  }
  return k;
}

// The suffixes keep queries that differ in CD, DO or RD in separate entries. For example, DO set
// with RD clear gives "...|A|IN|DO|NORD".
std::string keyOfQuery(std::string_view lowerName, const wire::MessageInfo& query) {
  const wire::Question& q = query.question;
  std::string k = keyOfText(lowerName, q.type, q.qclass);
  if (query.header.flags & wire::kFlagCD) k.append("|CD");
  if (query.dnssecOK) k.append("|DO");
  if (!(query.header.flags & wire::kFlagRD)) k.append("|NORD");
  return k;
}

std::string keyOf(const wire::Name& name, uint16_t type, uint16_t qclass) {
  // Adds no flag suffixes, so the Question-based Get and Put never see entries stored under keys
  // from keyOfQuery that carry suffixes.
  return keyOfText(wire::NameText(name, true), type, qclass);
}

std::optional<base::Duration> computeTTL(const wire::MessageInfo& reply) {
  uint8_t rcode = reply.header.Rcode();
  // Only NOERROR with at least one answer, and with answerAuthorityRecords above 0, counts as
  // positive. NOERROR with no answers, SERVFAIL and other rcodes give nullopt, so Put stores
  // nothing.
  if (rcode == wire::kRcodeNoError && reply.header.ancount > 0 &&
      reply.answerAuthorityRecords > 0) {
    uint32_t ttl = std::clamp(reply.minTTL, kMinTTL, kMaxTTL);
    return std::chrono::seconds(ttl);
  }
  if (rcode == wire::kRcodeNXDomain) return kNegativeTTL;
  return std::nullopt;
}

void decrementTTL(uint8_t* msg, size_t len, const std::vector<uint32_t>& ttlOffsets,
                  uint32_t elapsed) {
  for (uint32_t off : ttlOffsets) {
    // An offset whose four bytes would pass the end of the buffer is skipped, not written.
    if (size_t{off} + 4 > len) continue;
    uint32_t ttl = base::LoadBE32(msg + off);
    // Floors at 1. For example, TTL 300 after 120 s becomes 180, and TTL 60 after 90 s becomes 1,
    // never 0.
    base::StoreBE32(msg + off, ttl > elapsed ? ttl - elapsed : 1);
  }
}

dnsCache::dnsCache(base::Clock& clock, size_t maxEntries, size_t maxBytes)
    : now(clock), maxEntries(maxEntries), maxBytes(maxBytes) {}

// Stops the timer callback, which captures this, before the cache is destroyed.
dnsCache::~dnsCache() {
  StopPurge();
}

bool dnsCache::Get(const std::string& key, std::vector<uint8_t>& out) const {
  base::SteadyTime t = now.Now();
  std::shared_lock lk(mu);
  auto it = c.find(key);
  // An expired entry is left in place here. Get is const under a shared lock, so Purge or a Put
  // removes it later.
  if (it == c.end() || t >= it->second.expiresAt) return false;
  const cacheEntry& e = it->second;
  out.assign(e.msg.begin(), e.msg.end());
  auto elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t - e.storedAt).count();
  // A clock reading before storedAt counts as no time passed.
  if (elapsedNs < 0) elapsedNs = 0;
  // Whole seconds, rounded down: 2.9 s after the store counts as 2.
  uint64_t elapsed = static_cast<uint64_t>(elapsedNs) / 1000000000u;
  decrementTTL(out.data(), out.size(), e.ttlOffsets,
               elapsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(elapsed));
  return true;
}

bool dnsCache::Get(const wire::Question& q, std::vector<uint8_t>& out) const {
  return Get(keyOf(q.name, q.type, q.qclass), out);
}

bool dnsCache::Put(const std::string& key, const uint8_t* reply, size_t len) {
  if (reply == nullptr || len == 0) return false;
  wire::MessageInfo info;
  cacheEntry e;
  if (wire::ReadMessage(reply, len, &info, &e.ttlOffsets) != wire::Status::kOk) return false;
  // A hit writes the asker's spelling over the question's name, which needs it in plain form.
  if (!info.hasQuestion || info.question.compressed) return false;
  auto ttl = computeTTL(info);
  if (!ttl) return false;
  e.msg.assign(reply, reply + len);
  e.storedAt = now.Now();
  e.expiresAt = base::SaturatingAdd(e.storedAt, *ttl);
  size_t cost = entryCost(key, e);
  // An entry larger than the whole budget, or a cache with no capacity, is refused before locking.
  // Otherwise the loop below would evict everything for an entry that still cannot fit.
  if (cost > maxBytes || maxEntries == 0) return false;

  std::unique_lock lk(mu);
  // Replacing a key first removes the old entry, so its cost and its order slot do not linger.
  if (auto it = c.find(key); it != c.end()) eraseLocked(it);
  // Oldest stores go first when the cache is full.
  while (!order.empty() && (c.size() >= maxEntries || bytes + cost > maxBytes)) {
    eraseLocked(c.find(order.front()));
  }
  order.push_back(key);
  e.order = std::prev(order.end());
  bytes += cost;
  c.emplace(key, std::move(e));
  return true;
}

bool dnsCache::Put(const wire::Question& q, const uint8_t* reply, size_t len) {
  return Put(keyOf(q.name, q.type, q.qclass), reply, len);
}

void dnsCache::eraseLocked(std::unordered_map<std::string, cacheEntry>::iterator it) {
  // The cost is recomputed from the same key and entry as at Put, which have not changed since, so
  // bytes drops by exactly what Put added.
  bytes -= entryCost(it->first, it->second);
  order.erase(it->second.order);
  c.erase(it);
}

void dnsCache::Flush() {
  std::unique_lock lk(mu);
  c.clear();
  order.clear();
  bytes = 0;
}

void dnsCache::Purge() {
  base::SteadyTime t = now.Now();
  std::unique_lock lk(mu);
  for (auto it = c.begin(); it != c.end();) {
    // Taken before the erase, because erasing invalidates it.
    auto next = std::next(it);
    if (t >= it->second.expiresAt) eraseLocked(it);
    it = next;
  }
}

size_t dnsCache::Len() const {
  std::shared_lock lk(mu);
  return c.size();
}

size_t dnsCache::Bytes() const {
  std::shared_lock lk(mu);
  return bytes;
}

void dnsCache::StartPurge() {
  // A second StartPurge while a purge is running does nothing.
  if (purgeCancel) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  purgeCancel = cancel;
  // A pass only holds the cache's own lock: it runs on the timer thread.
  base::Every(now, ctx, kCachePurgeInterval, base::RunOnTimerThread, [this] {
    Purge();
    return true;
  });
}

void dnsCache::StopPurge() {
  if (!purgeCancel) return;
  // Once the cancel returns, no pass runs or is left to run.
  purgeCancel();
  // Reset, so StartPurge can start a purge again and a repeated StopPurge does nothing.
  purgeCancel = base::CancelFunc();
}

}  // namespace vover::tundns::resolver
