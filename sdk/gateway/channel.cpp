/*
 * Creates gRPC channels that do not share connections, and waits for a channel to become usable.
 * The wait is a polling loop that checks the channel, then the context, then whether a log line is
 * due, before sleeping for a short step.
 */
#include "sdk/gateway/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>

#include "base/log.h"
#include "sdk/gateway/gateway.h"

namespace pf::gateway {

std::shared_ptr<grpc::Channel> NewOwnChannel(const std::string& target,
                                             const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(target, creds, args);
}

namespace {

const char* StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

}  // namespace

Status WaitReady(const Context& ctx, grpc::Channel& ch, const std::string& target, std::chrono::milliseconds logEvery) {
  using Clock = std::chrono::steady_clock;
  static const auto logger = log::GetLogger("gateway");
  const auto start = Clock::now();
  auto nextLog = start + logEvery;
  // WaitForStateChange cannot be woken by ctx, so the wait goes in short
  // steps; a cancel is seen within one step.
  constexpr auto kStep = std::chrono::milliseconds(50);
  for (;;) {
    // Passing true asks an idle channel to start connecting; otherwise it could stay idle for the
    // whole wait.
    grpc_connectivity_state s = ch.GetState(true);
    if (s == GRPC_CHANNEL_READY) return {};
    // Shutdown is final. TRANSIENT_FAILURE is not treated as an error, since gRPC retries by
    // itself.
    if (s == GRPC_CHANNEL_SHUTDOWN) return Fail("dial " + target + ": the connection cannot be used");
    if (auto e = ctx.Err()) return Fail(*e);
    auto now = Clock::now();
    if (now >= nextLog) {
      logger->Info("still waiting for the platform API gateway",
                   {log::F("target", target), log::F("state", StateName(s)), log::F("waited", now - start)});
      nextLog = now + logEvery;
    }
    auto until = now + kStep;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    // The loop measures on the steady clock but this call is given a system time, so the remaining
    // span is added to the current system time.
    ch.WaitForStateChange(s, std::chrono::system_clock::now() + (until - Clock::now()));
  }
}

}  // namespace pf::gateway
