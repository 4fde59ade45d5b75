/*
 * Serves Kelpwire through gRPC's callback API, so a silent call occupies no thread while it stays
 * open. Each call is logged and its answer chosen, then it is either finished at once on the
 * default reactor or handed to a Held reactor, which lives until cancellation. Held reactors count
 * themselves in the shared Impl, and Shutdown cancels those that remain.
 */
#include "tests/fakes/fake_portal.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace pf::fakes {

class FakePortal::Impl final : public portal::OrvaneSys::CallbackService {
 public:
  grpc::ServerUnaryReactor* Kelpwire(grpc::CallbackServerContext* ctx, const portal::KelpwireRequest* req,
                                     portal::KelpwireReply* rep) override {
    AnswerFn fn;
    {
      std::lock_guard lock(mu);
      requests.push_back(*req);
      fn = answer;
    }
    // The function runs after mu is released, so it may itself call Set or Requests.
    Answer a = fn ? fn(*req) : Answer::Relay("socks5://127.0.0.1:1");
    // Returning the reactor without calling Finish is what leaves the call open. Nothing else owns
    // it: it deletes itself in OnDone.
    if (a.kind == Answer::Kind::Silence) return new Held(this);
    auto* r = ctx->DefaultReactor();
    if (a.kind == Answer::Kind::Error) {
      r->Finish(a.status);
    } else {
      rep->set_server_url(a.url);
      r->Finish(grpc::Status::OK);
    }
    return r;
  }

  // Answers only when the call is cancelled: by the client's deadline, its
  // cancel or its disconnection, or by the server's shutdown. gRPC orders
  // the reactions with abseil's locks, which ThreadSanitizer cannot see:
  // each holds mu_, so it sees the order too.
  class Held final : public grpc::ServerUnaryReactor {
   public:
    explicit Held(Impl* o) : o_(o) {
      std::lock_guard hold(mu_);
      ++o_->held;
    }
    void OnCancel() override {
      { std::lock_guard hold(mu_); }
      // Finish comes after the lock is released because it leads to OnDone, which takes mu_ and
      // deletes the object. No member may be touched after it.
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "held call ended"));
    }
    void OnDone() override {
      {
        // The inner scope unlocks mu_ before the delete destroys it.
        std::lock_guard hold(mu_);
        --o_->held;
      }
      delete this;
    }

   private:
    std::mutex mu_;
    Impl* o_;
  };

  mutable std::mutex mu;
  std::vector<portal::KelpwireRequest> requests;
  AnswerFn answer;
  // Atomic because OpenSilentCalls and the reactors access it without taking mu.
  std::atomic<size_t> held{0};
  std::unique_ptr<grpc::Server> server;
  std::once_flag shutdown;
};

Result<std::unique_ptr<FakePortal>> FakePortal::Start(const std::string& socketPath) {
  std::unique_ptr<FakePortal> p(new FakePortal());
  p->impl_ = std::make_shared<Impl>();
  p->target_ = "unix://" + socketPath;
  grpc::ServerBuilder b;
  b.AddListeningPort(p->target_, grpc::InsecureServerCredentials());
  b.RegisterService(p->impl_.get());
  p->impl_->server = b.BuildAndStart();
  if (!p->impl_->server) return Fail("fake portal: cannot listen on " + p->target_);
  return p;
}

FakePortal::~FakePortal() { Shutdown(); }

void FakePortal::Shutdown() {
  if (!impl_ || !impl_->server) return;
  std::call_once(impl_->shutdown, [this] {
    // A deadline in the past cancels held calls at once.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  });
}

void FakePortal::Set(Answer a) {
  // A fixed answer becomes a function that ignores its request, so Kelpwire has a single path for
  // both forms of Set.
  Set(AnswerFn([a](const portal::KelpwireRequest&) { return a; }));
}

void FakePortal::Set(AnswerFn fn) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(fn);
}

std::vector<portal::KelpwireRequest> FakePortal::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakePortal::OpenSilentCalls() const { return impl_->held.load(); }

}  // namespace pf::fakes
