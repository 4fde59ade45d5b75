// Command, reply and authentication codes of the relay protocol.
#pragma once

#include <cstdint>
#include <string>

namespace kelpwire::spec {

inline constexpr uint8_t kSocksVersion = 5;

enum class SocksCmd : uint8_t {
  Connect = 1,
  Bind = 2,
  Associate = 3,
  // Datagrams framed inside the stream after the reply (see UDPBindConn).
  ConnectUDP = 0xE2,
  BindUDP = 0xE3,
};
inline constexpr SocksCmd ConnectUDPCommand = SocksCmd::ConnectUDP;
inline constexpr SocksCmd BindUDPCommand = SocksCmd::BindUDP;

std::string String(SocksCmd c);

enum class SocksReply : uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowed = 2,
  NetworkUnreachable = 3,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  TTLExpired = 6,
  CommandNotSupported = 7,
  AddrTypeNotSupported = 8,
};

std::string String(SocksReply r);

enum class AuthMethod : uint8_t {
  NoAuth = 0,
  NoAcceptable = 255,
};

}  // namespace kelpwire::spec
