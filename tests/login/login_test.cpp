// USER and PASS seen from a client: every refusal with its text and whether
// the connection stays, passwords and e-mail addresses, failed-login limits,
// the verification pool holding back later command lines, and the account
// macros.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "core/console_model.h"
#include "login_fixture.h"
#include "messages/expand.h"
#include "core/settings.h"
#include "support/test_server.h"

namespace {

// Drives a served site through real client connections and compares whole replies, line by line.
// The accounts and message files are written first, because the server loads them when it starts;
// the tests then change console values and read connection or account state by running functions
// on the server's thread. Results come back through captured locals that are read as soon as such
// a call returns. Console values and the shutdown flag are globals, so a test that changes them
// has to put them back. The process test at the end uses no fixture and starts the vireo binary
// itself, so that account state has to pass from one process to the next.
class LoginTest : public LoginFixture {
 protected:
  // The accounts differ in the one property that decides how their login ends. The deny pattern of
  // "banned" covers the loopback address the clients come from, and the home of "nohome" is a
  // directory that no test creates. The JSON is spliced together, so the text after a path entry
  // has to close both the list and the account.
  std::string AccountsJson() override {
    std::string root = RootEntry(served.Path());
    return R"({"users": [
      {"name": "joe", "password": "Secret", "greeting": "Hello joe.", "maxIdle": 12,
       "ratio": {"mode": "normal", "put": 2, "forEach": 3, "unit": "files"},
       "failLimitSequence": 2, "paths": [)" +
           root + R"(]},
      {"name": "guest", "useEmail": true, "validateEmail": true, "paths": [)" +
           root + R"(]},
      {"name": "open", "passwordDisabled": true, "paths": [)" +
           root + R"(]},
      {"name": "local@127.0.0.1", "passwordDisabled": true, "paths": [)" +
           root + R"(]},
      {"name": "banned", "passwordDisabled": true, "deny": "127.*.*.*", "paths": [)" +
           root +
           R"(]},
      {"name": "closed", "passwordDisabled": true, "loginDisabled": true, "paths": [)" +
           root +
           R"(]},
      {"name": "single", "passwordDisabled": true, "maxLogins": 1, "paths": [)" +
           root + R"(]},
      {"name": "boss", "passwordDisabled": true, "class": "Sysadmin", "paths": [)" +
           root +
           R"(]},
      {"name": "nohome", "passwordDisabled": true, "paths": [)" +
           RootEntry(served.Path() + "/missing") + R"(]}
    ]})";
  }
  // Last step of the fixture's WriteSite, so the first import is already stored. Files 3 to 8
  // start with a space and have no line end, which lets them join the fixed text: "System is
  // currently closed." and " m4" arrive as one line. File 1 ends its line, so the final 230 line
  // follows separately.
  void WriteMore() override {
    site.Write("sysmsg1.txt", "Welcome [$user].\n");
    site.Write("sysmsg3.txt", " m3");
    site.Write("sysmsg4.txt", " m4");
    site.Write("sysmsg5.txt", " m5");
    site.Write("sysmsg6.txt", " m6");
    site.Write("sysmsg8.txt", " m8");
    // One account whose hash has the full cost, so that its verification
    // takes long enough for a client to leave meanwhile.
    SetPasswordCostForTest(PasswordCost{});
    // A second import adds to the accounts of the first: later tests find both "joe" and "slow" in
    // the same server.
    site.Write("slow.json", R"({"users": [{"name": "slow", "password": "pw", "paths": [)" +
                                RootEntry(served.Path()) + "]}]}");
    ASSERT_EQ(RunAccountsTool({"import", "slow.json"}), 0);
    // Drops the copies the import left in this process's memory, as the fixture does after its own
    // import.
    FreeAllAccounts();
    // Back to the fixture's low cost; "slow" keeps the expensive hash it was just given.
    SetPasswordCostForTest({1, 8192});
  }
  // The console values and flags a case sets, applied on the server's thread.
  void Set(const std::function<void()>& fn) { server->Run(fn); }
  // Resets the flags before the base class tears down, while the server's thread can still run the
  // function. The pointer is tested because a setup that failed early leaves no server to ask.
  void TearDown() override {
    if (server)
      server->Run([] {
        g_Server.shutdownRequested = 0;
        Console().SetGoOfflineWhenReady(false);
      });
    LoginFixture::TearDown();
  }
};

// The expanded sysmsg1.txt for joe and the closing line. Joe's own greeting comes before both, so
// the tests put "230- Hello joe." in front of these two.
const Lines kWelcome = {"230- Welcome joe.", "230 User logged in, proceed."};

// Takes a new connection per case, so the outcome of one USER can't affect the next. An unknown
// name gets the same 331 as an account with a password; its refusal comes at PASS.
TEST_F(LoginTest, UserRefusalsWithTheirTextsAndWhetherTheConnectionStays) {
  const struct {
    const char* user;
    // Runs on the server's thread before the client connects; null leaves the console as it is.
    std::function<void()> setup;
    Lines reply;
    // Whether the server ends the connection after the reply. The 530 and 331 replies leave it
    // open, the 421 replies don't.
    bool closes;
  } cases[] = {
      {"a@b", nullptr, {"530 Illegal Username."}, false},
      {"nobody", nullptr, {"331 User name okay, Need password."}, false},
      {"banned", nullptr, {"421 Your IP address is banned. Goodbye."}, true},
      {"open",
       [] { g_Server.shutdownRequested = 1; },
       {"421- System is shutting down services. m3", "421 Control connection closed."},
       true},
      {"open",
       [] { Console().SetGoOfflineWhenReady(true); },
       {"421- System is shutting down services. m3", "421 Control connection closed."},
       true},
      {"open",
       [] { g_Console.noLogin = 1; },
       {"421- System is currently closed. m4", "421 Control connection closed."},
       true},
      {"open",
       [] { g_Console.noAnon = 1; },
       {"421- Anonymous access not allowed. m5", "421 Control connection closed."},
       true},
      {"open",
       [] { g_Console.maxAnon = 0; },
       {"421 No more anonymous logins allowed. Control connection closed."},
       true},
      {"joe",
       [] { g_Console.maxUsers = 0; },
       {"421- No more users allowed. m6", "421 Control connection closed."},
       true},
      {"closed",
       nullptr,
       {"421- No logins allowed for your usergroup. m8", "421 Control connection closed."},
       true},
      {"nohome", nullptr, {"421 Permission denied to home directory."}, true},
      // An administrator passes the server-wide closures.
      {"boss",
       [] {
         // Three closures hold at once, so a check that still applied to this account's Sysadmin
         // class would turn the 230 into a 421.
         g_Console.noLogin = 1;
         g_Console.maxUsers = 0;
         Console().SetGoOfflineWhenReady(true);
       },
       {"230- Welcome boss.", "230 User logged in, proceed."},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.user);
    ConsoleValues saved;
    Set([&] {
      // The copy has to be taken before the changes. Anonymous access is then opened so that the
      // "open" cases reach the check they are about, and setup runs last so that the noAnon case
      // can close it again.
      saved = g_Console;
      g_Console.noAnon = 0;
      if (k.setup) k.setup();
    });
    FtpClient c;
    Open(c);
    EXPECT_EQ(c.Command(std::string("USER ") + k.user), k.reply);
    if (k.closes) {
      EXPECT_TRUE(c.WaitClosed());
    } else {
      // An answered NOOP shows that the connection is still served, not merely that no close has
      // been seen yet.
      EXPECT_EQ(c.Command("NOOP"), Lines{"200 Command okay."});
    }
    Set([&] {
      // The saved values don't include the shutdown flag or the offline switch, so those two are
      // reset by hand.
      g_Console = saved;
      g_Server.shutdownRequested = 0;
      Console().SetGoOfflineWhenReady(false);
    });
  }
}

// A refused name leaves the connection at its start, so a proper login may follow. Once logged in,
// a further USER is refused even for the same name.
TEST_F(LoginTest, NameWithAtMayBeFollowedByAnotherUser) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER a@b"), Lines{"530 Illegal Username."});
  EXPECT_EQ(Login(c, "joe", "Secret"), (Lines{"230- Hello joe.", kWelcome[0], kWelcome[1]}));
  EXPECT_EQ(c.Command("USER joe"), Lines{"530 Already logged in. New useraccount denied."});
}

// Covers both ways to reach PASS with no account attached: after an unknown name, and with no USER
// at all. The reply is the same and the connection closes in both cases.
TEST_F(LoginTest, PassWithoutAccountClosesTheConnection) {
  FtpClient a, b;
  Open(a);
  EXPECT_EQ(a.Command("USER nobody"), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(a.Command("PASS x"), Lines{"421 Password not accepted. Closing control connection."});
  EXPECT_TRUE(a.WaitClosed());
  Open(b);
  EXPECT_EQ(b.Command("PASS x"), Lines{"421 Password not accepted. Closing control connection."});
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_NE(Log().find("cntr Illegal userid. Login refused."), std::string::npos);
}

// The first client stays open to the end of the test and so keeps the single place of the account
// taken. The trailing space in the expected 421- line is part of the text.
TEST_F(LoginTest, SecondConnectionOfASingleLoginAccountIsRefused) {
  FtpClient a, b;
  Open(a);
  EXPECT_EQ(a.Command("USER single").back(), "230 User logged in, proceed.");
  Open(b);
  EXPECT_EQ(b.Command("USER single"),
            (Lines{"421- No more connections allowed in your class/group/account ",
                   "421 Control connection closed."}));
  EXPECT_TRUE(b.WaitClosed());
}

// The stored password is "Secret" and is accepted in other spellings of upper and lower case; the
// user name is matched the same way. "secret!" differs by a character and fails.
TEST_F(LoginTest, PasswordIgnoresCaseAndAWrongOneReturnsToTheStart) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER JOE"), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(c.Command("PASS secret!"), Lines{"530 Password not accepted."});
  // Both start with values the checks below reject, so a callback that didn't run can't pass.
  int state = -1;
  bool attached = true;
  OnNewest([&](CUserSock* u) {
    state = u->m_State;
    attached = u->m_pAccount != nullptr;
  });
  // The wrong password has detached the account, so the next PASS finds none and gets the closing
  // 421 instead of another 530.
  EXPECT_EQ(state, US_PRELOGIN);
  EXPECT_FALSE(attached);
  EXPECT_EQ(c.Command("PASS x"), Lines{"421 Password not accepted. Closing control connection."});
  EXPECT_TRUE(c.WaitClosed());

  FtpClient d;
  Open(d);
  EXPECT_EQ(Login(d, "joe", "sEcReT"), (Lines{"230- Hello joe.", kWelcome[0], kWelcome[1]}));
  // PASS after the login runs the password steps again.
  EXPECT_EQ(d.Command("PASS SECRET"), (Lines{"230- Hello joe.", kWelcome[0], kWelcome[1]}));
  // A wrong PASS also undoes an existing login. That is why the USER that follows is accepted and
  // not answered with "Already logged in".
  EXPECT_EQ(d.Command("PASS wrong"), Lines{"530 Password not accepted."});
  EXPECT_EQ(Login(d, "joe", "secret").back(), "230 User logged in, proceed.");
  int logins = 0;
  server->Run([&] { logins = FindAccount("joe", UG_USER, false)->m_History.m_Logins; });
  // Counts the login with "sEcReT", the repeated PASS and the login after the failure. The two
  // wrong passwords add nothing.
  EXPECT_EQ(logins, 3);
  std::string log = Log();
  EXPECT_NE(log.find("cntr Wrong password. Login refused."), std::string::npos);
  EXPECT_NE(log.find("cntr User from 127.0.0.1 logged in"), std::string::npos);
  EXPECT_EQ(log.find("ecret"), std::string::npos);  // no password reaches the log
}

// With failLimitSequence 2 the first two failures get 530 and the third, being more than 2, gets
// 421 and a close. The account itself stays usable, as the login of the second client shows.
TEST_F(LoginTest, ConsecutiveFailuresBeyondTheLimitCloseButDoNotDisable) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(Login(c, "joe", "a"), Lines{"530 Password not accepted."});
  EXPECT_EQ(Login(c, "joe", "b"), Lines{"530 Password not accepted."});
  EXPECT_EQ(Login(c, "joe", "c"), Lines{"421 Password not accepted. Closing control connection."});
  EXPECT_TRUE(c.WaitClosed());
  FtpClient d;
  Open(d);
  EXPECT_EQ(Login(d, "joe", "secret").back(), "230 User logged in, proceed.");
  int seq = -1, total = -1;
  server->Run([&] {
    // The counters belong to the account and not to the connection, so they are still there after
    // the first client is gone.
    CAccount* joe = FindAccount("joe", UG_USER, false);
    seq = joe->m_History.m_FailedSequence;
    total = joe->m_History.m_FailedTotal;
  });
  EXPECT_EQ(seq, 0);  // a successful login clears the sequence
  // The successful login clears the sequence but leaves the total standing.
  EXPECT_EQ(total, 3);
}

// "nobody" has no @ and "@x" has nothing before it, so both are refused. "b[o]b@" lacks just the
// host, which the server fills in from the peer address.
TEST_F(LoginTest, EmailPasswordIsCheckedAndCompletedWithThePeerAddress) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER guest"),
            Lines{"331 User name okay. Give your full Email address as password."});
  EXPECT_EQ(c.Command("PASS nobody"), Lines{"530 Password not accepted."});
  // The refusal returned the connection to its start, so USER has to be sent again before the next
  // PASS. A single line means the 331 prompt and not a login, which has two.
  EXPECT_EQ(c.Command("USER guest").size(), 1u);
  EXPECT_EQ(c.Command("PASS @x"), Lines{"530 Password not accepted."});
  EXPECT_EQ(c.Command("USER guest").size(), 1u);
  // The brackets are there because reply texts use them for references; the address has to come
  // out with them unchanged.
  EXPECT_EQ(c.Command("PASS b[o]b@"),
            (Lines{"230- Welcome guest.", "230 User logged in, proceed."}));
  std::string name, email;
  bool anonymous = false;
  int anonCount = 0;
  OnNewest([&](CUserSock* u) {
    name = u->m_DisplayName;
    email = u->m_Email;
    anonymous = u->m_Anonymous;
    anonCount = g_Server.anonUsersOnline;
  });
  EXPECT_EQ(email, "b[o]b@127.0.0.1");
  EXPECT_NE(name.find(" guest [b[o]b@127.0.0.1]"), std::string::npos) << name;
  EXPECT_TRUE(anonymous);
  EXPECT_EQ(anonCount, 1);  // counted once over three USER commands
  // Waiting for the close matters: the count drops when the server ends the connection, not when
  // QUIT is sent.
  c.Command("QUIT");
  c.WaitClosed();
  server->Run([&] { anonCount = g_Server.anonUsersOnline; });
  EXPECT_EQ(anonCount, 0);
}

// Neither account has a password, so USER alone completes the login and no PASS is sent.
TEST_F(LoginTest, AccountWithoutPasswordAndAddressAccounts) {
  FtpClient c;
  Open(c);
  EXPECT_EQ(c.Command("USER open"), (Lines{"230- Welcome open.", "230 User logged in, proceed."}));
  std::string cwd;
  OnNewest([&](CUserSock* u) { cwd = u->m_CurDirClient; });
  // The home is the mapped root, so the client sees "/" and not the path on disk.
  EXPECT_EQ(cwd, "/");
  FtpClient d;
  Open(d);
  // The account for this server address is preferred and named with it.
  EXPECT_EQ(d.Command("USER local"),
            (Lines{"230- Welcome local.", "230 User logged in, proceed."}));
  // The client sent the plain name and is greeted with it, while the connection keeps the full
  // account name with the address.
  std::string user;
  OnNewest([&](CUserSock* u) { user = u->m_UserName; });
  EXPECT_EQ(user, "local@127.0.0.1");
}

// The credit follows from the other values as ulcount * dlratio - dlcount * ulratio. With 4 files
// up, 5 down and a ratio of 2 for 3 that is 4 * 3 - 5 * 2 = 2; in the session case it is 10 * 3 -
// 7 * 2 = 16.
TEST_F(LoginTest, AccountMacrosGiveTheAccountsValues) {
  FtpClient c;
  Open(c);
  // The expected lists below are compared by position, so a change of this order has to be made
  // there too.
  const char* names[] = {"user",   "ulcount", "dlcount",        "dlratio",      "ulratio",
                         "credit", "ulctype", "udrestrictions", "ulcounttrash", "idletime"};
  // Reads the newest connection, so the same call describes joe at first and "open" once the
  // second client has connected.
  auto values = [&] {
    std::vector<std::string> v;
    OnNewest([&](CUserSock* u) {
      for (const char* n : names) {
        bool found = false;
        v.push_back(MacroValue(ExpandContextOf(*u), n, found));
      }
    });
    return v;
  };
  EXPECT_EQ(values()[0], "username");
  EXPECT_EQ(values()[5], "unavailable");
  ASSERT_EQ(Login(c, "joe", "secret").back(), "230 User logged in, proceed.");
  server->Run([] {
    CAccount* joe = FindAccount("joe", UG_USER, false);
    joe->m_History.m_FilesUploaded = 4;
    joe->m_History.m_FilesDownloaded = 5;
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"joe", "4", "5", "3", "2", "2", "file(s)",
                                                "enabled", "saved", "12"}));
  // Session counting in KB.
  server->Run([] {
    // In session mode the counts come from the connection and no longer from the account's
    // history, which is why they are set on the connection here. The counts are then reported as
    // "trashed" instead of "saved".
    CAccount* joe = FindAccount("joe", UG_USER, false);
    joe->m_Security.m_RatioMode = RATIO_SESSION;
    joe->m_Security.m_RatioUnit = RATIO_BYTES;
    g_Server.firstUser->m_KbUp = 10;
    g_Server.firstUser->m_KbDown = 7;
  });
  EXPECT_EQ(values(), (std::vector<std::string>{"joe", "10", "7", "3", "2", "16", "Kb", "enabled",
                                                "trashed", "12"}));
  FtpClient d;
  Open(d);
  ASSERT_EQ(d.Command("USER open").back(), "230 User logged in, proceed.");
  // Nothing defined in the chain: no ratio; the idle limit of the default class.
  EXPECT_EQ(values(), (std::vector<std::string>{"open", "0", "0", "0", "0", "unlimited",
                                                "*disabled", "disabled", "saved", "5"}));
}

// Sends six lines in one write, so the later ones are already there while a password is being
// checked. PWD ahead of its turn would not find a logged-in user, so the 257 in fifth place shows
// that it waited.
TEST_F(LoginTest, LinesSentDuringAVerificationRunAfterItInOrder) {
  FtpClient c;
  Open(c);
  c.SendRaw("USER joe\r\nPASS wrong\r\nUSER joe\r\nPASS Secret\r\nPWD\r\nNOOP\r\n");
  EXPECT_EQ(c.ReadReply(), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(c.ReadReply(), Lines{"530 Password not accepted."});
  EXPECT_EQ(c.ReadReply(), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(c.ReadReply(), (Lines{"230- Hello joe.", kWelcome[0], kWelcome[1]}));
  EXPECT_EQ(c.ReadReply(), Lines{"257 \"/\" is current directory."});
  EXPECT_EQ(c.ReadReply(), Lines{"200 Command okay."});
}

TEST_F(LoginTest, MoreLinesThanTheBufferHoldsWaitForTheVerification) {
  FtpClient c;
  Open(c);
  // 2,000 lines (12 KB) behind a full-cost verification: the buffer fills,
  // reading stops, and everything runs in order once the login is done.
  std::string burst = "USER slow\r\nPASS pw\r\n";
  // The two commands alternate and have different replies, so a lost or swapped line shows up at
  // the next comparison.
  for (int i = 0; i < 2000; ++i) burst += i % 2 ? "NOOP\r\n" : "PWD\r\n";
  c.SendRaw(burst);
  EXPECT_EQ(c.ReadReply(), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(c.ReadReply(), (Lines{"230- Welcome slow.", "230 User logged in, proceed."}));
  int answered = 0;
  // The counter is also the index of the expected reply: even ones belong to PWD, odd ones to
  // NOOP. On a mismatch it tells how far the replies were right.
  for (; answered < 2000; ++answered) {
    Lines want =
        answered % 2 ? Lines{"200 Command okay."} : Lines{"257 \"/\" is current directory."};
    if (c.ReadReply() != want) break;  // a lost line would stall every later read
  }
  EXPECT_EQ(answered, 2000);
}

TEST_F(LoginTest, OtherClientsAreServedDuringTheWrongPasswordDelay) {
  // Needed because the fixture sets the delay to 0; its TearDown puts -1 back.
  SetWrongPasswordDelayForTest(-1);  // the real delay
  FtpClient a, b;
  Open(a);
  Open(b);
  // Taken before the lines are sent, so the measured time includes the whole delay.
  auto start = std::chrono::steady_clock::now();
  a.SendRaw("USER joe\r\nPASS wrong\r\nNOOP\r\n");
  EXPECT_EQ(a.ReadReply(), Lines{"331 User name okay, Need password."});
  EXPECT_EQ(b.Command("NOOP"), Lines{"200 Command okay."});
  EXPECT_EQ(a.ReadReply(), Lines{"530 Password not accepted."});
  // The 50 ms are a tolerance, so a timer that ends slightly early doesn't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kWrongPasswordDelaySeconds * 1000 - 50));
  // The client's own NOOP was sent together with the wrong password and is held back until the 530
  // is out.
  EXPECT_EQ(a.ReadReply(), Lines{"200 Command okay."});
}

// Two clients leave while work for them is outstanding, one during the hash and one during the
// delay. The failures must still be counted and neither account may stay in use.
TEST_F(LoginTest, ConnectionClosedDuringVerificationOrDelay) {
  SetWrongPasswordDelayForTest(-1);
  {
    FtpClient a;  // leaves while its (full-cost) verification of a wrong password runs
    Open(a);
    a.SendRaw("USER slow\r\nPASS wrong\r\nPWD\r\n");
    // Closes without reading a reply, so the server finds the client gone at some point of its
    // work.
    a.Close();
  }
  {
    FtpClient b;  // leaves during the wrong-password delay
    Open(b);
    b.SendRaw("USER joe\r\nPASS wrong\r\n");
    EXPECT_EQ(b.ReadReply(), Lines{"331 User name okay, Need password."});
    bool delaying = false;
    for (int i = 0; i < 500 && !delaying; ++i) {
      // Polls for up to about a second until the connection has pending work, since closing
      // earlier would not hit the case. The pointer is null when there is no connection.
      OnNewest([&](CUserSock* u) { delaying = u && u->m_pPendingWork != nullptr; });
      if (!delaying) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(delaying);
    b.Close();
  }
  int users = -1;
  // Gives the server up to 3 s to notice both closes. The connections have to go away even though
  // their work may still be running.
  for (int i = 0; i < 300; ++i) {
    server->Run([&] { users = g_Server.usersOnline; });
    if (users == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(users, 0);
  // Let the verification and the cancelled delay run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(kWrongPasswordDelaySeconds * 1000 + 200));
  int total = -1, inUse = -1, slowTotal = -1, slowInUse = -1;
  server->Run([&] {
    CAccount* joe = FindAccount("joe", UG_USER, false);
    total = joe->m_History.m_FailedTotal;
    inUse = joe->m_InUse;
    CAccount* slow = FindAccount("slow", UG_USER, false);
    slowTotal = slow->m_History.m_FailedTotal;
    slowInUse = slow->m_InUse;
  });
  // Both counted although the clients left before the answer.
  EXPECT_EQ(total, 1);
  EXPECT_EQ(slowTotal, 1);
  // A use count left above 0 would mean that a departed connection still holds the account.
  EXPECT_EQ(inUse, 0);
  EXPECT_EQ(slowInUse, 0);
  FtpClient c;
  Open(c);
  EXPECT_EQ(Login(c, "joe", "secret").back(), "230 User logged in, proceed.");
  FtpClient d;
  Open(d);
  // Both accounts can log in afterwards; "PW" matches the stored "pw" because case is ignored.
  EXPECT_EQ(Login(d, "slow", "PW").back(), "230 User logged in, proceed.");
}

TEST_F(LoginTest, ConnectionsNotLoggedInTakeAtMostHalfTheUserPlaces) {
  // Half of 4 is 2, the most that connections without a login may take up together.
  Set([] { g_Console.maxUsers = 4; });
  std::vector<std::unique_ptr<FtpClient>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<FtpClient>());
    Open(*silent.back());
  }
  // The five silent ones count as two: two users still get in.
  FtpClient a, b, c, d;
  Open(a);
  EXPECT_EQ(Login(a, "joe", "Secret").back(), "230 User logged in, proceed.");
  Open(b);
  EXPECT_EQ(Login(b, "joe", "Secret").back(), "230 User logged in, proceed.");
  Open(c);
  // The silent connections count as 2 and the two logins of joe as 2, which makes 4, so the next
  // USER is refused.
  EXPECT_EQ(c.Command("USER joe"),
            (Lines{"421- No more users allowed. m6", "421 Control connection closed."}));
  // Logged-in users are held to the limit even when they passed USER together.
  a.Close();
  b.Close();
  silent.clear();
  int users = -1;
  // The server sees the closes with some delay. Connections still counted here would take places
  // in the second half, hence the wait and the ASSERT after it.
  for (int i = 0; i < 300 && users != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server->Run([&] { users = g_Server.usersOnline; });
  }
  ASSERT_EQ(users, 0);
  std::vector<std::unique_ptr<FtpClient>> five;
  for (int i = 0; i < 5; ++i) {
    five.push_back(std::make_unique<FtpClient>());
    Open(*five.back());
    // All five pass USER because none is logged in yet and together they count as two.
    EXPECT_EQ(five.back()->Command("USER joe"), Lines{"331 User name okay, Need password."});
  }
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(five[i]->Command("PASS Secret").back(), "230 User logged in, proceed.");
  // The limit is checked again at PASS: four logins have filled the places, so the fifth is
  // refused although its USER was accepted.
  EXPECT_EQ(five[4]->Command("PASS Secret"),
            (Lines{"421- No more users allowed. m6", "421 Control connection closed."}));
  Open(d);
  // The administrator gets in with the places full. USER already answers 230, so Login returns
  // that reply and the empty password isn't sent.
  EXPECT_EQ(Login(d, "boss", "").back(), "230 User logged in, proceed.");
  // TearDown doesn't reset this value, and the global outlives the test.
  Set([] { g_Console.maxUsers = ConsoleValues{}.maxUsers; });
}

// ---- the failed-login limits across a restart of the vireo binary ----

TEST(LoginProcessTest, TotalFailureLimitDisablesTheAccountAcrossARestart) {
  TempSite site;
  ServedDir served;
  // The port goes into the settings file, so that the three server processes and the clients here
  // agree on it.
  int port = FreeLoopbackPort();
  site.Write("RozEverar.ini",
             "[IS_CONSOLE]\r\nCK_PORT=" + std::to_string(port) + "\r\nCK_NOANON=0\r\n");
  // Applies to the import in this process; the server binary runs as a process of its own and
  // doesn't see it.
  SetPasswordCostForTest({1, 8192});
  FreeAllAccounts();
  ASSERT_TRUE(LoadAccounts());
  FreeAllAccounts();
  site.Write("in.json", R"({"users": [{"name": "lim", "password": "right", "failLimitTotal": 2,
                             "paths": [)" +
                            RootEntry(served.Path()) + "]}]}");
  ASSERT_EQ(RunAccountsTool({"import", "in.json"}), 0);
  FreeAllAccounts();
  SetPasswordCostForTest(PasswordCost{});

  // Makes one login attempt on a new connection and returns the reply to PASS. The failures
  // therefore come from separate connections and add up in the account.
  auto attempt = [&](const std::string& pass) {
    FtpClient c;
    EXPECT_TRUE(c.Connect(port));
    c.ReadReply();
    EXPECT_EQ(c.Command("USER lim"), Lines{"331 User name okay, Need password."});
    Lines r = c.Command("PASS " + pass);
    return r;
  };
  {
    VireoProcess p(site.Path(), {"--no-console"});
    ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
    EXPECT_EQ(attempt("bad1"), Lines{"530 Password not accepted."});
    // The second failure reaches the limit of 2 but doesn't exceed it, so the reply is still 530.
    EXPECT_EQ(attempt("bad2"), Lines{"530 Password not accepted."});
    // The process has to end properly with code 0 before the next one starts, since the two
    // failures must be carried over.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  {
    VireoProcess p(site.Path(), {"--no-console"});
    ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
    // The first failure of this process but the third in total. The 421 shows that the earlier two
    // were kept, since 3 is more than 2.
    EXPECT_EQ(attempt("bad3"), Lines{"421 Password not accepted. Closing control connection."});
    FtpClient c;
    ASSERT_TRUE(c.Connect(port));
    c.ReadReply();
    // The account is now refused at USER, before a password is asked for. The text has no " m8"
    // because this site has no sysmsg8.txt.
    EXPECT_EQ(c.Command("USER lim"), (Lines{"421- No logins allowed for your usergroup.",
                                            "421 Control connection closed."}));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  {
    VireoProcess p(site.Path(), {"--no-console"});
    ASSERT_TRUE(VireoProcess::WaitListening(port)) << p.Stderr();
    FtpClient c;
    ASSERT_TRUE(c.Connect(port));
    c.ReadReply();
    // Still disabled after the restart, also for the right password.
    EXPECT_EQ(c.Command("USER lim").front(), "421- No logins allowed for your usergroup.");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

}  // namespace
