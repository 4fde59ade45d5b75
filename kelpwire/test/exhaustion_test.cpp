// The TCP listener at the descriptor limit. A binary of its own: the
// process runs out of descriptors, which the sanitizers' vptr check needs
// (it probes memory through a pipe), so this binary goes without that check
// as the code that runs out of descriptors does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "base/fd.h"
#include "kelpwire/spec/bind.h"
#include "kelpwire/spec/tcp_listener.h"
#include "kelpwire/test/util.h"

namespace kelpwire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes every descriptor the process may still open, and gives them back.
class Exhaust {
 public:
  Exhaust() {
    auto lim = pf::GetFileLimit();
    EXPECT_TRUE(lim);
    saved_ = *lim;
    struct rlimit low {
      static_cast<rlim_t>(pf::OpenDescriptorCount() + 16), static_cast<rlim_t>(saved_.hard)
    };
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~Exhaust() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    struct rlimit back {
      static_cast<rlim_t>(saved_.soft), static_cast<rlim_t>(saved_.hard)
    };
    ::setrlimit(RLIMIT_NOFILE, &back);
  }

 private:
  pf::FileLimit saved_;
  std::vector<int> fds_;
};

// At the descriptor limit the listener neither fails nor stops: with a
// reserve it answers the client at once, and accepts again once
// descriptors are free. While the process is out of descriptors this
// thread makes raw system calls only: the sanitizers' own checks need a
// descriptor on paths they have not seen before.
TEST(TcpListenerExhaustion, AnswersFromTheReserveAndAcceptsAgain) {
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
  test::IoPool pool(2);
  auto strand = pool.strand();
  auto acc = pool.Run([]() -> asio::awaitable<std::optional<asio::ip::tcp::acceptor>> {
    auto ex = co_await asio::this_coro::executor;
    auto a = co_await spec::ListenTcp(ex, "tcp", "127.0.0.1:0");
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) co_return std::nullopt;
    co_return std::move(*a);
  }());
  ASSERT_TRUE(acc);
  const auto ep = acc->local_endpoint();
  spec::TcpListener::Options o;
  o.waitOutExhaustion = true;
  o.exhaustedReply = reply;
  auto l = std::make_shared<spec::TcpListener>(std::move(*acc), pool.ex(), o);
  auto accepted = asio::co_spawn(
      strand, [l]() -> asio::awaitable<std::optional<pf::Result<spec::ConnPtr>>> { co_return co_await l->Accept(); },
      asio::use_future);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ep.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  asio::io_context sync;
  asio::ip::tcp::socket second(sync);
  second.open(asio::ip::tcp::v4());
  std::string got;
  {
    Exhaust full;
    ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char buf[256];
    for (ssize_t n; (n = ::recv(first, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(first);
  EXPECT_EQ(got, reply);
  second.connect(ep);
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto c = *accepted.get();
  ASSERT_TRUE(c) << "the accept outlives the shortage: " << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().address, "127.0.0.1:" + std::to_string(second.local_endpoint().port()));
  (void)l->Close();
}

}  // namespace
}  // namespace kelpwire
