// The portal client and the relay-address lookup.
//
// A user's device is reached through a relay that only the box's portal
// service knows. GetNetstack hands out a relay client whose address factory
// asks the portal, each time the client needs the relay's address, on a
// connection of its own that is closed before the factory returns.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "baseos/kestrum.grpc.pb.h"
#include "kelpwire/client/client.h"
#include "kelpwire/spec/net.h"
#include "sdk/gateway/gateway.h"

namespace pf::gateway {

namespace portal = cloud::tovrile::apis::sys;

// The portal's OrvaneSys client on a connection that the wrapper owns.
class kestrumClientWrap {
 public:
  explicit kestrumClientWrap(std::shared_ptr<grpc::Channel> conn);

  // Every OrvaneSys operation, on this wrapper's connection.
  portal::OrvaneSys::Stub* operator->() const { return client_.get(); }
  portal::OrvaneSys::Stub& Client() const { return *client_; }
  const std::shared_ptr<grpc::Channel>& Conn() const { return conn_; }

  // Drops the client and the connection; the transport closes with them.
  // Calls must have ended. Harmless to repeat.
  Status Close();

 private:
  std::unique_ptr<portal::OrvaneSys::Stub> client_;
  std::shared_ptr<grpc::Channel> conn_;
};

// A new plain-text connection to the portal socket (gateway::Settings::portalSocketPath).
// It returns at once: the connection is made in the background and the first
// call waits for it, failing as soon as an attempt fails.
Result<std::unique_ptr<kestrumClientWrap>> NewKestrumClient(const std::string& portalSocketPath);

// The lookup: asks the portal for the URL of the relay that reaches target
// (a device's peer id; empty asks for the box's own relay) and returns it
// unchanged. One new portal connection per call, closed on every path. The
// call is bounded by limit: its deadline becomes the call's deadline and its
// end cancels the call, so a portal that never answers cannot hold the relay
// client. Errors: the call's, as RpcError.
kelpwire::client::AddrFactor NewRelayAddrFactory(std::string portalSocketPath, Context limit, std::string target);

// A relay client for target whose factory is NewRelayAddrFactory(s's portal
// socket, limit, target). Contacts nothing; the lookup runs when the client
// first needs the relay's address.
kelpwire::spec::NetstackPtr GetNetstack(const Settings& s, const Context& limit, const std::string& target);

}  // namespace pf::gateway
