// A stand-in for the box's portal service: OrvaneSys on a plain-text Unix
// socket, of which only Kelpwire answers. It names a relay URL (the relay
// double's, in the end-to-end tests), fails with a scripted status, or keeps
// the call open without answering until the caller gives up.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "baseos/kestrum.grpc.pb.h"

namespace pf::fakes {

namespace portal = cloud::tovrile::apis::sys;

class FakePortal {
 public:
  struct Answer {
    enum class Kind { Url, Error, Silence } kind = Kind::Url;
    std::string url;
    grpc::Status status;

    static Answer Relay(std::string url) { return {Kind::Url, std::move(url), {}}; }
    static Answer Fails(grpc::Status st) { return {Kind::Error, {}, std::move(st)}; }
    static Answer Silent() { return {Kind::Silence, {}, {}}; }
  };
  using AnswerFn = std::function<Answer(const portal::KelpwireRequest&)>;

  // socketPath: a file path; the server creates the socket.
  static Result<std::unique_ptr<FakePortal>> Start(const std::string& socketPath);
  ~FakePortal();

  const std::string& Target() const { return target_; }

  // Every Kelpwire call gets this answer (default: the URL "socks5://127.0.0.1:1").
  void Set(Answer a);
  // Or an answer chosen per request.
  void Set(AnswerFn fn);

  std::vector<portal::KelpwireRequest> Requests() const;
  // Calls held open by Silence that have not ended yet.
  size_t OpenSilentCalls() const;

  // Ends held calls and closes the socket; also done on destruction.
  void Shutdown();

  class Impl;

 private:
  FakePortal() = default;
  std::shared_ptr<Impl> impl_;
  std::string target_;
};

}  // namespace pf::fakes
