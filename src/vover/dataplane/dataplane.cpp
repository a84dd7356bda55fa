// The data plane's side of a session: the WireGuard preference asked for in "tun-setup", and
// the serving of the session, which the relay and WireGuard planes fill in.
#include <cmath>

#include "base/strings.hpp"
#include "log/log.hpp"
#include "tun/frame.hpp"
#include "tun/relay.hpp"
#include "vover/daemon.hpp"
#include "vover/dataplane/dataplane.hpp"
#include "vover/session/session.hpp"
#include "wg/keys.hpp"

namespace vover::daemon {

using base::Error;

// Chooses whether "tun-setup" asks the node for WireGuard. In "wg" mode the answer is always yes,
// or an error when there is no key. In "ssh" mode it is always no. In "auto" mode, and any other
// mode, the answer is yes only with a key and no active cooldown. The cooldown log runs only for
// "auto" and does not change the result.
base::Result<bool> Daemon::decideWGPreferred(const DataPlaneMode& mode, bool keyPresent,
                                             bool cooldownActive) {
  if (mode == kDataPlaneAuto && cooldownActive) {
    base::Duration remaining{0};
    {
      // wgSticky is shared state, so the deadline is read under mu and the log is written after
      // the lock is released.
      std::lock_guard<std::mutex> lk(mu);
      remaining = wgSticky.wgDisabledUntil.Sub(clock.WallNow());
    }
    // The cooldown may have expired between the caller's check and now, so the log shows 0 rather
    // than a negative remainder.
    if (remaining < base::Duration::zero()) remaining = base::Duration::zero();
    // For example, 12.6s left is logged as 13s.
    auto secs = std::chrono::round<std::chrono::seconds>(remaining);
    log::Debug("WG sticky-fallback active, requesting SSH frame-relay",
               {{"cooldown_remaining", base::Duration(secs)}});
  }
  // "wg" ignores the cooldown: an explicit request is never turned into the relay here.
  if (mode == kDataPlaneWG) {
    if (!keyPresent) return base::Error::New(std::string(kErrWGWithoutKey));
    return true;
  }
  if (mode == kDataPlaneSSH) return false;
  return keyPresent && !cooldownActive;
}

// Picks the plane from the node's reply, tears down, reuses or builds the interface, then blocks
// in the chosen serve loop until the session ends. WireGuard is used only with a key, a non-empty
// endpoint and server key in the reply, and a mode other than "ssh". For example, "auto" with a
// key but an empty WGEndpoint falls back to the relay.
base::Error Daemon::serveDataPlane(const ConnRef& conn, const DataPlaneSession& s) {
  const core::TunSetupResponse& resp = s.reply;
  bool useWG = s.keyPresent && !resp.WGEndpoint.empty() && !resp.WGServerPubKey.empty() &&
               s.mode != kDataPlaneSSH;
  // "wg" never degrades to the relay: a reply without WireGuard ends the session with an error.
  if (s.mode == kDataPlaneWG && !useWG) return Error::New(std::string(kErrWGWithoutEndpoint));
  if (!useWG && s.wgPreferred) {
    // Asked for WireGuard, the node answered with the relay: it no longer offers WireGuard, and
    // its old path is no reason to end this relay later.
    if (!storeIfCurrent(conn, [&] {
          wgSticky.lastWGEndpoint.reset();
          wgSticky.lastWGServerPubKey = wg::Key{};
        })) {
      return connectionEnded();
    }
  }

  bool hadInterface = s.hadInterface;
  bool haveWG = false, haveTun = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (!isCurrentConnLocked(conn)) return connectionEnded();
    haveWG = mesh.wgDev != nullptr;
    haveTun = mesh.tunDev != nullptr;
  }
  // A switch happens when WireGuard is wanted but there is no WireGuard device, or the relay is
  // wanted, there is no TUN device and a WireGuard device is left over. Without an earlier
  // interface nothing is torn down, because the else branch builds fresh.
  bool needSwitch = hadInterface && ((useWG && !haveWG) || (!useWG && !haveTun && haveWG));
  if (needSwitch) {
    log::Warn("data plane mode switch, tearing down current interface",
              {{"from", haveWG ? "wg" : "ssh"}, {"to", useWG ? "wg" : "ssh"}});
    if (!storeIfCurrent(conn, [&] { teardownDataPlaneLocked(); })) return connectionEnded();
    // This forces the build branch below for the new plane.
    hadInterface = false;
  }

  // Reuse path: the device and routes stay as they are. Only the DNS peers and the WireGuard
  // peer's key and endpoint are refreshed from this reply.
  if (hadInterface) {
    std::shared_ptr<tundns::Manager> dns;
    std::shared_ptr<wg::Device> wgd;
    {
      // Pointers are copied under mu and used after unlocking, so the DNS update and peer
      // reconfigure do not hold mu.
      std::lock_guard<std::mutex> lk(mu);
      dns = mesh.dnsManager;
      wgd = mesh.wgDev;
    }
    if (dns) dns->UpdatePeers(resp.Peers);
    if (useWG && wgd) {
      auto pub = wg::ParseKey(resp.WGServerPubKey);
      if (!pub) return pub.Err().Wrap("wg server pubkey on reconnect");
      // The lookup runs under the session context, so it ends with the session.
      auto endpoint = resolveWGEndpoint(s.session, resp.WGEndpoint);
      if (!endpoint) {
        return base::Wrapf(endpoint.Err(), "resolve wg endpoint on reconnect {}",
                           base::Quote(resp.WGEndpoint));
      }
      if (Error err = wgd->UpdatePeer(*pub, *endpoint)) {
        return err.Wrap("wg peer reconfigure on reconnect");
      }
    }
    // An exit bound through the previous node does not carry over to another node.
    reassertExitOnNodeChange(conn, resp);
  } else {
    if (useWG) {
      if (Error err = setupWGAndRoutes(conn, resp, s.wgPrivateKey)) {
        // Outside "wg", a WireGuard that cannot be built fails like one that never shakes
        // hands: after the threshold the next sessions ask for the relay instead of
        // reconnecting into the same failure.
        if (s.mode != kDataPlaneWG && !s.session.Done()) {
          std::pair<int, base::Time> miss{0, base::Time()};
          // The log is written only while the connection is current; fallback_until is empty when
          // the returned time is zero.
          if (storeIfCurrent(conn, [&] { miss = recordWGMissLocked(); })) {
            log::Warn("wg setup failed, falling back to reconnect",
                      {{"error", err},
                       {"fail_streak", miss.first},
                       {"threshold", kWGFailStreakThreshold},
                       {"fallback_until",
                        miss.second.IsZero() ? std::string() : miss.second.FormatSeconds()}});
          }
        }
        return err.Wrap("setup WG");
      }
    } else {
      if (Error err = setupTUNAndRoutes(conn, resp)) return err.Wrap("setup TUN");
    }
    // Advertise and exit settings are applied only on a freshly built interface; the reuse path
    // reasserts the exit instead.
    applyAdvertiseAndExit(conn, s.session, s.req, resp);
  }

  if (useWG) return serveWGSession(conn, s.session, s.conn, resp, s.mode);
  return serveRelaySession(conn, s.session, s.conn, s.mode);
}

// Marks the session running under mu, after checking that conn is current and that the plane's
// device exists, and copies the details the serve loop logs into out. When the connection has
// ended, out stays unfilled; the error is empty if the session is also done. Callers therefore
// test out's device, not the error.
base::Error Daemon::enterRunning(const ConnRef& conn, const base::Context& session,
                                 const core::TunSetupResponse* wgReply, RunningPlane* out) {
  {
    std::lock_guard<std::mutex> lk(mu);
    // "running" only for the current connection with a device: a Down that ran meanwhile
    // has the last word.
    if (!isCurrentConnLocked(conn)) return session.Done() ? Error() : connectionEnded();
    if (wgReply != nullptr) {
      if (!mesh.wgDev) return Error::New("serveWGSession: wgDev is nil (setup failed?)");
      out->wgDev = mesh.wgDev;
    } else {
      if (!mesh.tunDev) return Error::New("relay: no TUN device (torn down during set-up)");
      out->tunDev = mesh.tunDev;
    }
    out->ip = mesh.clientIP;
    out->nodeAddr = mesh.sshAddr;
    out->nodeHost = mesh.nodeHostname;
    out->gateway = mesh.gateway;
    out->subnet = mesh.subnet;
    // Setting the state in the same critical section as the currency check leaves no gap in which
    // a Down could run.
    setRunningLocked();
  }

  // The node selector records a success only after the session has become running.
  if (mesh.nodeSelector) mesh.nodeSelector->RecordSuccess();
  if (wgReply == nullptr) {
    log::Info("mesh connected", {{"ip", out->ip},
                                 {"gateway", out->gateway},
                                 {"subnet", out->subnet},
                                 {"hostname", localHostname()},
                                 {"data_plane", "ssh"},
                                 {"iface", out->tunDev->Name()}});
  } else {
    log::Info("mesh connected", {{"ip", out->ip},
                                 {"gateway", out->gateway},
                                 {"subnet", out->subnet},
                                 {"hostname", localHostname()},
                                 {"data_plane", "wg"},
                                 {"iface", kWGName},
                                 {"wg_endpoint", wgReply->WGEndpoint},
                                 {"wg_server_pubkey", wgReply->WGServerPubKey}});
  }
  return Error();
}

// Opens the mesh TUN channel, enters running, and starts peer resync, state sync and, in "auto"
// mode only, the WireGuard recovery probe. It then relays frames between the TUN device and the
// channel until either fails or relayCtx is cancelled. It returns no error when the session itself
// ended.
base::Error Daemon::serveRelaySession(const ConnRef& conn, const base::Context& session,
                                      std::shared_ptr<client::SSHConn> sc,
                                      const DataPlaneMode& mode) {
  // The client refuses every request the node sends on the channel.
  auto opened = sc->OpenChannel(session, core::kMeshChannelTun, "");
  if (!opened) return opened.Err().Wrap("opening mesh channel");
  std::shared_ptr<client::MeshChannel> ch = *opened;
  // The closer closes the channel on every return path, including early ones; a close error is
  // ignored.
  struct ChannelCloser {
    std::shared_ptr<client::MeshChannel> ch;
    ~ChannelCloser() { (void)ch->Close(); }
  } closer{ch};

  RunningPlane run;
  Error notRunning = enterRunning(conn, session, nullptr, &run);
  // notRunning may be empty when the session is already done, which the caller treats as a normal
  // end.
  if (!run.tunDev) return notRunning;

  auto [resyncCtx, resyncCancel] = base::WithCancel(session);
  tasks.Go("peer-resync",
           [this, conn, resyncCtx = resyncCtx, sc] { runPeerResync(conn, resyncCtx, sc); });

  // activeConn is published only while conn is current, and it is cleared below only if it still
  // holds sc, so a newer session's connection is never erased.
  storeIfCurrent(conn, [&] { mesh.activeConn = sc; });
  tasks.Go("state-sync", [this, conn, sc] { runStateSync(conn, sc); });

  auto [relayCtx, relayCancel] = base::WithCancel(session);
  if (mode == kDataPlaneAuto) {
    // The probe holds relayCancel. After enough successful WireGuard handshakes it cancels the
    // relay, ending this session so the next one can ask for WireGuard.
    tasks.Go("wg-recovery", [this, conn, relayCtx = relayCtx, relayCancel = relayCancel] {
      runWGRecoveryProbe(conn, relayCtx, relayCancel);
    });
  }

  tun::ChannelStream<client::MeshChannel> stream(ch);
  // This call blocks for the whole session.
  Error relayErr = tun::Relay(relayCtx, *run.tunDev, stream);

  resyncCancel();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (mesh.activeConn == sc) mesh.activeConn = nullptr;
  }

  // When the session ended, the end is expected: the state becomes reconnecting unless it is
  // stopped or in error.
  if (session.Done()) {
    relayCancel();
    // A keepalive time-out ends only the session: the connection lives on and reconnects.
    std::lock_guard<std::mutex> lk(mu);
    if (isCurrentConnLocked(conn) && state != State::kStopped && state != State::kError) {
      setStateLocked(State::kReconnecting);
    }
    return Error();
  }
  // A non-empty error is always returned here. It is the relay's own error, or else the reason
  // relayCtx ended (such as cancellation by the recovery probe), or else a synthetic cancellation.
  Error result = relayErr;
  if (!result) {
    result = relayCtx.Err();
    if (!result) result = Error::New("relay ended", base::ErrorKind::kCancelled);
  }
  // Cancelling only after relayCtx.Err() has been read keeps that read showing who ended the relay
  // rather than this cancel.
  relayCancel();
  log::Warn("mesh session dropped, reconnecting", {{"error", result},
                                                   {"ip", run.ip},
                                                   {"node_addr", run.nodeAddr},
                                                   {"node_hostname", run.nodeHost}});
  {
    std::lock_guard<std::mutex> lk(mu);
    if (isCurrentConnLocked(conn) && state != State::kStopped && state != State::kError) {
      setStateLocked(State::kReconnecting);
    }
  }
  return result;
}

}  // namespace vover::daemon
