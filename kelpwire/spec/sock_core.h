// The strand discipline and deadlines shared by the system TCP and UDP
// connections. Internal to kelpwire.
#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string_view>

#include "kelpwire/spec/net.h"

namespace kelpwire::spec::detail {

enum Dir : int { kRead = 0, kWrite = 1 };

template <class Socket>
class SockCore : public std::enable_shared_from_this<SockCore<Socket>> {
 public:
  // The socket's executor must be a strand.
  explicit SockCore(Socket s)
      : sock(std::move(s)), timers{asio::steady_timer(sock.get_executor()), asio::steady_timer(sock.get_executor())} {}

  asio::any_io_executor Ex() const { return const_cast<Socket&>(sock).get_executor(); }

  // Starts op(socket, handler) on the strand, with the direction's
  // cancellation slot bound so a deadline can end it, unless the socket is
  // closed or the deadline has passed. The handler completes on the caller's
  // executor either way.
  template <class Sig, class Token, class Op>
  auto Start(Dir d, Token&& token, Op op) {
    return asio::async_initiate<Token, Sig>(
        [self = this->shared_from_this(), d](auto handler, Op op) mutable {
          auto ex = self->Ex();
          asio::dispatch(ex, [self = std::move(self), d, h = std::move(handler), op = std::move(op)]() mutable {
            if (self->closed.load(std::memory_order_acquire) || !self->sock.is_open())
              return Finish<Sig>(std::move(h), asio::error::bad_descriptor);
            if (self->expired[d].load(std::memory_order_acquire))
              return Finish<Sig>(std::move(h), asio::error::timed_out);
            op(self->sock, asio::bind_cancellation_slot(self->sig[d].slot(), std::move(h)));
          });
        },
        token, std::move(op));
  }

  pf::Error ErrorFor(const boost::system::error_code& ec, Dir d, std::string_view op) const {
    namespace ae = asio::error;
    if (ec == ae::operation_aborted || ec == ae::bad_descriptor || ec == ae::timed_out) {
      if (closed.load(std::memory_order_acquire)) return pf::Error::Closed();
      if (expired[d].load(std::memory_order_acquire)) return pf::Error::Timeout();
      if (ec != ae::timed_out) return pf::Error::Closed();
    }
    return pf::Error::FromCode(ec, op);
  }

  void SetDeadline(Dir d, TimePoint t) {
    asio::dispatch(Ex(), [self = this->shared_from_this(), d, t] { self->ApplyDeadline(d, t); });
  }

  // Returns the closed-connection error on a second call.
  pf::Status Close() {
    if (closed.exchange(true, std::memory_order_acq_rel)) return pf::Fail(pf::Error::Closed());
    asio::dispatch(Ex(), [self = this->shared_from_this()] { self->CloseNow(); });
    return {};
  }

  // On the strand only.
  void CloseNow() {
    closed.store(true, std::memory_order_release);
    timers[0].cancel();
    timers[1].cancel();
    boost::system::error_code ec;
    sock.close(ec);
  }

  Socket sock;
  std::atomic<bool> closed{false};
  // TCP: our side's end sent (on the strand).
  bool finSent = false;

 private:
  template <class Sig, class H>
  static void Finish(H h, boost::system::error_code ec) {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, [h = std::move(h), ec]() mutable {
      if constexpr (std::is_same_v<Sig, void(boost::system::error_code, size_t)>)
        std::move(h)(ec, size_t{0});
      else
        std::move(h)(ec);
    });
  }

  void ApplyDeadline(Dir d, TimePoint t) {
    deadline[d] = t;
    expired[d].store(false, std::memory_order_release);
    timers[d].cancel();
    if (t == TimePoint{} || closed.load(std::memory_order_acquire)) return;
    if (t <= Clock::now()) {
      Expire(d);
      return;
    }
    timers[d].expires_at(t);
    timers[d].async_wait([w = this->weak_from_this(), d, t](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = w.lock();
      if (self && self->deadline[d] == t) self->Expire(d);
    });
  }

  void Expire(Dir d) {
    expired[d].store(true, std::memory_order_release);
    sig[d].emit(asio::cancellation_type::terminal);
  }

  std::atomic<bool> expired[2] = {false, false};
  TimePoint deadline[2]{};
  asio::steady_timer timers[2];
  asio::cancellation_signal sig[2];
};

}  // namespace kelpwire::spec::detail
