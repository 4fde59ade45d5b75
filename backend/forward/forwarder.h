// What the registry needs of a TCP or UDP forwarder, the settings and
// executors forwarders run with, and the routines they are given.
#pragma once

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/forward/record.h"
#include "backend/model/stored.h"
#include "base/context.h"
#include "base/error.h"
#include "kelpwire/spec/net.h"

namespace pf::forward {

using namespace std::chrono_literals;

// A wait of a forwarder's retry loop.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Platform paths and timings; tests shorten or redirect them.
struct Options {
  std::filesystem::path ruleFile = "/jvkapp/var/forward.json";
  std::filesystem::path backupDir = "/jvkapp/var/forward-backups";
  std::chrono::milliseconds tcpListenerRetryDelay = 10s;  // after a failed bind attempt
  std::chrono::milliseconds bindAttemptLimit = 5s;        // one bind attempt
  std::chrono::milliseconds acceptFailurePause = 1s;      // after a failed accept
  std::chrono::milliseconds nodrelDialLimit = 3s;         // dial to a target behind a device
  // Once one side of a session has ended, how long the other may go
  // without moving a byte.
  std::chrono::milliseconds halfCloseIdle = 60s;
  // Routes (one socket each) a UDP rule holds at most.
  size_t udpRouteLimit = 4096;
  // Descriptors a port range must leave to everything else at its pretest.
  size_t rangeDescriptorReserve = 1024;
  // Tests: the TCP forwarder's waits after a failed bind or accept (empty:
  // a timer that Stop ends), as UDPOptions::sleep is the UDP forwarder's.
  Sleeper tcpSleep;
};

// A rule's forwarder. Start and Stop act once each, return at once (they
// start or signal tasks and never wait for them) and are called with the
// registry lock held, so they must not call into the registry.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual void Start() = 0;
  // Ends the tasks, marks the record disabled, reports "stopped", closes
  // the listeners. A stopped forwarder never runs again.
  virtual void Stop() = 0;
  virtual const RecordPtr& Record() const = 0;
  // Closes every SSH connection of the forwarder (off the caller's thread).
  virtual void CloseAllSSHConns(std::string_view /*reason*/) {}
};
using ForwarderPtr = std::shared_ptr<Forwarder>;

struct Env;

// (env, record, pretest, reporter or empty). With pretest, bind the export
// once and release it, failing with the bind error; without, do no network
// work and never fail.
using ForwarderFactory =
    std::function<Result<ForwarderPtr>(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter)>;

// An SSH connection that can listen on its server. Its calls may block (the
// forwarder makes them on the blocking executor); Close also ends every
// listener opened through it and is harmless to repeat.
class SSHConn {
 public:
  virtual ~SSHConn() = default;
  virtual Status Close() = 0;
  virtual Result<kelpwire::spec::ListenerPtr> Listen(const std::string& network, const std::string& address) = 0;
};
using SSHConnPtr = std::shared_ptr<SSHConn>;

// The module's own routines, the defaults of Deps.
Result<ForwarderPtr> NewTCPForwarderPtr(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter);
Result<ForwarderPtr> NewUDPForwarderPtr(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter);
// The names of kits::Interfaces().
Result<std::vector<std::string>> KitsInterfaceNames();
// Fail with "ssh export is not available" / "relay lookup is not available":
// the SSH and relay routines belong to other modules, which the main program
// wires in.
Result<model::SSHItem> NoSSHItem(const std::string& id);
Result<SSHConnPtr> NoSSHConn(const model::SSHItem& item);
Result<kelpwire::spec::NetstackPtr> NoNetstack(const Context& limit, const std::string& target);

// The routines the registry, the forwarders and the rule file call that
// belong elsewhere or that tests replace. Built once by the owner of the
// registry (the main program wires the SSH store and the relay lookup in)
// and carried by Env; every member is set.
struct Deps {
  ForwarderFactory newTCPForwarder = NewTCPForwarderPtr;
  ForwarderFactory newUDPForwarder = NewUDPForwarderPtr;
  // (id text) -> the stored server.
  std::function<Result<model::SSHItem>(const std::string& id)> loadSSHItem = NoSSHItem;
  // Opens and logs in; called on the blocking executor.
  std::function<Result<SSHConnPtr>(const model::SSHItem& item)> newSSHConn = NoSSHConn;
  // A relay client for the device (peer id; empty for the box's own relay).
  // Building it contacts nothing. The portal lookups the client makes must
  // end when limit ends: the caller's bind attempt or dial limit bounds them.
  using NetstackLookup =
      std::function<Result<kelpwire::spec::NetstackPtr>(const Context& limit, const std::string& target)>;
  NetstackLookup getNetstack = NoNetstack;
  // The names of the host interfaces that carry an outbound address, in
  // order; legacy rule files listen on the first.
  using InterfaceNames = std::function<Result<std::vector<std::string>>()>;
  InterfaceNames hostInterfaceNames = KitsInterfaceNames;
  // The write(2) of the rule file writer.
  using FileWrite = std::function<ssize_t(int fd, const void* buf, size_t n)>;
  FileWrite ruleFileWrite = ::write;
};

struct Env {
  boost::asio::any_io_executor io;        // forwarder and session tasks
  boost::asio::any_io_executor blocking;  // SSH and database work, awaited from tasks
  Options opts;
  Deps deps;
};

}  // namespace pf::forward
