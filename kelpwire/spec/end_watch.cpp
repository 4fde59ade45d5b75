/*
 * Keeps one epoll set per I/O context and calls a function when a watched socket ends or fails.
 * EndWatch::Add and Remove find the context's EndWatchService, whose set is itself a descriptor
 * the context waits on: arm starts one wait at a time, and the wait's handler has poll fetch the
 * events and run the functions, then arms again. mu_ guards the table of functions and the wait's
 * state, but is not held while a function runs.
 */
#include "kelpwire/spec/end_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kelpwire::spec {

namespace asio = boost::asio;

namespace {

class EndWatchService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit EndWatchService(asio::execution_context& c) : service(c) {}
  ~EndWatchService() override { shutdown(); }

  void shutdown() override {
    std::lock_guard lk(mu_);
    fns_.clear();
    if (desc_) {
      boost::system::error_code ec;
      desc_->close(ec);
      desc_.reset();
    }
  }

  uint64_t Add(const asio::any_io_executor& ex, int fd, EndWatch::Fn fn) {
    std::lock_guard lk(mu_);
    if (!desc_) {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) return 0;
      desc_.emplace(ex, ep);
      ep_ = ep;
    }
    // Ids start at 1, as 0 means failure, and are not reused, so an event still queued for a
    // removed watch finds no function.
    const uint64_t id = ++next_;
    // Listed before the add, which reports a state the socket is already in.
    fns_.emplace(id, std::make_shared<EndWatch::Fn>(std::move(fn)));
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLERR | EPOLLHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      fns_.erase(id);
      return 0;
    }
    arm();
    return id;
  }

  void Remove(uint64_t id, int fd) {
    std::lock_guard lk(mu_);
    if (fns_.erase(id) == 0 || !desc_) return;
    if (fd >= 0) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    // With nothing watched the wait ends, so the context can run out of work.
    if (fns_.empty() && armed_) {
      boost::system::error_code ec;
      desc_->cancel(ec);
    }
  }

 private:
  // Under mu_.
  void arm() {
    if (armed_ || !desc_ || fns_.empty()) return;
    armed_ = true;
    desc_->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      {
        std::lock_guard lk(mu_);
        armed_ = false;
      }
      if (!ec) poll();
      std::lock_guard lk(mu_);
      // Needed after a cancel too: a watch added between the cancel and this handler saw armed_
      // still true and left the arming to it.
      arm();
    });
  }

  void poll() {
    constexpr int kEvents = 64;
    epoll_event evs[kEvents];
    // Shared pointers, so a function removed while it waits here or runs stays alive until its
    // turn is over.
    std::vector<std::pair<std::shared_ptr<EndWatch::Fn>, uint32_t>> due;
    for (;;) {
      int n;
      {
        std::lock_guard lk(mu_);
        if (!desc_) return;
        n = ::epoll_wait(ep_, evs, kEvents, 0);
        for (int k = 0; k < n; ++k) {
          auto it = fns_.find(evs[k].data.u64);
          if (it != fns_.end()) due.emplace_back(it->second, static_cast<uint32_t>(evs[k].events));
        }
      }
      if (n < 0 && errno == EINTR) continue;
      // Called without the lock: a watch may end itself or another.
      for (auto& d : due) (*d.first)(d.second);
      due.clear();
      // A full batch of 64 may have left more behind; a short one has emptied the set.
      if (n < kEvents) return;
    }
  }

  std::mutex mu_;
  std::optional<asio::posix::stream_descriptor> desc_;
  int ep_ = -1;
  bool armed_ = false;
  uint64_t next_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<EndWatch::Fn>> fns_;
};

}  // namespace

uint64_t EndWatch::Add(const asio::any_io_executor& ex, int fd, Fn fn) {
  return asio::use_service<EndWatchService>(asio::query(ex, asio::execution::context)).Add(ex, fd, std::move(fn));
}

void EndWatch::Remove(const asio::any_io_executor& ex, uint64_t id, int fd) {
  if (id != 0) asio::use_service<EndWatchService>(asio::query(ex, asio::execution::context)).Remove(id, fd);
}

}  // namespace kelpwire::spec
