// What the registry needs of a TCP or UDP forwarder, the settings and
// executors forwarders run with, and the module's function slots.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/forward/record.h"
#include "backend/model/stored.h"
#include "base/context.h"
#include "base/error.h"
#include "kelpwire/spec/net.h"

namespace pf::forward {

using namespace std::chrono_literals;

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
};

struct Env {
  boost::asio::any_io_executor io;        // forwarder and session tasks
  boost::asio::any_io_executor blocking;  // SSH and database work, awaited from tasks
  Options opts;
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

// (env, record, pretest, reporter or empty). With pretest, bind the export
// once and release it, failing with the bind error; without, do no network
// work and never fail.
using ForwarderFactory =
    std::function<Result<ForwarderPtr>(const Env& env, RecordPtr rec, bool pretest, StatusReporter reporter)>;

// Initial value: the TCP forwarder of this module.
extern ForwarderFactory newTCPForwarder;
// Initial value: the UDP forwarder of this module.
extern ForwarderFactory newUDPForwarder;

// ---- SSH exports --------------------------------------------------------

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

// (id text) -> the stored server. Initial value fails with "ssh export is
// not available" until the SSH module sets it.
extern std::function<Result<model::SSHItem>(const std::string& id)> loadSSHItem;
// Opens and logs in. Initial value fails like loadSSHItem.
extern std::function<Result<SSHConnPtr>(const model::SSHItem& item)> newSSHConn;

// ---- relay --------------------------------------------------------------

// A relay client for the device (peer id; empty for the box's own relay).
// Building it contacts nothing. The portal lookups the client makes must end
// when limit ends: the caller's bind attempt or dial limit bounds them.
// Initial value fails with "relay lookup is not available" until the
// gateway module sets it.
extern std::function<Result<kelpwire::spec::NetstackPtr>(const Context& limit, const std::string& target)> getNetstack;

// ---- rule file ----------------------------------------------------------

// The names of the host interfaces that carry an outbound address, in
// order; legacy rule files listen on the first. Initial value: the kits
// interface lookup.
extern std::function<Result<std::vector<std::string>>()> hostInterfaceNames;

// The write(2) that the rule file writer uses; tests cut it short.
extern std::function<ssize_t(int fd, const void* buf, size_t n)> ruleFileWrite;

}  // namespace pf::forward
