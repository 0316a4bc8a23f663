// Reply text expansion: message file references and macros.
#include "messages/expand.h"

#include <fcntl.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/build_info.h"
#include "core/server_state.h"
#include "core/settings.h"
#include "log/log.h"
#include "messages/account_macros.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/ip_address.h"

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
std::string AccountValue(const ExpandContext& u, const std::string& name) {
  bool found = false;
  std::string v = AccountMacroValue(u, name, found);
  return found ? v : std::string("unavailable");
}

// Message file contents, kept while the file's identity, size and time stay
// the same, so that a reply sent after every transfer does not read the
// whole file each time.
struct CachedFile {
  FsFileStamp stamp;
  std::shared_ptr<const std::string> text;
};
constexpr size_t kCacheEntries = 64;
constexpr int64_t kCacheMaxFile = 64 * 1024;
// Larger files are not message files.
constexpr int64_t kMaxMessageFile = 1024 * 1024;
std::mutex g_CacheLock;
std::unordered_map<std::string, CachedFile> g_Cache;

// The text of a usable message file (a regular, non-empty file of at most
// kMaxMessageFile bytes), or null. name is a DOS-form real path or a name
// relative to the working directory; the file is opened without following a
// link and without waiting, so a planted link or FIFO is never read.
std::shared_ptr<const std::string> ReadUsable(const std::string& name) {
  // A file read before and unchanged is answered from memory without an
  // open: a regular file of the same identity, size and time holds what was
  // read from it then (without following a link), whatever leads to it now.
  // A name relative to the working directory that is not there is not
  // looked for again (a DOS path may still differ in case on disk).
  {
    const bool dos = name.size() >= 2 && name[1] == ':';
    std::string posix = name;
    FsFileStamp st;
    if (!dos || Drives().DosToPosix(name, posix)) {
      if (!FsStampNoFollow(posix, st)) {
        if (!dos && FsLastErrno() == ENOENT) return nullptr;
      } else if (st.regular) {
        std::lock_guard<std::mutex> lock(g_CacheLock);
        auto it = g_Cache.find(name);
        if (it != g_Cache.end() && it->second.stamp == st) return it->second.text;
      }
    }
  }
  int fd = FsOpenFile(name, O_RDONLY);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { FsCloseFile(fd); }
  } closer{fd};
  FsFileStamp st;
  if (!FsStampOf(fd, st) || st.size == 0 || st.size > kMaxMessageFile) return nullptr;
  std::lock_guard<std::mutex> lock(g_CacheLock);
  auto it = g_Cache.find(name);
  if (it != g_Cache.end() && it->second.stamp == st) return it->second.text;
  auto text = std::make_shared<std::string>(static_cast<size_t>(st.size), '\0');
  text->resize(FsReadUpTo(fd, text->data(), text->size()));
  if (st.size <= kCacheMaxFile) {
    if (g_Cache.size() >= kCacheEntries && it == g_Cache.end()) g_Cache.clear();
    g_Cache[name] = CachedFile{st, text};
  }
  return text;
}
}  // namespace

std::string AddressFileForm(const std::string& address) {
  IpAddress a;
  if (address.find(':') == std::string::npos || !ParseIpAddress(address, a)) return address;
  std::string text = FormatIpAddress(a);
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

std::string AddressVariant(const std::string& name, const std::string& address) {
  size_t dot = name.rfind('.');
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  return base + "@" + AddressFileForm(address) + ".txt";
}

std::string MacroValue(const ExpandContext& u, const std::string& name, bool& found) {
  found = true;
  if (name == "user") {
    if (!u.account) return "username";
    std::string v = AccountValue(u, name);
    return v.substr(0, v.find('@'));
  }
  if (name == "origin") return u.peerAddr;
  for (const MacroInfo* m = kMacros; m->name; ++m)
    if (m->needsAccount && name == m->name)
      return u.account ? AccountValue(u, name) : "unavailable";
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

bool ExpandMessageFile(const ExpandContext& u, const std::string& name, std::string& out,
                       int depth) {
  if (depth > kMaxMessageDepth) {
    u.Log(LOG_WARNING,
          fmt::sprintf("SendCtrlMsg(): Message files nested deeper than %d.", kMaxMessageDepth)
              .c_str());
    return false;
  }
  auto text = ReadUsable(AddressVariant(name, u.localAddr));
  if (!text) text = ReadUsable(name);
  if (!text) {
    u.Log(LOG_DEBUG, "SendCtrlMsg(): Unable to open message file");
    return false;
  }
  // Chunks as a line reader of kMessageChunk characters gives them: up to
  // and including a line feed, at most kMessageChunk characters; each ends
  // at a NUL as a C string would.
  std::string_view all(*text);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t len = std::min(kMessageChunk, all.size() - pos);
    size_t lf = all.substr(pos, len).find('\n');
    if (lf != std::string_view::npos) len = lf + 1;
    std::string_view chunk = all.substr(pos, len);
    pos += len;
    size_t nul = chunk.find('\0');
    ExpandReplyText(u, nul == std::string_view::npos ? chunk : chunk.substr(0, nul), out, depth);
  }
  return true;
}

void ExpandReplyText(const ExpandContext& u, std::string_view text, std::string& out, int depth) {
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
        u.Log(LOG_WARNING, "SendCtrlMsg(): Filename exeeds 100 chars");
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
