// A real gRPC server on a Unix socket that answers every method of the
// generated pool and records what each call carried: its ":path", its
// metadata and its request bytes. Unary and client-side calls get one empty
// reply (or a canned one); server streams get two.
#pragma once

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pf::sdk::testing {

struct RecordedCall {
  std::string path;
  std::multimap<std::string, std::string> metadata;
  std::string request;
};

class RecordingServer {
 public:
  RecordingServer() {
    char dir[] = "/tmp/pf-sdk-XXXXXX";
    dir_ = mkdtemp(dir);
    target_ = "unix:" + dir_ + "/grpc.sock";
    grpc::ServerBuilder builder;
    builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~RecordingServer() {
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
  }
  void SetReply(const std::string& path, std::string bytes) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(bytes);
  }
  std::vector<RecordedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  RecordedCall Last() const {
    std::lock_guard lock(mu_);
    return calls_.empty() ? RecordedCall{} : calls_.back();
  }

 private:
  // gRPC runs a call's reactions one after another, on threads of its own
  // and ordered by abseil's locks, which ThreadSanitizer cannot see: each
  // reaction holds mu_, so it sees the order too.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingServer* owner, grpc::GenericCallbackServerContext* ctx) : owner_(owner) {
      std::lock_guard hold(mu_);
      path_ = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata())
        metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      std::unique_lock hold(mu_);
      if (ok) {
        std::vector<grpc::Slice> slices;
        in_.Dump(&slices).IgnoreError();
        for (const auto& s : slices) request_.append(reinterpret_cast<const char*>(s.begin()), s.size());
        StartRead(&in_);
        return;
      }
      // The caller closed its side: the whole request is here.
      std::string name = path_.size() > 1 ? path_.substr(1) : path_;
      if (auto slash = name.find('/'); slash != std::string::npos) name[slash] = '.';
      const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
      {
        std::lock_guard lock(owner_->mu_);
        owner_->calls_.push_back({path_, metadata_, request_});
        if (auto it = owner_->replies_.find(path_); it != owner_->replies_.end()) reply_ = it->second;
      }
      if (method == nullptr) {
        hold.unlock();  // OnDone may follow at once, and ends the reactor
        Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method"));
        return;
      }
      pending_ = method->server_streaming() ? 2 : 1;
      WriteReply();
    }
    void WriteReply() {
      grpc::Slice slice(reply_);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }
    void OnWriteDone(bool ok) override {
      std::unique_lock hold(mu_);
      if (ok && --pending_ > 0) {
        WriteReply();
        return;
      }
      hold.unlock();
      Finish(ok ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNKNOWN, "write failed"));
    }
    void OnDone() override {
      { std::lock_guard hold(mu_); }
      delete this;
    }

   private:
    std::recursive_mutex mu_;  // a read or write may end inline, in its Start call
    RecordingServer* owner_;
    std::string path_;
    std::multimap<std::string, std::string> metadata_;
    std::string request_, reply_;
    grpc::ByteBuffer in_, out_;
    int pending_ = 0;
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(RecordingServer* owner) : owner_(owner) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(owner_, ctx);
    }

   private:
    RecordingServer* owner_;
  };

  std::string dir_, target_;
  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::vector<RecordedCall> calls_;
};

}  // namespace pf::sdk::testing
