// Shared fixture of the account tests: a temporary site and empty lists.
#pragma once
#include <gtest/gtest.h>

#include "accounts/account.h"
#include "support/site_dir.h"

inline void PrintTo(const PathEntry& e, std::ostream* os) {
  *os << "{" << std::hex << e.m_Flags.Word() << std::dec << " '" << e.m_Path << "' '" << e.m_Alias
      << "'}";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { FreeAllAccounts(); }
  void TearDown() override { FreeAllAccounts(); }

  // A committed record with a " [default permissions]" entry.
  static CAccount* Make(const std::string& name, int kind) {
    CAccount* a = CreateUser(name, kind);
    if (a) {
      a->m_Uncommitted = false;
      PathEntry e;
      e.m_Path = kDefaultPermissions;
      InsertPathEntry(a->Paths(), e);
    }
    return a;
  }
  static std::vector<std::string> Names(int kind) {
    std::vector<std::string> v;
    for (CAccount* a = FirstAccount(kind); a; a = a->m_pNext) v.push_back(a->m_Name);
    return v;
  }

  TempSite m_Site;
};
