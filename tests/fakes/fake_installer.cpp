/*
 * Builds an install handler that moves each package through a fixed sequence: stall check,
 * download, zip check, scripted failure, then storage on disk. The script is read from files at
 * each step, so the handler itself carries only the folder and a mutex, and a test steers it by
 * creating or removing files.
 */
#include "tests/fakes/fake_installer.h"

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace pf::fakes {

namespace fs = std::filesystem;

namespace {

// curl aborts the transfer if the callback returns anything but the number of bytes it was given.
size_t Append(char* d, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(d, size * n);
  return size * n;
}

bool Exists(const fs::path& p) {
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first local header's name.
std::string FirstEntry(const std::string& zip) {
  if (zip.size() < 30 || zip.compare(0, 4, "PK\x03\x04") != 0) return {};
  // A local header has 30 fixed bytes, with the name's length in bytes 26 and 27, low byte first.
  // Bytes 12 and 0 give 12, so "manifest.yml" fills bytes 30 to 41. The casts stop bytes above 127
  // from turning negative.
  size_t n = static_cast<unsigned char>(zip[26]) | static_cast<unsigned char>(zip[27]) << 8;
  if (zip.size() < 30 + n) return {};
  return zip.substr(30, n);
}

}  // namespace

FakeGateway::InstallCallFn FetchingInstall(fs::path folder) {
  // Shared because std::function must be copyable and a mutex is not; the copy taken for each call
  // still locks this one mutex.
  auto mu = std::make_shared<std::mutex>();
  return [folder, mu](grpc::ServerContext* ctx, const sys::InstallRequest& req) -> grpc::Status {
    if (Exists(folder / "install-stall")) {
      while (!ctx->IsCancelled() && Exists(folder / "install-stall"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "caller gave up");
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "released without installing");
    }
    std::string body;
    long status = 0;
    char err[CURL_ERROR_SIZE] = {};
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, req.url().c_str());
    // Keeps curl from using signals for its timeouts, since this runs on the server's threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string("fetch package: ") + err);
    // curl returns CURLE_OK for a 404 as well, so the HTTP status needs its own check.
    if (status != 200)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "fetch package: status " + std::to_string(status));
    if (FirstEntry(body) != "manifest.yml")
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "package is not a zip starting with manifest.yml");
    if (Exists(folder / "install-fail"))
      return grpc::Status(grpc::StatusCode::INTERNAL, Slurp(folder / "install-fail"));
    // Keeps one install's package write and order line together; downloads stay outside the lock
    // and can overlap.
    std::lock_guard lk(*mu);
    std::error_code ec;
    fs::create_directories(folder / "installed", ec);
    const std::string id = req.appid().empty() ? "noid" : req.appid();
    std::ofstream(folder / "installed" / (id + ".xvd"), std::ios::binary) << body;
    std::ofstream(folder / "installed" / "order", std::ios::app)
        << id << " " << req.subdomain() << " " << req.title() << "\n";
    return grpc::Status::OK;
  };
}

}  // namespace pf::fakes
