// The [Network] lists that cannot be used: each is refused at start with a
// message naming its setting, and the server serves with that setting's
// default.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/ftp_client.h"
#include "support/site_dir.h"
#include "support/test_server.h"

namespace {
TEST(NetworkSettings, UnusableListsAreRefusedByNameAndTheServerGoesOn) {
  TempSite site;
  int port = FreeLoopbackPort();
  site.Write("RozEverar.ini",
             "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) +
                 "\r\n[Network]\r\nPassive Ports=50100-50000\r\n"
                 "Passive Address=10.0.0.0/8=10.1.2.3; elsewhere=203.0.113.5\r\n"
                 // Were the readable mask kept, 127.0.0.1 would have to send PROXY headers.
                 "Proxy Protocol From=127.0.0.1; 10.0.0.0/99\r\n");
  VireoProcess p(site.Path(), {"--no-console"});
  ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
  FtpClient c;
  ASSERT_TRUE(c.Connect(port));
  EXPECT_EQ(c.ReadReply().back(), "220 Please enter your user name.");
  std::string err = p.Stderr();
  for (const char* expected : {
           "vireo: ApplyNetworkSettings(): The setting \"Passive Ports\" in section Network "
           "(\"50100-50000\") is refused: the range \"50100-50000\" is inverted: its first port is "
           "above its last. Passive ports are any free port.\n",
           "vireo: ApplyNetworkSettings(): The setting \"Passive Address\" in section Network "
           "(\"10.0.0.0/8=10.1.2.3; elsewhere=203.0.113.5\") is refused: \"elsewhere\" is not an "
           "address mask (nor * for every other client). The address the client connected to is announced.\n",
           "vireo: ApplyNetworkSettings(): The setting \"Proxy Protocol From\" in section Network "
           "(\"127.0.0.1; 10.0.0.0/99\") is refused: \"10.0.0.0/99\" is not an address mask. No "
           "proxy is trusted: PROXY headers are refused.\n",
       })
    EXPECT_NE(err.find(expected), std::string::npos) << err;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(site.Read("LogFile.txt").find("The setting \"Passive Ports\" in section Network"),
            std::string::npos);
}
}  // namespace
