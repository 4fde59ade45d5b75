// The platform's services for a local run of portferry: under a root that
// stands in for /jvkapp, fresh certificates in run/certs, the API gateway
// (TLS with client certificates) on run/sys/jvk-apis.socket, the portal on
// run/sys/portal-server.socket naming an in-process relay, and the
// container engine on run/jvk-docker/docker.sock. Runs until SIGINT or
// SIGTERM.
//
//   pf_fake_platform <root> [--plain] [--store SCRIPT]
//
// --plain serves the gateway in plain text instead (reach it through
// JVKAPP_API_GATEWAY_ADDRESS). --store runs the store stand-in SCRIPT
// (fake_store.py) over HTTPS on 127.0.0.1 with a certificate below the box
// CA, scripted through <root>/fake/store; it writes that CA to
// <root>/fake/store-ca.crt and then the store's URL to <root>/fake/store-url,
// so the URL's presence says the store answers.
//
// Scripted by files below <root>/fake, read at every call:
//   apps.json    the package manager's application list, a
//                QueryApplicationResponse in its JSON form
//                ({"info_list": [{"appid": ..., "deploy_id": ...}]})
//   apps-fail    when present, the list fails (Unavailable) with its text
//   devices/<uid>.json
//                the end devices of one user, a ListEndDeviceReply in its
//                JSON form ({"devices": [{"avoid_use_this_peer_id": ...,
//                "name": ..., "is_online": true}]}); none when missing
//   devices-stall
//                while present, device lists get no answer (60 s at most);
//                each such call adds its user id to devices-stalled
//   engine.json  the engine's containers: {"api_version": "1.41",
//                "containers": [{"id", "labels", "pid"}]}
//   install-fail, install-stall, installed/
//                package installs, which fetch the package by its URL
//                (tests/fakes/fake_installer.h)
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/fakes/fake_engine.h"
#include "tests/fakes/fake_gateway.h"
#include "tests/fakes/fake_installer.h"
#include "tests/fakes/fake_portal.h"
#include "tests/fakes/fake_store.h"
#include "tests/fakes/pki.h"
#include "tests/relaydouble/relay_double.h"

namespace fs = std::filesystem;

namespace {

bool Slurp(const fs::path& p, std::string& out) {
  std::ifstream in(p);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root = argc > 1 ? argv[1] : "";
  bool plain = false;
  std::string storeScript;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") {
      plain = true;
    } else if (a == "--store" && i + 1 < argc) {
      storeScript = argv[++i];
    } else {
      root.clear();
      break;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: %s <root> [--plain] [--store SCRIPT]\n", argv[0]);
    return 2;
  }
  const fs::path certs = root / "run/certs", sys = root / "run/sys", docker = root / "run/jvk-docker",
                 script = root / "fake";
  std::error_code ec;
  fs::create_directories(certs, ec);
  fs::create_directories(sys, ec);
  fs::create_directories(docker / "compose", ec);
  fs::create_directories(script, ec);
  fs::remove(sys / "jvk-apis.socket", ec);
  fs::remove(sys / "portal-server.socket", ec);
  fs::remove(script / "store-url", ec);

  pf::fakes::TempDir work;
  auto pki = pf::fakes::TestPki::Make(work.Path());
  if (!pki) {
    std::fprintf(stderr, "certificates: %s\n", pki.error().what());
    return 1;
  }
  for (auto [from, to] : {std::pair{pki->boxCa, "box.crt"}, {pki->appCert, "app.crt"}, {pki->appKey, "app.key"}})
    fs::copy_file(from, certs / to, fs::copy_options::overwrite_existing, ec);

  std::unique_ptr<pf::fakes::FakeStore> store;
  if (!storeScript.empty()) {
    auto started = pf::fakes::FakeStore::Start(storeScript, pki->storeCert, pki->storeKey, script / "store");
    if (!started) {
      std::fprintf(stderr, "store: %s\n", started.error().what());
      return 1;
    }
    store = std::move(*started);
    fs::copy_file(pki->boxCa, script / "store-ca.crt", fs::copy_options::overwrite_existing, ec);
    std::ofstream(script / "store-url.tmp") << store->BaseUrl() << "\n";
    fs::rename(script / "store-url.tmp", script / "store-url", ec);
    if (ec) {
      std::fprintf(stderr, "store: %s\n", ec.message().c_str());
      return 1;
    }
  }

  // Block the signals before any thread starts, so only sigwait sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  relaydouble::RelayDouble relay;
  auto gateway = pf::fakes::FakeGateway::Start({.socketPath = (sys / "jvk-apis.socket").string(),
                                                .tls = !plain,
                                                .certPath = pki->gatewayCert,
                                                .keyPath = pki->gatewayKey,
                                                .clientCaPath = pki->boxCa});
  if (!gateway) {
    std::fprintf(stderr, "gateway: %s\n", gateway.error().what());
    return 1;
  }
  auto portal = pf::fakes::FakePortal::Start((sys / "portal-server.socket").string());
  if (!portal) {
    std::fprintf(stderr, "portal: %s\n", portal.error().what());
    return 1;
  }
  (*portal)->Set(pf::fakes::FakePortal::Answer::Relay(relay.Url()));
  (*gateway)->OnQueryApplication(
      [script](const pf::fakes::sys::QueryApplicationRequest&, pf::fakes::sys::QueryApplicationResponse* rep) {
        std::string text;
        if (Slurp(script / "apps-fail", text)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, text);
        if (!Slurp(script / "apps.json", text)) return grpc::Status::OK;
        google::protobuf::util::JsonParseOptions opts;
        opts.ignore_unknown_fields = true;
        auto st = google::protobuf::util::JsonStringToMessage(text, rep, opts);
        if (!st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "apps.json: " + std::string(st.message()));
        return grpc::Status::OK;
      });
  (*gateway)->OnListEndDevices(
      [script](const pf::fakes::common::ListEndDeviceRequest& req, pf::fakes::common::ListEndDeviceReply* rep) {
        if (fs::exists(script / "devices-stall")) {
          std::ofstream(script / "devices-stalled", std::ios::app) << req.uid() << "\n";
          for (int i = 0; i < 1200 && fs::exists(script / "devices-stall"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string text;
        const std::string& uid = req.uid();
        if (uid.empty() || uid.find('/') != std::string::npos || uid.starts_with(".") ||
            !Slurp(script / "devices" / (uid + ".json"), text))
          return grpc::Status::OK;
        auto st = google::protobuf::util::JsonStringToMessage(text, rep);
        if (!st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "devices: " + std::string(st.message()));
        return grpc::Status::OK;
      });
  (*gateway)->OnInstallCall(pf::fakes::FetchingInstall(script));
  auto engine = pf::fakes::FakeEngine::Start((docker / "docker.sock").string());
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().what());
    return 1;
  }
  (*engine)->SetStateFile((script / "engine.json").string());

  std::printf("gateway %s (%s)\nportal  %s\nrelay   %s\nengine  unix://%s\n", (*gateway)->Target().c_str(),
              plain ? "plain" : "tls", (*portal)->Target().c_str(), relay.Url().c_str(),
              (docker / "docker.sock").c_str());
  if (store) std::printf("store   %s\n", store->BaseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;
}
