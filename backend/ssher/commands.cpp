/*
 * Runs remote commands as a state machine over non-blocking libssh calls. StartCmd only queues a
 * command; each StepCmd call takes it as far as it can through open, exec, read and status, and
 * returns whether anything moved. FinishCmd ends every path, releasing the channel and delivering
 * the result.
 */
#include "backend/ssher/session.h"

namespace pf::ssher {

namespace detail {

void Session::StartCmd(std::string command, Completion<Result<CommandOutput>> done) {
  if (!Usable()) return done(Fail(Gone()));
  auto c = std::make_shared<Cmd>();
  c->command = std::move(command);
  c->done = std::move(done);
  cmds.push_back(std::move(c));
}

void Session::FinishCmd(Cmd& c, Result<CommandOutput> r) {
  FreeChannel(c.ch, true);
  // The phase is set before the callback runs, so the command already counts as done by then.
  c.phase = Cmd::kDone;
  if (c.done) c.done(std::move(r));
}

bool Session::StepCmd(Cmd& c) {
  bool p = false;
  if (c.phase == Cmd::kOpen) {
    // The channel stays in c.ch when the open returns SSH_AGAIN, so the next step retries the same
    // open instead of creating another channel.
    if (!c.ch && !(c.ch = ssh_channel_new(ssh))) {
      FinishCmd(c, Fail(SshErr("could not open a session")));
      return true;
    }
    int rc = ssh_channel_open_session(c.ch);
    if (rc == SSH_AGAIN) return false;
    if (rc != SSH_OK) {
      FinishCmd(c, Fail(SshErr("could not open a session")));
      return true;
    }
    c.phase = Cmd::kExec;
    p = true;
  }
  if (c.phase == Cmd::kExec) {
    int rc = ssh_channel_request_exec(c.ch, c.command.c_str());
    if (rc == SSH_AGAIN) return p;
    if (rc != SSH_OK) {
      FinishCmd(c, Fail(SshErr("could not run the command")));
      return true;
    }
    c.phase = Cmd::kRead;
    p = true;
  }
  if (c.phase == Cmd::kRead) {
    char buf[4096];
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      bool& eof = is_stderr ? c.err_eof : c.out_eof;
      while (!eof) {
        int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, is_stderr);
        if (n > 0) {
          c.out.append(buf, static_cast<size_t>(n));
          p = true;
        } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(c.ch))) {
          eof = true;
          p = true;
        } else if (n == SSH_ERROR) {
          FinishCmd(c, Fail(SshErr("reading command output")));
          return true;
        } else {
          break;
        }
      }
    }
    if (c.out_eof && c.err_eof) c.phase = Cmd::kStatus;
  }
  if (c.phase == Cmd::kStatus) {
    int status = ssh_channel_get_exit_status(c.ch);
    // While the channel is open, -1 means the status may still arrive. Status 2 yields a
    // successful Result whose failure reads "Process exited with status 2", with the output kept.
    if (status == -1 && !ssh_channel_is_closed(c.ch)) return p;
    CommandOutput out{std::move(c.out), std::nullopt};
    if (status == -1)
      out.failure = Error("wait: remote command exited without exit status or exit signal");
    else if (status != 0)
      out.failure = Error("Process exited with status " + std::to_string(status));
    FinishCmd(c, std::move(out));
    return true;
  }
  return p;
}

}  // namespace detail

}  // namespace pf::ssher
