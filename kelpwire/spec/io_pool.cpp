#include "kelpwire/spec/io_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>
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
    auto ctx = std::make_unique<Context>(1);
    // The reactor (three descriptors) is made here, not by the context's
    // first socket: made then, at a shortage of descriptors, it throws
    // where nothing can catch it. A pool that cannot make them all runs on
    // the ones it has.
    try {
      asio::steady_timer reactor(*ctx);
    } catch (const boost::system::system_error&) {
      if (ctxs_.empty()) throw;
      break;
    }
    ctxs_.push_back(std::move(ctx));
    work_.emplace_back(ctxs_.back()->get_executor());
  }
  threads = static_cast<unsigned>(ctxs_.size());
  sessions_ = std::make_unique<std::atomic<int>[]>(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([c = ctxs_[i].get(), i] {
      std::string name = "pf-io-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      c->run();
    });
  }
  trimTimer_ = std::make_unique<asio::steady_timer>(*ctxs_.front());
  IoPool* none = nullptr;
  gPool.compare_exchange_strong(none, this);
}

IoPool::~IoPool() {
  Shutdown(std::chrono::milliseconds(0));
  for (auto& c : ctxs_) c->DestroyPending();
}

void IoPool::Shutdown(std::chrono::milliseconds wait) {
  IoPool* self = this;
  gPool.compare_exchange_strong(self, nullptr);
  work_.clear();
  // A pending trim must not keep the first context from running out of work.
  asio::post(*ctxs_.front(), [this] { trimTimer_->cancel(); });
  auto until = std::chrono::steady_clock::now() + wait;
  for (auto& c : ctxs_)
    while (!c->stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& c : ctxs_) c->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

unsigned IoPool::DefaultThreads() {
  unsigned cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<unsigned>(std::max(CPU_COUNT(&set), 0));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  // Reactors take at most a quarter of the descriptors, so that a low limit
  // leaves room for connections.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    cpus = static_cast<unsigned>(std::min<rlim_t>(cpus, lim.rlim_cur / (4 * kReactorDescriptors)));
  return std::max(cpus, 1u);
}

namespace {
template <class C>
bool Owns(const std::vector<std::unique_ptr<C>>& ctxs, const asio::execution_context* ctx) {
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
  hold = p->holdOn(best);
  return p->ctxs_[best].get();
}

asio::io_context* IoPool::HoldSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold) {
  hold.reset();
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx) return nullptr;
  for (size_t i = 0; i < p->ctxs_.size(); ++i)
    if (p->ctxs_[i].get() == ctx) {
      hold = p->holdOn(i);
      return p->ctxs_[i].get();
    }
  return nullptr;
}

asio::io_context* IoPool::KeepOrSpreadSession(const asio::execution_context* ctx, std::shared_ptr<void>& hold,
                                              int slack) {
  hold.reset();
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx) return nullptr;
  const size_t n = p->ctxs_.size();
  size_t own = n;
  int least = std::numeric_limits<int>::max();
  for (size_t i = 0; i < n; ++i) {
    if (p->ctxs_[i].get() == ctx) own = i;
    least = std::min(least, p->sessions_[i].load(std::memory_order_relaxed));
  }
  if (own == n) return nullptr;
  if (p->sessions_[own].load(std::memory_order_relaxed) <= least + slack) {
    hold = p->holdOn(own);
    return p->ctxs_[own].get();
  }
  return SpreadSession(ctx, hold);
}

std::vector<asio::io_context*> IoPool::Contexts(const asio::execution_context* ctx) {
  std::vector<asio::io_context*> out;
  IoPool* p = gPool.load(std::memory_order_acquire);
  if (!p || !ctx || !Owns(p->ctxs_, ctx)) return out;
  for (const auto& c : p->ctxs_) out.push_back(c.get());
  return out;
}

std::shared_ptr<void> IoPool::holdOn(size_t i) {
  std::atomic<int>* counter = &sessions_[i];
  counter->fetch_add(1, std::memory_order_relaxed);
  // The counter outlives every hold: sessions end before the pool does.
  return std::shared_ptr<void>(counter, [this](std::atomic<int>* c) {
    c->fetch_sub(1, std::memory_order_relaxed);
    sessionEnded();
  });
}

void IoPool::sessionEnded() {
  const uint64_t ended = ended_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ended % kTrimAfterEnded != 0 || trimArmed_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(*ctxs_.front(), [this] { armTrim(); });
}

void IoPool::armTrim() {
  endedAtArm_ = ended_.load(std::memory_order_relaxed);
  trimTimer_->expires_after(std::chrono::seconds(1));
  trimTimer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      trimArmed_.store(false, std::memory_order_release);
      return;
    }
    const uint64_t now = ended_.load(std::memory_order_relaxed);
    if (now - endedAtArm_ > kQuietEnded) {
      armTrim();  // still busy: the memory would be taken again at once
      return;
    }
    if (now - endedAtTrim_ >= kTrimAfterEnded) {
      ::malloc_trim(0);
      trims_.fetch_add(1, std::memory_order_relaxed);
      endedAtTrim_ = now;
    }
    trimArmed_.store(false, std::memory_order_release);
  });
}

}  // namespace kelpwire::spec
