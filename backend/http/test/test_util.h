// An in-memory response writer and a way to run a handler to its end.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "backend/http/http.h"

namespace pf::http::testing {

class MemWriter final : public ResponseWriter {
 public:
  Fields& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
    unflushed += d.size();
    most_unflushed = std::max(most_unflushed, unflushed);
  }
  asio::awaitable<Status> Flush() override {
    ++flushes;
    unflushed = 0;
    co_return Status{};
  }
  void Abort() override { aborted = true; }
  std::string Get(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : std::string(it->value());
  }

  Fields header;
  int status = 0;
  std::string body;
  int flushes = 0;
  size_t unflushed = 0, most_unflushed = 0;  // what a real writer would hold unsent
  bool aborted = false;
};

inline Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// Runs a task to its end on a context of its own.
template <class T>
T Run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

inline MemWriter Serve(const Handler& h, Request r) {
  asio::io_context io;
  MemWriter w;
  auto f = asio::co_spawn(io, h(w, r), asio::use_future);
  io.run();
  f.get();
  return w;
}

}  // namespace pf::http::testing
