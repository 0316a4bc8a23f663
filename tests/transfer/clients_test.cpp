// Whole sessions of clients we did not write, Python's ftplib and curl, in
// passive and active mode, each bounded by a time-out.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/shell.h"
#include "transfer_fixture.h"

namespace {

class ClientsTest : public TransferFixture, public ::testing::WithParamInterface<bool> {
 protected:
  bool passive() const { return GetParam(); }
};

TEST_P(ClientsTest, PythonFtplibSession) {
  const std::string body = Pattern(200000, 7);
  served.Write("down.bin", body);
  site.Write("up.bin", body);
  std::string script = R"(
import ftplib, sys, io
f = ftplib.FTP()
f.connect('127.0.0.1', )" +
                       std::to_string(server->Port()) +
                       R"(, timeout=20)
f.login('bob', 'pw')
f.set_pasv()" + std::string(passive() ? "True" : "False") +
                       R"()
out = io.BytesIO()
f.retrbinary('RETR down.bin', out.write)
with open('up.bin', 'rb') as src:
    f.storbinary('STOR up.bin', src)
assert f.size('up.bin') == 200000, 'size'
back = io.BytesIO()
f.retrbinary('RETR up.bin', back.write)
assert out.getvalue() == back.getvalue() == open('up.bin', 'rb').read(), 'bytes'
f.rename('up.bin', 'moved.bin')
f.delete('moved.bin')
f.quit()
print('OK')
)";
  site.Write("session.py", script);
  std::string out;
  EXPECT_EQ(RunShell("timeout 60 python3 session.py", out), 0) << out;
  EXPECT_NE(out.find("OK"), std::string::npos) << out;
  EXPECT_FALSE(served.Exists("moved.bin"));
}

TEST_P(ClientsTest, CurlSession) {
  const std::string body = Pattern(300000, 9);
  site.Write("up.bin", body);
  std::string url = "ftp://bob:pw@127.0.0.1:" + std::to_string(server->Port()) + "/";
  std::string mode = passive() ? " --ftp-pasv" : " --ftp-port 127.0.0.1";
  std::string out;
  EXPECT_EQ(
      RunShell("timeout 30 curl -sS --max-time 20" + mode + " -T up.bin " + url + "c.bin", out), 0)
      << out;
  EXPECT_EQ(ReadServed("c.bin"), body);
  EXPECT_EQ(
      RunShell("timeout 30 curl -sS --max-time 20" + mode + " -o back.bin " + url + "c.bin", out),
      0)
      << out;
  EXPECT_EQ(site.Read("back.bin"), body);
  // Resume: curl asks for the size and sends REST.
  site.Write("part.bin", body.substr(0, 1000));
  EXPECT_EQ(
      RunShell("timeout 30 curl -sS --max-time 20" + mode + " -C - -o part.bin " + url + "c.bin",
               out),
      0)
      << out;
  EXPECT_EQ(site.Read("part.bin"), body);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientsTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

}  // namespace
