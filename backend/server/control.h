// What the HTTP routes and the MCP tools of the control service share for
// list preferences, export choices, target probes and stored SSH servers:
// the routines, their settings and the replaceable ones each front end is
// given. The front ends only decode, log and shape answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/kits/interfaces.h"
#include "backend/model/forward_item.h"
#include "backend/model/stored.h"
#include "backend/ssher/settings.h"
#include "backend/ssher/sshd_check.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lane.h"
#include "base/log.h"
#include "kelpwire/spec/net.h"
#include "sdk/gateway/gateway.h"

namespace pf::server {

namespace asio = boost::asio;

struct ControlSettings {
  // One user's device list: connecting to the gateway and the call together.
  std::chrono::milliseconds deviceListLimit = std::chrono::seconds(6);
  // A probe through the relay, portal lookup and relay answer together.
  std::chrono::milliseconds relayProbeLimit = std::chrono::seconds(10);
  // A direct probe, name lookup and connect together.
  std::chrono::milliseconds dialLimit = std::chrono::seconds(3);
  // One directory per user, named by the user id.
  std::string documentDir = "/jvkapp/document";
  // Where the device lists come from.
  gateway::Settings gateway;
  // The host names the export choices' interfaces are found by.
  kits::Settings hosts;
};

// Where work that waits on the outside runs, and how much of each kind a
// client may start: both front ends share one set. Past a bound a request
// is answered 503 (an MCP tool error) with the bound's Busy().
struct WorkLanes {
  // The device lists' gateway calls, one user folder after another.
  Lane exports{"export lookups", 4, 8};
  // The package manager, the container engine, nsenter runs and manifests.
  Lane apps{"application queries", 4, 8};
  Bound probes{"target probes", 16};
  // Each holds a libssh owner thread while it waits on the server.
  Bound sshChecks{"SSH checks", 8};
  // Each may hold a package install (the waits pool) for minutes.
  Bound packages{"package setups", 4};

  // Work that may still wait on the outside; shutdown does not wait for it.
  size_t InFlight() const {
    return exports.Admission().InFlight() + apps.Admission().InFlight() + probes.InFlight() + sshChecks.InFlight() +
           packages.InFlight();
  }
};

using CheckSSHDFn = std::function<asio::awaitable<ssher::SSHDCheck>(model::SSHItem)>;
using SaveSSHFn = std::function<Status(const model::SSHItem&)>;
using RelayLookupFn = std::function<kelpwire::spec::NetstackPtr(const Context& limit, const std::string& device)>;

// The replaceable routines and the settings of one front end.
struct ControlDeps {
  CheckSSHDFn checkSSHDConfig;  // the sshd check before a save
  SaveSSHFn saveSSHConfig;      // blocks on the database
  RelayLookupFn getNetstack;    // a relay client for a user's device
  ControlSettings settings;
  // The front ends make their own when none is given.
  std::shared_ptr<WorkLanes> lanes;
};

// ssher's check and save with ssh's files and limits, and the portal-backed
// relay lookup; both the lookup and the device lists reach the platform at
// platform's paths.
ControlDeps DefaultControlDeps(const gateway::Settings& platform, const ssher::Settings& ssh);

// An outside text as a log line may carry it: escaped as inside a JSON
// string, at most 256 bytes kept.
std::string LogText(std::string_view s);

// A decode error's text without the document excerpt the parser quotes, so
// a credential in a bad body never reaches a log line or an answer.
std::string DecodeErrorText(const Error& e);

// List preferences. Each runs as one transaction against the user's row;
// they block on the database.
Result<model::ForwardListPreference> readForwardSortPreference(const std::string& uid);
Result<model::ForwardListPreference> saveForwardSortPreference(const std::string& uid, std::string_view sortField,
                                                               std::string_view sortOrder);

// Export choices.
struct LookupExportsResult {
  std::string userID;
  std::vector<model::TargetNetTypeOption> interfaces, virtualInterfaces, domains, nodrels, sshItems;
};
struct LookupExportsFailure {
  enum Step { Interfaces, VirtualInterfaces } step;
  Error error;
};
struct LookupExportsRequest {
  std::string userID;         // the caller, asked when no user directory is listed
  std::string fallbackValue;  // the device choice offered when no device is found
  const log::Logger* log = nullptr;
  bool logCloseFailure = false;  // "failed to close box grpc connection"
};
// Blocks: the directory listing, one gateway connection per user, the name
// service and the SSH store.
std::expected<LookupExportsResult, LookupExportsFailure> LookupExports(const LookupExportsRequest& req,
                                                                       const ControlSettings& settings);
// The online devices of one user as choices, from the gateway at platform's
// paths; blocks for up to limit.
Result<std::vector<model::TargetNetTypeOption>> boxOnlinePeers(const std::string& uid, std::chrono::milliseconds limit,
                                                               const gateway::Settings& platform,
                                                               const log::Logger* closeLog);

// Target probes.
struct ProbeFailure {
  enum Step { DecodeNodrel, Relay, Direct } step;
  Error error;
};
// Dials the rule's target once and closes the connection; parent bounds the
// whole probe besides the settings' limits. closeLog, when given, gets the
// failed close.
asio::awaitable<std::optional<ProbeFailure>> ProbeForwardTarget(model::ForwardItem rule, Context parent,
                                                                const ControlDeps& deps, const log::Logger* closeLog);

// The latency probe's address: target and port joined, an IPv6 literal in
// brackets.
std::string LatencyProbeAddress(std::string_view target, std::string_view port);
// Dials address with protocol within limit; the time to the established
// connection, the connection closed again.
asio::awaitable<Result<std::chrono::nanoseconds>> checkConnectivityAndLatency(std::string protocol, std::string address,
                                                                              std::chrono::milliseconds limit,
                                                                              const log::Logger* closeLog);

}  // namespace pf::server
