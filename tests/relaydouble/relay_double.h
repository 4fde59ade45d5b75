// An in-process relay server for tests: the SOCKS5 greeting and requests of
// the relay protocol on 127.0.0.1, with the extension commands that carry UDP
// datagrams as frames inside the stream (0xE2 connect UDP, 0xE3 bind UDP),
// custom addresses, binds at the requested port, scripted failures, silence,
// and a record of every byte each client sent. Written on plain Asio so it
// shares no code with the client under test. Runs on its own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace relaydouble {

enum class Silence {
  None,
  Greeting,        // accept, read, never answer anything
  Request,         // answer the greeting, never the request
  SecondBindReply  // answer a bind request once, never report a peer
};

struct Options {
  uint8_t greetVersion = 5;  // version byte of the greeting answer
  uint8_t method = 0;        // method byte of the greeting answer
  uint8_t replyVersion = 5;  // version byte of request replies
  // Reply code per command; commands not listed are served (code 0).
  std::map<uint8_t, uint8_t> replyCode = {};
  Silence silence = Silence::None;
  // Where a connect to a custom address goes: a "host:port" to dial, or
  // nullopt to refuse with "host unreachable". Unset: every custom connect
  // gets an echo of its stream.
  std::function<std::optional<std::string>(const std::string& network, const std::string& address)> custom = {};
};

struct Request {
  uint8_t cmd = 0;
  std::string host;  // text form of the address: IP or name as sent
  uint16_t port = 0;
  // For custom names: the decoded network and address.
  std::string customNetwork, customAddress;
};

class RelayDouble {
 public:
  explicit RelayDouble(Options o = {});
  ~RelayDouble();
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:<port>"
  std::string Url() const;      // "socks5://127.0.0.1:<port>"

  // Per accepted connection, in order of arrival: every byte it sent.
  std::vector<std::string> Received() const;
  std::vector<Request> Requests() const;
  int Connections() const;
  // Closes the listener and every connection.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Unpadded standard base64, and the custom-address name of network+address.
std::string B64(const std::string& s);
std::string CustomName(const std::string& network, const std::string& address);

}  // namespace relaydouble
