// Listens on the addresses given and waits to be killed: a process whose
// sockets "ss" can list, for tests of the container port discovery.
//
//   pf_fake_listener tcp:0.0.0.0:8080 udp:[::]:53 ...
//
// Prints "ready" on standard output once every socket is bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string spec = argv[i];
    auto c1 = spec.find(':'), c2 = spec.rfind(':');
    if (c1 == std::string::npos || c1 == c2) {
      std::fprintf(stderr, "bad address %s\n", argv[i]);
      return 2;
    }
    std::string proto = spec.substr(0, c1), host = spec.substr(c1 + 1, c2 - c1 - 1);
    int port = std::stoi(spec.substr(c2 + 1));
    bool v6 = !host.empty() && host.front() == '[';
    if (v6) host = host.substr(1, host.size() - 2);
    int type = proto == "udp" ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc;
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      std::fprintf(stderr, "bind %s: %s\n", argv[i], std::strerror(errno));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
