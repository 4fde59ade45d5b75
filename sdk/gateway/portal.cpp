#include "sdk/gateway/portal.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/async_unary_call.h>
#include <pthread.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/completion.h"
#include "sdk/gateway/channel.h"
#include "sdk/gateway/gateway.h"

namespace pf::gateway {

namespace asio = boost::asio;

kestrumClientWrap::kestrumClientWrap(std::shared_ptr<grpc::Channel> conn)
    : client_(portal::OrvaneSys::NewStub(conn)), conn_(std::move(conn)) {}

Status kestrumClientWrap::Close() {
  client_.reset();
  conn_.reset();
  return {};
}

Result<std::unique_ptr<kestrumClientWrap>> NewKestrumClient(const std::string& portalSocketPath) {
  auto ch = NewOwnChannel(portalSocketPath, grpc::InsecureChannelCredentials());
  if (!ch) return Fail("dial " + portalSocketPath + " failed");
  return std::make_unique<kestrumClientWrap>(std::move(ch));
}

namespace {

// What the queue's thread runs when a call completes. The thread that starts
// the call holds mu until the call is set up, and the queue's thread takes it
// before it runs: gRPC orders the two already, but with abseil's locks, which
// ThreadSanitizer cannot see; this lock it sees.
struct Tag {
  std::mutex mu;
  std::move_only_function<void()> run;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

// Inside Next, gRPC writes a finished call's status and reply, after the call's
// start in an order that gRPC's own locks keep; gRPC is not instrumented and
// ThreadSanitizer cannot see them, so it does not check what runs in there.
// No code of ours runs inside Next: the tag runs after it returns.
bool NextTag(grpc::CompletionQueue& cq, void** tag, bool* ok) {
#if defined(__SANITIZE_THREAD__)
  __tsan_ignore_thread_begin();
  const bool got = cq.Next(tag, ok);
  __tsan_ignore_thread_end();
  return got;
#else
  return cq.Next(tag, ok);
#endif
}

// The queue on which every portal call completes, served by one thread for
// the life of the process. gRPC's callback form would start and stop threads
// of its own with each lookup's channel, on the caller's I/O thread. A tag is
// a Tag, run once on this thread.
grpc::CompletionQueue& PortalQueue() {
  struct Queue {
    grpc::CompletionQueue cq;
    std::thread th{[this] {
      ::pthread_setname_np(::pthread_self(), "pf-portal");
      void* tag = nullptr;
      bool ok = false;
      while (NextTag(cq, &tag, &ok)) {
        auto& t = *static_cast<Tag*>(tag);
        std::move_only_function<void()> run;
        {
          std::lock_guard lock(t.mu);
          run = std::move(t.run);
        }
        run();
      }
    }};
  };
  // Never destroyed: a call may still be in flight when the process exits.
  static Queue* q = new Queue();
  return q->cq;
}

// What the completion writes and the awaiting task reads; shared with the
// cancel registration, which may outlive the task's hold on it.
struct KelpwireCall {
  grpc::ClientContext ctx;
  portal::KelpwireRequest req;
  portal::KelpwireReply rep;
  grpc::Status st;
  std::unique_ptr<grpc::ClientAsyncResponseReader<portal::KelpwireReply>> rpc;
  Tag done;  // the completion's tag
};

// Runs the call and resumes the task when it has ended. While it runs, the
// end of limit cancels it (the rule stopped, or the caller gave up).
asio::awaitable<void> RunCall(kestrumClientWrap& client, const std::shared_ptr<KelpwireCall>& call,
                              const Context& limit) {
  uint64_t reg = 0;
  // Captures by reference only: g++ 12 destroys a co_await operand's
  // temporaries twice, so a captured shared_ptr would lose a count.
  (void)co_await Await<Status>([&client, &limit, &reg, &call](Completion<Status> done) {
    std::lock_guard lock(call->done.mu);
    call->done.run = [d = std::move(done)]() mutable { d(Status{}); };
    call->rpc = client->AsyncKelpwire(&call->ctx, call->req, &PortalQueue());
    call->rpc->Finish(&call->rep, &call->st, &call->done);
    // Only now: a TryCancel before the call has started would be lost.
    // A passed deadline is the call's own deadline already; cancelling
    // then too would race it and turn "deadline exceeded" into "cancelled".
    reg = limit.OnDone([c = call, limit] {
      auto e = limit.Err();
      if (!e || !e->Is(ErrKind::Timeout)) c->ctx.TryCancel();
    });
  });
  if (reg != 0) limit.Unregister(reg);
}

asio::awaitable<Result<std::string>> LookUpRelay(std::string portalSocketPath, Context limit, std::string target) {
  auto client = NewKestrumClient(portalSocketPath);
  if (!client) co_return Fail(client.error());
  struct Closer {
    kestrumClientWrap& c;
    ~Closer() { (void)c.Close(); }
  } closer{**client};

  auto call = std::make_shared<KelpwireCall>();
  if (target.empty()) {
    call->req.set_location_type(portal::KelpwireRequest::Local);
  } else {
    call->req.set_location_type(portal::KelpwireRequest::Remote);
    call->req.set_target(target);
  }
  if (auto e = limit.Err()) co_return Fail(*e);
  if (auto d = limit.Deadline())
    call->ctx.set_deadline(std::chrono::system_clock::now() + (*d - std::chrono::steady_clock::now()));
  co_await RunCall(**client, call, limit);
  if (!call->st.ok()) co_return Fail(RpcError(call->st));
  co_return call->rep.server_url();
}

}  // namespace

kelpwire::client::AddrFactor NewRelayAddrFactory(std::string portalSocketPath, Context limit, std::string target) {
  return [socket = std::move(portalSocketPath), limit = std::move(limit), target = std::move(target)]() {
    return LookUpRelay(socket, limit, target);
  };
}

kelpwire::spec::NetstackPtr GetNetstack(const Settings& s, const Context& limit, const std::string& target) {
  return kelpwire::client::NewClient(NewRelayAddrFactory(s.portalSocketPath, limit, target));
}

}  // namespace pf::gateway
