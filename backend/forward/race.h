// A task raced against a context, as the forwarders' bind attempts and
// relayed dials are: the waiter takes the task's result when it comes
// before the context ends and gives up when the context ends; a result that
// comes after that goes to the task's late handler, which closes what it
// holds, so nothing a given-up task obtains is kept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/forward/util.h"
#include "base/completion.h"
#include "base/context.h"
#include "base/log.h"

namespace pf::forward {

// Runs task on ex and waits until it delivers or ctx ends (its deadline, or
// a cancel). On time: the result. Otherwise nullopt (ctx.Err() says why),
// and the result, once it comes, goes to late(T&) on ex. A result that
// comes when ctx has ended is late even when the waiter has not looked yet.
// ctx stays the caller's: the task may go on using it, and the caller ends
// it when done with it. An exception escaping the task is logged as failed
// on log; the waiter then gives up at ctx's end.
//
// Not a coroutine, so no coroutine frame owns the closures passed in (this
// compiler mishandles closures as coroutine parameters).
template <class T, class Late>
boost::asio::awaitable<std::optional<T>> RaceContext(const boost::asio::any_io_executor& ex, const Context& ctx,
                                                     boost::asio::awaitable<T> task, Late late, log::LoggerPtr log,
                                                     std::string_view failed) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [ex, ctx, log = std::move(log), failed = std::string(failed)](auto handler, asio::awaitable<T> task,
                                                                    Late late) mutable {
        using Handler = decltype(handler);
        struct Cell {
          std::mutex m;
          std::optional<Handler> waiter;  // until it has its answer
          uint64_t watch = 0;
        };
        auto cell = std::make_shared<Cell>();
        cell->waiter.emplace(std::move(handler));
        // The waiter's handler, taken out: it is answered once.
        auto take = [](Cell& c) {
          std::optional<Handler> h;
          if (c.waiter) {
            h.emplace(std::move(*c.waiter));
            c.waiter.reset();
          }
          return h;
        };
        auto deliver = [](Handler h, std::optional<T> v) {
          auto hex = asio::get_associated_executor(h);
          PostFromAfar(std::move(hex), [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
        };
        cell->watch = ctx.OnDone([cell, take, deliver] {
          std::unique_lock lk(cell->m);
          std::optional<Handler> h = take(*cell);
          lk.unlock();
          if (h) deliver(std::move(*h), std::nullopt);
        });
        asio::co_spawn(ex, std::move(task),
                       [cell, ctx, take, deliver, late = std::move(late), log = std::move(log),
                        failed = std::move(failed)](std::exception_ptr e, T r) mutable {
                         if (e) {
                           LogTaskFailure(*log, failed, e);
                           return;
                         }
                         std::unique_lock lk(cell->m);
                         std::optional<Handler> h = ctx.Done() ? std::optional<Handler>() : take(*cell);
                         lk.unlock();
                         if (!h) {
                           late(r);
                           return;
                         }
                         ctx.Unregister(cell->watch);
                         deliver(std::move(*h), std::optional<T>(std::move(r)));
                       });
      },
      asio::use_awaitable, std::move(task), std::move(late));
}

}  // namespace pf::forward
