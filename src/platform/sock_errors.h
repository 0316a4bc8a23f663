// Socket error numbers as the server reports them: every errno a socket call
// gives is kept as its Winsock number, per thread, so that log texts read the
// same on every platform.
#pragma once
#include <string>

namespace boost::system {
class error_code;
}

enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAENOTSOCK = 10038,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
};

// The Winsock number of an errno value; unmapped values come back unchanged.
int WinsockFromErrno(int err);
// The calling thread's last socket error (a Winsock number; 0 when none).
int GetLastSocketError();
void SetLastSocketError(int wsaCode);
// Sets the last error from errno / from an Asio (system category) error code.
void SetLastSocketErrorFromErrno(int err);
void SetLastSocketErrorFromAsio(const boost::system::error_code& ec);
// The text of a socket error number: the fixed text of a known number, else
// "UNKNOWN ERROR (n)".
std::string SocketErrorText(int wsaCode);
