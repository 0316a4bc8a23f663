// Reverse look-ups of client addresses: results, errors, and a resolver that
// never answers.
#include "control/name_lookup.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/reverse_lookup.h"
#include "site/site_fixture.h"

namespace {
TEST(LookupStatus, GetnameinfoResultsAndTheirNames) {
  const struct {
    int gai;
    int status;
    const char* name;
  } cases[] = {
      {EAI_NONAME, 11001, "WSAHOST_NOT_FOUND"}, {EAI_AGAIN, 11002, "WSATRY_AGAIN"},
      {EAI_FAIL, 11003, "WSANO_RECOVERY"},      {EAI_NODATA, 11004, "WSANO_DATA"},
      {EAI_MEMORY, 10055, "WSAENOBUFS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReverseLookupStatus(c.gai, 0), c.status) << c.gai;
    EXPECT_STREQ(LookupErrorName(c.status), c.name);
  }
  EXPECT_EQ(ReverseLookupStatus(EAI_SYSTEM, ENETDOWN), 10050);
  EXPECT_STREQ(LookupErrorName(10050), "WSAENETDOWN");
  EXPECT_STREQ(LookupErrorName(10054), "Unknown error");
  EXPECT_EQ(StartReverseLookup("unknown", [](int, int, const std::string&) {}), 0);
}

// A resolver that answers what the test says, or waits until released.
struct FakeResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int status = 0;
  std::string name = "host.example";
  std::string asked;  // the last address looked up
};

class NameLookupTest : public SiteTest {
 protected:
  void WriteSite() override { site.Write("RozEverar.ini", "[IS_LOG]\r\nLK_DEBUG=1\r\n"); }
  void SetUp() override {
    SetReverseLookupFnForTest([f = fake](const std::string& address, std::string& name) {
      std::unique_lock lk(f->mu);
      f->asked = address;
      f->cv.wait(lk, [&] { return !f->hold; });
      name = f->name;
      return f->status;
    });
    SiteTest::SetUp();
  }
  void TearDown() override {
    Release();
    SiteTest::TearDown();
    SetReverseLookupFnForTest(nullptr);
  }
  void Release() {
    {
      std::lock_guard lk(fake->mu);
      fake->hold = false;
    }
    fake->cv.notify_all();
  }
  // The newest connection's spy name once its look-up has ended (bounded wait).
  std::string ResolvedName() {
    SpyData s;
    for (int i = 0; i < 500; ++i) {
      server->Run([&] { s = g_Server.firstUser->Spy(); });
      if (s.resolvedName != "*Looking up IP name*") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s.resolvedName;
  }
  std::shared_ptr<FakeResolver> fake = std::make_shared<FakeResolver>();
};

TEST_F(NameLookupTest, ResolvedNameIsKeptAndLogged) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(ResolvedName(), "host.example");
  EXPECT_NE(Log().find("cntr IP name resolved to host.example"), std::string::npos);
}

TEST_F(NameLookupTest, Ipv6PeersAreLookedUpToo) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "no ::1 on this machine";
  FtpClient c;
  Open(c, "::1");
  EXPECT_EQ(ResolvedName(), "host.example");
  std::lock_guard lk(fake->mu);
  EXPECT_EQ(fake->asked, "::1");
}

TEST_F(NameLookupTest, ErrorIsLoggedWithItsName) {
  fake->status = 11001;
  FtpClient c;
  Open(c);
  EXPECT_EQ(ResolvedName(), "*Unkown name*");
  EXPECT_NE(Log().find("DNSlookupCallback(): Error 11001 (WSAHOST_NOT_FOUND) received."),
            std::string::npos);
}

TEST_F(NameLookupTest, ResolverThatNeverAnswers) {
  fake->hold = true;
  FtpClient c;
  Open(c);
  long handle = 0;
  int request = 0;
  server->Run([&] {
    handle = g_Server.firstUser->m_Handle;
    request = g_Server.firstUser->m_LookupHandle;
  });
  EXPECT_NE(request, 0);
  EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
  WithUser(handle, [](CUserSock* u) { EXPECT_EQ(u->Spy().resolvedName, "*Looking up IP name*"); });
  EXPECT_GE(PendingReverseLookups(), 1u);
  c.Command("QUIT");
  server->Run([] {});
  EXPECT_EQ(PendingReverseLookups(), 0u);  // the destruction cancelled it
  // A completion that still arrives for the gone connection changes nothing.
  server->Run([&] { DNSlookupCallback(request, 0, "late.example"); });
  Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Log().find("resolved to"), std::string::npos);
}
}  // namespace
