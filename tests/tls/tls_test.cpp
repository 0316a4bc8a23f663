// FTPS: AUTH TLS and the RFC 4217 sequence, PROT P data connections with
// and without the control connection's session, the TLS policy, and
// clients that do not speak TLS properly.
#include "platform/tls.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/server.h"
#include "console/console_core.h"
#include "control/user_sock.h"
#include "core/settings.h"
#include "support/tls_client.h"
#include "transfer/transfer_fixture.h"

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TlsTest : public TransferFixture {
 protected:
  std::string Settings() override {
    return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[TLS]\r\nEnable=1\r\n" + Extra();
  }
  virtual std::string Extra() { return ""; }
  void WriteMore() override { served.Write("a.txt", std::string(300000, 'a') + "end"); }

  // Greeted, AUTH TLS, PBSZ 0, PROT P, logged in as bob.
  void Secured(FtpsClient& c) {
    ASSERT_TRUE(c.Connect(server->Port()));
    ASSERT_EQ(c.Auth(), "234 Proceed with negotiation.");
    ASSERT_EQ(c.Command("PBSZ 0"), Lines{"200 PBSZ=0"});
    ASSERT_EQ(c.Command("PROT P"), Lines{"200 Protection level set to P."});
    ASSERT_EQ(c.Command("USER bob").back().substr(0, 4), "331 ");
    ASSERT_EQ(c.Command("PASS pw").back().substr(0, 4), "230 ");
  }
  // PASV and a TLS data connection (resuming the control session when
  // resume is set), before the command is sent.
  std::unique_ptr<TlsStream> PassiveData(FtpsClient& c, int* fd, bool tls12Only = false) {
    Lines r = c.Command("PASV");
    *fd = r.size() == 1 ? ConnectPassive(r[0]) : -1;
    return std::make_unique<TlsStream>(*fd, tls12Only);
  }
};

// With debug lines in the log.
class TlsDebugLogTest : public TlsTest {
 protected:
  std::string Extra() override { return "[IS_LOG]\r\nLK_DEBUG=1\r\n"; }
};

// Whether one line of the log holds both texts.
bool LogHasLine(const std::string& log, const std::string& a, const std::string& b) {
  for (size_t at = log.find(a); at != std::string::npos; at = log.find(a, at + 1)) {
    size_t begin = log.rfind('\n', at) + 1, end = log.find('\n', at);
    if (log.substr(begin, end - begin).find(b) != std::string::npos) return true;
  }
  return false;
}

TEST_F(TlsTest, SequenceRepliesAndFeatures) {
  FtpsClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  Lines feat = c.Command("FEAT");
  EXPECT_NE(std::find(feat.begin(), feat.end(), " AUTH TLS"), feat.end());
  EXPECT_NE(std::find(feat.begin(), feat.end(), " PBSZ"), feat.end());
  EXPECT_NE(std::find(feat.begin(), feat.end(), " PROT"), feat.end());
  struct Step {
    const char* line;
    const char* reply;
  };
  for (const Step& s : {Step{"PBSZ 0", "503 Bad sequence of commands."},
                        Step{"PROT P", "503 Bad sequence of commands."},
                        Step{"AUTH KERBEROS", "504 Security mechanism not understood."}})
    EXPECT_EQ(c.Command(s.line), Lines{s.reply}) << s.line;
  // A command pipelined behind AUTH came in the clear: it is dropped.
  c.SendLine("AUTH TLS\r\nNOOP");
  ASSERT_EQ(c.ReadReply(), Lines{"234 Proceed with negotiation."});
  ASSERT_TRUE(c.StartTls());
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(TlsTest, SequenceAfterAuth) {
  FtpsClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_EQ(c.Auth("AUTH SSL"), "234 Proceed with negotiation.");
  EXPECT_EQ(c.Tls()->Version().substr(0, 4), "TLSv");
  struct Step {
    const char* line;
    const char* reply;
  };
  for (const Step& s :
       {Step{"AUTH TLS", "503 Bad sequence of commands."},
        Step{"PROT P", "503 Bad sequence of commands."},
        Step{"PBSZ x", "501 Syntax error in parameters or arguments."},
        Step{"PBSZ 0", "200 PBSZ=0"},
        Step{"PROT S", "536 Requested PROT level not supported by mechanism."},
        Step{"PROT C", "200 Protection level set to C."},
        Step{"PROT P", "200 Protection level set to P."},
        Step{"CCC", "534 Request denied for policy reasons."}, Step{"NOOP", "200 Command okay."}})
    EXPECT_EQ(c.Command(s.line), Lines{s.reply}) << s.line;
}

// Commands sent one record each without waiting, behind a login that is
// verified off the loop: every record already taken in is answered, none
// waits for more bytes from the client.
TEST_F(TlsTest, PipelinedRecordsBehindALoginAreAllAnswered) {
  FtpsClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_EQ(c.Auth(), "234 Proceed with negotiation.");
  const char* lines[] = {"USER bob", "PASS pw", "NOOP", "PWD", "NOOP", "SYST"};
  for (const char* l : lines) c.SendLine(l);
  Lines replies;
  for (size_t i = 0; i < std::size(lines); ++i) {
    Lines r = c.ReadReply();
    ASSERT_FALSE(r.empty()) << "no reply to " << lines[i];
    replies.push_back(r.back().substr(0, 4));
  }
  EXPECT_EQ(replies, (Lines{"331 ", "230 ", "200 ", "257 ", "200 ", "215 "}));
}

TEST_F(TlsTest, ProtectedTransfersResumeTheControlSession) {
  FtpsClient c;
  Secured(c);
  for (const char* cmd : {"RETR a.txt", "LIST", "STOR up.txt"}) {
    int fd = -1;
    auto d = PassiveData(c, &fd);
    ASSERT_GE(fd, 0);
    c.SendLine(cmd);
    ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ") << cmd;
    ASSERT_TRUE(d->Handshake(c.Tls()->Session())) << cmd;
    EXPECT_TRUE(d->Resumed()) << cmd;
    if (std::string(cmd) == "STOR up.txt") {
      ASSERT_TRUE(d->Write(std::string(200000, 'u')));
      d->Close(true);
    } else {
      bool complete = false;
      std::string got = d->ReadAll(&complete);
      EXPECT_TRUE(complete) << cmd << ": no close_notify";
      if (std::string(cmd) == "RETR a.txt") {
        EXPECT_EQ(got.size(), 300003u);
      } else {
        EXPECT_NE(got.find("a.txt"), std::string::npos);
      }
    }
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ") << cmd;
  }
  EXPECT_EQ(ReadFile(served.Path() + "/up.txt"), std::string(200000, 'u'));
}

// Protected transfers whose handshake and records run on an I/O thread,
// passive and active, with the spy showing the data connection's TLS.
class TlsIoThreadsTest : public TlsTest {
 protected:
  std::string Extra() override { return "[Network]\r\nIO Threads=2\r\n"; }
  std::string SpyDataTls() {
    std::string tls;
    OnNewest([&](CUserSock* u) { tls = DirectCore().spyInfo(u->m_Handle)->dataTls; });
    return tls;
  }
};

TEST_F(TlsIoThreadsTest, ProtectedTransfersRunOnAnIoThread) {
  const std::string big = Pattern(8 << 20, 3), up = Pattern(3 << 20, 4);
  served.Write("big.bin", big);
  FtpsClient c;
  Secured(c);
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "passive");
    for (bool upload : {false, true}) {
      int fd = -1, l = -1;
      std::unique_ptr<TlsStream> d;
      if (active) {
        int port = 0;
        l = ListenTcp("127.0.0.1", &port);
        ASSERT_EQ(c.Command("PORT 127,0,0,1," + std::to_string(port >> 8) + "," +
                            std::to_string(port & 255)),
                  Lines{"200 Port command okay."});
      } else {
        d = PassiveData(c, &fd);
      }
      c.SendLine(upload ? "STOR up.bin" : "RETR big.bin");
      ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
      if (active) {
        fd = ::accept(l, nullptr, nullptr);
        ::close(l);
        d = std::make_unique<TlsStream>(fd);
      }
      ASSERT_TRUE(d->Handshake(c.Tls()->Session()));
      EXPECT_TRUE(d->Resumed());
      if (upload) {
        ASSERT_TRUE(d->Write(up.substr(0, 1 << 20)));
        ASSERT_TRUE(OnIoThread());
        EXPECT_EQ(SpyDataTls(), d->Version() + " " + d->Cipher() + " (resumed)");
        ASSERT_TRUE(d->Write(up.substr(1 << 20)));
        d->Close(true);
      } else {
        // The client reads nothing yet: the download waits on its thread.
        ASSERT_TRUE(OnIoThread());
        bool complete = false;
        EXPECT_TRUE(d->ReadAll(&complete) == big);
        EXPECT_TRUE(complete) << "no close_notify";
      }
      EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
      if (upload) {
        EXPECT_TRUE(ReadFile(served.Path() + "/up.bin") == up);
      }
    }
  }
}

TEST_F(TlsTest, ActiveProtectedDownload) {
  FtpsClient c;
  Secured(c);
  int port = 0;
  int l = ListenTcp("127.0.0.1", &port);
  ASSERT_EQ(
      c.Command("PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255)),
      Lines{"200 Port command okay."});
  c.SendLine("RETR a.txt");
  ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  int fd = ::accept(l, nullptr, nullptr);
  ::close(l);
  TlsStream d(fd);
  ASSERT_TRUE(d.Handshake(c.Tls()->Session()));
  EXPECT_EQ(d.ReadAll().size(), 300003u);
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
}

TEST_F(TlsTest, DataConnectionWithoutTheControlSessionIsRefused) {
  FtpsClient c, other;
  Secured(c);
  Secured(other);
  // No session, and another control connection's session.
  for (void* session : {static_cast<void*>(nullptr), other.Tls()->Session()}) {
    int fd = -1;
    auto d = PassiveData(c, &fd);
    c.SendLine("RETR a.txt");
    ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
    d->Handshake(session);
    EXPECT_FALSE(d->Resumed());
    EXPECT_EQ(d->ReadAll(), "");
    EXPECT_EQ(c.ReadReply(), Lines{"425 Can't open data connection: TLS session reuse required."});
  }
  EXPECT_NE(Log().find("Data connection refused: its TLS session is not the control connection's."),
            std::string::npos);
}

TEST_F(TlsDebugLogTest, UploadWithoutCloseNotifyEndsTheFileByDefault) {
  FtpsClient c;
  Secured(c);
  int fd = -1;
  auto d = PassiveData(c, &fd);
  c.SendLine("STOR cut.txt");
  ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  ASSERT_TRUE(d->Handshake(c.Tls()->Session()));
  ASSERT_TRUE(d->Write("abc"));
  d->Close(false);
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
  EXPECT_EQ(ReadFile(served.Path() + "/cut.txt"), "abc");
  EXPECT_NE(Log().find("Upload ended without the client's TLS close_notify; taken as its end."),
            std::string::npos);
}

TEST_F(TlsTest, NewSiteGetsAPrivateSelfSignedCertificate) {
  struct stat st {};
  ASSERT_EQ(stat((site.Path() + "/vireo-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Log().find("SHA-256 fingerprint "), std::string::npos);
}

TEST_F(TlsTest, BrokenHandshakesStallNobody) {
  // Garbage instead of a ClientHello: the connection ends with a log line.
  FtpClient bad;
  Open(bad);
  EXPECT_EQ(bad.Command("AUTH TLS"), Lines{"234 Proceed with negotiation."});
  bad.SendRaw(std::string(64, 'G') + "\r\n");
  EXPECT_TRUE(bad.WaitClosed());
  // A client that stops in the middle of its handshake holds nobody up.
  FtpClient stuck;
  Open(stuck);
  EXPECT_EQ(stuck.Command("AUTH TLS"), Lines{"234 Proceed with negotiation."});
  stuck.SendRaw(std::string("\x16\x03\x01\x02\x00\x01", 6));
  // A plaintext record over 2^14 bytes where the ClientHello belongs.
  FtpClient big;
  Open(big);
  EXPECT_EQ(big.Command("AUTH TLS"), Lines{"234 Proceed with negotiation."});
  big.SendRaw(std::string("\x16\x03\x01\x40\x01", 5) + std::string(0x4001, '\x01'));
  EXPECT_TRUE(big.WaitClosed());
  FtpClient other;
  Open(other);
  EXPECT_EQ(other.Command("NOOP"), Lines{"200 Command okay."});
  EXPECT_NE(Log().find("TLS handshake failed: "), std::string::npos);
  EXPECT_TRUE(LogHasLine(Log(), "TLS handshake failed: ", "data length too long"));
}

// What a hostile client does on an established TLS connection, and the
// log line that shows the server noticed: a line holding both texts.
struct Attack {
  const char* name;
  void (*act)(TlsStream&);
  const char* logged;
  const char* reason;
};
void Renegotiate(TlsStream& t) {
  EXPECT_FALSE(t.Renegotiate());
}
void SendOversizeRecord(TlsStream& t) {
  // A record header claiming 2^14 + 2048 + 1 bytes, one more than any
  // encrypted record may hold.
  EXPECT_TRUE(t.WriteRaw(std::string("\x17\x03\x03\x48\x01", 5)));
}
void EndWithoutCloseNotify(TlsStream& t) {
  ::shutdown(t.Fd(), SHUT_WR);
}
// The renegotiation is refused with a warning alert, on which the client
// gives up with a fatal one.
const Attack kRenegotiation{"renegotiation", Renegotiate, "TLS connection failed: ",
                            "alert handshake failure"};
const Attack kOversizeRecord{"oversize record", SendOversizeRecord, "TLS connection failed: ",
                             "packet length too long"};

// Clients that break TLS on their control connection end it alone; a
// client logged in meanwhile is answered at once.
TEST_F(TlsDebugLogTest, HostileControlConnectionsEndAlone) {
  FtpClient other;
  LoggedIn(other);
  for (const Attack& a :
       {kRenegotiation, kOversizeRecord,
        Attack{"end without close_notify", EndWithoutCloseNotify,
               "Connection closed without the client's TLS close_notify.", ""}}) {
    FtpsClient c(true);
    Secured(c);
    a.act(*c.Tls());
    EXPECT_TRUE(c.Tls()->ServerCloses()) << a.name << Log();
    EXPECT_TRUE(LogHasLine(Log(), std::string("cntr ") + a.logged, a.reason)) << a.name;
    EXPECT_EQ(other.Command("NOOP"), Lines{"200 Command okay."}) << a.name;
  }
}

// The same on an upload's data connection: the transfer is aborted, its
// control connection and the other client carry on.
TEST_F(TlsTest, HostileDataConnectionsEndTheirTransferAlone) {
  FtpClient other;
  LoggedIn(other);
  for (const Attack& a : {kRenegotiation, kOversizeRecord}) {
    // A fresh control connection each time: a fatal alert on a data
    // connection ends the TLS session it resumed.
    FtpsClient c(true);
    Secured(c);
    int fd = -1;
    auto d = PassiveData(c, &fd, true);
    c.SendLine("STOR hostile.txt");
    ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ") << a.name;
    ASSERT_TRUE(d->Handshake(c.Tls()->Session())) << a.name;
    ASSERT_TRUE(d->Write("part")) << a.name;
    a.act(*d);
    EXPECT_TRUE(d->ServerCloses()) << a.name;
    EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "426 ") << a.name;
    EXPECT_TRUE(LogHasLine(Log(), std::string("hostile.txt ") + a.logged, a.reason)) << a.name;
    EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."}) << a.name;
    EXPECT_EQ(other.Command("NOOP"), Lines{"200 Command okay."}) << a.name;
  }
}

// The certificate a new TLS connection gets.
std::string NewConnectionFingerprint(int port) {
  FtpsClient c;
  if (!c.Connect(port) || c.Auth() != "234 Proceed with negotiation.") return "";
  return c.Tls()->PeerFingerprint();
}

TEST_F(TlsTest, ReplacedCertificateServesNewConnections) {
  FtpsClient c;
  Secured(c);
  const std::string first = c.Tls()->PeerFingerprint();
  ASSERT_EQ(first.size(), 95u);
  EXPECT_NE(Log().find("SHA-256 fingerprint " + first), std::string::npos);
  // A broken file: the certificate in service stays, with an error line.
  // (The files are looked at no more than once a second.)
  site.Write("vireo-cert.pem", "-----BEGIN CERTIFICATE-----\nbroken\n");
  const std::string refused = "TLS: the changed certificate cannot be used (";
  for (int i = 0; i < 20 && Log().find(refused) == std::string::npos; ++i) {
    EXPECT_EQ(NewConnectionFingerprint(server->Port()), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_NE(Log().find(refused), std::string::npos);
  EXPECT_EQ(NewConnectionFingerprint(server->Port()), first);
  // A new pair: new connections get it.
  std::string cert, key, error;
  ASSERT_TRUE(MakeSelfSignedCertificate("example.test", cert, key, error)) << error;
  site.Write("vireo-key.pem", key);
  site.Write("vireo-cert.pem", cert);
  std::string second = first;
  for (int i = 0; i < 20 && second == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    second = NewConnectionFingerprint(server->Port());
  }
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 95u);
  EXPECT_NE(Log().find("reloaded, SHA-256 fingerprint " + second), std::string::npos);
  // The connection from before keeps its certificate and its data
  // connections still resume its session.
  int fd = -1;
  auto d = PassiveData(c, &fd);
  c.SendLine("RETR a.txt");
  ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  ASSERT_TRUE(d->Handshake(c.Tls()->Session()));
  EXPECT_TRUE(d->Resumed());
  EXPECT_EQ(d->ReadAll().size(), 300003u);
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
}

TEST_F(TlsTest, SpyShowsHowControlAndDataAreProtected) {
  auto spy = [&] {
    SpyInfo info;
    server->Run([&] { info = *DirectCore().spyInfo(g_Server.firstUser->m_Handle); });
    return info;
  };
  FtpClient plain;
  LoggedIn(plain);
  EXPECT_EQ(spy().controlTls, "Not protected");
  EXPECT_EQ(spy().dataTls, "Not protected");
  FtpsClient c;
  Secured(c);
  const std::string control = c.Tls()->Version() + " " + c.Tls()->Cipher();
  EXPECT_EQ(spy().controlTls, control);
  EXPECT_EQ(spy().dataTls, "PROT P");
  // While an upload runs, its data connection's TLS.
  int fd = -1;
  auto d = PassiveData(c, &fd);
  c.SendLine("STOR spied.txt");
  ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  ASSERT_TRUE(d->Handshake(c.Tls()->Session()));
  ASSERT_TRUE(d->Write("part"));
  std::string data;
  for (int i = 0; i < 50 && data.find(" (resumed)") == std::string::npos; ++i) {
    data = spy().dataTls;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(data, d->Version() + " " + d->Cipher() + " (resumed)");
  d->Close(true);
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
}

// CBC suites of TLS 1.2 are offered only where "Allow CBC" says so, and
// never before the AEAD suites.
class TlsCbcTest : public TlsTest {
 protected:
  std::string Extra() override { return "Allow CBC=1\r\n"; }
};

TEST_F(TlsTest, Tls12CbcSuitesAreRefusedByDefault) {
  FtpsClient c;
  c.offerOnly = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA";
  ASSERT_TRUE(c.Connect(server->Port()));
  EXPECT_EQ(c.Auth(), "handshake failed");
  FtpClient other;  // the server serves on
  Open(other);
  EXPECT_EQ(other.Command("NOOP"), Lines{"200 Command okay."});
}

TEST_F(TlsCbcTest, CbcSuitesServeOldClientsAndModernOnesStillGetAead) {
  FtpsClient old;
  old.offerOnly = "ECDHE-ECDSA-AES128-SHA256";
  ASSERT_TRUE(old.Connect(server->Port()));
  ASSERT_EQ(old.Auth(), "234 Proceed with negotiation.");
  EXPECT_EQ(old.Tls()->Cipher(), "ECDHE-ECDSA-AES128-SHA256");
  EXPECT_EQ(old.Command("NOOP"), Lines{"200 Command okay."});
  FtpsClient modern;
  modern.offerOnly = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256";
  ASSERT_TRUE(modern.Connect(server->Port()));
  ASSERT_EQ(modern.Auth(), "234 Proceed with negotiation.");
  EXPECT_EQ(modern.Tls()->Cipher(), "ECDHE-ECDSA-AES128-GCM-SHA256");
}

class TlsPolicyTest : public TlsTest {
 protected:
  std::string Extra() override { return "Require TLS=1\r\nRequire Protected Data=1\r\n"; }
};

TEST_F(TlsPolicyTest, NoClearLoginNoUnprotectedData) {
  FtpClient plain;
  Open(plain);
  EXPECT_EQ(plain.Command("USER bob"), Lines{"530 TLS required: use AUTH TLS before logging in."});
  EXPECT_EQ(plain.Command("PASS pw"), Lines{"530 TLS required: use AUTH TLS before logging in."});
  FtpsClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_EQ(c.Auth(), "234 Proceed with negotiation.");
  ASSERT_EQ(c.Command("USER bob").back().substr(0, 4), "331 ");
  ASSERT_EQ(c.Command("PASS pw").back().substr(0, 4), "230 ");
  const Lines refused{
      "521 Data connection cannot be opened with this PROT setting: data connections must be "
      "protected (PBSZ 0, PROT P)."};
  EXPECT_EQ(c.Command("LIST"), refused);
  EXPECT_EQ(c.Command("RETR a.txt"), refused);
  ASSERT_EQ(c.Command("PBSZ 0"), Lines{"200 PBSZ=0"});
  EXPECT_EQ(c.Command("PROT C").at(0).substr(0, 4), "534 ");
}

class TlsPlainAllowedTest : public TlsTest {
 protected:
  std::string Extra() override {
    return "Require TLS=1\r\nRequire Protected Data=1\r\nPlain Allowed From=127.0.0.0/8\r\n";
  }
};

TEST_F(TlsPlainAllowedTest, ListedAddressesMayUsePlainFtp) {
  FtpClient c;
  LoggedIn(c);
  EXPECT_EQ(Retr(c, "a.txt", true).size(), 300003u);
}

// The accounts' own requirements over a server that requires nothing: the
// default record requires TLS, anonymous is exempt, "strict" also needs
// PROT P.
class TlsAccountPolicyTest : public TlsTest {
 protected:
  std::string AccountsJson() override {
    std::string json = TlsTest::AccountsJson();
    json.insert(json.find('[') + 1,
                R"({"name": "anonymous", "loginDisabled": false, "requireTls": false, "paths": [)" +
                    RootEntry(served.Path()) +
                    R"(]}, {"name": "strict", "password": "pw", "requireProtectedData": true,
                       "paths": [)" +
                    RootEntry(served.Path()) + "]},");
    json.insert(json.rfind('}'), R"(, "defaults": [{"name": "System", "requireTls": true}])");
    return json;
  }
};

TEST_F(TlsAccountPolicyTest, AccountsRequireTlsAndAnonymousIsExempt) {
  const Lines refused{"530 TLS required: use AUTH TLS before logging in."};
  FtpClient plain;
  Open(plain);
  // USER names an account that requires TLS: refused before any password.
  EXPECT_EQ(plain.Command("USER bob"), refused);
  EXPECT_EQ(plain.Command("USER strict"), refused);
  EXPECT_EQ(plain.Command("USER nobody"), Lines{"331 User name okay, Need password."});
  FtpClient anon;
  Open(anon);
  Lines r = Login(anon, "anonymous", "me@example.org");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().substr(0, 4), "230 ");
  EXPECT_EQ(Retr(anon, "a.txt", true).size(), 300003u);

  FtpsClient c;
  ASSERT_TRUE(c.Connect(server->Port()));
  ASSERT_EQ(c.Auth(), "234 Proceed with negotiation.");
  ASSERT_EQ(c.Command("USER strict").back().substr(0, 4), "331 ");
  ASSERT_EQ(c.Command("PASS pw").back().substr(0, 4), "230 ");
  EXPECT_EQ(c.Command("LIST").at(0).substr(0, 4), "521 ");
  ASSERT_EQ(c.Command("PBSZ 0"), Lines{"200 PBSZ=0"});
  EXPECT_EQ(c.Command("PROT C").at(0).substr(0, 4), "534 ");
  // bob requires TLS (from the default record) but not PROT P.
  FtpsClient b;
  ASSERT_TRUE(b.Connect(server->Port()));
  ASSERT_EQ(b.Auth(), "234 Proceed with negotiation.");
  ASSERT_EQ(b.Command("USER bob").back().substr(0, 4), "331 ");
  ASSERT_EQ(b.Command("PASS pw").back().substr(0, 4), "230 ");
  ASSERT_EQ(b.Command("PBSZ 0"), Lines{"200 PBSZ=0"});
  EXPECT_EQ(b.Command("PROT C"), Lines{"200 Protection level set to C."});
}

class TlsAccountPlainAllowedTest : public TlsAccountPolicyTest {
 protected:
  std::string Extra() override { return "Plain Allowed From=127.0.0.0/8\r\n"; }
};

TEST_F(TlsAccountPlainAllowedTest, ListedAddressesAreExemptFromTheAccountsToo) {
  FtpClient c;
  LoggedIn(c, "strict");
  EXPECT_EQ(Retr(c, "a.txt", true).size(), 300003u);
}

// Implicit FTPS on a port of its own, with both requirements on: the
// connection is TLS from the first byte and counts as PBSZ 0, PROT P.
class ImplicitTlsTest : public TlsTest {
 protected:
  std::string Extra() override {
    implicitPort = FreeLoopbackPort();
    return "Implicit Port=" + std::to_string(implicitPort) +
           "\r\nRequire TLS=1\r\nRequire Protected Data=1\r\n";
  }
  int implicitPort = 0;
};

TEST_F(ImplicitTlsTest, TlsBeforeTheGreetingAndProtectedDataImplied) {
  FtpsClient c;
  Lines greeting = c.ConnectImplicit(implicitPort);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting[0].substr(0, 4), "220-");
  EXPECT_EQ(c.Tls()->Version().substr(0, 4), "TLSv");
  EXPECT_EQ(c.Command("AUTH TLS"), Lines{"503 Bad sequence of commands."});
  ASSERT_EQ(c.Command("USER bob").back().substr(0, 4), "331 ");
  ASSERT_EQ(c.Command("PASS pw").back().substr(0, 4), "230 ");
  EXPECT_EQ(c.Command("PROT C").at(0).substr(0, 4), "534 ");
  int fd = -1;
  auto d = PassiveData(c, &fd);
  c.SendLine("RETR a.txt");
  ASSERT_EQ(c.ReadReply().at(0).substr(0, 4), "150 ");
  ASSERT_TRUE(d->Handshake(c.Tls()->Session()));
  EXPECT_EQ(d->ReadAll().size(), 300003u);
  EXPECT_EQ(c.ReadReply().at(0).substr(0, 4), "226 ");
  // The explicit port is unchanged.
  FtpsClient e;
  ASSERT_TRUE(e.Connect(server->Port()));
  EXPECT_EQ(e.Auth(), "234 Proceed with negotiation.");
}

TEST_F(ImplicitTlsTest, PlainClientOnTheImplicitPortIsClosed) {
  int fd = ConnectTcp("127.0.0.1", implicitPort);
  ASSERT_GE(fd, 0);
  SetSocketTimeouts(fd, 5000);
  const std::string line = "USER bob\r\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  char buf[256];
  // Nothing readable comes back in the clear, and the server ends it.
  ssize_t n = 0, got = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += n;
  EXPECT_EQ(n, 0);
  EXPECT_LT(got, 10);
  ::close(fd);
  EXPECT_NE(Log().find("TLS handshake failed: "), std::string::npos);
}

TEST_F(ImplicitTlsTest, OfflineClosesTheImplicitListenerAndOnlineReopensIt) {
  server->Run([] { GoOffline(true); });
  EXPECT_LT(ConnectTcp("127.0.0.1", implicitPort), 0);
  server->Run([] { GoOnline(g_Console.port); });
  FtpsClient c;
  Lines greeting = c.ConnectImplicit(implicitPort);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting[0].substr(0, 4), "220-");
}

class TlsBrokenCertificateTest : public TransferFixture {
 protected:
  std::string Settings() override { return "[IS_CONSOLE]\r\nCK_NOANON=0\r\n[TLS]\r\nEnable=1\r\n"; }
  void WriteMore() override {
    site.Write("vireo-cert.pem", "not a certificate");
    site.Write("vireo-key.pem", "not a key");
  }
};

TEST_F(TlsBrokenCertificateTest, TlsIsOffAndPlainFtpServes) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("AUTH TLS"), Lines{"500 Syntax error, Command not recognized."});
  EXPECT_NE(Log().find("TLS is off: certificate vireo-cert.pem"), std::string::npos);
  LoggedIn(c);
}
}  // namespace

TEST(KernelTlsTest, DetectionAgreesWithTheKernelsListAndNamesTheBufferPath) {
  // A "tls" in the kernel's list of loaded upper-layer protocols means it is
  // offered (the list may lack it while the module is still unloaded).
  std::ifstream ulps("/proc/sys/net/ipv4/tcp_available_ulp");
  std::string names((std::istreambuf_iterator<char>(ulps)), std::istreambuf_iterator<char>());
  if (names.find("tls") != std::string::npos) {
    EXPECT_TRUE(KernelTlsOffered());
  }
  EXPECT_EQ(KernelTlsOffered(), KernelTlsOffered());
  for (bool offered : {false, true}) {
    const std::string text = TlsDownloadPathText(offered);
    EXPECT_NE(text.find("downloads are encrypted from a buffer"), std::string::npos) << offered;
    EXPECT_EQ(text.find("offers no kernel TLS") != std::string::npos, !offered) << text;
  }
}

TEST_F(TlsTest, StartLogSaysWhetherTheKernelOffersKernelTls) {
  EXPECT_NE(Log().find("SHA-256 fingerprint " + ServerTlsContext()->Fingerprint() + "; " +
                       TlsDownloadPathText(KernelTlsOffered()) + "."),
            std::string::npos);
}
