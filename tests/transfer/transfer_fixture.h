// Fixture of the transfer tests: logged-in clients over the in-process
// server, and the client side of data connections in both modes (passive:
// PASV and connect; active: a loopback listener named by PORT), with
// bounded waits everywhere.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "login/login_fixture.h"
#include "transfer/data_sock.h"

// One data connection seen from the client.
class DataConn {
 public:
  ~DataConn() { Close(); }
  // Passive: sends PASV, checks the 227 reply and connects (from `from`,
  // an address of 127.0.0.0/8).
  bool Passive(FtpClient& c, const std::string& from = "127.0.0.1") {
    std::string address;
    if (!ParsePasvReply(c.Command("PASV"), address, m_Port)) return false;
    return ConnectTo(m_Port, from);
  }
  // Connects to the server's loopback address of from's family (127.0.0.1
  // or ::1) at port, from `from`.
  bool ConnectTo(int port, const std::string& from = "127.0.0.1") {
    m_Fd = ConnectTcp(from.find(':') != std::string::npos ? "::1" : "127.0.0.1", port, from);
    return m_Fd >= 0;
  }
  // Active: listens on 127.0.0.1 and sends PORT; Accept() after the command.
  bool Active(FtpClient& c) {
    int port = 0;
    m_Listen = ListenTcp("127.0.0.1", &port);
    if (m_Listen < 0) return false;
    Lines r =
        c.Command("PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255));
    return r == Lines{"200 Port command okay."};
  }
  // Extended passive: sends EPSV, checks the 229 reply and connects from
  // host (127.0.0.1 or ::1) to the port it names.
  bool ExtendedPassive(FtpClient& c, const std::string& host = "127.0.0.1") {
    Lines r = c.Command("EPSV");
    std::smatch m;
    if (r.size() != 1 ||
        !std::regex_match(r[0], m,
                          std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\))")))
      return false;
    m_Port = std::stoi(m[1]);
    return ConnectTo(m_Port, host);
  }
  // Extended active: listens on host and sends EPRT; Accept() after the
  // command.
  bool ExtendedActive(FtpClient& c, const std::string& host = "127.0.0.1") {
    int port = 0;
    m_Listen = ListenTcp(host, &port);
    if (m_Listen < 0) return false;
    const char* family = host.find(':') != std::string::npos ? "2" : "1";
    Lines r =
        c.Command("EPRT |" + std::string(family) + "|" + host + "|" + std::to_string(port) + "|");
    return r == Lines{"200 EPRT command okay."};
  }
  // One of the four set-ups.
  enum Mode { kPasv, kPort, kEpsv, kEprt };
  bool Open(FtpClient& c, Mode mode, const std::string& host = "127.0.0.1") {
    switch (mode) {
      case kPasv:
        return Passive(c, host);
      case kPort:
        return Active(c);
      case kEpsv:
        return ExtendedPassive(c, host);
      case kEprt:
        return ExtendedActive(c, host);
    }
    return false;
  }
  bool Accept(int timeoutMs = 5000) {
    if (m_Fd >= 0) return true;
    pollfd p{m_Listen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    m_Fd = ::accept(m_Listen, nullptr, nullptr);
    return m_Fd >= 0;
  }
  // Everything up to the server's close (bounded by timeoutMs of silence).
  std::string ReadAll(int timeoutMs = 10000) {
    std::string out;
    if (!Accept()) return out;
    char buf[65536];
    for (;;) {
      pollfd p{m_Fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) break;
      ssize_t n = ::recv(m_Fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Sends all bytes, then closes (unless keepOpen).
  bool WriteAll(const std::string& bytes, bool keepOpen = false) {
    if (!Accept()) return false;
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(m_Fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    if (!keepOpen) Close();
    return true;
  }
  void Close() {
    if (m_Fd >= 0) ::close(m_Fd);
    if (m_Listen >= 0) ::close(m_Listen);
    m_Fd = m_Listen = -1;
  }
  int Fd() const { return m_Fd; }
  int Port() const { return m_Port; }

 private:
  int m_Fd = -1;
  int m_Listen = -1;
  int m_Port = 0;
};

class TransferFixture : public LoginFixture {
 protected:
  std::string AccountsJson() override {
    const std::string rw = R"(, "write": true, "delete": true, "create": true, "remove": true)";
    return R"({"users": [
      {"name": "bob", "password": "pw", "paths": [)" +
           RootEntry(served.Path(), rw) + R"(]},
      {"name": "reader", "password": "pw", "paths": [)" +
           RootEntry(served.Path()) + R"(]},
      {"name": "fratio", "password": "pw",
       "ratio": {"mode": "session", "put": 1, "forEach": 2, "unit": "files"}, "paths": [)" +
           RootEntry(served.Path(), rw) + R"(]},
      {"name": "kratio", "password": "pw",
       "ratio": {"mode": "normal", "put": 1, "forEach": 2, "unit": "bytes"}, "paths": [)" +
           RootEntry(served.Path(), rw) + R"(]}
    ]})";
  }
  // The accounts above with "boss" (password "pw"), a Sysadmin who reads
  // the whole tree, in front.
  std::string AccountsWithSysadmin() {
    std::string json = TransferFixture::AccountsJson();
    json.insert(json.find('[') + 1, R"({"name": "boss", "password": "pw", "class": "Sysadmin",
                                        "paths": [)" +
                                        RootEntry(served.Path()) + "]},");
    return json;
  }
  // Connects (to host), greets and logs in as user.
  void LoggedIn(FtpClient& c, const std::string& user = "bob",
                const std::string& host = "127.0.0.1") {
    Open(c, host);
    Lines r = Login(c, user, "pw");
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r.back().substr(0, 4), "230 ");
  }
  // RETR over a fresh data connection; the bytes and the replies after it.
  std::string Retr(FtpClient& c, const std::string& name, bool passive, Lines* replies = nullptr) {
    return Fetch(c, "RETR " + name, passive ? DataConn::kPasv : DataConn::kPort, "127.0.0.1",
                 replies);
  }
  // A command that sends data (RETR, LIST) over a fresh data connection set
  // up by mode from host; the bytes, and the replies in *replies.
  std::string Fetch(FtpClient& c, const std::string& command, DataConn::Mode mode,
                    const std::string& host, Lines* replies = nullptr) {
    DataConn d;
    EXPECT_TRUE(d.Open(c, mode, host)) << command;
    c.SendLine(command);
    Lines first = c.ReadReply();
    std::string data = first.size() == 1 && first[0].rfind("150 ", 0) == 0 ? d.ReadAll() : "";
    Lines last = first.size() == 1 && first[0].rfind("150 ", 0) == 0 ? c.ReadReply() : Lines{};
    if (replies) {
      *replies = first;
      replies->insert(replies->end(), last.begin(), last.end());
    }
    return data;
  }
  // STOR/APPE/STOU of bytes; the replies.
  Lines Store(FtpClient& c, const std::string& cmd, const std::string& bytes, bool passive) {
    DataConn d;
    EXPECT_TRUE(passive ? d.Passive(c) : d.Active(c));
    c.SendLine(cmd);
    Lines r = c.ReadReply();
    if (r.size() != 1 || r[0].rfind("150 ", 0) != 0) return r;
    EXPECT_TRUE(d.WriteAll(bytes));
    Lines end = c.ReadReply(10000);
    r.insert(r.end(), end.begin(), end.end());
    return r;
  }
  std::string ReadServed(const std::string& rel) {
    FILE* f = fopen((served.Path() + "/" + rel).c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  // The names in the served directory, sorted.
  std::vector<std::string> ServedNames() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(served.Path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Waits (5 s at most) until check holds for the newest user's newest data
  // connection.
  template <typename Check>
  bool UntilNewestData(Check check) {
    for (int i = 0; i < 500; ++i) {
      bool there = false;
      OnNewest([&](CUserSock* u) {
        there = u && !u->m_DataSocks.empty() &&
                check(*static_cast<CDataSock*>(u->m_DataSocks.front().get()));
      });
      if (there) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits until the newest user's transfer runs on an I/O thread.
  bool OnIoThread() {
    return UntilNewestData([](const CDataSock& ds) { return ds.m_pJob != nullptr; });
  }
  // The client path of a served file.
  std::string Client(const std::string& rel) { return "/" + rel; }
};

// A deterministic byte pattern with every byte value and bare line feeds.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
    if (i % 97 == 0) s[i] = '\n';
  }
  return s;
}
