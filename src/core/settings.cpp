// Load and save of the server's settings sections.
#include "core/settings.h"

#include "core/build_info.h"
#include "log/log.h"

OptionsTab g_Options;
std::vector<SiteAuthEntry> g_SiteAuth = DefaultSiteAuth();
ConsoleValues g_Console;
PlatformValues g_Platform;
NetworkValues g_Network;
TlsValues g_Tls;
ServiceValues g_Service;

OptionsTab::OptionsTab()
    : systemEmail(build_info::kDefaultSystemEmail), serverName(build_info::kDefaultServerName) {}

CIniFile& SettingsIni() {
  static CIniFile ini(kSettingsFile);
  return ini;
}

namespace {
constexpr const char* kOpt = "Options Tab";
constexpr const char* kSite = "SITE";
constexpr const char* kCon = "IS_CONSOLE";

// One table drives both load and save so the key order stays the table's.
template <class F>
void ForEachOption(OptionsTab& o, F&& f) {
  f("Go Online", &o.goOnline, nullptr);
  f("Advanced mode", &o.advancedMode, nullptr);
  f("Minimize on startup", &o.minimizeOnStartup, nullptr);
  f("Show Startup Banner", &o.showStartupBanner, nullptr);
  f("Protect Console", &o.protectConsole, nullptr);
  f("Acknowdledge Shutdown", &o.acknowledgeShutdown, nullptr);
  f("Visual File System Type", &o.vfsType, nullptr);
  f("Dir message filename", nullptr, &o.dirMessageFile);
  f("SYST response", &o.systResponse, nullptr);
  f("Autostart VfSys", &o.autostartVfSys, nullptr);
  f("VfSys Path", nullptr, &o.vfsPath);
  f("VfSys Read Trough", &o.vfsReadThrough, nullptr);
  f("Disable Index", &o.disableIndex, nullptr);
  f("Disable Recursive LIST", &o.disableRecursiveList, nullptr);
  f("Disable Visual File DL Counter", &o.disableDlCounter, nullptr);
  f("VfSys Map Space", &o.vfsMapSpace, nullptr);
  f("System Email", nullptr, &o.systemEmail);
  f("Server Name", nullptr, &o.serverName);
  f("Server Priority", &o.serverPriority, nullptr);
  f("Login Sound", nullptr, &o.loginSound);
  f("Log Event Sound", nullptr, &o.logEventSound);
  f("User Message Sound", nullptr, &o.userMessageSound);
}

// The keys of section "Network" in their order, read and written alike.
template <class F>
void ForEachNetworkKey(NetworkValues& n, F&& f) {
  f("Classic Reply Codes", &n.classicReplyCodes, nullptr);
  f("Data Timeout", &n.dataTimeout, nullptr);
  f("Login Timeout", &n.loginTimeout, nullptr);
  f("IPv6", &n.ipv6, nullptr);
  f("Passive Ports", nullptr, &n.passivePorts);
  f("Passive Address", nullptr, &n.passiveAddress);
  f("Proxy Protocol From", nullptr, &n.proxyProtocolFrom);
  f("Max Connections Per IP", &n.maxConnectionsPerIp, nullptr);
  f("Max Connections Per IP Per Minute", &n.maxConnectionsPerIpPerMinute, nullptr);
  f("Ban Threshold", &n.banThreshold, nullptr);
  f("Ban Window", &n.banWindow, nullptr);
  f("Ban Time", &n.banTime, nullptr);
  f("Ban Loopback", &n.banLoopback, nullptr);
  f("Keepalive", &n.keepalive, nullptr);
  f("IO Threads", &n.ioThreads, nullptr);
}
}  // namespace

std::vector<SiteAuthEntry> DefaultSiteAuth() {
  return {
      {"MSG", "MSG <any message>\r\nSends a message to the console", "[all]"},
      {"CHOWN", "CHOWN <user name> <file or pattern\r\nChanges the owner of a file/files",
       "Sysadmin"},
      {"CHMOD", "CHMOD <octal mode> <file or pattern>\r\nChanges the permissions of a file/files",
       "Sysadmin"},
      {"CHGRP", "CHGRP <class> <pattern or file>\r\nChanges the group (class) of a file/files",
       "Sysadmin"},
      {"WHO", "WHO\r\nLists the users online", "Sysadmin;User"},
      {"MSGU", "MSGU <user handle> <any message>\r\nSends a message to a user", "Sysadmin;User"},
      {"SHUTDOWN", "SHUTDOWN\r\nShuts the system down", "Sysadmin"},
      {"DISABLE", "DISABLE <USER | GROUP | CLASS> <account name>\r\nDisables an account",
       "Sysadmin"},
      {"ENABLE", "ENABLE <USER | GROUP | CLASS> <account name>\r\nEnbles an account", "Sysadmin"},
      {"KICK", "KICK <user handle>\r\nThrow a user off", "Sysadmin"},
      {"CLOSE", "CLOSE\r\nClose the system for everyone but system operators", "Sysadmin"},
      {"OPEN", "OPEN\r\nOpen the system for general access", "Sysadmin"},
      {"ANON", "ANON <ALLOW | DENY>\r\nAllow or deny anonymous access", "Sysadmin"},
  };
}

void LoadOptionsAndSite(const CIniFile& ini) {
  g_Options = OptionsTab{};
  OptionsTab defaults;
  ForEachOption(g_Options, [&](const char* key, int* i, std::string* s) {
    if (i) ini.GetInt(kOpt, key, *i, *i);
    if (s) ini.GetString(kOpt, key, *s, std::string(*s));
  });
  g_SiteAuth = DefaultSiteAuth();
  for (auto& e : g_SiteAuth)
    ini.GetString(kSite, e.verb.c_str(), e.classes, std::string(e.classes));
}

void SaveOptionsAndSite(CIniFile& ini) {
  CIniFile::Batch batch(ini);
  bool ok = true;
  ForEachOption(g_Options, [&](const char* key, int* i, std::string* s) {
    if (i) ok &= ini.WriteInt(kOpt, key, *i);
    if (s) ok &= ini.WriteString(kOpt, key, *s);
  });
  for (const auto& e : g_SiteAuth) ok &= ini.WriteString(kSite, e.verb.c_str(), e.classes);
  ok &= batch.Commit();
  if (!ok) LogMsg(LOG_ERROR, "SaveOptionsAndSite(): Failed to write the settings file.");
}

void ConsoleValues::Load(const CIniFile& ini) {
  ini.GetInt(kCon, "CK_PORT", port, 21);
  ini.GetString(kCon, "CK_IPNAME", ipName, "localhost");
  ini.GetInt(kCon, "CK_MAXUSERS", maxUsers, 50);
  ini.GetInt(kCon, "CK_MAXANON", maxAnon, 10);
  ini.GetInt(kCon, "CK_NOLOGIN", noLogin, 0);
  ini.GetInt(kCon, "CK_NOANON", noAnon, 1);
}

void ConsoleValues::Save(CIniFile& ini) const {
  CIniFile::Batch batch(ini);
  bool ok = ini.WriteInt(kCon, "CK_PORT", port);
  ok &= ini.WriteString(kCon, "CK_IPNAME", ipName);
  ok &= ini.WriteInt(kCon, "CK_MAXUSERS", maxUsers);
  ok &= ini.WriteInt(kCon, "CK_MAXANON", maxAnon);
  ok &= ini.WriteInt(kCon, "CK_NOLOGIN", noLogin);
  ok &= ini.WriteInt(kCon, "CK_NOANON", noAnon);
  ok &= batch.Commit();
  if (!ok) LogMsg(LOG_ERROR, "ConsoleValues::Save(): Failed to write the settings file.");
}

void NetworkValues::Load(const CIniFile& ini) {
  *this = NetworkValues{};  // the defaults
  ForEachNetworkKey(*this, [&](const char* key, int* i, std::string* s) {
    if (i) ini.GetInt("Network", key, *i, *i);
    if (s) ini.GetString("Network", key, *s, std::string(*s));
  });
  if (loginTimeout < 0) loginTimeout = 0;
}

bool NetworkValues::Save(CIniFile& ini) const {
  CIniFile::Batch batch(ini);
  bool ok = true;
  NetworkValues values = *this;
  ForEachNetworkKey(values, [&](const char* key, int* i, std::string* s) {
    if (i) ok &= ini.WriteInt("Network", key, *i);
    if (s) ok &= ini.WriteString("Network", key, *s);
  });
  ok &= batch.Commit();
  if (!ok) LogMsg(LOG_ERROR, "NetworkValues::Save(): Failed to write the settings file.");
  return ok;
}

void TlsValues::Load(const CIniFile& ini) {
  ini.GetInt("TLS", "Enable", enable, 0);
  ini.GetString("TLS", "Certificate", certificate, "vireo-cert.pem");
  ini.GetString("TLS", "Key", key, "vireo-key.pem");
  ini.GetInt("TLS", "Implicit Port", implicitPort, 0);
  ini.GetInt("TLS", "Require TLS", requireTls, 0);
  ini.GetInt("TLS", "Require Protected Data", requireProtectedData, 0);
  ini.GetInt("TLS", "Require Session Reuse", requireSessionReuse, 1);
  ini.GetString("TLS", "Plain Allowed From", plainAllowedFrom, "");
  ini.GetInt("TLS", "Allow Missing Close Notify", allowMissingCloseNotify, 1);
  ini.GetInt("TLS", "Allow CBC", allowCbc, 0);
}

void TlsValues::Save(CIniFile& ini) const {
  CIniFile::Batch batch(ini);
  bool ok = ini.WriteInt("TLS", "Enable", enable);
  ok &= ini.WriteString("TLS", "Certificate", certificate);
  ok &= ini.WriteString("TLS", "Key", key);
  ok &= ini.WriteInt("TLS", "Implicit Port", implicitPort);
  ok &= ini.WriteInt("TLS", "Require TLS", requireTls);
  ok &= ini.WriteInt("TLS", "Require Protected Data", requireProtectedData);
  ok &= ini.WriteInt("TLS", "Require Session Reuse", requireSessionReuse);
  ok &= ini.WriteString("TLS", "Plain Allowed From", plainAllowedFrom);
  ok &= ini.WriteInt("TLS", "Allow Missing Close Notify", allowMissingCloseNotify);
  ok &= ini.WriteInt("TLS", "Allow CBC", allowCbc);
  ok &= batch.Commit();
  if (!ok) LogMsg(LOG_ERROR, "TlsValues::Save(): Failed to write the settings file.");
}

void PlatformValues::Load(const CIniFile& ini) {
  ini.GetString("Platform", "Drives", drives, "c=/");
  ini.GetString("Console", "Address", consoleAddress, "127.0.0.1:8021");
}

void ServiceValues::Load(const CIniFile& ini) {
  ini.GetString("Service", "Run As", runAs, "");
  ini.GetInt("Service", "Allow Root", allowRoot, 0);
  ini.GetString("Service", "Transfer Log", transferLog, "");
  ini.GetString("Service", "Metrics Token", metricsToken, "");
}
