/*
 * Runs external programs without a shell and finds them on PATH. Exec resolves argv[0] with
 * FindExecutable, creates three close-on-exec pipes, and spawns the child with posix_spawn on
 * those pipes with default signals. One poll loop then feeds standard input, drains both outputs
 * up to maxOutput, and kills the child on timeout or when the context ends. After the loop, Exec
 * reaps the child and turns the wait status into exitCode and err.
 */
#include "base/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/strings.hpp"

extern char** environ;

namespace vover::base {

namespace {

// Both ends are -1 until open succeeds; closeAll skips ends already closed by closeFd, because
// each closed end is set to -1.
struct Pipe {
  int r = -1;
  int w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeAll() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExecResult::OutputExcerpt(size_t max) const {
  std::string_view text = TrimSpace(stderrText);
  // Standard output is used only when standard error is empty after trimming.
  if (text.empty()) text = TrimSpace(stdoutText);
  return Truncate(text, max);
}

Result<std::string> FindExecutable(const std::string& name) {
  auto notFound = [&]() {
    return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH",
                      ErrorKind::kNotFound);
  };
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    // A name containing a slash is checked as given and never searched on PATH.
    if (executable(name)) return name;
    return Error::New("exec: " + Quote(name) + ": no such executable", ErrorKind::kNotFound);
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : Split(p, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (executable(full)) return full;
  }
  return notFound();
}

bool LookPath(const std::string& name) {
  return FindExecutable(name).Ok();
}

ExecResult Exec(const Context& ctx, const std::vector<std::string>& argv, const ExecOptions& opts) {
  ExecResult res;
  if (argv.empty()) {
    res.err = Error::New("exec: no command", ErrorKind::kInvalid);
    return res;
  }
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }
  // Looked up first, so a missing program is a clear error rather than a child exiting 127.
  auto program = FindExecutable(argv[0]);
  if (!program) {
    res.err = program.Err();
    return res;
  }
  Pipe in, out, errp;
  if (!in.open() || !out.open() || !errp.open()) {
    // errno is saved first, because the close calls below may change it.
    int e = errno;
    in.closeAll();
    out.closeAll();
    errp.closeAll();
    res.err = Error::FromErrno(e, "exec " + argv[0] + ": pipe");
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Each child end is dup2'd onto descriptors 0, 1 and 2; the copies lose close-on-exec, while the
  // O_CLOEXEC originals vanish at exec.
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, errp.w, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The daemon blocks SIGTERM/SIGINT and ignores SIGPIPE; a child must start clean.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, so rc goes straight to
  // FromErrno.
  int rc = posix_spawn(&pid, program->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends at once; its own copies of the write ends would otherwise
  // keep the output pipes from ever reaching end of file.
  closeFd(in.r);
  closeFd(out.w);
  closeFd(errp.w);
  if (rc != 0) {
    in.closeAll();
    out.closeAll();
    errp.closeAll();
    res.err = Error::FromErrno(rc, "exec: \"" + argv[0] + "\"");
    return res;
  }

  // Non-blocking ends let one poll loop serve all three streams, so a full pipe cannot stall the
  // others.
  for (int fd : {in.w, out.r, errp.r}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // With no input, closing the write end now gives the child end of file on its first read.
  if (opts.stdinText.empty()) closeFd(in.w);

  const SteadyTime deadline = SaturatingAdd(SteadyClock::now(), opts.timeout);
  size_t inOff = 0;
  bool killed = false;
  bool timedOut = false;
  bool exited = false;
  int status = 0;
  SteadyTime exitedAt{};
  char buf[16384];
  int ctxFd = ctx.Fd();

  // Kills only once, and never after the child has been reaped, since its pid could then belong to
  // another process; timeout records whether the deadline caused the kill.
  auto killChild = [&](bool timeout) {
    if (!killed && !exited) {
      ::kill(pid, SIGKILL);
      killed = true;
      timedOut = timeout;
    }
  };

  while (out.r >= 0 || errp.r >= 0 || in.w >= 0) {
    struct pollfd pfd[4];
    int n = 0;
    int idxIn = -1, idxOut = -1, idxErr = -1, idxCtx = -1;
    if (in.w >= 0) {
      idxIn = n;
      pfd[n++] = {in.w, POLLOUT, 0};
    }
    if (out.r >= 0) {
      idxOut = n;
      pfd[n++] = {out.r, POLLIN, 0};
    }
    if (errp.r >= 0) {
      idxErr = n;
      pfd[n++] = {errp.r, POLLIN, 0};
    }
    if (ctxFd >= 0 && !killed) {
      idxCtx = n;
      pfd[n++] = {ctxFd, POLLIN, 0};
    }
    auto now = SteadyClock::now();
    if (!killed && now >= deadline) killChild(true);
    // Poll wakes at least every 50 ms to reap the child and check the deadline. With 20 ms left,
    // the wait becomes 21 ms, so it wakes after the deadline rather than just before it.
    int waitMs = 50;
    if (!killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (left < waitMs) waitMs = static_cast<int>(left < 0 ? 0 : left + 1);
    }
    int pr = ::poll(pfd, static_cast<nfds_t>(n), waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (idxCtx >= 0 && (pfd[idxCtx].revents & POLLIN)) killChild(false);
    if (ctx.Done()) killChild(false);
    if (idxIn >= 0 && pfd[idxIn].revents) {
      // A hang-up means the child closed its input, so the rest of stdinText is dropped.
      if (pfd[idxIn].revents & (POLLERR | POLLHUP)) {
        closeFd(in.w);
      } else {
        ssize_t w = ::write(in.w, opts.stdinText.data() + inOff, opts.stdinText.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        // The write end closes once all input is written or on a real write error, which gives the
        // child end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || inOff >= opts.stdinText.size()) {
          closeFd(in.w);
        }
      }
    }
    auto drain = [&](int& fd, std::string& dst, int idx) {
      if (idx < 0 || pfd[idx].revents == 0) return;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          // Reading continues past maxOutput so the child never blocks on a full pipe, but only
          // room bytes are kept. For example, with maxOutput 100 and 90 bytes held, a 4096-byte
          // read keeps 10.
          size_t room = dst.size() < opts.maxOutput ? opts.maxOutput - dst.size() : 0;
          dst.append(buf, std::min(room, static_cast<size_t>(r)));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // A zero read (end of file) or a hard error closes the end, which drops it from later
        // polls.
        closeFd(fd);
        return;
      }
    };
    drain(out.r, res.stdoutText, idxOut);
    drain(errp.r, res.stderrText, idxErr);
    if (!exited) {
      // WNOHANG reaps without blocking; the reap time starts the 200 ms grace period for output
      // still in the pipes.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        exitedAt = SteadyClock::now();
      }
    }
    // A grandchild may hold the pipes open after the child is gone: stop reading soon.
    if (exited && SteadyClock::now() - exitedAt > std::chrono::milliseconds(200)) break;
    // After a kill, the loop stops once the clock is five seconds past the deadline, even if the
    // child is not yet reaped; the blocking waitpid below then waits for it.
    if (killed && !exited && SteadyClock::now() - deadline > std::chrono::seconds(5)) break;
  }
  in.closeAll();
  out.closeAll();
  errp.closeAll();
  if (!exited) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, 0);
      if (w == pid || (w < 0 && errno != EINTR)) break;
    }
  }
  // exitCode stays -1 unless the child exited normally, for example when a signal ended it.
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  }
  // Order matters: a timeout is reported as one even though the child died by SIGKILL, and a kill
  // caused by the context reports the context's error.
  if (timedOut) {
    res.err = Error::New("timed out after " + FormatDuration(opts.timeout), ErrorKind::kTimeout);
  } else if (killed) {
    res.err = ctx.Err() ? ctx.Err() : CanceledError();
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    res.err = Error::New(std::string("signal: ") + (sig == SIGKILL ? "killed" : strsignal(sig)));
  } else if (res.exitCode != 0) {
    res.err = Error::New("exit status " + std::to_string(res.exitCode));
  }
  return res;
}

}  // namespace vover::base
