// Error values with a cause chain, and Result<T>.
#pragma once

#include <boost/system/error_code.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace pf {

// What an error means to code that must react to it, independent of its text.
enum class ErrKind : unsigned char {
  Generic,
  Closed,           // use of a connection or listener that was closed
  Timeout,          // a deadline passed
  Canceled,         // the context was canceled
  Eof,              // the peer ended the stream cleanly
  AddrInUse,        // bind: address already in use
  StreamReset,      // the peer reset the stream
  NotFound,         // the named item does not exist
  NotSaved,         // the change is in effect but could not be written to disk
  ShutDown,         // the service is shutting down
  InvalidArgument,  // the caller's input is malformed or out of range
  Exists,           // the item to be added is there already
  Ambiguous,        // more than one item fits what the caller named
  PretestFailed,    // a trial of the change (binding its export) failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrKind kind = ErrKind::Generic) : text_(std::move(text)), kind_(kind) {}
  // text is the whole message; cause stays reachable through Is()/Cause().
  Error(std::string text, Error cause, ErrKind kind = ErrKind::Generic);

  // The closed-connection error of the socket layer: "use of closed network connection".
  static const Error& Closed();
  static Error Eof();
  static Error Timeout(std::string text = "i/o timeout");
  static Error Canceled();
  static Error DeadlineExceeded();
  // An operating-system or Asio error; op (if any) prefixes the text as "op: text".
  static Error FromCode(std::error_code ec, std::string_view op = {});
  static Error FromCode(const boost::system::error_code& ec, std::string_view op = {});
  // Go-style join: texts separated by a line feed, every operand reachable.
  static Error Join(Error a, Error b);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrKind Kind() const { return kind_; }
  std::error_code Code() const { return code_; }
  // The first cause, or nullptr.
  const Error* Cause() const { return causes_.empty() ? nullptr : causes_.front().get(); }

  // True when this error or any error in its cause tree has that kind.
  bool Is(ErrKind k) const;

 private:
  std::string text_;
  ErrKind kind_ = ErrKind::Generic;
  std::error_code code_;
  std::vector<std::shared_ptr<const Error>> causes_;
};

// "prefix: cause", keeping cause reachable; kind is the wrapper's own.
Error Wrap(const Error& cause, std::string_view prefix, ErrKind kind = ErrKind::Generic);

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace pf
