/*
 * Gives each command and reply code of the relay protocol a readable text, and falls back to the
 * number for a value that the enums do not name.
 */
#include "kelpwire/spec/socks.h"

namespace kelpwire::spec {

std::string String(SocksCmd c) {
  switch (c) {
    case SocksCmd::Connect:
      return "socks connect";
    case SocksCmd::Bind:
      return "socks bind";
    case SocksCmd::Associate:
      return "socks associate";
    case SocksCmd::ConnectUDP:
      return "socks ext connect udp";
    case SocksCmd::BindUDP:
      return "socks ext bind udp";
  }
  // A value with no case above keeps its number in decimal: 9 gives "socks 9".
  return "socks " + std::to_string(static_cast<unsigned>(c));
}

std::string String(SocksReply r) {
  switch (r) {
    case SocksReply::Succeeded:
      return "succeeded";
    case SocksReply::GeneralFailure:
      return "general SOCKS server failure";
    case SocksReply::NotAllowed:
      return "connection not allowed by ruleset";
    case SocksReply::NetworkUnreachable:
      return "network unreachable";
    case SocksReply::HostUnreachable:
      return "host unreachable";
    case SocksReply::ConnectionRefused:
      return "connection refused";
    case SocksReply::TTLExpired:
      return "TTL expired";
    case SocksReply::CommandNotSupported:
      return "Command not supported";
    case SocksReply::AddrTypeNotSupported:
      return "address type not supported";
  }
  // Reached for a byte cast to SocksReply that has no enumerator, so an odd reply from a peer
  // still shows its number: 9 gives "unknown code: 9".
  return "unknown code: " + std::to_string(static_cast<unsigned>(r));
}

}  // namespace kelpwire::spec
