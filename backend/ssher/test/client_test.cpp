/*
 * Exercises the SSH client against the fixture's sshd: logins, host keys, commands, remote
 * listeners, watches and closing. Coroutines run on the pool of SSHClientTest; a test waits for
 * one with pool.Run, or spawns several with futures when they must be pending together. Plain
 * blocking sockets on the test's own threads play the clients of remotely forwarded ports. For
 * traffic, RoundTrip connects to such a port, ForwardAll joins the resulting channel to
 * EchoServer, and the bytes come back the same way. Data directory and pool are new for each test.
 */
#include "backend/ssher/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <mutex>

#include "backend/ssher/known_hosts.h"
#include "backend/ssher/ssh.h"
#include "backend/ssher/test/sshd_fixture.h"
#include "base/log.h"
#include "base/test/wait.h"
#include "kelpwire/forward.h"
#include "kelpwire/spec/system.h"
#include "kelpwire/test/util.h"

namespace pf::ssher {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::TestSshd;
using namespace std::chrono_literals;

// Registered by a static initializer, so that it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why nothing here deletes it.
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::SshdEnvironment);

// Reading the directory opens a descriptor that is listed as well, so the count is one too high.
// Only the comparison of two counts means something.
size_t OpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Collects log lines while it is in scope. The callback holds this, so the object must stay where
// it is; the destructor's body unhooks it before mu and text are destroyed. The mutex is needed
// because pool threads may log while the test reads, and Text returns a copy for the same reason.
struct LogCapture {
  LogCapture() {
    log::SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu);
      text += l;
      text += '\n';
    });
  }
  ~LogCapture() { log::SetOutputForTest(nullptr); }
  std::string Text() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

class SSHClientTest : public ::testing::Test {
 protected:
  // ConnectSSH takes the settings by value, so a change to data.settings holds for the dials made
  // after it.
  Result<SSHConnPtr> Dial(const model::SSHItem& si) { return pool.Run(ConnectSSH(si, data.settings)); }

  // The members below are destroyed in reverse order: the pool goes first, and only then the data
  // directory with the files its coroutines may use.
  TestSshd& sshd = TestSshd::Get();
  test::DataDir data;
  kelpwire::test::IoPool pool;
};

TEST_F(SSHClientTest, LoginByCredentialKind) {
  struct Case {
    const char* name;
    std::string stype;
    std::string value;
    std::string error;  // empty: the login succeeds
  };
  std::vector<Case> cases = {
      {"password", "DIRECT_PSWD", sshd.Password(), ""},
      {"private key", "PRIVATE_KEY", sshd.PrivateKey(), ""},
      {"wrong password", "DIRECT_PSWD", "not-the-password", "unable to authenticate as user " + sshd.User()},
      // Compared letter for letter: a lower-case kind offers no credential.
      {"unknown kind", "direct_pswd", sshd.Password(), "with method none"},
  };
  LogCapture logs;
  log::SetLevelForTest(log::Level::Debug);
  // Counted once the pool and the log capture exist, so that the difference at the end comes from
  // the dials.
  const size_t fds = OpenFds();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial(sshd.Item(c.stype, c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().Text();
      EXPECT_EQ((*conn)->RemoteAddress(), "127.0.0.1:" + std::to_string(sshd.Port()));
      EXPECT_TRUE((*conn)->Close());
      EXPECT_FALSE((*conn)->Close());  // a second close reports the closed connection
    } else {
      ASSERT_FALSE(conn);
      EXPECT_NE(conn.error().Text().find(c.error), std::string::npos) << conn.error().Text();
    }
  }
  // LogCapture puts back the output but not the level, so the level is reset here.
  log::SetLevelForTest(log::EnvLevel());
  EXPECT_EQ(OpenFds(), fds) << "every connection, made or failed, gives its descriptors back";
  std::string text = logs.Text();
  EXPECT_NE(text.find("client remote,local"), std::string::npos) << text;
  EXPECT_NE(text.find("\"r\": \"127.0.0.1:" + std::to_string(sshd.Port()) + "\""), std::string::npos) << text;
  // The credential never reaches the log.
  EXPECT_EQ(text.find(sshd.Password()), std::string::npos);
}

TEST_F(SSHClientTest, UnusableKeyFailsBeforeConnecting) {
  // A listener that counts as a server: nothing may arrive at it.
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Non-blocking, so that accept answers at once. An empty queue gives would_block, which is the
  // result wanted here; a blocking accept would hang in exactly the case that should pass.
  acc.non_blocking(true);
  struct Case {
    const char* name;
    std::string key;
    const char* error;
  } cases[] = {
      {"passphrase", sshd.EncryptedKey(), "ssh: this private key is passphrase protected"},
      {"not a key", "hello", "ssh: no key found"},
      {"empty", "", "ssh: no key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto si = sshd.Item("PRIVATE_KEY", c.key);
    // Points the item at the listener instead of sshd. The kernel completes a connection into the
    // listener's queue without io being run, so even a brief attempt would be found by the accept
    // below.
    si.ServerPort = acc.local_endpoint().port();
    auto conn = Dial(si);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.error);
    boost::system::error_code ec;
    tcp::socket s(io);
    acc.accept(s, ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
  }
}

TEST_F(SSHClientTest, HostKeyRecordedOnFirstContactAndEnforcedAfter) {
  // Host names in a known_hosts file are written as [host]:port when the port is not the standard
  // 22.
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd.Port());
  const std::string file = data.settings.known_hosts_file;
  // A public key line holds the type, the base64 key and perhaps a comment. Extracting two words
  // drops the comment, which the recorded line does not have.
  std::istringstream pub(sshd.HostPublicKey());
  std::string type, blob;
  pub >> type >> blob;

  LogCapture logs;
  {
    auto conn = Dial(sshd.PasswordItem());  // the sshd check's first contact: no row yet
    ASSERT_TRUE(conn) << conn.error().Text();
  }
  EXPECT_EQ(test::ReadFile(file), name + " " + type + " " + blob + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The message is kept for items with a row id; the dial with id 7 further down has to produce
  // it.
  EXPECT_EQ(logs.Text().find("recorded the host key"), std::string::npos);

  {
    // The other credential kind meets the same host key, so the file must neither change nor gain
    // a second line.
    auto again = Dial(sshd.KeyItem());
    ASSERT_TRUE(again) << again.error().Text();
  }
  EXPECT_EQ(test::ReadFile(file), name + " " + type + " " + blob + "\n");

  // From here on the server presents another key than the one in the file, until the file is
  // emptied below.
  sshd.RotateHostKey();
  auto refused = Dial(sshd.PasswordItem());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("host key of SSH server " + name + " has changed"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(test::ReadFile(file), name + " " + type + " " + blob + "\n") << "the recorded key must stay";

  // A server stored before host keys were recorded gets its key now, and says so.
  test::WriteFile(file, "");
  auto stored = sshd.PasswordItem();
  // A non-zero id marks the item as a stored row. With the file empty, its dial is a first contact
  // again and accepts the rotated key.
  stored.Model.ID = 7;
  auto legacy = Dial(stored);
  ASSERT_TRUE(legacy) << legacy.error().Text();
  EXPECT_NE(logs.Text().find("recorded the host key of a stored ssh server"), std::string::npos) << logs.Text();
  auto keys = LookupHostKeys(file, name);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // The one entry must be the new key, so it differs from the blob read before the rotation.
  EXPECT_NE((*keys)[0].base64, blob);
}

TEST_F(SSHClientTest, CommandOutputAndFailures) {
  auto conn = Dial(sshd.PasswordItem());
  ASSERT_TRUE(conn) << conn.error().Text();
  // An empty error means the command has to succeed. Success with empty output is a valid case of
  // its own ("true"), and trimming touches only the ends: "out\nerr" keeps its inner newline but
  // loses the last one.
  struct Case {
    const char* command;
    std::string output;  // on success
    std::string error;   // on failure
  } cases[] = {
      {"echo out; echo err >&2", "out\nerr", ""},
      {"  printf '  spaced \\n\\n' ", "spaced", ""},
      {"true", "", ""},
      {"printf x; exit 1", "", "Process exited with status 1: x"},
      {"echo oops >&2; exit 3", "", "Process exited with status 3: oops"},
      {"exit 2", "", "Process exited with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = pool.Run(RunSSHCommand(**conn, c.command));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.output);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The output-carrying error wraps the command's own error.
  auto r = pool.Run(RunSSHCommand(**conn, "printf x; exit 1"));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().Cause(), nullptr);
  EXPECT_EQ(r.error().Cause()->Text(), "Process exited with status 1");

  // Several sessions on one connection at once.
  std::vector<std::future<Result<std::string>>> fs;
  // All four are started before the first get; pool.Run would have made them take turns. Each
  // prints its own number, so output that reached the wrong session would show. The futures are
  // drained before conn goes out of scope, which matters because RunSSHCommand takes the
  // connection by reference.
  for (int i = 0; i < 4; ++i)
    fs.push_back(
        asio::co_spawn(pool.strand(), RunSSHCommand(**conn, "sleep 0.2; echo " + std::to_string(i)), asio::use_future));
  for (int i = 0; i < 4; ++i) {
    auto out = fs[i].get();
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, std::to_string(i));
  }
}

// An echo target on 127.0.0.1.
class EchoServer {
 public:
  // Port 0 lets the kernel choose a free port, which Address reads back. Serve runs on the
  // acceptor's own strand, the same one the destructor posts its close to, so the two do not touch
  // acc_ at the same time.
  explicit EchoServer(kelpwire::test::IoPool& pool)
      : acc_(pool.strand(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acc_.get_executor(), Serve(acc_, pool.ex()), asio::detached);
  }
  // Closing makes the pending accept fail, and that ends Serve. The destructor waits until the
  // posted close has run, so the pool must still be running at this point; as a fixture member it
  // outlives the test's locals.
  ~EchoServer() {
    std::promise<void> done;
    asio::post(acc_.get_executor(), [&] {
      acc_.close();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acc_.local_endpoint().port()); }

 private:
  static asio::awaitable<void> Serve(tcp::acceptor& acc, asio::any_io_executor io) {
    for (;;) {
      // as_tuple delivers a failure as ec instead of throwing, so a closed acceptor ends the loop
      // quietly. Each socket gets a new strand, so one connection does not hold up another.
      auto [ec, sock] = co_await acc.async_accept(kelpwire::spec::NewStrand(io), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto c = std::make_shared<kelpwire::spec::TcpConn>(std::move(sock));
      // Echo takes the pointer by value, which keeps the connection alive as long as the detached
      // coroutine runs.
      asio::co_spawn(c->Executor(), Echo(c), asio::detached);
    }
  }
  static asio::awaitable<void> Echo(kelpwire::spec::ConnPtr c) {
    uint8_t buf[16384];
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (!co_await c->Write(std::span<const uint8_t>(buf, *n))) break;
    }
    // Ends the sending side once the input is over. RoundTrip reads until the end of the stream
    // and would not return without it.
    c->CloseWrite();
    (void)c->Close();
  }
  tcp::acceptor acc_;
};

// Joins every channel the listener accepts to target, as an SSH export does.
asio::awaitable<void> ForwardAll(kelpwire::spec::ListenerPtr l, std::string target,
                                 std::shared_ptr<std::promise<Error>> end) {
  for (;;) {
    auto c = co_await l->Accept();
    // A failed accept is how the loop ends. Its error goes into the promise, where the test picks
    // up the reason; returning right after keeps set_value from being called twice, which would
    // throw.
    if (!c) {
      end->set_value(c.error());
      co_return;
    }
    // Each channel gets a coroutine of its own, so the next accept does not wait for traffic. The
    // lambda takes parameters and captures nothing: parameters are kept in the coroutine's frame,
    // while captures would die with the temporary lambda.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](kelpwire::spec::ConnPtr c, std::string target) -> asio::awaitable<void> {
          auto t = co_await kelpwire::spec::SystemNetstack().DialContext(Context::Background(), "tcp", target);
          if (!t) {
            (void)c->Close();
            co_return;
          }
          (void)co_await kelpwire::ForwardConn(Context::Background(), 0, c, *t);
        }(*c, target),
        asio::detached);
  }
}

// A client of the remote port: sends data, ends its sending side and reads
// until the end of the stream.
std::string RoundTrip(uint16_t port, const std::string& data) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Writing needs its own thread, because the echo comes back while data is still being sent. With
  // nobody reading, a payload of some megabytes would fill the buffers in both directions and
  // stall both ends.
  std::thread writer([&] {
    asio::write(s, asio::buffer(data));
    s.shutdown(tcp::socket::shutdown_send);
  });
  std::string got;
  boost::system::error_code ec;
  char buf[65536];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    // The normal end of the stream arrives as an error code too. A connection cut early also ends
    // the loop, and the caller notices it by comparing the text with what it sent.
    if (ec) break;
    got.append(buf, n);
  }
  writer.join();
  return got;
}

TEST_F(SSHClientTest, RemoteListenerChannelsCarryTrafficToALocalTarget) {
  EchoServer echo(pool);
  auto conn = Dial(sshd.KeyItem());
  ASSERT_TRUE(conn) << conn.error().Text();
  uint16_t port = test::FreePort();
  auto l = pool.Run((*conn)->Listen("tcp", "0.0.0.0:" + std::to_string(port)));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Address().address, "0.0.0.0:" + std::to_string(port));
  // Shared with ForwardAll, which runs detached and may still hold the promise when this scope is
  // left.
  auto end = std::make_shared<std::promise<Error>>();
  auto ended = end->get_future();
  asio::co_spawn(pool.strand(), ForwardAll(*l, echo.Address(), end), asio::detached);

  // Larger than both peers' channel windows, so flow control must work.
  std::string big(3 << 20, '\0');
  // The pattern repeats every 23 bytes, which does not divide the usual block sizes. A lost block
  // of 32768 bytes would shift it by 16 letters (32768 = 1424 * 23 + 16), so a gap or a swap shows
  // in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  EXPECT_EQ(RoundTrip(port, "hello"), "hello");
  std::vector<std::future<std::string>> parallel;
  // RoundTrip blocks, so each transfer runs on its own thread; std::async copies port and big for
  // it.
  for (int i = 0; i < 3; ++i) parallel.push_back(std::async(std::launch::async, RoundTrip, port, big));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
  for (auto& f : parallel) EXPECT_TRUE(f.get() == big);

  // The same port twice on one server is refused by the server.
  auto twice = pool.Run((*conn)->Listen("tcp", "0.0.0.0:" + std::to_string(port)));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().Text().find("request denied by peer"), std::string::npos) << twice.error().Text();

  // Closing the connection ends the accept loop and the remote listening.
  ASSERT_TRUE((*conn)->Close());
  // Waits for the accept loop to end. If closing did not wake the pending accept, the test would
  // hang here.
  Error why = ended.get();
  EXPECT_TRUE(why.Is(ErrKind::Closed)) << why.Text();
  (void)pf::test::WaitUntil([&] { return !(test::CanConnect(port)); });
  // The server gives up the port in its own time, hence the polling above. Its result is dropped
  // because this last attempt decides.
  EXPECT_FALSE(test::CanConnect(port));
}

TEST_F(SSHClientTest, CloseWakesPendingOperations) {
  auto conn = Dial(sshd.PasswordItem());
  ASSERT_TRUE(conn) << conn.error().Text();
  uint16_t port = test::FreePort();
  auto l = pool.Run((*conn)->Listen("tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(l) << l.error().Text();

  // One accepted channel with a read pending on it, one accept pending, one
  // command that would run for a minute.
  asio::io_context io;
  tcp::socket client(io);
  // Connecting first means that a channel is on its way when Accept is called. The socket is
  // blocking, so io does not have to run.
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto ch = pool.Run((*l)->Accept());
  ASSERT_TRUE(ch) << ch.error().Text();
  EXPECT_EQ((*ch)->LocalAddr().address, "127.0.0.1:" + std::to_string(port));
  // The server names the originator when it opens a forwarded channel, so the far address is the
  // client socket's own port and not that of the SSH connection.
  EXPECT_EQ((*ch)->RemoteAddr().address, "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  auto read = asio::co_spawn(
      pool.strand(),
      [](kelpwire::spec::ConnPtr c) -> asio::awaitable<Result<size_t>> {
        // The buffer lives in the coroutine's frame and so stays valid for as long as the read is
        // pending.
        uint8_t b[16];
        co_return co_await c->Read(b);
      }(*ch),
      asio::use_future);
  auto accept = asio::co_spawn(pool.strand(), (*l)->Accept(), asio::use_future);
  auto cmd = asio::co_spawn(pool.strand(), RunSSHCommand(**conn, "sleep 60"), asio::use_future);

  // None of the three can end by itself by now: the client sends nothing, no second client
  // connects, and the command sleeps for 60 seconds. A Closed error from each is therefore the
  // work of this call.
  ASSERT_TRUE((*conn)->Close());
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Closed)) << r.error().Text();
  auto a = accept.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrKind::Closed)) << a.error().Text();
  auto c = cmd.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrKind::Closed)) << c.error().Text();
  // Everything opened through the closed connection stays closed.
  auto after = pool.Run((*conn)->Listen("tcp", "127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(after);
}

// A channel's watch is told, without a read, of the server's end of the
// client's side (once; the bytes before it still read), then at once of
// the connection's loss as a cut; the bytes the client does not take
// count as owed.
TEST_F(SSHClientTest, ChannelWatchTellsEndsAndLoss) {
  auto conn = Dial(sshd.PasswordItem());
  ASSERT_TRUE(conn) << conn.error().Text();
  uint16_t port = test::FreePort();
  auto l = pool.Run((*conn)->Listen("tcp", "127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(l) << l.error().Text();
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto ch = pool.Run((*l)->Accept());
  ASSERT_TRUE(ch) << ch.error().Text();
  // The callback adds entries from the pool while the test thread reads them, hence the mutex and
  // the copy that Get returns. The callback shares ownership, so a late call still finds the
  // object.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<std::string> Get() {
      std::lock_guard lk(mu);
      return calls;
    }
  };
  auto seen = std::make_shared<Seen>();
  auto w = (*ch)->Watch(
      [seen](std::optional<Error> e) {
        std::lock_guard lk(seen->mu);
        // A call without an error is noted as "end" and one with an error by its text, so the list
        // keeps both the kind and the order of what was told.
        seen->calls.push_back(e ? e->Text() : "end");
      },
      true);
  ASSERT_TRUE(w);
  // Data and end are both sent before the test reads anything, so the watch has to report the end
  // while "abc" is still unread.
  asio::write(client, asio::buffer(std::string("abc")));
  client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(pf::test::WaitUntil([&] { return !seen->Get().empty(); })) << "the end is not told";
  EXPECT_EQ(seen->Get(), std::vector<std::string>{"end"});
  uint8_t b[16];
  auto n = pool.Run((*ch)->Read(b));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), *n), "abc");

  // More than the client's window and our queue hold: the rest stays owed.
  auto writing = asio::co_spawn(
      pool.strand(),
      [](kelpwire::spec::ConnPtr c) -> asio::awaitable<Result<size_t>> {
        // 16 << 20 is 16 MiB. The client does not read, so the write stays pending, and the vector
        // in the coroutine's frame keeps its bytes valid meanwhile.
        std::vector<uint8_t> big(16 << 20, 'w');
        co_return co_await c->Write(big);
      }(*ch),
      asio::use_future);
  // Waits until bytes are owed, so that the connection is cut under a write that has begun.
  ASSERT_TRUE(pf::test::WaitUntil([&] { return (*ch)->Owed(); }));

  sshd.DropConnections();
  ASSERT_TRUE(pf::test::WaitUntil([&] { return seen->Get().size() == 2; })) << "the loss is not told";
  // Whichever the owner hears of first: the connection's loss, or the
  // pending write's failure on it. The write fails with that error, or
  // with the end of the channel when its close came first.
  const std::string cut = seen->Get()[1];
  const std::string lost = "ssh: connection to 127.0.0.1:" + std::to_string(sshd.Port()) + " lost";
  EXPECT_TRUE(cut.starts_with(lost) || cut.starts_with("ssh: channel write")) << cut;
  auto wrote = writing.get();
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().Text() == cut || wrote.error().Is(ErrKind::Eof)) << wrote.error().Text();
}

TEST_F(SSHClientTest, CloseReleasesTheConnection) {
  // Taken before the dial. The block below also drops conn and l, so no handle of the connection
  // is left at the second count.
  const size_t fds = OpenFds();
  uint16_t port = test::FreePort();
  {
    auto conn = Dial(sshd.PasswordItem());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto l = pool.Run((*conn)->Listen("tcp", "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(l) << l.error().Text();
    // Shows that the port was open at first; otherwise the failure to connect at the end would
    // prove nothing.
    ASSERT_TRUE(test::CanConnect(port));
    ASSERT_TRUE((*conn)->Close());
  }
  EXPECT_EQ(OpenFds(), fds);
  // The server sees the connection end and stops listening for it.
  (void)pf::test::WaitUntil([&] { return !(test::CanConnect(port)); });
  EXPECT_FALSE(test::CanConnect(port));
}

TEST_F(SSHClientTest, BoundedConnectAndLogin) {
  // Both limits are set before the first dial, which copies them. Each is tested by a peer that
  // gets stuck in its phase: one does not complete the connection, the other accepts and stays
  // silent.
  data.settings.connect_timeout = 300ms;
  data.settings.login_timeout = 300ms;
  asio::io_context io;

  // A listener whose queue is full: further connection attempts get no answer.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // On Linux a backlog of 0 still lets a connection complete, so the queue has to be used up by
  // the fillers.
  full.listen(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because the attempts beyond the queue's room get no answer and a blocking
    // connect would wait on them.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.local_endpoint().port());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Once one filler is connected the queue is full.
  std::vector<pollfd> pfds;
  // A connecting socket becomes writable when its connection is made. poll returns as soon as one
  // of the four is ready, and gives up after 10 seconds.
  for (int fd : fillers) pfds.push_back({fd, POLLOUT, 0});
  ASSERT_GT(::poll(pfds.data(), pfds.size(), 10000), 0);
  auto si = sshd.PasswordItem();
  si.ServerPort = full.local_endpoint().port();
  auto r = Dial(si);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKind::Timeout)) << r.error().Text();
  EXPECT_NE(r.error().Text().find("dial tcp 127.0.0.1:" + std::to_string(si.ServerPort) + ": i/o timeout"),
            std::string::npos)
      << r.error().Text();

  // A server that accepts and then says nothing.
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  si.ServerPort = silent.local_endpoint().port();
  // The dial runs on another thread because this one has to accept. held keeps the accepted socket
  // open, so the login is ended by its time limit and not by the peer closing.
  auto stalled = std::async(std::launch::async, [&] { return Dial(si); });
  tcp::socket held(io);
  silent.accept(held);
  auto st = stalled.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrKind::Timeout)) << st.error().Text();
  EXPECT_NE(st.error().Text().find("did not finish within 300ms"), std::string::npos) << st.error().Text();

  // Nothing listening at all.
  si.ServerPort = test::FreePort();
  auto refused = Dial(si);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos) << refused.error().Text();
  // Closed last, since the fillers have to keep the queue full during the first dial.
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace pf::ssher
