// The country split: the split a connection's options ask for, the prefix list it installs
// towards the exit peer, and its refreshes (the node's push in session/mesh_events.cpp asks for
// one).
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "tunroute/cidrext.hpp"
#include "vover/daemon.hpp"

namespace vover::daemon {

namespace {

// The fetch of one refresh, under the connection's context.
constexpr base::Duration kCountryRefreshLimit = std::chrono::seconds(60);

// FNV-1a over the list, each entry closed by a byte no prefix text holds: enough to tell an
// unchanged list (whoever could forge a collision sends the list in the first place).
uint64_t listDigest(const std::vector<std::string>& list) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (const auto& s : list) {
    for (char c : s) mix(static_cast<unsigned char>(c));
    mix(0);
  }
  return h;
}

}  // namespace

base::Result<CountrySplit> resolveCountrySplit(const UpRequest& req) {
  const auto& include = req.ExitNodeCountryInclude;
  const auto& exclude = req.ExitNodeCountryExclude;
  const auto& extraInclude = req.ExitNodeExtraIncludeRoutes;
  const auto& extraExclude = req.ExitNodeExtraExcludeRoutes;
  if (!include.empty() && !exclude.empty()) {
    return base::Error::New(
        "exit_node_country_exclude and exit_node_country_include are mutually exclusive");
  }
  if (!extraInclude.empty() && !extraExclude.empty()) {
    return base::Error::New(
        "exit_node_extra_include_routes and exit_node_extra_exclude_routes are mutually "
        "exclusive");
  }
  if (include.size() > 1 || exclude.size() > 1) {
    return base::Error::New("only one country is supported in exit_node_country_include/exclude");
  }
  CountrySplit s;
  if (!include.empty()) {
    s = {tunroute::CountrySplitMode::kInclude, include, extraInclude, extraExclude};
  } else if (!exclude.empty()) {
    s = {tunroute::CountrySplitMode::kExclude, exclude, extraExclude, extraInclude};
  } else if (!extraInclude.empty()) {
    s = {tunroute::CountrySplitMode::kInclude, {}, extraInclude, {}};
  } else if (!extraExclude.empty()) {
    s = {tunroute::CountrySplitMode::kExclude, {}, extraExclude, {}};
  }
  return s;
}

void Daemon::applyCountrySplit() {
  {
    std::lock_guard<std::mutex> lk(mu);
    // Repeated pushes and exit changes must not pile up downloads and full nft loads, nor
    // let an older one finish last: they fold into one more refresh, which reads the options
    // and the exit peer when it starts.
    if (country.countryRefreshRunning) {
      country.countryRefreshPending = true;
      return;
    }
    country.countryRefreshRunning = true;
  }
  runCountryRefreshes();
}

void Daemon::runCountryRefreshes() {
  for (;;) {
    refreshCountrySplitOnce();
    std::lock_guard<std::mutex> lk(mu);
    if (!country.countryRefreshPending) {
      country.countryRefreshRunning = false;
      return;
    }
    country.countryRefreshPending = false;
  }
}

void Daemon::refreshCountrySplitOnce() {
  CountrySplit split;
  std::shared_ptr<tunroute::Router> r;
  std::shared_ptr<CountryPresetFetcher> fetcher;
  std::string address, token;
  bool enrolled = false;
  std::optional<base::Addr> exitIP;
  ConnRef conn;
  RouteToken routeToken;
  {
    std::lock_guard<std::mutex> lk(mu);
    split = {country.countrySplitMode, country.countrySplitCountries,
             country.countrySplitExtraRoutes, country.countrySplitOverrideRoutes};
    r = mesh.router;
    fetcher = country.countryPresetFetcher;
    address = persistent.ZelkAddress;
    if (persistent.MeshEnrollment) {
      enrolled = true;
      token = persistent.MeshEnrollment->DeviceToken;
    }
    if (exit.activeExitPeer && !exit.activeExitPeer->ClientIP.empty()) {
      if (auto a = base::Addr::Parse(exit.activeExitPeer->ClientIP)) exitIP = *a;
    }
    conn = currentConnLocked();
    // The split is the exit's: a clear or another exit meanwhile refuses it.
    routeToken = mesh.routeFence.TokenLocked();
  }
  if (!r || split.mode == tunroute::CountrySplitMode::kNone) return;
  if (!fetcher) {
    log::Warn("country-split: fetcher not initialized, skipping");
    return;
  }
  if (!enrolled || token.empty()) {
    log::Warn("country-split: device token missing, skipping");
    return;
  }

  const std::string countries = base::Join(split.countries, ",");
  // Under the connection's context: its teardown ends the download.
  auto [fctx, cancel] = base::WithTimeout(conn.ctx, kCountryRefreshLimit);
  base::ScopedCancel guard(cancel);
  auto fetched = fetcher->FetchMany(fctx, address, token, split.countries);
  if (!fetched) {
    if (conn.ctx.Done()) {
      log::Debug("country-split: refresh ended with its connection", {{"countries", countries}});
      return;
    }
    log::Warn("country-split: fetch presets failed, classifier not applied",
              {{"error", fetched.Err()}, {"countries", countries}});
    return;
  }
  // Computed under the router's cap: a hostile preset is refused before it costs memory, with
  // the error the router gives for too long a list.
  auto computed = cidrext::effectiveCountrySplitCIDRs(
      *fetched, split.extraRoutes, split.overrideRoutes, tunroute::kMaxCountrySplitPrefixes);
  if (!computed) {
    log::Warn("country-split: SetCountrySplit failed",
              {{"error", computed.Err()}, {"countries", countries}});
    return;
  }
  std::vector<std::string> effective = std::move(*computed);
  const uint64_t digest = listDigest(effective);
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The same list towards the same exit on the same router: a 304, an unchanged entity tag
    // or a push that changed nothing reloads nothing.
    if (country.countryInstalled && country.countryInstalled->gen == conn.gen &&
        !country.countryInstalled->router.owner_before(r) &&
        !r.owner_before(country.countryInstalled->router) &&
        country.countryInstalled->mode == split.mode &&
        country.countryInstalled->exitIP == exitIP &&
        country.countryInstalled->count == effective.size() &&
        country.countryInstalled->digest == digest) {
      log::Debug(
          "country-split: unchanged, classifier left as installed",
          {{"countries", countries}, {"cidr_count", static_cast<int64_t>(effective.size())}});
      return;
    }
    // Until this install succeeds, the router's split is not known; a clear meanwhile makes
    // this install's record stale.
    country.countryInstalled.reset();
    epoch = country.countryClearEpoch;
  }
  // An exit cleared or replaced, or a connection torn down, since the refresh began took its
  // split away: installing it now would send the countries' traffic to a peer that is no
  // longer the exit. A newly applied exit has asked for a refresh of its own.
  base::Error err;
  if (!mesh.routeFence.Apply(routeToken, RouteScope::kExit,
                             [&] { err = r->SetCountrySplit(split.mode, effective, exitIP); })) {
    log::Debug("country-split: exit changed during the refresh, not applied",
               {{"countries", countries}});
    return;
  }
  if (err) {
    log::Warn("country-split: SetCountrySplit failed", {{"error", err}, {"countries", countries}});
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    if (mesh.routeFence.CurrentLocked(routeToken, RouteScope::kExit) && mesh.router == r &&
        country.countryClearEpoch == epoch) {
      country.countryInstalled =
          InstalledCountrySplit{conn.gen, r, split.mode, exitIP, effective.size(), digest};
    }
  }
  log::Info("country-split applied",
            {{"mode", tunroute::CountrySplitModeText(split.mode)},
             {"countries", countries},
             {"cidr_count", static_cast<int64_t>(effective.size())},
             {"override_count", static_cast<int64_t>(split.overrideRoutes.size())}});
}

}  // namespace vover::daemon
