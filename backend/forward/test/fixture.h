// Shared scaffolding of the forward tests: executors, a temporary platform
// folder, captured log lines and fake forwarders.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/forward/forwarder.h"
#include "backend/forward/service.h"
#include "base/log.h"
#include "base/test/wait.h"
#include "kelpwire/spec/io_pool.h"

namespace pf::forward::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every log line of the process while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevelForTest(log::Level::Debug);
    log::SetOutputForTest([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    log::SetOutputForTest(nullptr);
    log::SetLevelForTest(log::EnvLevel());
  }
  // Lines whose message part (tab-delimited) equals msg.
  size_t Count(std::string_view msg) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_)
      if (IsMsg(l, msg)) ++n;
    return n;
  }
  std::string Find(std::string_view msg) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (IsMsg(l, msg)) return l;
    return "";
  }
  bool WaitFor(std::string_view msg, size_t n = 1, std::chrono::milliseconds d = pf::test::kPatience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] {
      size_t c = 0;
      for (const auto& l : lines_)
        if (IsMsg(l, msg)) ++c;
      return c >= n;
    });
  }
  std::string All() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  static bool IsMsg(const std::string& line, std::string_view msg) {
    return line.find("\t" + std::string(msg) + "\t") != std::string::npos ||
           line.find("\t" + std::string(msg) + "\n") != std::string::npos;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Where the forwarders run: an io_context on two threads, or I/O threads
// of the product's own kind (kelpwire's IoPool), on which sessions take the
// paths that spread them over the threads.
enum class Threads { Context, Pool };

// The forwarders' threads, a blocking pool and a temporary /jvkapp/var.
class Runtime {
 public:
  explicit Runtime(Threads t = Threads::Context) : guard_(boost::asio::make_work_guard(ioc_)) {
    if (t == Threads::Pool) pool_io_.emplace(2);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    dir_ = fs::temp_directory_path() / ("pf-forward-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Runtime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Env MakeEnv() {
    Env e{Io(), pool_.get_executor(), {}, {}};
    e.opts.ruleFile = dir_ / "forward.json";
    e.opts.backupDir = dir_ / "forward-backups";
    e.opts.tcpListenerRetryDelay = 200ms;
    // A local bind or a dial through the test relay can take seconds on a
    // loaded sanitizer build; cases that test these limits set their own.
    e.opts.bindAttemptLimit = 30s;
    e.opts.acceptFailurePause = 100ms;
    e.opts.nodrelDialLimit = 30s;
    return e;
  }
  const fs::path& Dir() const { return dir_; }
  boost::asio::io_context& Ioc() { return ioc_; }
  // What the forwarders run on.
  boost::asio::any_io_executor Io() {
    if (pool_io_) return pool_io_->Executor();
    return ioc_.get_executor();
  }

 private:
  static inline int counter_ = 0;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool pool_{2};
  std::optional<kelpwire::spec::IoPool> pool_io_;
  fs::path dir_;
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<fs::path> Backups(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A forwarder that only counts; Stop behaves as the real ones.
class FakeForwarder : public Forwarder {
 public:
  FakeForwarder(RecordPtr rec, StatusReporter rep) : rec_(std::move(rec)), rep_(std::move(rep)) {}
  void Start() override {
    ++starts;
    if (throwOnStart) throw std::runtime_error("boom");
  }
  void Stop() override {
    if (stops++ > 0) return;
    rec_->SetEnabled(false);
    if (rep_) rep_("stopped", "", false);
  }
  const RecordPtr& Record() const override { return rec_; }
  void CloseAllSSHConns(std::string_view reason) override { sshCloses.emplace_back(reason); }

  int starts = 0, stops = 0;
  bool throwOnStart = false;
  std::vector<std::string> sshCloses;

 private:
  RecordPtr rec_;
  StatusReporter rep_;
};

// Forwarder factories that make fakes, remembering what they made.
class FakeFactories {
 public:
  // e with both forwarder factories replaced by this object's.
  Env Wire(Env e) {
    e.deps.newTCPForwarder = Make("tcp");
    e.deps.newUDPForwarder = Make("udp");
    return e;
  }
  std::vector<std::shared_ptr<FakeForwarder>> made;
  std::vector<std::string> pretested;  // protocols
  Status pretestResult;
  bool throwOnStart = false;

 private:
  ForwarderFactory Make(std::string proto) {
    return [this, proto](const Env&, RecordPtr rec, bool pretest, StatusReporter rep) -> Result<ForwarderPtr> {
      if (pretest) {
        pretested.push_back(proto);
        if (!pretestResult) return Fail(pretestResult.error());
      }
      auto f = std::make_shared<FakeForwarder>(std::move(rec), std::move(rep));
      f->throwOnStart = throwOnStart;
      if (!pretest) made.push_back(f);
      return ForwarderPtr(f);
    };
  }
};

inline model::ForwardItem Rule(std::string proto, uint64_t port, std::string netType = "INTERFACE",
                               std::string addr = "eth0") {
  model::ForwardItem f;
  f.Protocol = std::move(proto);
  f.LanExport = {std::move(netType), std::move(addr), port};
  f.TargetIngress = {"OTHER", "127.0.0.1", 9000};
  return f;
}

}  // namespace pf::forward::test
