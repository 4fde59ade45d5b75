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
  sessions_ = std::make_unique<std::atomic<int>[]>(threads);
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
    while (!c->stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

namespace {
bool Owns(const std::vector<std::unique_ptr<asio::io_context>>& ctxs, const asio::execution_context* ctx) {
  for (const auto& c : ctxs)
    if (c.get() == ctx) return true;
  return false;
}
}  // namespace

asio::io_context* IoPool::Spread(const asio::execution_context* ctx) {
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx || !Owns(p->ctxs_, ctx)) return nullptr;
  size_t i = p->next_.fetch_add(1, std::memory_order_relaxed) % p->ctxs_.size();
  return p->ctxs_[i].get();
}

asio::io_context* IoPool::SpreadSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold) {
  hold.reset();
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx || !Owns(p->ctxs_, ctx)) return nullptr;
  // A thread that also accepts, or carries heavier sessions, finishes its
  // sessions later and so gets fewer new ones.
  const size_t n = p->ctxs_.size();
  const size_t start = p->next_.fetch_add(1, std::memory_order_relaxed) % n;
  size_t best = start;
  int least = p->sessions_[start].load(std::memory_order_relaxed);
  for (size_t k = 1; k < n && least > 0; ++k) {
    size_t i = (start + k) % n;
    int v = p->sessions_[i].load(std::memory_order_relaxed);
    if (v < least) {
      least = v;
      best = i;
    }
  }
  std::atomic<int>* counter = &p->sessions_[best];
  counter->fetch_add(1, std::memory_order_relaxed);
  // The counter outlives every hold: sessions end before the pool does.
  hold = std::shared_ptr<void>(counter, [](std::atomic<int>* c) { c->fetch_sub(1, std::memory_order_relaxed); });
  return p->ctxs_[best].get();
}

}  // namespace kelpwire::spec
