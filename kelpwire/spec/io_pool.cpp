#include "kelpwire/spec/io_pool.h"

#include <pthread.h>
#include <sched.h>

#include <string>

namespace kelpwire::spec {

namespace {
std::atomic<IoPool*> gPool{nullptr};
}

IoPool::IoPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    // A hint of 1: each context is run by its own thread only, so the
    // scheduler never wakes another thread to run the reactor.
    ctxs_.push_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(ctxs_.back()->get_executor());
  }
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([c = ctxs_[i].get(), i] {
      std::string name = "pf-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      c->run();
    });
  }
  IoPool* none = nullptr;
  gPool.compare_exchange_strong(none, this);
}

IoPool::~IoPool() { Shutdown(std::chrono::milliseconds(0)); }

void IoPool::Shutdown(std::chrono::milliseconds wait) {
  IoPool* self = this;
  gPool.compare_exchange_strong(self, nullptr);
  work_.clear();
  auto until = std::chrono::steady_clock::now() + wait;
  for (auto& c : ctxs_)
    while (!c->stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& c : ctxs_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

unsigned IoPool::DefaultThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

asio::io_context* IoPool::Spread(const asio::execution_context* ctx) {
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx) return nullptr;
  bool ours = false;
  for (const auto& c : p->ctxs_)
    if (c.get() == ctx) {
      ours = true;
      break;
    }
  if (!ours) return nullptr;
  size_t i = p->next_.fetch_add(1, std::memory_order_relaxed) % p->ctxs_.size();
  return p->ctxs_[i].get();
}

}  // namespace kelpwire::spec
