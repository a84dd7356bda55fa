// The country-preset fetcher: one download per country through the control plane, revalidated
// with the cached copy's entity tag, and the cache file beside the state file.
#include "vover/policy/country_preset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/strings.hpp"
#include "log/log.hpp"
#include "tunroute/cidrext.hpp"

namespace vover::daemon {

namespace {

constexpr const char* kModule = "vover.country_preset";

size_t prefixCount(const api::MeshCountryPresetDetail& d) {
  return d.CIDRsV4.size() + d.CIDRsV6.size();
}

// An open directory, closed with its holder.
class dirFd {
 public:
  explicit dirFd(int fd = -1) : fd_(fd) {}
  ~dirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  dirFd(dirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping rather than closing hands the target's old descriptor to the source, which closes it
  // when it is destroyed, so no descriptor is leaked or closed twice.
  dirFd& operator=(dirFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Fetch runs its steps in a fixed order: it checks the code, opens the cache folder without
// creating it, reads any cached copy, and asks the control plane with that copy's entity tag. It
// falls back to the copy when the request fails, and stores a fresh answer in the cache.
class presetFetcher final : public CountryPresetFetcher {
 public:
  presetFetcher(std::string stateDir, DeviceTokenClientFactory newClient)
      : stateDir_(std::move(stateDir)), newClient_(std::move(newClient)) {}

  base::Result<api::MeshCountryPresetDetail> Fetch(const base::Context& ctx,
                                                   const std::string& zelkAddress,
                                                   const std::string& deviceToken,
                                                   const std::string& rawCode) override;

 private:
  std::string cacheDirPath() const;
  // The cache folder, only when it is a real directory of this user that nobody else can
  // write to: a planted file there would decide which traffic leaves natively. kNotFound
  // when it does not exist (and create is false).
  base::Result<dirFd> openCacheDirLocked(bool create);
  std::optional<countryPresetCached> readCacheLocked(int dir, const std::string& code,
                                                     const std::string& zelkAddress);
  base::Error writeCacheLocked(const std::string& code, const countryPresetCached& c);

  const std::string stateDir_;
  const DeviceTokenClientFactory newClient_;
  // Held for a whole fetch: fetches never overlap and a file is never written twice at once.
  std::mutex mu_;
};

// Trailing slashes are trimmed so that "/state" and "/state//" give the same path. A state dir of
// "/" keeps its single slash instead of producing "//".
std::string presetFetcher::cacheDirPath() const {
  std::string dir = stateDir_;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return (dir == "/" ? dir : dir + "/") + std::string(kCountryPresetDir);
}

base::Result<dirFd> presetFetcher::openCacheDirLocked(bool create) {
  const std::string path = cacheDirPath();
  const std::string parent = base::DirName(path);
  if (create) {
    if (base::Error err = base::MakeDirs(parent, 0755)) return err.Wrap("mkdir cache dir");
  }
  // The parent is opened first and the folder is then opened relative to it with O_NOFOLLOW. A
  // symlink in the folder's own place fails with ELOOP instead of being followed, and the checks
  // below run on the very descriptor that is later read from and written to.
  dirFd p(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (p.get() < 0) return base::Error::FromErrno(errno, "open " + parent);
  const std::string name(kCountryPresetDir);
  // EEXIST is accepted because an existing folder still has to pass the same ownership and mode
  // checks as a new one.
  if (create && ::mkdirat(p.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Error::FromErrno(errno, "mkdir cache dir: mkdir " + path);
  }
  dirFd d(::openat(p.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() < 0) {
    // A missing folder keeps its errno-based error, which Fetch tells apart as not found: no cache
    // yet, which is not a reason to stop writing one.
    if (errno == ENOENT) return base::Error::FromErrno(errno, "open " + path);
    if (errno == ELOOP || errno == ENOTDIR) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "{} is a link or not a directory", path);
    }
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  // The owner must be the effective uid, and neither group nor others may have write permission.
  // For example, mode 0775 is refused, while 0755 and 0700 pass.
  if (st.st_uid != ::geteuid()) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "{} is owned by uid {}", path, st.st_uid);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "{} is writable by group or others", path);
  }
  return d;
}

std::optional<countryPresetCached> presetFetcher::readCacheLocked(int dir, const std::string& code,
                                                                  const std::string& zelkAddress) {
  // The code has already been normalized to [a-z0-9], so the file name cannot contain a path
  // separator. The read is capped at kMaxCountryPresetCacheBytes.
  const std::string file = code + ".json";
  auto text = base::ReadFileAt(dir, file, kMaxCountryPresetCacheBytes);
  // Every failure yields nullopt, so Fetch continues without an entity tag. Only errors other than
  // not found are logged.
  if (!text) {
    if (!text.Err().Is(base::ErrorKind::kNotFound)) {
      log::Debug("country preset cache unreadable",
                 {{"module", kModule}, {"error", text.Err()}, {"country", code}});
    }
    return std::nullopt;
  }
  auto cached = decodeCountryPresetCache(*text);
  if (!cached) {
    log::Debug(
        "country preset cache ignored",
        {{"module", kModule},
         {"error", cached.Err().Wrap(fmt::format("parse cached preset {}", base::Quote(code)))},
         {"country", code}});
    return std::nullopt;
  }
  // A copy from another control plane is no copy of this one's preset: its tag could match
  // a tag here by chance.
  if (!cached->ZelkAddress.empty() && cached->ZelkAddress != zelkAddress) {
    log::Debug("country preset cache from another control plane ignored",
               {{"module", kModule}, {"country", code}});
    return std::nullopt;
  }
  return std::move(*cached);
}

base::Error presetFetcher::writeCacheLocked(const std::string& code, const countryPresetCached& c) {
  // Writing opens the folder with create set, so a missing folder is made with mode 0755 and then
  // vetted like an existing one.
  auto dir = openCacheDirLocked(/*create=*/true);
  if (!dir) return dir.Err();
  base::AtomicWriteOptions o;
  o.mode = 0644;
  // A torn file after a power cut only counts as no cache.
  o.sync = false;
  o.stepText = [](base::AtomicStep s) {
    return std::string(s == base::AtomicStep::kRename ? "rename cache" : "write cache tmp");
  };
  return base::WriteFileAtomicAt(dir->get(), code + ".json", encodeCountryPresetCache(c), o);
}

base::Result<api::MeshCountryPresetDetail> presetFetcher::Fetch(const base::Context& ctx,
                                                                const std::string& zelkAddress,
                                                                const std::string& deviceToken,
                                                                const std::string& rawCode) {
  // The lock is held across the network request as well, so a second caller waits for up to
  // kCountryPresetFetchTimeout.
  std::lock_guard<std::mutex> lk(mu_);
  // The code becomes a file name and a path segment: checked before anything is touched.
  auto code = normalizeCountryCode(rawCode);
  if (!code) return code.Err();

  bool cacheUsable = true;
  std::optional<countryPresetCached> cached;
  if (auto dir = openCacheDirLocked(/*create=*/false)) {
    cached = readCacheLocked(dir->get(), *code, zelkAddress);
  } else if (!dir.Err().Is(base::ErrorKind::kNotFound)) {
    // When the folder exists but fails the checks, the cache is neither read nor written for this
    // fetch. When the folder is missing, a fresh answer may still create it.
    cacheUsable = false;
    log::Warn("country preset cache folder not used",
              {{"module", kModule}, {"error", dir.Err()}, {"country", *code}});
  }

  auto client = newClient_(zelkAddress, deviceToken);
  if (!client) return client.Err();
  auto [dctx, cancel] = base::WithTimeout(ctx, kCountryPresetFetchTimeout);
  base::ScopedCancel guard(cancel);
  // Without a cached copy the entity tag is empty, so the request carries no revalidation tag.
  auto reply = (*client)->CountryPresetGet(dctx, *code, cached ? cached->ETag : std::string());
  // An oversized answer is turned into an error so that it takes the failure path below. A cached
  // copy, if there is one, is then served instead of the oversized list.
  if (reply && reply->detail && prefixCount(*reply->detail) > kMaxCountryPresetPrefixes) {
    reply = base::Errorf("country preset {}: {} prefixes, more than {}", base::Quote(*code),
                         prefixCount(*reply->detail), kMaxCountryPresetPrefixes);
  }
  if (!reply) {
    if (cached) {
      log::Warn("country preset fetch failed, using cached version",
                {{"module", kModule},
                 {"error", reply.Err()},
                 {"country", *code},
                 {"saved_at", cached->SavedAt.FormatUTC()}});
      return std::move(cached->Detail);
    }
    return base::Wrapf(reply.Err(), "fetch country preset {}", base::Quote(*code));
  }
  // A 304 response, or a reply without a detail, can only be served from the cache. With nothing
  // cached it is an error.
  if (reply->notModified || !reply->detail) {
    if (!cached) {
      return base::Errorf("server returned 304 but no cached preset for {}", base::Quote(*code));
    }
    return std::move(cached->Detail);
  }

  // The control plane's address is stored with the copy so that a later read under another control
  // plane ignores it.
  countryPresetCached fresh{reply->etag, std::move(*reply->detail), base::Time::Now(), zelkAddress};
  if (cacheUsable) {
    // A failed cache write is only logged, and the freshly fetched detail is still returned.
    if (base::Error err = writeCacheLocked(*code, fresh)) {
      log::Warn("failed to persist country preset cache",
                {{"module", kModule}, {"error", err}, {"country", *code}});
    }
  }
  return std::move(fresh.Detail);
}

}  // namespace

// This is all or nothing: the first country that fails, with no cached fallback, fails the whole
// call. Each country contributes its IPv4 list and then its IPv6 list to the merge, in the order
// the codes are given.
base::Result<std::vector<std::string>> CountryPresetFetcher::FetchMany(
    const base::Context& ctx, const std::string& zelkAddress, const std::string& deviceToken,
    const std::vector<std::string>& codes) {
  std::vector<api::MeshCountryPresetDetail> details;
  details.reserve(codes.size());
  for (const auto& code : codes) {
    auto d = Fetch(ctx, zelkAddress, deviceToken, code);
    if (!d) return d.Err();
    details.push_back(std::move(*d));
  }
  // The pointers are taken only after the details vector is complete, so no reallocation can move
  // the lists they point to.
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& d : details) {
    lists.push_back(&d.CIDRsV4);
    lists.push_back(&d.CIDRsV6);
  }
  return cidrext::mergePresetCIDRs(lists);
}

std::shared_ptr<CountryPresetFetcher> NewCountryPresetFetcher(const std::string& stateDir,
                                                              DeviceTokenClientFactory newClient) {
  return std::make_shared<presetFetcher>(stateDir, std::move(newClient));
}

// Surrounding spaces are trimmed and the text is lowercased, then only ASCII letters and digits
// are allowed. For example, " DE " becomes "de", while "d-e" or an all-space code is refused, and
// the error quotes the raw input. The length is not limited here.
base::Result<std::string> normalizeCountryCode(std::string_view raw) {
  std::string code = base::ToLower(base::TrimSpace(raw));
  if (code.empty()) return base::Error::New("empty country code", base::ErrorKind::kInvalid);
  for (char c : code) {
    if ((c < 'a' || c > 'z') && (c < '0' || c > '9')) {
      return base::KindErrorf(base::ErrorKind::kInvalid, "invalid country code {}",
                              base::Quote(raw));
    }
  }
  return code;
}

namespace {

using base::json::Field;

base::Json savedAtJson(const base::Time& t) {
  return t.FormatUTC();
}

// This runs as the detail field's check during decoding. A cache file over the cap is therefore
// refused just like an oversized fresh answer, and the refusal shows up as an unreadable cache.
base::Error prefixLimit(const char*, api::MeshCountryPresetDetail& d) {
  if (prefixCount(d) > kMaxCountryPresetPrefixes) {
    return base::KindErrorf(base::ErrorKind::kInvalid, "{} prefixes, more than {}", prefixCount(d),
                            kMaxCountryPresetPrefixes);
  }
  return base::Error();
}

// The same field table drives both encoding and decoding, so both use the same JSON keys. saved_at
// is written as UTC text.
constexpr auto countryPresetCachedFields() {
  using R = countryPresetCached;
  return std::tuple{
      Field("etag", &R::ETag),
      Field("detail", &R::Detail).Check(prefixLimit),
      Field("saved_at", &R::SavedAt).Encode(savedAtJson),
      Field("zelk_address", &R::ZelkAddress),
  };
}

}  // namespace

std::string encodeCountryPresetCache(const countryPresetCached& c) {
  return base::DumpJson(base::json::EncodeFields(c, countryPresetCachedFields()));
}

base::Result<countryPresetCached> decodeCountryPresetCache(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return j.Err();
  countryPresetCached c;
  if (base::Error err = base::json::DecodeObjectFields(*j, c, countryPresetCachedFields())) {
    return err;
  }
  // A null or absent detail reads as an empty one, which the prefix check lets pass; the file
  // must hold a real one.
  auto detail = j->find("detail");
  if (detail == j->end() || !detail->is_object()) {
    return base::Error::New("no preset detail", base::ErrorKind::kInvalid);
  }
  return c;
}

}  // namespace vover::daemon
