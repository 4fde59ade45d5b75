/*
 * Keeps the live sessions in three linked structures under one mutex: a list of entries in order
 * of use, an index from id to list position, and for each client a list of positions into the
 * first. Create and Find drop idle sessions, then add an entry at the front of both lists or move
 * it there. Removal goes through eraseLocked, which keeps the three in step. The stored iterators
 * hold because std::list inserts and splices without moving its nodes.
 */
#include "backend/mcpserver/mcp/sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace pf::mcp {

namespace {

// Runs before the lock is taken, so an id of another length or with upper-case digits costs no
// lookup.
bool WellFormed(std::string_view id) {
  if (id.size() != SessionTable::kIdLength) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

SessionTable::SessionTable(SessionLimits limits) : limits_(std::move(limits)) {
  // With a bound of 0, Create's loop would go on evicting from an empty table; std::clamp also
  // needs an upper bound of at least 1.
  if (limits_.max_sessions == 0) limits_.max_sessions = 1;
  limits_.per_client = std::clamp<size_t>(limits_.per_client, 1, limits_.max_sessions);
}

Result<SessionPtr> SessionTable::Create(std::string protocol_version, std::string_view identity) {
  ClientKey client{};
  unsigned int len = 0;
  if (EVP_Digest(identity.data(), identity.size(), client.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != client.size())
    return Fail("mcp session: no digest");
  std::array<unsigned char, kIdLength / 2> bits{};
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return Fail("mcp session: no randomness");
  static constexpr char kHex[] = "0123456789abcdef";
  auto s = std::make_shared<Session>();
  for (unsigned char b : bits) {
    // High half first: the byte 0xa3 gives "a3", so 16 bytes give the 32 characters of kIdLength.
    s->id += kHex[b >> 4];
    s->id += kHex[b & 15];
  }
  s->protocol_version = std::move(protocol_version);

  auto now = limits_.now();
  std::lock_guard lk(mu_);
  dropIdleLocked(now);
  // Looked up afresh after each removal, since eraseLocked drops a client whose list runs empty
  // and c would dangle.
  for (auto c = clients_.find(client); c != clients_.end() && c->second.size() >= limits_.per_client;
       c = clients_.find(client))
    eraseLocked(c->second.back());
  while (lru_.size() >= limits_.max_sessions) {
    // The client holding the most gives up its least recently used.
    const ClientLru* most = nullptr;
    // On a tie, the client whose oldest session was used longest ago loses it.
    for (const auto& [_, c] : clients_)
      if (!most || c.size() > most->size() || (c.size() == most->size() && c.back()->used < most->back()->used))
        most = &c;
    eraseLocked(most->back());
  }
  lru_.push_front({s, now, client, {}});
  ClientLru& mine = clients_[client];
  mine.push_front(lru_.begin());
  // Filled in last, as the client's node can only be made once the entry has a position.
  lru_.front().inClient = mine.begin();
  byId_[s->id] = lru_.begin();
  return s;
}

SessionPtr SessionTable::Find(std::string_view id) {
  if (!WellFormed(id)) return nullptr;
  auto now = limits_.now();
  std::lock_guard lk(mu_);
  dropIdleLocked(now);
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return nullptr;
  Entry& e = *it->second;
  e.used = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  ClientLru& c = clients_[e.client];
  c.splice(c.begin(), c, e.inClient);
  return e.session;
}

bool SessionTable::End(std::string_view id) {
  if (!WellFormed(id)) return false;
  std::lock_guard lk(mu_);
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return false;
  eraseLocked(it->second);
  return true;
}

void SessionTable::eraseLocked(Lru::iterator it) {
  auto c = clients_.find(it->client);
  c->second.erase(it->inClient);
  if (c->second.empty()) clients_.erase(c);
  byId_.erase(it->session->id);
  // Last, because the steps above still read the client, position and id through it.
  lru_.erase(it);
}

size_t SessionTable::Size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

// The list is in order of use, so the idle ones are at its end.
void SessionTable::dropIdleLocked(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().used >= limits_.idle) eraseLocked(std::prev(lru_.end()));
}

}  // namespace pf::mcp
