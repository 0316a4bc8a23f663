// TCP keepalive on control connections ("Keepalive" in section Network): on
// by default with the platform's idle, interval and count, off with 0, on
// both listeners.
#include <gtest/gtest.h>

#include "control/user_sock.h"
#include "core/server_state.h"
#include "support/protocol_fixture.h"

namespace {
class KeepaliveTest : public ProtocolTest, public testing::WithParamInterface<const char*> {
 protected:
  void WriteSite() override { site.Write("RozEverar.ini", GetParam()); }
};

TEST_P(KeepaliveTest, ControlConnectionProbesUnlessSwitchedOff) {
  bool expected = std::string(GetParam()).find("Keepalive=0") == std::string::npos;
  std::vector<std::string> hosts = {"127.0.0.1"};
  if (Ipv6LoopbackAvailable()) hosts.push_back("::1");
  for (const auto& host : hosts) {
    SCOPED_TRACE(host);
    FtpClient c;
    ASSERT_FALSE(Open(c, host).empty());
    server->Run([&] {
      ASSERT_NE(g_Server.firstUser, nullptr);
      bool on = !expected;
      int idle = 0, interval = 0, count = 0;
      ASSERT_TRUE(g_Server.firstUser->GetKeepalive(on, idle, interval, count));
      EXPECT_EQ(on, expected);
      if (expected) {
        EXPECT_EQ(idle, CSock::kKeepaliveIdle);
        EXPECT_EQ(interval, CSock::kKeepaliveInterval);
        EXPECT_EQ(count, CSock::kKeepaliveCount);
      }
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepaliveTest,
                         testing::Values("", "[Network]\r\nKeepalive=0\r\n",
                                         "[Network]\r\nKeepalive=1\r\n"));
}  // namespace
