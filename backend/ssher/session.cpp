#include "backend/ssher/session.h"

#include <poll.h>

namespace pf::ssher {

namespace detail {

Error Session::SshErr(std::string_view what) const {
  const char* e = ssh ? ssh_get_error(ssh) : "";
  std::string text = "ssh: " + std::string(what);
  if (e != nullptr && *e != '\0') text += std::string(": ") + e;
  return Error(text);
}

void Session::Main(LoginSpec spec, Settings st, Completion<Result<std::pair<std::string, std::string>>> done) {
  auto r = Open(spec, st);
  // The credential is needed for nothing else.
  std::fill(spec.value.begin(), spec.value.end(), '\0');
  if (!r) {
    Teardown();
    done(Fail(r.error()));
    return;
  }
  done(std::move(*r));
  Loop();
  Teardown();
}

// The owner loop.

bool Session::RunJobs() {
  std::vector<Job> batch;
  bool quit;
  {
    std::lock_guard lk(mu);
    batch.swap(jobs);
    quit = stop;
  }
  for (auto& j : batch) j(*this);
  return !quit;
}

namespace {
// Each pump reads at most kSocketRead bytes (libssh's own read size) and
// hands whole packets to the channels' data callbacks. A step pumps until a
// read comes short (the socket is drained) or this many pumps have run, then
// serves every channel, so each wake of a stream and each pass over the
// channels carries a batch.
constexpr uint64_t kSocketRead = 4096;
constexpr int kPumpsPerStep = 32;
}  // namespace

void Session::Loop() {
  for (;;) {
    if (!RunJobs()) return;
    // While a step moves bytes the next one follows at once: the jobs are
    // checked each time, and a wake left in the counter only costs one
    // empty turn when the loop waits again.
    if (Usable() && Step()) continue;
    pollfd fds[2] = {{wake.Get(), POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (Usable()) {
      socket_t fd = ssh_get_fd(ssh);
      if (fd >= 0) {
        short ev = POLLIN;
        if (ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) ev |= POLLOUT;
        fds[1] = {fd, ev, 0};
        n = 2;
      }
    }
    int rc = ::poll(fds, n, -1);
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake.Get(), &v, sizeof v);
    }
  }
}

// Whether to step again at once: work was done for a channel, request or
// command, or the socket may hold more. Otherwise the loop waits in poll,
// which returns at once for anything pending.
bool Session::Step() {
  // Taking the server's messages is libssh's one call that reads the socket
  // whatever the channels hold, and it takes the channel openings that
  // arrive.
  bool p = false, more = false;
  for (int i = 0; i < kPumpsPerStep && Usable(); ++i) {
    uint64_t before = sock_counter.in_bytes;
    p |= AcceptChannels();
    more = sock_counter.in_bytes - before >= kSocketRead;
    if (!more) break;
  }
  // A call in the pass may read the socket too, for any channel.
  const uint64_t before = sock_counter.in_bytes;
  p |= Pass();
  more |= sock_counter.in_bytes != before;
  CheckAlive();
  return Usable() && (p || more);
}

bool Session::Pass() {
  bool p = StepGlobal();
  for (auto it = cmds.begin(); it != cmds.end();) {
    p |= StepCmd(**it);
    it = (*it)->phase == Cmd::kDone ? cmds.erase(it) : std::next(it);
  }
  for (auto it = chans.begin(); it != chans.end();) {
    Chan& c = **it;
    p |= StepChan(c);
    if (c.lingering && (c.eof_sent || !c.ch || c.Failed())) {
      FreeChan(c);
      it = chans.erase(it);
    } else {
      ++it;
    }
  }
  return p;
}

void Session::CheckAlive() {
  if (!ssh || dead) return;
  if (ssh_is_connected(ssh) && !(ssh_get_status(ssh) & (SSH_CLOSED | SSH_CLOSED_ERROR))) return;
  Error e = SshErr("connection to " + server + " lost");
  dead = e;
  FailAll(e);
}

void Session::FreeChannel(ssh_channel& ch, bool send_close) {
  if (ch == nullptr) return;
  if (send_close && Usable()) ssh_channel_close(ch);
  ssh_channel_free(ch);
  ch = nullptr;
}

void Session::FailAll(const Error& e) {
  for (auto& c : chans) c->EndAll(e);
  for (auto& [port, l] : listeners) {
    l->closed = true;
    if (l->accept) std::exchange(l->accept, std::nullopt)->done(Fail(e));
    l->backlog.clear();
  }
  listeners.clear();
  for (auto& g : greqs)
    if (g.done) g.done(Fail(e));
  greqs.clear();
  for (auto& c : cmds) FinishCmd(*c, Fail(e));
  cmds.clear();
}

void Session::Teardown() {
  if (!dead) dead = Error::Closed();
  FailAll(Error::Closed());
  // ssh_free releases the channels; nothing may call back into ours.
  for (auto& c : chans) {
    if (c->ch) ssh_remove_channel_callbacks(c->ch, &c->cb);
    c->ch = nullptr;
  }
  chans.clear();
  if (ssh) {
    ssh_disconnect(ssh);
    ssh_free(ssh);
    ssh = nullptr;
  }
  sock.Reset();
  std::vector<Job> rest;
  {
    std::lock_guard lk(mu);
    ended = true;
    rest.swap(jobs);
  }
  // They see no session and complete with the closed error.
  for (auto& j : rest) j(*this);
}

}  // namespace detail

}  // namespace pf::ssher
