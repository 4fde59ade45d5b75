// zephyn: the relay tool that the relay-tool package starts as its
// application's backend ("zephyn -target=HOST -port=33").
//
// At start it renders its documentation page, then listens on 0.0.0.0:port;
// every accepted connection starts with the client's destination port
// (2 bytes, little-endian) and is relayed to target:port.
//
// Standard output carries one line per step and nothing else. Exit status:
// 255 when it cannot listen; 2 when the page cannot be prepared, when
// accepting fails (a shortage of descriptors or memory is waited out, never
// a failure) or for a refused command line; 0 for -h/-help. Otherwise it
// runs until a signal stops it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/flags.h"
#include "base/quote.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/io_pool.h"
#include "kelpwire/spec/tcp_listener.h"
#include "zephyn/relay.h"

namespace asio = boost::asio;

namespace {

// Each line in one write(2), unbuffered, so that lines of concurrent
// connections interleave whole.
void WriteOut(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Every connection holds a descriptor until its client speaks: let the
// process use all the descriptors it may.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Listens and accepts until accepting fails; the exit status.
asio::awaitable<int> Serve(zephyn::Options opt) {
  auto io = co_await asio::this_coro::executor;
  auto strand = kelpwire::spec::NewStrand(io);
  auto acc = co_await kelpwire::spec::ListenTcp(strand, "tcp", "0.0.0.0:" + opt.port);
  if (!acc) {
    WriteOut("Listen on " + pf::GoQuote(opt.port) + " failed: " + acc.error().Text());
    co_return 255;
  }
  // A shortage of descriptors or memory is waited out rather than ending
  // every relayed connection with the process.
  kelpwire::spec::TcpListener ln(std::move(*acc), io, {.waitOutExhaustion = true});
  WriteOut("TARGET IP IS " + opt.target + " LISTEN PORT IS:" + opt.port + "\n");
  for (;;) {
    auto c = co_await ln.Accept();
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().Text().c_str());
      co_return 2;
    }
    auto conn = *c;
    asio::co_spawn(conn->Executor(), zephyn::ServeConn(conn, opt.target, WriteOut), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-splice fails that one write: splice(2) has
  // no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  zephyn::Options opt;
  pf::FlagSet flags(argc > 0 ? argv[0] : "zephyn");
  flags.String("port", "10", "the local listen port", &opt.port);
  flags.String("target", "", "the target ip to forward", &opt.target);
  flags.ParseOrExit(argc, argv);

  const char* domain = std::getenv("TOVRILE_APP_DOMAIN");
  if (auto st = zephyn::GenIndexHtml(zephyn::Paths{}, opt, domain ? domain : ""); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 2;
  }
  RaiseDescriptorLimit();

  kelpwire::spec::IoPool pool(kelpwire::spec::IoPool::DefaultThreads());
  int status = asio::co_spawn(pool.Executor(), Serve(std::move(opt)), asio::use_future).get();
  std::fflush(stderr);
  // The connection tasks are not wound down: the process ends with them.
  std::_Exit(status);
}
