// A listener whose port lives on the far side of the relay. One bind request
// accepts one connection: the first reply names the bound address, the second
// the peer that connected. The next bind request, made by the next Accept,
// asks for the address the previous reply reported.
#pragma once

#include <atomic>
#include <mutex>

#include "kelpwire/client/client.h"

namespace kelpwire::client {

class CListener final : public spec::Listener {
 public:
  // Makes the first bind request before returning, so a refused bind fails
  // here. TCP networks bind an address; "udp*" and "unix" are refused; any
  // other network binds a custom address. ctx bounds the listener's life.
  static asio::awaitable<pf::Result<std::shared_ptr<CListener>>> New(pf::Context ctx, std::shared_ptr<KwClient> d,
                                                                     std::string network, std::string address);

  // A CustomConn: the peer as remote address, the bound address as local.
  asio::awaitable<pf::Result<spec::ConnPtr>> Accept() override;
  asio::awaitable<pf::Error> AcceptEach(spec::AcceptOptions o, spec::AcceptFn each) override;
  // Aborts a bind in progress and a waiting Accept; accepted connections stay.
  pf::Status Close() override;
  spec::Addr Address() const override;

  CListener(pf::Context ctx, std::shared_ptr<KwClient> d, spec::Address bindaddr, bool isCustom);

 private:
  asio::awaitable<pf::Result<spec::ConnPtr>> DoRequest(pf::Context ctx);

  pf::Context ctx_;
  std::shared_ptr<KwClient> d_;
  std::atomic<bool> closed_{false};
  const spec::SocksCmd cmd_ = spec::SocksCmd::Bind;
  mutable std::mutex mu_;
  spec::Address bindaddr_;
  const bool isCustom_;
  spec::ConnPtr pending_;  // the first request's connection until an Accept or Close takes it
};

}  // namespace kelpwire::client
