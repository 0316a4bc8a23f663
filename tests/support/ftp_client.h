// A small blocking FTP control-connection client for protocol tests, on
// loopback only. Every read has a time-out, so a test never hangs.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class FtpClient {
 public:
  FtpClient() = default;
  ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  // Connects to host:port (a numeric loopback address, "127.0.0.1" or
  // "::1"), from the local address from when given (another loopback
  // address, "127.0.0.2", stands for another client). False when the
  // connection fails.
  bool Connect(int port, const std::string& host = "127.0.0.1", const std::string& from = "");
  // Reads one complete reply: every "ddd-" line up to the "ddd " line of the
  // same code. The lines come without CR LF; empty on time-out or close.
  std::vector<std::string> ReadReply(int timeoutMs = 5000);
  // Sends line + CR LF.
  void SendLine(const std::string& line);
  // Sends bytes exactly as given.
  void SendRaw(std::string_view bytes);
  // SendLine, then ReadReply.
  std::vector<std::string> Command(const std::string& line, int timeoutMs = 5000);
  // Waits until the server closes the connection (after reading and
  // discarding what it still sends); false on time-out. The bytes read are
  // appended to *rest when given.
  bool WaitClosed(int timeoutMs = 5000, std::string* rest = nullptr);
  // True when the peer reset the connection at the last read.
  bool WasReset() const { return m_Reset; }
  void Close();
  int Fd() const { return m_Fd; }

 private:
  // One line without CR LF; false on time-out or close.
  bool ReadLine(std::string& line, int timeoutMs);
  int m_Fd = -1;
  std::string m_Buf;
  bool m_Reset = false;
};

// A TCP socket connected from `from` (port chosen by the system; empty: any)
// to to:port, numeric addresses of one family; -1 on failure.
int ConnectTcp(const std::string& to, int port, const std::string& from = "");
// A TCP socket listening on host:*port (0: a port chosen by the system; an
// IPv6 socket takes IPv6 only); -1 on failure. *port receives the port.
int ListenTcp(const std::string& host, int* port);

// Reads a reply of one line "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)":
// the dotted address and the port it names; false for any other reply.
bool ParsePasvReply(const std::vector<std::string>& reply, std::string& address, int& port);
// Opens the data connection that a 227 reply names (on loopback); -1 on
// failure. A receive buffer given (bytes) is set before connecting, so a
// client that does not read holds the server's send back early.
int ConnectPassive(const std::string& reply, int receiveBuffer = 0);
