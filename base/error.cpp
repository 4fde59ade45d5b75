/*
 * Builds error values that carry a text, a kind and, where known, a system code, and keep their
 * causes for later search. System and Asio codes are mapped to one set of kinds, so callers can
 * test the kind and not the text. Wrapping and joining make a tree of shared, constant causes,
 * which Is walks.
 */
#include "base/error.h"

#include <boost/asio/error.hpp>
#include <cctype>

namespace pf {

Error::Error(std::string text, Error cause, ErrKind kind) : text_(std::move(text)), kind_(kind) {
  // Taken before cause is moved away, so that Code() on the wrapper still gives the system code.
  code_ = cause.code_;
  causes_.push_back(std::make_shared<const Error>(std::move(cause)));
}

const Error& Error::Closed() {
  static const Error e("use of closed network connection", ErrKind::Closed);
  return e;
}

Error Error::Eof() { return Error("EOF", ErrKind::Eof); }
Error Error::Timeout(std::string text) { return Error(std::move(text), ErrKind::Timeout); }
Error Error::Canceled() { return Error("context canceled", ErrKind::Canceled); }
Error Error::DeadlineExceeded() { return Error("context deadline exceeded", ErrKind::Timeout); }

static ErrKind KindOf(const std::error_code& ec) {
  if (ec == std::errc::address_in_use) return ErrKind::AddrInUse;
  if (ec == std::errc::timed_out) return ErrKind::Timeout;
  if (ec == std::errc::operation_canceled || ec == std::errc::bad_file_descriptor) return ErrKind::Closed;
  return ErrKind::Generic;
}

// A second capital marks an abbreviation, which stays as it is: "Connection refused" becomes
// "connection refused", while "RPC failed" does not change.
static std::string LowerFirst(std::string s) {
  // OS texts start with a capital; ours are lower case throughout.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

static Error Build(ErrKind kind, std::string base, std::string_view op) {
  return Error(op.empty() ? std::move(base) : std::string(op) + ": " + base, kind);
}

Error Error::FromCode(std::error_code ec, std::string_view op) {
  ErrKind kind = KindOf(ec);
  std::string base = kind == ErrKind::Closed ? Closed().Text() : LowerFirst(ec.message());
  Error e = Build(kind, std::move(base), op);
  e.code_ = ec;
  return e;
}

Error Error::FromCode(const boost::system::error_code& ec, std::string_view op) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof) {
    return Build(ErrKind::Eof, "EOF", op);
  }
  if (ec == ae::operation_aborted || ec == ae::bad_descriptor) {
    Error e = Build(ErrKind::Closed, Closed().Text(), op);
    e.code_ = std::make_error_code(std::errc::operation_canceled);
    return e;
  }
  // The cast picks the std::error_code overload; without it this function would call itself
  // without end.
  return FromCode(static_cast<std::error_code>(ec), op);
}

Error Error::Join(Error a, Error b) {
  // The texts are joined before a and b are moved from. The result has kind Generic and no code,
  // whatever the operands carry.
  Error e(a.text_ + "\n" + b.text_);
  e.causes_.push_back(std::make_shared<const Error>(std::move(a)));
  e.causes_.push_back(std::make_shared<const Error>(std::move(b)));
  return e;
}

bool Error::Is(ErrKind k) const {
  if (kind_ == k) return true;
  for (const auto& c : causes_)
    if (c->Is(k)) return true;
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix, ErrKind kind) {
  return Error(std::string(prefix) + ": " + cause.Text(), cause, kind);
}

}  // namespace pf
