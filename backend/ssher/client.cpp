/*
 * Passes requests to the one thread that owns an SSH session and waits for its answers. Connecting
 * starts that thread on Session::Main and waits for the login result, which Finish turns into a
 * connection or an error. Listening and running a command each build a function that posts a
 * closure to the session; Await or AwaitSync supplies the completion and returns what it receives.
 * The thread and the connection share the session through a shared_ptr.
 */
#include "backend/ssher/client.h"

#include <cerrno>
#include <functional>
#include <system_error>

#include "backend/ssher/session.h"
#include "kelpwire/spec/address.h"
#include "kelpwire/spec/bind.h"

namespace pf::ssher {

SSHConn::SSHConn(std::shared_ptr<detail::Session> s, std::thread owner, std::string remote, std::string local)
    : s_(std::move(s)), owner_(std::move(owner)), remote_(std::move(remote)), local_(std::move(local)) {}

// The stop request must come before the join, or the join could wait on a loop that was never told
// to end. It is made here even after Close, which asks for the stop but does not wait for the
// thread.
SSHConn::~SSHConn() {
  s_->RequestStop();
  detail::OwnerThread(std::move(owner_)).Join();
}

Status SSHConn::Close() {
  // The atomic exchange lets exactly one of several concurrent callers see false and go on.
  if (closed_.exchange(true)) return Fail(Error::Closed());
  s_->RequestStop();
  return {};
}

namespace {

using ListenInit = std::function<void(Completion<Result<kelpwire::spec::ListenerPtr>>)>;

// Checks network and address on the calling thread, so bad input fails before anything is posted
// to the session.
Result<ListenInit> ListenJob(const std::shared_ptr<detail::Session>& s, const std::string& network,
                             const std::string& address) {
  if (!kelpwire::spec::IsTcpNetwork(network))
    return Fail("listen " + network + " " + address + ": ssh: unsupported network");
  auto hp = kelpwire::spec::SplitHostPort(address);
  if (!hp) return Fail(Wrap(hp.error(), "listen " + network + " " + address));
  return [s, host = hp->first, port = hp->second](Completion<Result<kelpwire::spec::ListenerPtr>> done) {
    // The inner s is the session handed to the job when it runs; the posted closure holds no
    // shared pointer of its own.
    s->Post([host, port, done = std::move(done)](detail::Session& s) mutable {
      s.StartListen(host, port, std::move(done));
    });
  };
}

auto ExecJob(const std::shared_ptr<detail::Session>& s, std::string command) {
  return [s, command = std::move(command)](Completion<Result<CommandOutput>> done) mutable {
    s->Post([command = std::move(command), done = std::move(done)](detail::Session& s) mutable {
      s.StartCmd(std::move(command), std::move(done));
    });
  };
}

using LoginDone = Completion<Result<std::pair<std::string, std::string>>>;

detail::OwnerThread StartOwner(const std::shared_ptr<detail::Session>& s, LoginSpec spec, Settings st, LoginDone done) {
  return detail::OwnerThread(
      std::thread([s, spec = std::move(spec), st = std::move(st), done = std::move(done)]() mutable {
        // The captured shared_ptr keeps the session alive for as long as Main runs.
        s->Main(std::move(spec), std::move(st), std::move(done));
      }));
}

Result<SSHConnPtr> Finish(const std::shared_ptr<detail::Session>& s, detail::OwnerThread& owner,
                          Result<std::pair<std::string, std::string>> r) {
  if (!r) {
    // A failed login leaves no connection to own the thread, so it is joined before the error is
    // returned.
    owner.Join();
    return Fail(r.error());
  }
  return std::make_shared<SSHConn>(s, owner.Take(), std::move(r->first), std::move(r->second));
}

}  // namespace

asio::awaitable<Result<kelpwire::spec::ListenerPtr>> SSHConn::Listen(std::string network, std::string address) {
  auto init = ListenJob(s_, network, address);
  if (!init) co_return Fail(init.error());
  co_return co_await Await<Result<kelpwire::spec::ListenerPtr>>(std::move(*init));
}

Result<kelpwire::spec::ListenerPtr> SSHConn::ListenSync(const std::string& network, const std::string& address) {
  auto init = ListenJob(s_, network, address);
  if (!init) return Fail(init.error());
  return AwaitSync<Result<kelpwire::spec::ListenerPtr>>(std::move(*init));
}

asio::awaitable<Result<CommandOutput>> SSHConn::Exec(std::string command) {
  auto init = ExecJob(s_, std::move(command));
  co_return co_await Await<Result<CommandOutput>>(std::move(init));
}

asio::awaitable<Result<SSHConnPtr>> Connect(LoginSpec spec, Settings st) {
  auto s = std::make_shared<detail::Session>();
  if (!s->wake) co_return Fail(Wrap(Error::FromCode(std::error_code(errno, std::generic_category())), "ssh: eventfd"));
  detail::OwnerThread owner;
  // The captured references stay valid because this coroutine's frame lives on while the await is
  // suspended.
  auto init = [&](LoginDone done) { owner = StartOwner(s, std::move(spec), std::move(st), std::move(done)); };
  auto r = co_await Await<Result<std::pair<std::string, std::string>>>(std::move(init));
  co_return Finish(s, owner, std::move(r));
}

Result<SSHConnPtr> ConnectSync(LoginSpec spec, Settings st) {
  auto s = std::make_shared<detail::Session>();
  if (!s->wake) return Fail(Wrap(Error::FromCode(std::error_code(errno, std::generic_category())), "ssh: eventfd"));
  detail::OwnerThread owner;
  auto r = AwaitSync<Result<std::pair<std::string, std::string>>>(
      [&](LoginDone done) { owner = StartOwner(s, std::move(spec), std::move(st), std::move(done)); });
  return Finish(s, owner, std::move(r));
}

}  // namespace pf::ssher
