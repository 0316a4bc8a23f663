// Password hashes and the verification pool (at a test-only low cost).
#include "accounts/password.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "accounts/account.h"
#include "accounts_fixture.h"

namespace {
// A stand-in for the main thread: posted completions wait here until run.
struct MainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  CPasswordPool::Poster Poster() {
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> l(m);
      q.push_back(std::move(f));
      cv.notify_all();
    };
  }
  // Runs posted completions until n have run (bounded wait).
  bool Run(size_t n) {
    for (size_t done = 0; done < n;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, std::chrono::seconds(30), [&] { return !q.empty(); })) return false;
        f = std::move(q.front());
        q.pop_front();
      }
      f();
      ++done;
    }
    return true;
  }
};

class PasswordTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    SetPasswordCostForTest({1, 8192});
  }
  void TearDown() override {
    SetPasswordCostForTest(PasswordCost{});
    AccountsTest::TearDown();
  }
};
}  // namespace

TEST_F(PasswordTest, HashIsArgon2idOfTheFoldedPassword) {
  std::string h = HashPassword("SeCret");
  ASSERT_TRUE(IsPasswordHash(h));
  EXPECT_EQ(h.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(VerifyStoredPassword(h, "secret"));
  EXPECT_TRUE(VerifyStoredPassword(h, "SECRET"));
  EXPECT_FALSE(VerifyStoredPassword(h, "secret2"));
  // Clear text of an older database: compared without regard to case.
  EXPECT_TRUE(VerifyStoredPassword("OldPass", "oldpass"));
  EXPECT_FALSE(VerifyStoredPassword("OldPass", "oldpas"));
  // An empty stored password matches nothing, not even the empty text.
  EXPECT_FALSE(VerifyStoredPassword("", ""));
  EXPECT_FALSE(VerifyStoredPassword("", "x"));
}

TEST_F(PasswordTest, PoolVerifiesOneAtATimePerConnectionAndCaches) {
  MainQueue main;
  CPasswordPool pool(main.Poster(), 2, 4);
  CAccount* u = Make("joe", UG_USER);
  u->SetPassword(HashPassword("pw"));
  int results[3] = {-1, -1, -1};
  EXPECT_EQ(pool.VerifyAccount(1, *u, "PW", [&](bool ok) { results[0] = ok; }),
            CPasswordPool::kQueued);
  EXPECT_EQ(pool.VerifyAccount(1, *u, "pw", [&](bool) {}), CPasswordPool::kBusy);
  EXPECT_EQ(pool.VerifyAccount(2, *u, "wrong", [&](bool ok) { results[1] = ok; }),
            CPasswordPool::kQueued);
  ASSERT_TRUE(main.Run(2));
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 0);
  EXPECT_TRUE(u->m_PassCacheValid);  // remembered on the main thread
  EXPECT_EQ(pool.VerifyAccount(1, *u, "pw", [&](bool ok) { results[2] = ok; }),
            CPasswordPool::kQueued);
  ASSERT_TRUE(main.Run(1));
  EXPECT_EQ(results[2], 1);
  u->SetPassword(HashPassword("new"));  // a new password forgets the old one
  EXPECT_FALSE(u->m_PassCacheValid);
}

TEST_F(PasswordTest, QueueIsBounded) {
  MainQueue main;
  SetPasswordCostForTest({3, 64 * 1024});
  CPasswordPool pool(main.Poster(), 1, 2);
  int queued = 0, full = 0;
  for (uint64_t k = 1; k <= 8; ++k) {
    auto r = pool.Hash("x", [](std::string) {});
    queued += r == CPasswordPool::kQueued;
    full += r == CPasswordPool::kQueueFull;
  }
  EXPECT_GE(full, 1);
  EXPECT_LE(queued, 3);  // two waiting, at most one running
  ASSERT_TRUE(main.Run(queued));
}

TEST_F(PasswordTest, ClearPasswordsAreHashedAfterLoading) {
  MainQueue main;
  CPasswordPool pool(main.Poster(), 2);
  Make("a", UG_USER)->SetPassword("Clear");
  Make("b", UG_USER)->SetPassword("changed later");
  Make("c", UG_USER);  // empty: nothing to hash
  ASSERT_EQ(pool.HashClearPasswords(), 2u);
  FindAccount("b", UG_USER, true)->SetPassword("other");  // changed before the hash arrived
  ASSERT_TRUE(main.Run(2));
  std::string a = FindAccount("a", UG_USER, true)->GetPassword();
  EXPECT_TRUE(IsPasswordHash(a));
  EXPECT_TRUE(VerifyStoredPassword(a, "clear"));
  EXPECT_EQ(FindAccount("b", UG_USER, true)->GetPassword(), "other");
  EXPECT_EQ(FindAccount("c", UG_USER, true)->GetPassword(), "");
}
