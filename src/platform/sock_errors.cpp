// errno -> Winsock numbers, the per-thread last error and the error texts.
#include "platform/sock_errors.h"

#include <fmt/format.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace {
// Keeps a last socket error for each thread and turns errno values and Boost error codes into the
// Winsock numbers it holds. Both translating setters go through WinsockFromErrno, while
// SetLastSocketError stores its number as given. SocketErrorText stands apart: it looks up the
// number it is handed in a second table and never touches the stored error. Because the variable
// is thread_local, a thread reads only what it set itself, so an error must be fetched on the
// thread where the call failed.
thread_local int t_LastError = 0;

struct ErrnoMap {
  int err;
  int wsa;
};
// Searched from the top with the first match winning, so an errno needs one entry only. Several
// errno values may share a number: EMFILE and ENFILE both give 10024, so the mapping cannot be
// reversed.
constexpr ErrnoMap kErrnoMap[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {EPIPE, 10058},        {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},
    {EREMOTE, 10071},
};

struct ErrorText {
  int code;
  const char* text;
};
// Does not cover every number of kErrnoMap: 10054, for example, can be the last error but has no
// text here, so SocketErrorText gives "UNKNOWN ERROR (10054)".
constexpr ErrorText kTexts[] = {
    {10014, "WSAEFAULT. Argument to small or not in a valid part of the process address space."},
    {10022, "WSAEINVAL   Generic error message. Check with Winsock manual pages."},
    {10024, "WSAEMFILE   No more file descriptors are available."},
    {10035,
     "WSAEWOULDBLOCK   The socket is marked as nonblocking and no connections are present to be "
     "accepted."},
    {10036, "WSAEINPROGRESS   A blocking Windows Sockets operation is in progress."},
    {10038, "WSAENOTSOCK   The descriptor is not a socket."},
    {10041, "WSAEPROTOTYPE   The specified port is the wrong type for this socket."},
    {10042,
     "WSAENOPROTOOPT   The option is unknown or unsupported. In particular, SO_BROADCAST is not "
     "supported on sockets of type SOCK_STREAM, while SO_DONTLINGER, SO_KEEPALIVE, SO_LINGER, and "
     "SO_OOBINLINE are not supported on sockets of type SOCK_DGRAM."},
    {10043, "WSAEPROTONOSUPPORT   The specified port is not supported."},
    {10044,
     "WSAESOCKTNOSUPPORT   The specified socket type is not supported in this address family."},
    {10045,
     "WSAEOPNOTSUPP   The referenced socket is not of a type that supports the Listen operation."},
    {10047, "WSAEAFNOSUPPORT   The specified address family is not supported."},
    {10048, "WSAEADDRINUSE   An attempt has been made to listen on an address in use."},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050,
     "WSAENETDOWN   The Windows Sockets implementation detected that the network subsystem "
     "failed."},
    {10052, "WSAENETRESET   Connection has timed out when SO_KEEPALIVE is set."},
    {10055, "WSAENOBUFS   No buffer space is available."},
    {10056, "WSAEISCONN   The socket is already connected."},
    {10057, "WSAENOTCONN   Connection has been reset when SO_KEEPALIVE is set."},
    {10058, "WSAESHUTDOWN"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10093, "WSANOTINITIALISED   A successful AfxSocketInit must occur before using this API."},
};
}  // namespace

int WinsockFromErrno(int err) {
  // POSIX lets EAGAIN and EWOULDBLOCK differ, and the table lists only the latter; this test gives
  // 10035 for both.
  if (err == EAGAIN) return 10035;
  for (const auto& m : kErrnoMap)
    if (m.err == err) return m.wsa;
  // 0 has no entry either, so a zero errno stays 0, meaning no error.
  return err;
}

int GetLastSocketError() {
  return t_LastError;
}
void SetLastSocketError(int wsaCode) {
  t_LastError = wsaCode;
}
void SetLastSocketErrorFromErrno(int err) {
  t_LastError = WinsockFromErrno(err);
}

void SetLastSocketErrorFromAsio(const boost::system::error_code& ec) {
  if (!ec) {
    t_LastError = 0;
    return;
  }
  // These two categories carry errno values, so ECONNRESET ends up as 10054. Numbers of other
  // categories, such as Asio's own, count differently and could match unrelated entries, so they
  // are stored raw.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    t_LastError = WinsockFromErrno(ec.value());
  else
    t_LastError = ec.value();
}

std::string SocketErrorText(int wsaCode) {
  for (const auto& t : kTexts)
    if (t.code == wsaCode) return t.text;
  return fmt::format("UNKNOWN ERROR ({})", wsaCode);
}
