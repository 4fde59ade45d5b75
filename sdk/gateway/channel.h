// Channel helpers shared by the gateway dial and the portal client.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pf::gateway {

// A channel with a connection of its own. gRPC would otherwise share one
// subchannel among channels to the same target, so a "new" connection
// could be an old one, and closing it would close nothing.
std::shared_ptr<grpc::Channel> NewOwnChannel(const std::string& target,
                                             const std::shared_ptr<grpc::ChannelCredentials>& creds);

// Waits until ch is ready for calls, ctx ends (its error) or ch cannot be
// used at all. Logs a line every logEvery while it waits.
Status WaitReady(const Context& ctx, grpc::Channel& ch, const std::string& target, std::chrono::milliseconds logEvery);

}  // namespace pf::gateway
