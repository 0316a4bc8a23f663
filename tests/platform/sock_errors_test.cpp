// Socket error numbers and texts, and the single-instance lock.
#include "platform/sock_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/system.h"
#include "support/site_dir.h"

TEST(SocketErrors, ErrnoMapsToWinsockNumbers) {
  const struct {
    int err, wsa;
  } cases[] = {{EWOULDBLOCK, 10035},  {EAGAIN, 10035},       {EACCES, 10013},
               {EADDRINUSE, 10048},   {ECONNRESET, 10054},   {ETIMEDOUT, 10060},
               {ECONNREFUSED, 10061}, {EMFILE, 10024},       {EINVAL, 10022},
               {ENOTCONN, 10057},     {EHOSTUNREACH, 10065}, {EADDRNOTAVAIL, 10049}};
  // The pure mapping and the stored last error must agree: EACCES has to give 10013 both as a
  // return value and when read back.
  for (const auto& c : cases) {
    EXPECT_EQ(WinsockFromErrno(c.err), c.wsa) << c.err;
    SetLastSocketErrorFromErrno(c.err);
    EXPECT_EQ(GetLastSocketError(), c.wsa);
  }
}

TEST(SocketErrors, TextsAreExact) {
  EXPECT_EQ(SocketErrorText(10014),
            "WSAEFAULT. Argument to small or not in a valid part of the process address space.");
  EXPECT_EQ(SocketErrorText(10048),
            "WSAEADDRINUSE   An attempt has been made to listen on an address in use.");
  EXPECT_EQ(SocketErrorText(10049), "WSAEADDRNOTAVAIL");
  EXPECT_EQ(SocketErrorText(10093),
            "WSANOTINITIALISED   A successful AfxSocketInit must occur before using this API.");
  // ECONNRESET maps to 10054, yet this number has no text of its own, so the fallback prints it in
  // parentheses just as it does for 7.
  EXPECT_EQ(SocketErrorText(10054), "UNKNOWN ERROR (10054)");
  EXPECT_EQ(SocketErrorText(7), "UNKNOWN ERROR (7)");
}

TEST(LockFile, SecondHolderIsRefusedUntilReleased) {
  TempSite site;
  int a = AcquireLockFile(".lock");
  ASSERT_GE(a, 0);
  // Both attempts come from one process, so the lock has to refuse its own holder too. The
  // descriptor in a must be released before the third attempt can succeed.
  EXPECT_EQ(AcquireLockFile(".lock"), -1);
  ReleaseLockFile(a);
  int b = AcquireLockFile(".lock");
  EXPECT_GE(b, 0);
  ReleaseLockFile(b);
}

TEST(System, OsNameAndCapacity) {
  // rfind from position 0 looks at the start only, which makes this a prefix check.
  EXPECT_EQ(OsName().rfind("Linux ", 0), 0u);
  EXPECT_GT(SocketCapacity(), 0);
}
