/*
 * Serves the local control API. Handler registers each method and exact path on one shared mux and
 * wraps the whole mux in authIPC. Each handler decodes a body if it has one, calls a single Daemon
 * method with the request's context, and answers through writeJSON or writeError. A body that does
 * not decode gets 400 and a daemon failure gets 500, except for the two traces, which answer 400
 * to their own failures too. Up, down and logout reply with a fresh status report, while the
 * events route holds the response open and streams frames until the request's context ends.
 */
#include "vover/local_api/routes.hpp"

#include <nlohmann/json.hpp>

#include "base/channel.hpp"
#include "log/log.hpp"
#include "vover/local_api/request_body.hpp"

namespace vover::daemon {

namespace {

// Every success uses this status, including the headers of the event stream.
constexpr int kHTTPOK = 200;

void handleUp(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  UpRequest req;
  if (base::Error err = decodeBody(r.body, req)) {
    writeError(w, kHTTPBadRequest, err.Message());
    return;
  }
  // The request's context ends when the caller hangs up, which ends Up's wait.
  if (base::Error err = d.Up(r.ctx, std::move(req))) {
    writeError(w, kHTTPInternalError, err.Message());
    return;
  }
  // Status is read only after Up returns, so the reply shows the state Up left behind, not the
  // state at the time of the request.
  writeJSON(w, kHTTPOK, ToJson(d.Status()));
}

void handleDown(Daemon& d, ipc::Request&, ipc::ResponseWriter& w) {
  if (base::Error err = d.Down()) {
    writeError(w, kHTTPInternalError, err.Message());
    return;
  }
  // As with up, the report is taken after Down has finished, so it reflects the stopped session.
  writeJSON(w, kHTTPOK, ToJson(d.Status()));
}

void handleStatus(Daemon& d, ipc::Request&, ipc::ResponseWriter& w) {
  writeJSON(w, kHTTPOK, ToJson(d.Status()));
}

void handleNodes(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  // Only the first value, and only exactly "1", asks for a probe.
  std::optional<std::string> probe = r.QueryValue("probe");
  // For example, "?probe=1" asks the daemon to probe, while "?probe=true", "?probe=0" and a
  // missing parameter all list the nodes without probing.
  auto nodes = d.Nodes(r.ctx, probe && *probe == "1");
  if (!nodes) {
    writeError(w, kHTTPInternalError, nodes.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*nodes));
}

void handleCountries(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  auto countries = d.Countries(r.ctx);
  if (!countries) {
    writeError(w, kHTTPInternalError, countries.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*countries));
}

void handleTeamDevices(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  auto devices = d.TeamDevices(r.ctx);
  if (!devices) {
    writeError(w, kHTTPInternalError, devices.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*devices));
}

// A route with a request body: the body decoded into Req (400 when it does not decode), then
// op's answer, or its failure with failStatus.
template <class Req, class Op>
void answerWithBody(ipc::Request& r, ipc::ResponseWriter& w, int failStatus, Op op) {
  Req req;
  if (base::Error err = decodeBody(r.body, req)) {
    writeError(w, kHTTPBadRequest, err.Message());
    return;
  }
  // op must return a result that tests false on failure and offers Err(), and its value needs a
  // ToJson overload, because both are used below.
  auto resp = op(req);
  if (!resp) {
    writeError(w, failStatus, resp.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*resp));
}

// Both traces answer their own failures 400: they are about the request (an unknown target,
// a session that is not up), not the daemon.
void handleTrace(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  // The lambda captures d and r by reference, which holds only because answerWithBody calls it
  // synchronously within this handler.
  answerWithBody<TraceRequest>(r, w, kHTTPBadRequest, [&](const TraceRequest& q) {
    return d.Trace(r.ctx, q.Target, q.Probes);
  });
}

void handleDebugACLTrace(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  answerWithBody<DebugACLTraceRequest>(r, w, kHTTPBadRequest, [&](const DebugACLTraceRequest& q) {
    return d.DebugACLTrace(r.ctx, q.Src, q.Dst, q.Proto, q.Port);
  });
}

void handleEnrollInit(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  EnrollInitRequest req;
  if (base::Error err = decodeBody(r.body, req)) {
    writeError(w, kHTTPBadRequest, err.Message());
    return;
  }
  // Unlike the traces, an enrolment failure is answered with 500.
  auto resp =
      d.EnrollInit(r.ctx, req.ZelkAddress, req.EnrollToken, req.Environment, req.RedirectURI);
  if (!resp) {
    writeError(w, kHTTPInternalError, resp.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*resp));
}

void handleEnrollPoll(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  EnrollPollRequest req;
  if (base::Error err = decodeBody(r.body, req)) {
    writeError(w, kHTTPBadRequest, err.Message());
    return;
  }
  auto resp = d.EnrollPoll(r.ctx, req.ZelkAddress, req.DeviceCode);
  if (!resp) {
    writeError(w, kHTTPInternalError, resp.Err().Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(*resp));
}

void handleLogout(Daemon& d, ipc::Request&, ipc::ResponseWriter& w) {
  if (base::Error err = d.Logout()) {
    writeError(w, kHTTPInternalError, err.Message());
    return;
  }
  writeJSON(w, kHTTPOK, ToJson(d.Status()));
}

// Server-sent events: one "data: <json>\n\n" frame per event, flushed at once, until the
// client goes away.
void handleEvents(Daemon& d, ipc::Request& r, ipc::ResponseWriter& w) {
  // Subscribed before the headers go out, so a client that has seen them misses nothing.
  base::Chan<Event> ch = d.Subscribe();
  // Its destructor runs on every return path, so the daemon drops this subscriber once the stream
  // ends for any reason.
  struct Unsubscriber {
    Daemon& d;
    base::Chan<Event> ch;
    ~Unsubscriber() { d.Unsubscribe(ch); }
  } unsubscriber{d, ch};

  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  // This asks a buffering proxy in front of the socket to pass frames through at once.
  w.SetHeader("X-Accel-Buffering", "no");
  w.WriteHeader(kHTTPOK);
  // The flush sends the headers before the first event arrives, so the client knows the stream is
  // open.
  w.Flush();

  for (;;) {
    std::optional<Event> ev = ch.Recv(r.ctx);
    // An empty result ends the stream, and that return also runs the unsubscriber.
    if (!ev) return;
    auto text = EncodeEvent(*ev);
    if (!text) {
      log::Error("failed to serialize SSE event", {{"error", text.Err()}});
      // A serialisation failure drops only this one event; the stream goes on with the next.
      continue;
    }
    // Write failures are ignored: the stream ends with the request's context alone.
    w.Write("data: ");
    w.Write(*text);
    w.Write("\n\n");
    w.Flush();
  }
}

}  // namespace

void writeJSON(ipc::ResponseWriter& w, int status, const base::Json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  // The status and headers are committed before the body is written, so a failed write cannot
  // change the answer and is only logged.
  if (!w.Write(base::DumpJson(value) + "\n")) {
    log::Error(
        "failed to write JSON response",
        {{"error", base::Error::New("write: the client has gone", base::ErrorKind::kClosed)}});
  }
}

void writeError(ipc::ResponseWriter& w, int status, const std::string& message) {
  base::Json body = base::Json::object();
  body["error"] = message;
  writeJSON(w, status, body);
}

ipc::Handler authIPC(Daemon& d, ipc::Handler next) {
  return [&d, next = std::move(next)](ipc::Request& r, ipc::ResponseWriter& w) {
    // The uid is passed together with the known flag, and the daemon alone decides what happens
    // when the credentials are unknown.
    if (!d.authorizeIPCPeer(r.peer.uid, r.peer.known)) {
      writeError(w, kHTTPForbidden, kForbiddenMessage);
      return;
    }
    next(r, w);
  };
}

ipc::Handler Handler(Daemon& d) {
  // The mux is shared so that the closure returned below keeps it alive after Handler returns.
  auto mux = std::make_shared<ipc::Mux>();
  auto route = [&](const char* method, const char* path,
                   void (*fn)(Daemon&, ipc::Request&, ipc::ResponseWriter&)) {
    // The inner closure captures d by reference, which is why the daemon must outlive every
    // request.
    mux->Handle(method, path, [&d, fn](ipc::Request& r, ipc::ResponseWriter& w) { fn(d, r, w); });
  };
  route("POST", "/api/v1/up", handleUp);
  route("POST", "/api/v1/down", handleDown);
  route("GET", "/api/v1/status", handleStatus);
  route("GET", "/api/v1/mesh/nodes", handleNodes);
  route("GET", "/api/v1/mesh/countries", handleCountries);
  route("GET", "/api/v1/mesh/team-devices", handleTeamDevices);
  route("POST", "/api/v1/mesh/trace", handleTrace);
  route("POST", "/api/v1/mesh/debug/acl-trace", handleDebugACLTrace);
  route("GET", "/api/v1/events", handleEvents);
  route("POST", "/api/v1/mesh/enroll/init", handleEnrollInit);
  route("POST", "/api/v1/mesh/enroll/poll", handleEnrollPoll);
  route("POST", "/api/v1/mesh/logout", handleLogout);
  // The owner check wraps the mux, so even a 404 or 405 answer is given only to an authorised
  // caller.
  return authIPC(d, [mux](ipc::Request& r, ipc::ResponseWriter& w) { mux->Serve(r, w); });
}

}  // namespace vover::daemon
