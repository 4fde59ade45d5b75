#include "sdk/gateway/portal.h"

#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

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

Result<std::unique_ptr<kestrumClientWrap>> NewKestrumClient() {
  auto ch = NewOwnChannel(Config().portalSocketPath, grpc::InsecureChannelCredentials());
  if (!ch) return Fail("dial " + Config().portalSocketPath + " failed");
  return std::make_unique<kestrumClientWrap>(std::move(ch));
}

namespace {

// What the call's callback writes and the awaiting task reads; shared, as
// the callback may run after the task's frame has let go of it.
struct KelpwireCall {
  grpc::ClientContext ctx;
  portal::KelpwireRequest req;
  portal::KelpwireReply rep;
  grpc::Status st;
};

// Runs the call and resumes the task when it has ended. While it runs, the
// end of limit cancels it (the rule stopped, or the caller gave up).
asio::awaitable<void> RunCall(kestrumClientWrap& client, const std::shared_ptr<KelpwireCall>& call,
                              const Context& limit) {
  uint64_t reg = 0;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      // Captures by reference only: g++ 12 destroys a co_await operand's
      // temporaries twice, so a captured shared_ptr would lose a count.
      [&client, &limit, &reg, &call](auto handler) {
        // gRPC wants a copyable callback; the completion handler is not.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        client->async()->Kelpwire(&call->ctx, &call->req, &call->rep, [call, h](grpc::Status st) {
          call->st = std::move(st);
          // Resume the task on its own executor, never on gRPC's thread.
          asio::post(std::move(*h));
        });
        // Only now: a TryCancel before the call has started would be lost.
        // A passed deadline is the call's own deadline already; cancelling
        // then too would race it and turn "deadline exceeded" into "cancelled".
        reg = limit.OnDone([c = call, limit] {
          auto e = limit.Err();
          if (!e || !e->Is(ErrKind::Timeout)) c->ctx.TryCancel();
        });
      },
      asio::use_awaitable);
  if (reg != 0) limit.Unregister(reg);
}

asio::awaitable<Result<std::string>> LookUpRelay(Context limit, std::string target) {
  auto client = NewKestrumClient();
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

kelpwire::client::AddrFactor NewRelayAddrFactory(Context limit, std::string target) {
  return [limit = std::move(limit), target = std::move(target)]() { return LookUpRelay(limit, target); };
}

kelpwire::spec::NetstackPtr GetNetstack(const Context& limit, const std::string& target) {
  return kelpwire::client::NewClient(NewRelayAddrFactory(limit, target));
}

}  // namespace pf::gateway
