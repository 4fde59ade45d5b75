// The sessions of the streamable HTTP transport: made at initialisation,
// named by 128 random bits in lower-case hex, ended by the client, by idling
// past a limit, or by being the least recently used of its client's when
// that client holds its bound, or of the client that holds the most when
// the table is full. One client's new sessions never end another's while it
// holds more than that other. A client is kept as a digest of its identity,
// so what a session keeps does not grow with what its request carried.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace pf::mcp {

using namespace std::chrono_literals;

struct SessionLimits {
  size_t max_sessions = 4096;
  size_t per_client = 64;
  std::chrono::steady_clock::duration idle = 24h;
  // The clock idling is measured with; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

struct Session {
  std::string id;
  std::string protocol_version;  // negotiated at initialisation
  std::mutex mu;                 // guards what follows
  bool initialized = false;      // the client said notifications/initialized
  std::string log_level = "info";
};
using SessionPtr = std::shared_ptr<Session>;

class SessionTable {
 public:
  explicit SessionTable(SessionLimits limits = {});

  // A new session of client (the caller's user id, or its address when it
  // names none). Fails only when the system has no randomness or digest to
  // give.
  Result<SessionPtr> Create(std::string protocol_version, std::string_view client);
  // The live session of that id, marked as used now; nullptr when the id is
  // unknown, ended, or idle past the limit (which ends it).
  SessionPtr Find(std::string_view id);
  // Ends the session; false when there was none.
  bool End(std::string_view id);
  size_t Size() const;

  static constexpr size_t kIdLength = 32;

 private:
  // SHA-256 of the client's identity.
  using ClientKey = std::array<unsigned char, 32>;
  struct Entry;
  using Lru = std::list<Entry>;  // most recently used first
  using ClientLru = std::list<Lru::iterator>;
  struct Entry {
    SessionPtr session;
    std::chrono::steady_clock::time_point used;
    ClientKey client;
    ClientLru::iterator inClient;  // in clients_[client], likewise in order of use
  };

  void dropIdleLocked(std::chrono::steady_clock::time_point now);
  void eraseLocked(Lru::iterator it);

  SessionLimits limits_;
  mutable std::mutex mu_;
  Lru lru_;
  std::unordered_map<std::string, Lru::iterator> byId_;
  std::map<ClientKey, ClientLru> clients_;
};

}  // namespace pf::mcp
