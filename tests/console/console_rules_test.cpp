// The console's rules without transport: row sorting, title and tray texts,
// the options sheet's enabling and clearing rules, value checks, the Edit
// command's account name, the message tabs, and the coalescing of pushes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/console_dialogs.h"
#include "console/console_feed.h"
#include "core/build_info.h"
#include "support/site_dir.h"

using nlohmann::json;

namespace {
void ResetModel() {
  Console().ClearUserRows();
  Console().ClearLogWindow();
  Console().SetSortColumn(0);
}
}  // namespace

TEST(ConsoleModelRules, SortsByClickedColumnBytewiseAndKeepsOrderOnUpdates) {
  ResetModel();
  CConsoleDlg& m = Console();
  m.UpdateUserRow(3, 0, "00003 bob", "Idle", false);
  m.UpdateUserRow(1, 0, "00001 alice", "Upload", false);
  m.UpdateUserRow(2, 0, "00002 Zed", "Download", false);
  auto handles = [&] {
    std::vector<long> h;
    for (auto& r : m.Rows()) h.push_back(r.handle);
    return h;
  };
  EXPECT_EQ(handles(), (std::vector<long>{1, 2, 3}));
  m.SetSortColumn(2);  // "Name": byte order puts upper case first
  EXPECT_EQ(handles(), (std::vector<long>{2, 1, 3}));
  m.SetSortColumn(3);  // "State"
  EXPECT_EQ(handles(), (std::vector<long>{2, 3, 1}));
  m.UpdateUserRow(1, 0, "00001 alice", "Abort", false);
  EXPECT_EQ(handles(), (std::vector<long>{1, 2, 3}));
  m.SetSortColumn(7);  // not a column: unchanged
  EXPECT_EQ(m.SortColumn(), 3);
  ResetModel();
}

TEST(ConsoleModelRules, TitleTrayAndTooltip) {
  struct Case {
    bool online;
    int users;
    const char* state;
    TrayState tray;
  } cases[] = {{false, 0, "OFFLINE", TrayState::Offline},
               {false, 2, "OFFLINE", TrayState::Offline},
               {true, 0, "Idle", TrayState::Idle},
               {true, 3, "3 connection(s)", TrayState::Busy}};
  g_Console.port = 2121;
  for (auto& c : cases) {
    Console().UpdateTitle(c.online, c.users);
    EXPECT_EQ(Console().TitleText(),
              std::string(c.state) + " - " + build_info::kProgramName + " " + build_info::kVersion);
    EXPECT_EQ(Console().TrayTip(), std::string("Port 2121: ") + c.state);
    EXPECT_EQ(Console().Tray(), c.tray);
    EXPECT_EQ(Console().OnlineButtonPressed(), c.online);
  }
  g_Console = ConsoleValues{};
}

TEST(OptionsSheetRules, GeneralPageClearsAndEnables) {
  // goOnline, minimize, protect -> kept minimize, kept protect, enabled minimize, enabled protect
  struct Case {
    int go, min, prot, keptMin, keptProt;
    bool enMin, enProt;
  } cases[] = {
      {0, 0, 1, 0, 0, false, false}, {0, 1, 1, 0, 0, false, false}, {1, 0, 1, 0, 0, true, false},
      {1, 1, 0, 1, 0, true, true},   {1, 1, 1, 1, 1, true, true},
  };
  for (auto& c : cases) {
    OptionsTab o;
    o.goOnline = c.go;
    o.minimizeOnStartup = c.min;
    o.protectConsole = c.prot;
    ApplyGeneralRules(o);
    EXPECT_EQ(o.minimizeOnStartup, c.keptMin) << c.go << c.min << c.prot;
    EXPECT_EQ(o.protectConsole, c.keptProt) << c.go << c.min << c.prot;
    GeneralEnabling e = GeneralEnabled(o);
    EXPECT_EQ(e.minimize, c.enMin);
    EXPECT_EQ(e.protect, c.enProt);
  }
}

TEST(OptionsSheetRules, VfsPageClearsAndEnables) {
  struct Case {
    int index, recursive, counter, keptRecursive, keptCounter;
    bool enCounter, enRecursive;
  } cases[] = {
      {0, 1, 1, 0, 1, true, false},
      {1, 1, 1, 1, 1, false, true},  // the counter box keeps its value while disabled
      {1, 0, 0, 0, 0, false, true},
  };
  for (auto& c : cases) {
    OptionsTab o;
    o.disableIndex = c.index;
    o.disableRecursiveList = c.recursive;
    o.disableDlCounter = c.counter;
    ApplyVfsRules(o);
    EXPECT_EQ(o.disableRecursiveList, c.keptRecursive);
    EXPECT_EQ(o.disableDlCounter, c.keptCounter);
    EXPECT_EQ(VfsEnabled(o).dlCounter, c.enCounter);
    EXPECT_EQ(VfsEnabled(o).recursive, c.enRecursive);
  }
}

TEST(OptionsSheetRules, LoginNeedsProtectAndAdvanced) {
  OptionsTab o;
  o.protectConsole = 1;
  EXPECT_FALSE(LoginRequired(o));
  o.advancedMode = 1;
  EXPECT_TRUE(LoginRequired(o));
}

TEST(ConsoleValueChecks, RefusesOutOfRangeAndKeepsOldValues) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"CK_PORT":2121,"CK_IPNAME":"ftp.example.org","CK_MAXUSERS":0,"CK_NOANON":true})", true},
      {R"({"CK_PORT":0})", false},
      {R"({"CK_PORT":70000})", false},
      {R"({"CK_PORT":"21"})", false},
      {R"({"CK_MAXUSERS":-1})", false},
      {R"({"CK_MAXANON":65536})", false},
      {R"({"CK_IPNAME":"a-name-that-is-longer-than-thirty"})", false},
      {R"({"CK_IPNAME":"two\nlines"})", false},
      {R"({"CK_IPNAME":""})", false},
      {R"({"CK_NOLOGIN":2})", false},
  };
  for (auto& c : cases) {
    ConsoleValues v;
    FieldFault error;
    EXPECT_EQ(ConsoleValuesFromJson(json::parse(c.json), v, error), c.ok) << c.json;
    if (!c.ok) {
      EXPECT_FALSE(error.text.empty());
      EXPECT_EQ(v.port, 21);
      EXPECT_EQ(v.maxUsers, 50);
    }
  }
}

TEST(LogOptionsChecks, LineLimitAndFileNameLength) {
  struct Case {
    json value;
    bool ok;
  } cases[] = {{3, true}, {500, true}, {2, false}, {501, false}, {"42", true}, {"4x", false}};
  for (auto& c : cases) {
    LogOptions o;
    FieldFault error;
    EXPECT_EQ(LogOptionsFromJson({{"LK_LOGLINES", c.value}}, o, error), c.ok) << c.value;
    if (!c.ok) {
      EXPECT_EQ(error.text, "Please enter an integer between 3 and 500.");
    }
  }
  LogOptions o;
  FieldFault tooLong, fits;
  EXPECT_FALSE(LogOptionsFromJson({{"LK_LOGFILE", std::string(256, 'a')}}, o, tooLong));
  EXPECT_EQ(tooLong.status, 422);
  EXPECT_TRUE(LogOptionsFromJson({{"LK_LOGFILE", std::string(255, 'a')}}, o, fits));
}

TEST(OptionsJson, RoundTripsEveryKeyAndRefusesBadValues) {
  OptionsTab o;
  o.vfsPath = "c:\\srv\\ftp,pub";
  o.serverPriority = 3;
  OptionsTab back;
  FieldFault error;
  ASSERT_TRUE(OptionsFromJson(OptionsToJson(o), back, error)) << error.text;
  EXPECT_EQ(OptionsToJson(back), OptionsToJson(o));
  EXPECT_EQ(OptionsToJson(o).size(), 22u);  // every key of the section
  const std::pair<json, int> refused[] = {
      {{{"Server Priority", 4}}, 422},
      {{{"Server Name", "a\r\nGo Online=1"}}, 422},
      {{{"Server Priority", "2"}}, 400},
      {{{"Server Name", 7}}, 400},
  };
  for (auto& [j, status] : refused) {
    FieldFault f;
    EXPECT_FALSE(OptionsFromJson(j, back, f)) << j;
    EXPECT_EQ(f.status, status) << j;
  }
  EXPECT_EQ(back.serverName, o.serverName);

  auto site = DefaultSiteAuth();
  EXPECT_TRUE(
      SiteFromJson(json::parse(R"([{"verb":"KICK","classes":"Sysadmin;User;"}])"), site, error));
  EXPECT_EQ(site[9].classes, "Sysadmin;User;");
  EXPECT_FALSE(SiteFromJson(json::parse(R"([{"verb":"RM","classes":"x"}])"), site, error));
}

TEST(SystemMessages, TabOrderAndFiles) {
  OptionsTab o;
  auto tabs = SystemMessageTabs(o);
  ASSERT_EQ(tabs.size(), 11u);
  EXPECT_EQ(tabs[0].label, "Default Directory Change Message");
  EXPECT_EQ(tabs[0].file, ".message.ftp.txt");
  EXPECT_EQ(tabs[1].file, "sysmsg9.txt");
  EXPECT_EQ(tabs[1].label, "After File Transfer Stats");
  EXPECT_EQ(tabs[2].file, "sysmsg0.txt");
  EXPECT_EQ(tabs[10].label, "Your Class is Banned");
  o.dirMessageFile.clear();
  EXPECT_EQ(SystemMessageTabs(o).size(), 10u);

  TempSite site;
  EXPECT_EQ(ReadMessageFile("sysmsg3.txt"), "");
  EXPECT_TRUE(WriteMessageFile("sysmsg3.txt", "Going down.\n"));
  EXPECT_EQ(site.Read("sysmsg3.txt"), "Going down.\n");
  EXPECT_FALSE(WriteMessageFile("no/such/dir/sysmsg3.txt", "x"));
}

TEST(EditCommand, AccountNameOfARow) {
  struct Case {
    const char* row;
    const char* name;
  } cases[] = {{"bob", "bob"},      {"anonymous [guest@example.org]", "anonymous"},
               {"joe@host", "joe"}, {"a]b", "a"},
               {" lead", ""},       {"", ""}};
  for (auto& c : cases) EXPECT_EQ(EditAccountName(c.row), c.name) << c.row;
  EXPECT_EQ(EditAccountName(std::string(200, 'x')).size(), 127u);
}

TEST(ConsoleFeedPush, CoalescesRowChangesAndKeepsLogOrder) {
  ResetModel();
  ConsoleFeed feed(Console());
  int dirty = 0;
  feed.onDirty = [&] { ++dirty; };
  feed.TakeDelta();
  for (int i = 0; i < 50; ++i)
    Console().UpdateUserRow(7, 0, "00007 bob", "state " + std::to_string(i), false);
  Console().UpdateUserRow(8, 0, "00008 eve", "Idle", false);
  Console().UpdateUserRow(8, 0, "", "", true);
  Console().AddLogLine("first", 50);
  Console().AddLogLine("second", 50);
  EXPECT_EQ(dirty, 1);  // one push scheduled for all of it
  json d = feed.TakeDelta();
  ASSERT_EQ(d["upsert"].size(), 1u);
  EXPECT_EQ(d["upsert"][0]["state"], "state 49");
  EXPECT_EQ(d["upsert"][0]["name"], "bob");
  EXPECT_EQ(d["remove"], json::array({8}));
  EXPECT_EQ(d["log"], json::array({"first", "second"}));
  EXPECT_TRUE(feed.TakeDelta().is_null());

  Console().ClearUserRows();
  d = feed.TakeDelta();
  EXPECT_TRUE(d.contains("users"));  // a reset sends every row again
  json full = feed.FullState();
  for (auto key : {"status", "displays", "title", "users", "log", "messages", "menus", "values"})
    EXPECT_TRUE(full.contains(key)) << key;
  ResetModel();
}

TEST(NetworkPageChecks, PassiveListsAndProxyMasks) {
  const struct {
    std::string (*check)(const std::string&);
    const char* text;
    const char* fault;  // "" when valid
  } cases[] = {
      {PassivePortsFault, "", ""},
      {PassivePortsFault, " 50000 - 50100 , 50101, 60000-60000", ""},
      {PassivePortsFault, "50000-50100,50100-50200",
       "The ranges \"50000-50100\" and \"50100-50200\" overlap."},
      {PassivePortsFault, "60000-60010,50000-60000", "overlap"},
      {PassivePortsFault, "50100-50000",
       "The range \"50100-50000\" is inverted: its first port is above its last."},
      {PassivePortsFault, "0-10",
       "\"0-10\" is not a port or a range of ports first-last (1 to 65535)."},
      {PassivePortsFault, "50000-70000", "is not a port"},
      {PassivePortsFault, "5e4", "is not a port"},
      {PassiveAddressFault, "", ""},
      {PassiveAddressFault, "203.0.113.5", ""},
      {PassiveAddressFault, "10.0.0.0/8=10.1.2.3; 192.168.*.*=192.168.1.1; *=203.0.113.5;", ""},
      {PassiveAddressFault, "2001:db8::5",
       "is neither an IPv4 address nor a list of MASK=ADDRESS pairs."},
      {PassiveAddressFault, "ftp.example.org", "is neither"},
      {PassiveAddressFault, "10.0.0.0/8=10.1.2.3; 203.0.113.5",
       "\"203.0.113.5\" is not a MASK=ADDRESS pair."},
      {PassiveAddressFault, "10.0.0.0/40=10.1.2.3",
       "\"10.0.0.0/40\" is not an address mask (nor * for every other client)."},
      {PassiveAddressFault, "*=2001:db8::5", "\"2001:db8::5\" is not an IPv4 address."},
      {ProxyFromFault, "", ""},
      {ProxyFromFault, "127.0.0.1; 10.0.0.0/8; ::1; 2001:db8::/32", ""},
      {ProxyFromFault, "127.0.0.1;*", "\"*\" is not an address mask."},
  };
  for (const auto& c : cases) {
    std::string fault = c.check(c.text);
    if (*c.fault == '\0')
      EXPECT_EQ(fault, "") << c.text;
    else
      EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << ": " << fault;
  }
}
