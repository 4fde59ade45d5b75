// The relay tool: its options, its documentation page and the per-connection
// relay. The platform's ingress opens one connection per client and sends the
// client's destination port first, as 2 bytes, low byte first; the tool
// connects to the target host on that port and splices the two connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kelpwire/spec/net.h"

namespace zephyn {

struct Options {
  std::string port = "10";
  std::string target;
};

// The fixed platform paths; tests use their own.
struct Paths {
  std::string templateFile = "/jvkapp/pkg/content/docs/index.html";
  std::string pageDir = "/jvkapp/var/docs";
  std::string pageFile = "/jvkapp/var/docs/index.html";
  std::string resLink = "/jvkapp/var/docs/res";
  std::string resTarget = "/jvkapp/pkg/content/docs/res/";
};

inline constexpr std::string_view kSetupIndex = "/_jvk/sys/setup/index";

// Renders the page template into the page file and links the resources
// beside it. Fails when the template cannot be read or parsed or the page
// file cannot be created; the folder and the link are best effort.
pf::Status GenIndexHtml(const Paths& paths, const Options& opt, const std::string& appDomain);

// "target:port", the target in brackets when it holds a ":".
std::string TargetAddress(std::string_view target, uint16_t port);

// Where the output lines go: one call per line, each written at once.
using LineSink = std::function<void(std::string_view)>;

// One accepted connection: reads the port header, dials the target and
// splices the two until either ends. Runs on the connection's strand, so
// that the dialled connection shares it.
boost::asio::awaitable<void> ServeConn(kelpwire::spec::ConnPtr in, std::string target, LineSink out);

}  // namespace zephyn
