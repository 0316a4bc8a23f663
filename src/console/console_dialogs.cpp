// Rules and value conversions of the console's dialogs.
#include "console/console_dialogs.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/ip_rules.h"
#include "console/console_json.h"
#include "platform/fs.h"
#include "platform/ip_address.h"
#include "transfer/passive_settings.h"

using nlohmann::json;

void ApplyGeneralRules(OptionsTab& o) {
  if (!o.goOnline) o.minimizeOnStartup = 0;
  if (!o.minimizeOnStartup) o.protectConsole = 0;
}

GeneralEnabling GeneralEnabled(const OptionsTab& o) {
  return {o.goOnline != 0, o.goOnline != 0 && o.minimizeOnStartup != 0};
}

void ApplyVfsRules(OptionsTab& o) {
  if (!o.disableIndex) o.disableRecursiveList = 0;
}

VfsEnabling VfsEnabled(const OptionsTab& o) {
  return {o.disableIndex == 0, o.disableIndex != 0};
}

bool LoginRequired(const OptionsTab& o) {
  return o.protectConsole && o.advancedMode;
}

namespace {
struct IntKey {
  const char* key;
  int OptionsTab::*member;
  int lo, hi;
};
struct TextKey {
  const char* key;
  std::string OptionsTab::*member;
};

const IntKey kIntKeys[] = {
    {"Go Online", &OptionsTab::goOnline, 0, 1},
    {"Advanced mode", &OptionsTab::advancedMode, 0, 1},
    {"Minimize on startup", &OptionsTab::minimizeOnStartup, 0, 1},
    {"Show Startup Banner", &OptionsTab::showStartupBanner, 0, 1},
    {"Protect Console", &OptionsTab::protectConsole, 0, 1},
    {"Acknowdledge Shutdown", &OptionsTab::acknowledgeShutdown, 0, 1},
    {"Visual File System Type", &OptionsTab::vfsType, 0, 1},
    {"SYST response", &OptionsTab::systResponse, 0, 1},
    {"Autostart VfSys", &OptionsTab::autostartVfSys, 0, 1},
    {"VfSys Read Trough", &OptionsTab::vfsReadThrough, 0, 1},
    {"Disable Index", &OptionsTab::disableIndex, 0, 1},
    {"Disable Recursive LIST", &OptionsTab::disableRecursiveList, 0, 1},
    {"Disable Visual File DL Counter", &OptionsTab::disableDlCounter, 0, 1},
    {"VfSys Map Space", &OptionsTab::vfsMapSpace, 0, 1},
    {"Server Priority", &OptionsTab::serverPriority, 0, 3},
};
const TextKey kTextKeys[] = {
    {"Dir message filename", &OptionsTab::dirMessageFile},
    {"VfSys Path", &OptionsTab::vfsPath},
    {"System Email", &OptionsTab::systemEmail},
    {"Server Name", &OptionsTab::serverName},
    {"Login Sound", &OptionsTab::loginSound},
    {"Log Event Sound", &OptionsTab::logEventSound},
    {"User Message Sound", &OptionsTab::userMessageSound},
};

// The values of a settings struct as a JSON object keyed by their setting
// names, from its tables of number and text keys.
template <class S, class IntKeys, class TextKeys>
json KeysToJson(const S& values, const IntKeys& ints, const TextKeys& texts) {
  json j = json::object();
  for (auto& k : ints) j[k.key] = values.*k.member;
  for (auto& k : texts) j[k.key] = values.*k.member;
  return j;
}

// A text that a profile file can hold as one value.
bool StorableText(const std::string& s, size_t max) {
  if (s.size() > max) return false;
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// An integer setting; true and false stand for 1 and 0.
bool ReadInt(FieldReader& r, const json& j, const char* key, int lo, int hi, int& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean() || !r.Ok()) return r.Int(key, lo, hi, out);
  json n = it->get<bool>() ? 1 : 0;
  return FieldReader(json{{key, n}}, r.Fault(), "").Int(key, lo, hi, out);
}

bool ReadText(FieldReader& r, const char* key, size_t max, std::string& out) {
  std::string s = out;
  if (!r.Text(key, s)) return false;
  if (!StorableText(s, max))
    return r.Fault().Set(422, std::string("\"") + key + "\" must be a text of one line, at most " +
                                  std::to_string(max) + " characters.");
  out = s;
  return true;
}
}  // namespace

json OptionsToJson(const OptionsTab& o) {
  return KeysToJson(o, kIntKeys, kTextKeys);
}

bool OptionsFromJson(const json& j, OptionsTab& o, FieldFault& fault) {
  FieldReader r(j, fault, "options");
  OptionsTab n = o;
  for (auto& k : kIntKeys) ReadInt(r, j, k.key, k.lo, k.hi, n.*k.member);
  for (auto& k : kTextKeys) ReadText(r, k.key, 259, n.*k.member);
  if (fault) return false;
  o = n;
  return true;
}

namespace {
struct NetIntKey {
  const char* key;
  int NetworkValues::*member;
  int lo, hi;
};
struct NetTextKey {
  const char* key;
  std::string NetworkValues::*member;
  std::string (*check)(const std::string&);
};
const NetIntKey kNetIntKeys[] = {
    {"Classic Reply Codes", &NetworkValues::classicReplyCodes, 0, 1},
    {"Login Timeout", &NetworkValues::loginTimeout, 0, 86400},
    {"Data Timeout", &NetworkValues::dataTimeout, 0, 86400},
    {"IPv6", &NetworkValues::ipv6, 0, 1},
    {"Max Connections Per IP", &NetworkValues::maxConnectionsPerIp, 0, 65535},
    {"Max Connections Per IP Per Minute", &NetworkValues::maxConnectionsPerIpPerMinute, 0, 1000000},
    {"Ban Threshold", &NetworkValues::banThreshold, 0, 1000},
    {"Ban Window", &NetworkValues::banWindow, 1, 7 * 86400},
    {"Ban Time", &NetworkValues::banTime, 1, 30 * 86400},
    {"Ban Loopback", &NetworkValues::banLoopback, 0, 1},
    {"Keepalive", &NetworkValues::keepalive, 0, 1},
    {"IO Threads", &NetworkValues::ioThreads, -1, 256},
};
const NetTextKey kNetTextKeys[] = {
    {"Passive Ports", &NetworkValues::passivePorts, PassivePortsFault},
    {"Passive Address", &NetworkValues::passiveAddress, PassiveAddressFault},
    {"Proxy Protocol From", &NetworkValues::proxyProtocolFrom, ProxyFromFault},
};

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string_view::npos ? std::string_view() : s.substr(b, e - b + 1);
}

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// A parser's reason as the sentence the options sheet shows.
std::string Sentence(std::string why) {
  if (!why.empty() && why[0] >= 'a' && why[0] <= 'z') why[0] = static_cast<char>(why[0] - 'a' + 'A');
  return why + ".";
}
}  // namespace

std::string PassivePortsFault(const std::string& text) {
  std::vector<PortRange> ranges;
  std::string why;
  return ParsePassivePorts(text, ranges, why) ? "" : Sentence(why);
}

std::string PassiveAddressFault(const std::string& text) {
  std::vector<PassiveAddressRule> rules;
  std::string why;
  return ParsePassiveAddress(text, rules, why) ? "" : Sentence(why);
}

std::string ProxyFromFault(const std::string& text) {
  std::string bad = FirstInvalidMask(text);
  return bad.empty() ? "" : Quoted(Trim(bad)) + " is not an address mask.";
}

json NetworkToJson(const NetworkValues& n) {
  return KeysToJson(n, kNetIntKeys, kNetTextKeys);
}

bool NetworkFromJson(const json& j, NetworkValues& n, FieldFault& fault) {
  FieldReader r(j, fault, "network");
  NetworkValues m = n;
  for (auto& k : kNetIntKeys) r.Number(k.key, k.lo, k.hi, m.*k.member, k.key);
  for (auto& k : kNetTextKeys) ReadText(r, k.key, 259, m.*k.member);
  if (fault) return false;
  for (auto& k : kNetTextKeys) {
    std::string why = k.check(m.*k.member);
    if (!why.empty()) return fault.Set(422, std::string(k.key) + ": " + why);
  }
  n = m;
  return true;
}

json SiteToJson(const std::vector<SiteAuthEntry>& site) {
  json a = json::array();
  for (auto& e : site) a.push_back({{"verb", e.verb}, {"help", e.help}, {"classes", e.classes}});
  return a;
}

bool SiteFromJson(const json& j, std::vector<SiteAuthEntry>& site, FieldFault& fault) {
  if (!j.is_array()) return fault.Set(400, "\"site\" must be a list.");
  auto n = site;
  for (auto& item : j) {
    FieldReader r(item, fault, "site");
    std::string verb;
    if (!r.Text("verb", verb)) return false;
    if (!r.Has("verb")) return fault.Set(400, "Each SITE entry needs a verb.");
    auto it = std::find_if(n.begin(), n.end(), [&](auto& e) { return e.verb == verb; });
    if (it == n.end()) return fault.Set(422, "Unknown SITE verb \"" + verb + "\".");
    if (!ReadText(r, "classes", 259, it->classes)) return false;
  }
  site = n;
  return true;
}

json LogOptionsToJson(const LogOptions& o) {
  return {{"LK_DEBUG", o.debug},
          {"LK_ERRORS", o.errors},
          {"LK_FILEACCESS", o.fileAccess},
          {"LK_INOUT", o.inout},
          {"LK_SECURITY", o.security},
          {"LK_WARNINGS ", o.warnings},
          {"LK_LOGFILE", o.logFile},
          {"LK_DBLOGFILE", o.dbLogFile},
          {"LK_DBDATALOGFILE", o.dbDataLogFile},
          {"LK_LOGLINES", o.logLines}};
}

bool LogOptionsFromJson(const json& j, LogOptions& opt, FieldFault& fault) {
  FieldReader r(j, fault, "values");
  LogOptions n = opt;
  ReadInt(r, j, "LK_DEBUG", 0, 1, n.debug);
  ReadInt(r, j, "LK_ERRORS", 0, 1, n.errors);
  ReadInt(r, j, "LK_FILEACCESS", 0, 1, n.fileAccess);
  ReadInt(r, j, "LK_INOUT", 0, 1, n.inout);
  ReadInt(r, j, "LK_SECURITY", 0, 1, n.security);
  ReadInt(r, j, "LK_WARNINGS ", 0, 1, n.warnings);
  ReadText(r, "LK_LOGFILE", 255, n.logFile);
  ReadText(r, "LK_DBLOGFILE", 259, n.dbLogFile);
  ReadText(r, "LK_DBDATALOGFILE", 259, n.dbDataLogFile);
  // The dialog's own words for the line limit, whatever was wrong with it.
  if (r.Ok() && !r.Number("LK_LOGLINES", 3, 500, n.logLines)) {
    fault.text = "Please enter an integer between 3 and 500.";
    return false;
  }
  if (fault) return false;
  opt = n;
  return true;
}

json ConsoleValuesToJson(const ConsoleValues& v) {
  return {{"CK_PORT", v.port},       {"CK_IPNAME", v.ipName},   {"CK_MAXUSERS", v.maxUsers},
          {"CK_MAXANON", v.maxAnon}, {"CK_NOLOGIN", v.noLogin}, {"CK_NOANON", v.noAnon}};
}

bool ConsoleValuesFromJson(const json& j, ConsoleValues& v, FieldFault& fault) {
  FieldReader r(j, fault);
  ConsoleValues n = v;
  ReadInt(r, j, "CK_PORT", 1, 65535, n.port);
  ReadInt(r, j, "CK_MAXUSERS", 0, 65535, n.maxUsers);
  ReadInt(r, j, "CK_MAXANON", 0, 65535, n.maxAnon);
  ReadInt(r, j, "CK_NOLOGIN", 0, 1, n.noLogin);
  ReadInt(r, j, "CK_NOANON", 0, 1, n.noAnon);
  ReadText(r, "CK_IPNAME", 30, n.ipName);
  if (fault) return false;
  for (unsigned char c : n.ipName)
    if (c < 0x20 || c == 0x7f)
      return fault.Set(422, "\"CK_IPNAME\" must not hold control characters.");
  if (n.ipName.empty()) return fault.Set(422, "\"CK_IPNAME\" must not be empty.");
  v = n;
  return true;
}

std::vector<MessageTab> SystemMessageTabs(const OptionsTab& o) {
  static const char* kLabels[] = {"Welcome Before Login",
                                  "Welcome After Login",
                                  "Goodbye",
                                  "System Shutdown",
                                  "System is Closed",
                                  "Anonymous Denied",
                                  "No more Users allowed",
                                  "Help",
                                  "Your Class is Banned",
                                  "After File Transfer Stats"};
  std::vector<MessageTab> tabs;
  if (!o.dirMessageFile.empty())
    tabs.push_back({"Default Directory Change Message", o.dirMessageFile});
  tabs.push_back({kLabels[9], "sysmsg9.txt"});
  for (int i = 0; i <= 8; ++i) tabs.push_back({kLabels[i], "sysmsg" + std::to_string(i) + ".txt"});
  return tabs;
}

std::string ReadMessageFile(const std::string& file) {
  std::string text;
  return FsReadWholeFile(file, text) ? text : std::string();
}

bool WriteMessageFile(const std::string& file, const std::string& text) {
  return FsWriteWholeFile(file, text);
}

std::string EditAccountName(const std::string& rowName) {
  std::string s = rowName.substr(0, 127);
  size_t cut = s.find_first_of(" []@");
  return cut == std::string::npos ? s : s.substr(0, cut);
}
