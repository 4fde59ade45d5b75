/*
 * Checks how errors are built up and asked about: wrapping puts context in front of a cause,
 * joining keeps two errors side by side, and socket error codes are sorted into kinds. Texts are
 * compared whole, so a change of wording or separator fails here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace pf {

TEST(Error, WrapKeepsCauseReachable) {
  Error closed = Error::Closed();
  Error wrapped = Wrap(Wrap(closed, "read"), "create TCP forwarder");
  EXPECT_EQ(wrapped.Text(), "create TCP forwarder: read: use of closed network connection");
  EXPECT_TRUE(wrapped.Is(ErrKind::Closed));
  // Kind() tells of the outermost error alone, while Is() also searches the causes. Code that
  // tests a wrapped error for a closed connection therefore needs Is().
  EXPECT_EQ(wrapped.Kind(), ErrKind::Generic);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "read: use of closed network connection");
  EXPECT_FALSE(Wrap(Error("x"), "y").Is(ErrKind::Closed));
}

TEST(Error, JoinReachesBothSides) {
  Error j = Error::Join(Error::Timeout(), Error::Closed());
  EXPECT_EQ(j.Text(), "i/o timeout\nuse of closed network connection");
  EXPECT_TRUE(j.Is(ErrKind::Timeout));
  EXPECT_TRUE(j.Is(ErrKind::Closed));
}

TEST(Error, FromCodeClassifiesSocketErrors) {
  namespace ae = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    ErrKind kind;
    std::string text;
  } cases[] = {
      {ae::eof, ErrKind::Eof, "read: EOF"},
      {ae::operation_aborted, ErrKind::Closed, "read: use of closed network connection"},
      {ae::bad_descriptor, ErrKind::Closed, "read: use of closed network connection"},
      {ae::address_in_use, ErrKind::AddrInUse, "read: address already in use"},
      {ae::timed_out, ErrKind::Timeout, "read: connection timed out"},
      {ae::connection_reset, ErrKind::Generic, "read: connection reset by peer"},
  };
  // Both an aborted operation and a bad descriptor count as Closed. A reset has no kind of its own
  // here and stays Generic, but keeps its message.
  for (const auto& c : cases) {
    Error e = Error::FromCode(c.ec, "read");
    EXPECT_EQ(e.Kind(), c.kind) << c.text;
    EXPECT_EQ(e.Text(), c.text);
  }
}

}  // namespace pf
