// Reply text expansion: message file references and macros.
#include "messages/expand.h"

#include <fmt/printf.h>
#include <sys/stat.h>

#include <cstdio>

#include "control/user_sock.h"
#include "log/log.h"
#include "platform/drives.h"
#include "server/build_info.h"
#include "server/hooks.h"
#include "server/server_state.h"
#include "server/settings.h"

// clang-format off
const MacroInfo kMacros[] = {
    {"user",             0,  "Username of the current user.", false},
    {"origin",           1,  "IP address of the current user.", false},
    {"ulcount",          2,  "Upload counter of the current user.", true},
    {"dlcount",          3,  "Download counter of the current user", true},
    {"dlratio",          5,  "Download ratio (files to get for each n upload).", true},
    {"ulratio",          6,  "Upload ratio (files to upload for each n get).", true},
    {"credit",           7,  "Credit - bytes/files available for download.", true},
    {"ulctype",          8,  "Up/Download ratio type - file(s) or Kb.", true},
    {"udrestrictions",   4,  "Are Upload/Download restrictions enabled?", true},
    {"ulcounttrash",     9,  "Will the upload counter be reset at logout?", true},
    {"idletime",         10, "Idle time limit in minutes.", true},
    {"uniquefileoption", 11, "Is upload of existing files denied?", false},
    {"programname",      12, "Name of the FTP daemon software.", false},
    {"programversion",   13, "Version of the FTP daemon software.", false},
    {"prgcopyright",     14, "Copyright notification of the FTP daemon software", false},
    {"systemname",       15, "The name you have chosen for your site.", false},
    {"osname",           16, "The name of the operating system (Win95, NT etc...)", false},
    {"email",            17, "Email address of the system administrator.", false},
    {"restrictions",     18, "File system restrictions appliy/do not apply.", false},
    {"usersonline",      19, "Users currently online.", false},
    {"maxusers",         20, "Max number of users online.", false},
    {"anonsonline",      21, "Anonymous users currently online.", false},
    {"maxanons",         22, "Max number of anonymous users online.", false},
    {nullptr,            0,  nullptr, false},
};
// clang-format on

namespace {
std::string AccountValue(CUserSock& u, const std::string& name) {
  bool found = false;
  std::string v;
  if (Hooks().accountMacro) v = Hooks().accountMacro(u, name, found);
  return found ? v : std::string("unavailable");
}

// The POSIX path of a message file name; DOS-form real paths go through
// the drive table.
bool ToPosix(const std::string& name, std::string& path) {
  if (name.size() >= 2 && name[1] == ':') return Drives().DosToPosix(name, path);
  path = name;
  return true;
}

FILE* OpenUsable(const std::string& name) {
  std::string path;
  if (!ToPosix(name, path)) return nullptr;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return nullptr;
  return fopen(path.c_str(), "r");
}
}  // namespace

std::string AddressVariant(const std::string& name, const std::string& address) {
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  return base + "@" + address + ".txt";
}

std::string MacroValue(CUserSock& u, const std::string& name, bool& found) {
  found = true;
  if (name == "user") {
    if (!u.m_pAccount) return "username";
    std::string v = AccountValue(u, name);
    return v.substr(0, v.find('@'));
  }
  if (name == "origin") return u.m_PeerAddr;
  for (const MacroInfo* m = kMacros; m->name; ++m)
    if (m->needsAccount && name == m->name)
      return u.m_pAccount ? AccountValue(u, name) : "unavailable";
  if (name == "uniquefileoption") return "disabled";
  if (name == "programname") return build_info::kProgramName;
  if (name == "programversion") return build_info::kVersion;
  if (name == "prgcopyright") return build_info::kNotice;
  if (name == "systemname") return g_Options.serverName;
  if (name == "osname") return g_Server.osName;
  if (name == "email") return g_Options.systemEmail;
  if (name == "restrictions") return "apply";
  if (name == "usersonline") return std::to_string(g_Server.usersOnline);
  if (name == "maxusers") return std::to_string(g_Console.maxUsers);
  if (name == "anonsonline") return std::to_string(g_Server.anonUsersOnline);
  if (name == "maxanons") return std::to_string(g_Console.maxAnon);
  found = false;
  return {};
}

void MacroList(std::string& target) {
  for (const MacroInfo* m = kMacros; m->name; ++m)
    target += fmt::sprintf("[$%s] %s\r\n", m->name, m->description);
}

bool ExpandMessageFile(CUserSock& u, const std::string& name, std::string& out, int depth) {
  if (depth > kMaxMessageDepth) {
    u.LogMsg(LOG_WARNING,
             fmt::sprintf("SendCtrlMsg(): Message files nested deeper than %d.", kMaxMessageDepth)
                 .c_str());
    return false;
  }
  FILE* f = OpenUsable(AddressVariant(name, u.m_LocalAddr));
  if (!f) f = OpenUsable(name);
  if (!f) {
    u.LogMsg(LOG_DEBUG, "SendCtrlMsg(): Unable to open message file");
    return false;
  }
  char chunk[kMessageChunk + 1];
  while (fgets(chunk, sizeof chunk, f)) ExpandReplyText(u, chunk, out, depth);
  fclose(f);
  return true;
}

void ExpandReplyText(CUserSock& u, std::string_view text, std::string& out, int depth) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '\0') break;  // the text ends at a NUL, as a C string would
    if (c == '\r') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < n && text[i + 1] == '[') {
      out += '[';
      i += 2;
      continue;
    }
    if (c != '[') {
      out += c;
      ++i;
      continue;
    }
    // A reference: up to the next "]".
    std::string name;
    size_t j = i + 1;
    while (j < n && text[j] != ']' && text[j] != '\0') {
      if (name.size() < kMaxReferenceName)
        name += text[j];
      else
        u.LogMsg(LOG_WARNING, "SendCtrlMsg(): Filename exeeds 100 chars");
      ++j;
    }
    if (j >= n || text[j] != ']') return;  // unfinished reference: the rest is dropped
    i = j + 1;
    if (!name.empty() && name[0] == '$') {
      bool found = false;
      std::string v = MacroValue(u, name.substr(1), found);
      out += found ? v : name;
      continue;
    }
    ExpandMessageFile(u, name, out, depth + 1);
  }
}
