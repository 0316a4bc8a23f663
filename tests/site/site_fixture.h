// Fixture of the SITE, idle and look-up tests: the server in-process on a
// temporary site, accounts made on the server thread, and connections moved
// to the logged-in state with an account attached.
#pragma once
#include <string>

#include "accounts/account.h"
#include "control/user_sock.h"
#include "core/server_state.h"
#include "platform/clock.h"
#include "support/protocol_fixture.h"

class SiteTest : public ProtocolTest {
 protected:
  using Lines = std::vector<std::string>;

  void TearDown() override {
    ProtocolTest::TearDown();
    ResetClockForTest();
  }
  // A committed, resolved user of class cls with its own idle limit.
  void MakeUser(const std::string& name, const std::string& cls, int maxIdle = 0) {
    server->Run([&] {
      CAccount* a = CreateUser(name, UG_USER);
      ASSERT_NE(a, nullptr);
      PathEntry e;
      e.m_Path = kDefaultPermissions;
      InsertPathEntry(a->Paths(), e);
      a->m_Security.m_ClassName = cls;
      a->m_History.m_MaxIdle = maxIdle;
      ResolveAccount(*a);
    });
  }
  // Opens c and attaches user name's account to its connection, logged in
  // (as a login would leave it). Returns the connection's handle.
  long OpenAs(FtpClient& c, const std::string& name) {
    Open(c);
    long handle = 0;
    server->Run([&] {
      CUserSock* u = g_Server.firstUser;  // the newest connection
      CAccount* a = FindAccount(name, UG_USER, false);
      if (!u || !a) return;
      AddLock(*a);
      u->m_pAccount = a;
      u->m_UserName = name;
      u->BuildDisplayName();
      u->SetState(US_IDLE);
      handle = u->m_Handle;
    });
    EXPECT_NE(handle, 0) << name;
    return handle;
  }
  // Runs fn on the server thread with the connection of handle (or null).
  template <class F>
  void WithUser(long handle, F fn) {
    server->Run([&] { fn(FindUser(handle)); });
  }
};
