// A line echo server for whole-program tests: every line a client sends
// comes back as "<tag>:<line>", so a test can tell which target answered.
// Usage: pf_e2e_echo HOST PORT TAG
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

void Serve(int fd, std::string tag) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string out = tag + ":" + buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      if (::write(fd, out.data(), out.size()) < 0) break;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT TAG\n", argv[0]);
    return 2;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  if (int rc = ::getaddrinfo(argv[1], argv[2], &hints, &res); rc != 0) {
    std::fprintf(stderr, "resolve: %s\n", ::gai_strerror(rc));
    return 1;
  }
  int lfd = ::socket(res->ai_family, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  ::freeaddrinfo(res);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(Serve, fd, std::string(argv[3])).detach();
  }
}
