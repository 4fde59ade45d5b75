#include "backend/pkginfo/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace pf::pkginfo {

namespace {

Error Errno(int e, std::string_view op) { return Error::FromCode(std::error_code(e, std::generic_category()), op); }

struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Status ExitStatus(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return Fail(fmt::format("exit status {}", WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) return Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(st))));
  return Fail(fmt::format("wait status {}", st));
}

}  // namespace

ToolRun RunTool(const std::vector<std::string>& argv, const ToolOptions& opts) {
  ToolRun run;
  if (argv.empty()) {
    run.status = Fail("no tool given");
    return run;
  }
  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    run.status = Fail(Errno(errno, "pipe"));
    return run;
  }
  Fd out_r{outp[0]}, out_w{outp[1]};
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    run.status = Fail(Errno(errno, "pipe"));
    return run;
  }
  Fd err_r{errp[0]}, err_w{errp[1]};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  // Descriptors the rest of the service opened without close-on-exec
  // (sockets, say) stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);  // ignored by the service, default for the tool
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Close();
  err_w.Close();
  if (rc != 0) {
    run.status = Fail(Errno(rc, "exec " + argv[0]));
    return run;
  }

  // The child's end, as a descriptor to poll beside the pipes. Its exit is
  // noticed without reaping it, so its group id cannot be reused before the
  // group is killed below.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  auto has_exited = [pid] {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
  };
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool exited = false;
  Status why;  // what ended the wait early
  auto drain = [&](Fd& fd, std::string& into) {
    char buf[16384];
    ssize_t got = ::read(fd.fd, buf, sizeof(buf));
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
      if (into.size() > opts.maxOutput && why) why = Fail(fmt::format("output exceeds {} bytes", opts.maxOutput));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Close();
    }
  };
  while (why && (out_r.fd >= 0 || err_r.fd >= 0 || !exited)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = Fail(Error(fmt::format("timed out after {}ms", opts.timeout.count()), ErrKind::Timeout));
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int io = -1, ie = -1, ip = -1;
    if (out_r.fd >= 0) io = static_cast<int>(n), fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) ie = static_cast<int>(n), fds[n++] = {err_r.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) ip = static_cast<int>(n), fds[n++] = {pidfd.fd, POLLIN, 0};
    // Once the tool has ended only what it left in the pipes is read; without
    // a process descriptor its end is looked for now and then.
    int wait_ms = exited ? 0 : pidfd.fd >= 0 ? static_cast<int>(std::min<int64_t>(left.count(), 1000)) : 20;
    int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = Fail(Errno(errno, "poll"));
      break;
    }
    if (io >= 0 && (fds[io].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_r, run.out);
    if (ie >= 0 && (fds[ie].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_r, run.err);
    if (exited && ready == 0) break;  // the pipes are empty and only others could still write
    if (!exited && (ip < 0 || (fds[ip].revents & POLLIN)) && has_exited()) exited = true;
  }
  // The group goes in every case: a tool that outlived its limit, and
  // anything an ended tool left behind.
  ::kill(-pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (run.out.size() > opts.maxOutput) run.out.resize(opts.maxOutput);
  if (run.err.size() > opts.maxOutput) run.err.resize(opts.maxOutput);
  run.status = why ? ExitStatus(wstatus) : why;
  return run;
}

}  // namespace pf::pkginfo
