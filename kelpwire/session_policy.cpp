/*
 * Reduces what ended the two directions to one session result, and asks the kernel about a
 * socket's queues and urgent mark. A failed ioctl reads as nothing owed or no mark.
 */
#include "kelpwire/session_policy.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kelpwire {

std::optional<pf::Error> StripEndError(std::optional<pf::Error> err) {
  if (!err || err->Is(pf::ErrKind::StreamReset)) return std::nullopt;
  return err;
}

pf::Status SessionOutcome(std::optional<pf::Error> up, std::optional<pf::Error> down) {
  auto e0 = StripEndError(std::move(up));
  auto e1 = StripEndError(std::move(down));
  // A failure beside a clean end or a reset does not reach here: that session counts as a success.
  if (e0 && e1) return pf::Fail(pf::Error::Join(*e1, *e0));
  return pf::Status{};
}

bool SocketOwes(int fd) {
  if (fd < 0) return false;
  int out = 0, in = 0;
  return (::ioctl(fd, SIOCOUTQ, &out) == 0 && out > 0) || (::ioctl(fd, SIOCINQ, &in) == 0 && in > 0);
}

void KeepUrgentInline(int fd) {
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
}

bool AtUrgentMark(int fd) {
  int at = 0;
  return ::ioctl(fd, SIOCATMARK, &at) == 0 && at != 0;
}

}  // namespace kelpwire
