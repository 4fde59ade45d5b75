// Work that blocks (files, databases, the rule registry, libssh, synchronous
// remote calls), awaited from a task: an I/O thread never waits on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/completion.h"

namespace pf {

namespace blocking_detail {

template <class R>
boost::asio::awaitable<R> Unwrap(boost::asio::awaitable<std::optional<R>> a) {
  co_return std::move(*co_await std::move(a));
}

// Runs f on the blocking executor, then completes handler on its own
// executor with what f returned or threw.
template <class R>
struct Initiate {
  boost::asio::any_io_executor blocking;

  template <class Handler, class F>
  void operator()(Handler handler, F f) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking, [h = std::move(handler), work = std::move(work), f = std::move(f)]() mutable {
      std::exception_ptr ep;
      if constexpr (std::is_void_v<R>) {
        try {
          f();
        } catch (...) {
          ep = std::current_exception();
        }
        PostFromAfar(std::move(work), [h = std::move(h), ep]() mutable { std::move(h)(ep); });
      } else {
        std::optional<R> r;
        try {
          r.emplace(f());
        } catch (...) {
          ep = std::current_exception();
        }
        PostFromAfar(std::move(work),
                     [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
      }
    });
  }
};

}  // namespace blocking_detail

// Runs a copy of fn on the blocking executor and resumes the calling
// coroutine on its own executor with fn's result; what fn throws is thrown
// in the caller.
//
// g++ 12 destroys a temporary twice when it is part of a co_await
// expression, and mishandles closures that are coroutine parameters. So
// RunBlocking is no coroutine and copies fn out of the expression at once;
// pass fn as a named object, or as a lambda that captures by reference only
// (its destructor does nothing). The same holds for the arguments of every
// coroutine call inside a co_await.
template <class F>
auto RunBlocking(const boost::asio::any_io_executor& blocking, const F& fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  blocking_detail::Initiate<R> init{blocking};
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(init, asio::use_awaitable,
                                                                                          F(fn));
  } else {
    return blocking_detail::Unwrap<R>(
        asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
            init, asio::use_awaitable, F(fn)));
  }
}

}  // namespace pf
