// FTPS with real clients against a site that requires TLS for logins and
// PROT P for data: curl (--ssl-reqd) listing, downloading, uploading and
// resuming in passive mode; lftp mirroring a tree down and up with
// ftp:ssl-force and ftp:ssl-protect-data; Python's ftplib FTP_TLS with
// prot_p(), its data connections resuming the control connection's session
// as the server requires (ftplib does not do that by itself). Each client is
// refused when it tries to log in in the clear. curl's active mode is left
// out: curl 7.87 and 7.88 (Debian 12's) accept the server's data connection
// without starting TLS on it and wait until their time-out (curl issue
// 10666, fixed in 8.0; the "sa_addr inet_ntop() failed" line is curl
// logging an unset address, issue 10622); active PROT P transfers are
// covered by the protocol tests.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_site.h"

namespace fs = std::filesystem;

namespace {

class FtpsClients : public ClientSiteBase {
 protected:
  void SetUp() override {
    extraSettings = "[TLS]\r\nEnable=1\r\nRequire TLS=1\r\nRequire Protected Data=1\r\n";
    StartSite(false);
  }
  std::string Url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // curl over TLS (the self-signed certificate accepted), passive.
  static std::string Curl() {
    return "curl -sS --connect-timeout 10 --max-time 60 --ssl-reqd -k -u demo:demo ";
  }
  int Lftp(const std::string& settings, const std::string& commands, std::string& out) {
    WriteAll(Local() + "/script.lftp",
             "set net:timeout 10\nset net:max-retries 1\nset net:reconnect-interval-base 1\n"
             "set cmd:fail-exit yes\nset xfer:clobber on\nset ftp:passive-mode on\n" +
                 settings + "open -u demo,demo -p " + std::to_string(Port()) + " 127.0.0.1\n" +
                 commands + "\n");
    return RunBounded("cd " + Local() + " && lftp -f script.lftp", 120, &out);
  }
  int Py(const std::string& body, std::string& out) {
    WriteAll(Local() + "/session.py", body);
    return RunBounded("cd " + Local() + " && /usr/bin/python3 session.py", 120, &out);
  }
  // Every data connection was PROT P and the login came after AUTH TLS.
  void ExpectTlsSession(const SentCommands& sent) {
    EXPECT_GE(CountVerb(sent, "AUTH"), 1);
    EXPECT_GE(CountVerb(sent, "PROT"), 1);
    for (const SentCommand& c : sent) {
      if (c.verb == "PROT") {
        EXPECT_EQ(c.param, "P");
      }
    }
  }
};

constexpr const char* kLftpTls =
    "set ftp:ssl-force true\nset ftp:ssl-protect-data true\nset ssl:verify-certificate no\n";

TEST_F(FtpsClients, CurlListsDownloadsUploadsAndResumes) {
  std::string out;
  ASSERT_EQ(RunBounded(Curl() + Url("/pub/"), 90, &out), 0) << out;
  EXPECT_NE(out.find("README.txt"), std::string::npos) << out;
  ASSERT_EQ(RunBounded(Curl() + "-o " + Local() + "/down.bin " + Url("/pub/down.bin"), 90, &out), 0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/down.bin", DownBytes()));
  ASSERT_NO_FATAL_FAILURE(CurlUploadsAndResumes(Curl(), Pattern(250000, 7)));
  SentCommands sent = NewCommands();
  ExpectTlsSession(sent);
  EXPECT_GE(CountVerb(sent, "REST"), 1);
  EXPECT_GE(CountVerb(sent, "APPE"), 1);
  PrintFirstCommands("curl --ssl-reqd", sent);
}

TEST_F(FtpsClients, LftpMirrorsATreeDownAndUp) {
  std::string out;
  ASSERT_EQ(Lftp(kLftpTls, "mirror /pub down\nmirror -R down /incoming/back", out), 0) << out;
  EXPECT_EQ(CompareTrees(Served() + "/pub", Local() + "/down"), "");
  EXPECT_EQ(CompareTrees(Served() + "/pub", Served() + "/incoming/back"), "");
  SentCommands sent = NewCommands();
  ExpectTlsSession(sent);
  EXPECT_GE(CountVerb(sent, "STOR"), 4);
  PrintFirstCommands("lftp ssl-force", sent);
}

TEST_F(FtpsClients, FtplibProtPWithTheControlSession) {
  const std::string up = Pattern(180000, 9);
  WriteAll(Local() + "/up.bin", up);
  std::string out;
  ASSERT_EQ(Py(R"(import ftplib, io, ssl
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

class Ftps(ftplib.FTP_TLS):
    # Data connections resume the control connection's TLS session.
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size

f = Ftps(context=ctx, timeout=20)
f.connect("127.0.0.1", )" +
                   std::to_string(Port()) +
                   R"()
f.login("demo", "demo")
f.prot_p()
names = f.nlst("/pub")
assert "README.txt" in names, names
data = io.BytesIO()
f.retrbinary("RETR /pub/down.bin", data.write)
open("down.bin", "wb").write(data.getvalue())
with open("up.bin", "rb") as src:
    f.storbinary("STOR /incoming/py.bin", src)
f.quit()
)",
               out),
            0)
      << out;
  EXPECT_TRUE(SameBytes(Local() + "/down.bin", DownBytes()));
  EXPECT_TRUE(SameBytes(Served() + "/incoming/py.bin", up));
  SentCommands sent = NewCommands();
  ExpectTlsSession(sent);
  PrintFirstCommands("ftplib FTP_TLS", sent);
}

TEST_F(FtpsClients, EachClientIsRefusedInTheClear) {
  std::string out;
  EXPECT_NE(RunBounded("curl -sS --max-time 30 -u demo:demo " + Url("/pub/"), 60, &out), 0);
  EXPECT_NE(out.find("530"), std::string::npos) << out;
  out.clear();
  EXPECT_NE(Lftp("set ftp:ssl-allow no\n", "cls /pub", out), 0);
  EXPECT_NE(out.find("530"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Py(R"(import ftplib
f = ftplib.FTP()
f.connect("127.0.0.1", )" +
                   std::to_string(Port()) +
                   R"(, timeout=20)
try:
    f.login("demo", "demo")
except ftplib.error_perm as e:
    print(e)
    raise SystemExit(0)
raise SystemExit("logged in in the clear")
)",
               out),
            0)
      << out;
  EXPECT_NE(out.find("530 TLS required: use AUTH TLS before logging in."), std::string::npos)
      << out;
}

}  // namespace
