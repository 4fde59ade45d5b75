// What the files of the UDP forwarder share: its detached tasks, and the
// receive slots and turn-taking of its batched fast path. Internal to
// backend/forward.
#pragma once

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "backend/forward/udp_forwarder.h"
#include "backend/forward/util.h"
#include "kelpwire/spec/system.h"

namespace pf::forward::udp_detail {

namespace asio = boost::asio;
namespace ks = kelpwire::spec;

// Detached task; an escaping exception is logged, never fatal.
template <class Awaitable>
inline void Spawn(const asio::any_io_executor& ex, Awaitable aw, log::LoggerPtr log) {
  SpawnTask(ex, std::move(aw), std::move(log), "udp forwarder task failed");
}

// Datagrams taken without waiting before a task yields its strand once, so
// the other tasks on it get their turn.
inline constexpr int kSyncBudget = 32;

inline asio::awaitable<void> YieldStrand() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// The receive slots of one system call. One set per thread: a task uses
// them only between two waits and copies what must outlive a wait. Pages
// are backed only once a datagram reaches them.
struct Batch {
  static constexpr size_t kSlots = 32;
  std::unique_ptr<uint8_t[]> mem = std::make_unique_for_overwrite<uint8_t[]>(kSlots * UDPBufSize);
  std::array<ks::UdpConn::Msg, kSlots> msgs;
  Batch() {
    for (size_t i = 0; i < kSlots; ++i) msgs[i].buf = std::span<uint8_t>(mem.get() + i * UDPBufSize, UDPBufSize);
  }
  static Batch& Here() {
    thread_local Batch b;
    return b;
  }
};

}  // namespace pf::forward::udp_detail
