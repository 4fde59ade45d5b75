// A real OpenSSH server for the tests: its own configuration, host key and
// port on 127.0.0.1, and a throw-away user with a password and an authorised
// key. Started on first use in a test process, removed when it ends. Needs
// root (the CI runs the tests as root).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "backend/model/stored.h"
#include "backend/ssher/settings.h"
#include "base/test/wait.h"

namespace pf::ssher::test {

namespace fs = std::filesystem;

// Runs a shell command; returns its output (stdout and stderr) and sets rc.
inline std::string Sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (rc) *rc = code;
  return out;
}

inline std::string MustSh(const std::string& cmd) {
  int rc = 0;
  std::string out = Sh(cmd, &rc);
  if (rc != 0) throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TestSshd {
 public:
  static constexpr const char* kPrefix = "pfsshd";

  static TestSshd& Get() {
    static TestSshd* s = [] {
      auto* t = new TestSshd();
      t->Setup();
      return t;
    }();
    Started() = s;
    return *s;
  }
  // Stops the server and removes the user, if this process made them.
  static void Cleanup() {
    if (Started()) {
      Started()->Teardown();
      Started() = nullptr;
    }
  }

  const std::string& Dir() const { return dir_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  uint16_t Port() const { return port_; }
  std::string PrivateKey() const { return ReadFile(dir_ + "/client_key"); }
  std::string EncryptedKey() const { return ReadFile(dir_ + "/enc_key"); }
  std::string HostPublicKey() const { return ReadFile(dir_ + "/host_key.pub"); }

  model::SSHItem PasswordItem() const { return Item("DIRECT_PSWD", password_); }
  model::SSHItem KeyItem() const { return Item("PRIVATE_KEY", PrivateKey()); }
  model::SSHItem Item(std::string stype, std::string value) const {
    model::SSHItem s;
    s.UserID = "u1";
    s.User = user_;
    s.SType = std::move(stype);
    s.Value = std::move(value);
    s.ServerIP = "127.0.0.1";
    s.ServerPort = port_;
    return s;
  }

  // Drops every connection the server holds, as a failing network would:
  // the processes that serve them end at once, the server stays.
  void DropConnections() const {
    // Each connection's monitor and the process it runs as the user.
    if (pid_ > 0)
      (void)std::system(
          ("for c in $(pgrep -P " + std::to_string(pid_) + "); do pkill -KILL -P $c; kill -KILL $c; done 2>/dev/null")
              .c_str());
  }

  // Restarts sshd on the same port with a freshly generated host key.
  void RotateHostKey() {
    StopServer();
    fs::remove(dir_ + "/host_key");
    fs::remove(dir_ + "/host_key.pub");
    MustSh("ssh-keygen -q -t ed25519 -N '' -C host -f " + dir_ + "/host_key");
    StartServer(false);
  }

 private:
  static TestSshd*& Started() {
    static TestSshd* s = nullptr;
    return s;
  }

  void Setup() {
    if (::geteuid() != 0) throw std::runtime_error("the sshd fixture needs root");
    RemoveStaleUsers();
    std::string tmpl = "/tmp/pf-sshd-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    user_ = std::string(kPrefix) + std::to_string(::getpid());
    password_ = "Pw-" + std::to_string(::getpid()) + "-s3cret!";
    fs::create_directories("/run/sshd");
    MustSh("ssh-keygen -q -t ed25519 -N '' -C host -f " + dir_ + "/host_key");
    MustSh("ssh-keygen -q -t ed25519 -N '' -C client -f " + dir_ + "/client_key");
    MustSh("ssh-keygen -q -t ed25519 -N 'a passphrase' -C enc -f " + dir_ + "/enc_key");
    fs::copy_file(dir_ + "/client_key.pub", dir_ + "/authorized_keys");
    fs::create_directories(dir_ + "/home");
    // useradd takes a lock on the user database; parallel test processes
    // may hold it for a moment.
    std::string out;
    int rc = 1;
    for (int i = 0; i < 50 && rc != 0; ++i) {
      out = Sh("useradd -M -d " + dir_ + "/home -s /bin/sh " + user_, &rc);
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rc != 0) throw std::runtime_error("useradd failed: " + out);
    user_made_ = true;
    MustSh("chown " + user_ + " " + dir_ + "/home");
    for (int i = 0; i < 50; ++i) {
      out = Sh("echo '" + user_ + ":" + password_ + "' | chpasswd", &rc);
      if (rc == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rc != 0) throw std::runtime_error("chpasswd failed: " + out);
    StartServer(true);
  }

  void WriteConfig() {
    std::ostringstream c;
    c << "Port " << port_ << "\n"
      << "ListenAddress 127.0.0.1\n"
      << "HostKey " << dir_ << "/host_key\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
      << "StrictModes no\n"
      << "UsePAM no\n"
      << "PasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication yes\n"
      << "PermitRootLogin no\n"
      << "AllowUsers " << user_ << "\n"
      << "AllowTcpForwarding yes\n"
      << "GatewayPorts clientspecified\n"
      << "MaxStartups 100\n"
      << "MaxSessions 100\n"
      << "LogLevel ERROR\n";
    WriteFile(dir_ + "/sshd_config", c.str());
  }

  void StartServer(bool new_port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (new_port || port_ == 0) port_ = FreePort();
      WriteConfig();
      pid_ = ::fork();
      if (pid_ == 0) {
        // A test process killed by its time limit takes its server along.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int log = ::open((dir_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 2);
        ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (auto until = std::chrono::steady_clock::now() + pf::test::kPatience;
           std::chrono::steady_clock::now() < until;) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        if (CanConnect(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      StopServer();
      new_port = true;
    }
    throw std::runtime_error("sshd did not start: " + ReadFile(dir_ + "/sshd.log"));
  }

  void StopServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Until the port is free again, a restart on it would fail.
    (void)pf::test::WaitUntil([&] { return !(CanConnect(port_)); });
  }

  void Teardown() {
    StopServer();
    if (user_made_) Sh("userdel -f " + user_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static bool Alive(const std::string& digits) {
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return true;
    return ::kill(static_cast<pid_t>(std::stol(digits)), 0) == 0 || errno != ESRCH;
  }

  // Users and folders left behind by test processes that died before their
  // cleanup.
  static void RemoveStaleUsers() {
    for (const auto& e : fs::directory_iterator("/tmp")) {
      std::string n = e.path().filename().string();
      if (!n.starts_with("pf-sshd-")) continue;
      std::string rest = n.substr(8);
      if (!Alive(rest.substr(0, rest.find('-')))) fs::remove_all(e.path());
    }
    std::istringstream in(ReadFile("/etc/passwd"));
    std::string line;
    while (std::getline(in, line)) {
      std::string name = line.substr(0, line.find(':'));
      if (!name.starts_with(kPrefix)) continue;
      if (Alive(name.substr(std::string_view(kPrefix).size()))) continue;
      Sh("userdel -f " + name);
    }
  }

  std::string dir_, user_, password_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool user_made_ = false;
};

// Removes the fixture's server and user when the test program ends.
class SshdEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { TestSshd::Cleanup(); }
};

// Per test: a private data directory for the key file and known hosts, and
// the settings that name them.
class DataDir {
 public:
  DataDir() {
    char tmpl[] = "/tmp/pf-ssher-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    settings.key_file = dir_ + "/ssh_credentials.key";
    settings.known_hosts_file = dir_ + "/ssh_known_hosts";
  }
  ~DataDir() { fs::remove_all(dir_); }
  const std::string& Path() const { return dir_; }

  Settings settings;

 private:
  std::string dir_;
};

}  // namespace pf::ssher::test
