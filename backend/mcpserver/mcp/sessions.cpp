#include "backend/mcpserver/mcp/sessions.h"

#include <openssl/rand.h>

#include <array>

namespace pf::mcp {

namespace {

bool WellFormed(std::string_view id) {
  if (id.size() != SessionTable::kIdLength) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

SessionTable::SessionTable(SessionLimits limits) : limits_(std::move(limits)) {
  if (limits_.max_sessions == 0) limits_.max_sessions = 1;
}

Result<SessionPtr> SessionTable::Create(std::string protocol_version) {
  std::array<unsigned char, kIdLength / 2> bits{};
  if (RAND_bytes(bits.data(), static_cast<int>(bits.size())) != 1) return Fail("mcp session: no randomness");
  static constexpr char kHex[] = "0123456789abcdef";
  auto s = std::make_shared<Session>();
  for (unsigned char b : bits) {
    s->id += kHex[b >> 4];
    s->id += kHex[b & 15];
  }
  s->protocol_version = std::move(protocol_version);

  auto now = limits_.now();
  std::lock_guard lk(mu_);
  dropIdleLocked(now);
  while (lru_.size() >= limits_.max_sessions) {
    byId_.erase(lru_.back().session->id);
    lru_.pop_back();
  }
  lru_.push_front({s, now});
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
  it->second->used = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->session;
}

bool SessionTable::End(std::string_view id) {
  if (!WellFormed(id)) return false;
  std::lock_guard lk(mu_);
  auto it = byId_.find(std::string(id));
  if (it == byId_.end()) return false;
  lru_.erase(it->second);
  byId_.erase(it);
  return true;
}

size_t SessionTable::Size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

// The list is in order of use, so the idle ones are at its end.
void SessionTable::dropIdleLocked(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().used >= limits_.idle) {
    byId_.erase(lru_.back().session->id);
    lru_.pop_back();
  }
}

}  // namespace pf::mcp
