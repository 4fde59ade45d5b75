// Starts the system's SOCKS5 server on loopback for one test suite.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/test/wait.h"

namespace kelpwire::test {

// Runs danted as a child process on a free loopback port for as long as the object lives. Start
// creates the object and calls Launch, which writes a configuration into a fresh temporary
// directory, forks the server and polls until it accepts connections. The destructor stops the
// process group, reaps the child and removes the directory, and it also clears up after a Launch
// that failed half way.
class Dante {
 public:
  static constexpr const char* kBinary = "/usr/sbin/danted";

  // nullptr when the server is not installed or does not come up.
  static std::unique_ptr<Dante> Start() {
    if (!std::filesystem::exists(kBinary)) return nullptr;
    // Owned before Launch runs, so a failure there still reaches the destructor.
    auto d = std::unique_ptr<Dante>(new Dante());
    if (!d->Launch()) return nullptr;
    return d;
  }

  ~Dante() {
    // Without a child pid_ is -1, and negating it would signal process 1.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "socks5://" + Address(); }
  std::string Log() const {
    std::ifstream f(dir_ / "danted.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  Dante() = default;

  bool Launch() {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/kw-dante-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    namespace asio = boost::asio;
    {
      asio::io_context io;
      // Port 0 lets the system choose; the probe closes with this block so that the server can
      // bind the port.
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = probe.local_endpoint().port();
    }
    std::ofstream(dir_ / "danted.conf") << "logoutput: " << (dir_ / "danted.log").string() << "\n"
                                        << "internal: 127.0.0.1 port = " << port_ << "\n"
                                        << "external: 127.0.0.1\n"
                                        << "clientmethod: none\n"
                                        << "socksmethod: none\n"
                                        << "user.privileged: root\n"
                                        << "user.unprivileged: nobody\n"
                                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                        << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 "
                                           "command: bind connect udpassociate bindreply udpreply }\n";
    std::string conf = (dir_ / "danted.conf").string();
    // Parent and child both set the process group, so it exists whichever runs first.
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl(kBinary, kBinary, "-f", conf.c_str(), "-N", "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience;
         std::chrono::steady_clock::now() < until;) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kelpwire::test
