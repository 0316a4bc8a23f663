// Fuzzes path resolution and asserts confinement: for an account whose root
// c:\ftp is mapped, no accepted path leads outside c:\ftp, whatever the
// argument, the current directory, the mode or the path style. The site has
// links and a shortcut that point out of the root.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/vfs/lnk_fixture.h"
#include "accounts/account.h"
#include "accounts/paths.h"
#include "platform/drives.h"
#include "platform/text.h"
#include "core/settings.h"

namespace {

namespace fs = std::filesystem;

// Builds the site, the drive table and the account once and hands the same account to each run.
// Next to the root it places a secret file, a sibling named ftpold and links that lead out, so
// that a path which escapes has somewhere to arrive.
CAccount* Fixture() {
  static CAccount* user = [] {
    char tmpl[] = "/tmp/vireo-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/site");
    fs::create_directories(dir + "/c/ftp/pub/sub");
    fs::create_directories(dir + "/c/ftpold");
    fs::create_directories(dir + "/d/cdrom");
    std::ofstream(dir + "/c/ftp/pub/a.txt") << "a";
    std::ofstream(dir + "/c/secret.txt") << "s";
    std::ofstream(dir + "/c/ftp/pub/out.lnk", std::ios::binary) << BuildLnk("c:\\", "", true, 0x10);
    std::ofstream(dir + "/c/ftp/pub/in.lnk", std::ios::binary)
        << BuildLnk("c:\\ftp\\pub\\sub", "", true, 0x10);
    // From pub, "../.." is c:\, where secret.txt lies; s is the harmless case that stays inside.
    symlink("../..", (dir + "/c/ftp/pub/up").c_str());
    symlink("/", (dir + "/c/ftp/root").c_str());
    symlink("sub", (dir + "/c/ftp/pub/s").c_str());
    // The working directory lies under neither mapped drive, and it is set before
    // CreateBuiltinAccounts looks it up for its deny entry.
    chdir((dir + "/site").c_str());
    std::string err;
    Drives().Load("c=" + dir + "/c;d=" + dir + "/d", err);
    CreateBuiltinAccounts();
    CAccount* u = CreateUser("fuzz", UG_USER);
    u->m_Uncommitted = false;
    PathEntry root;
    root.m_Path = "c:\\ftp";
    root.m_Flags.m_Root = root.m_Flags.m_Home = root.m_Flags.m_Map = root.m_Flags.m_Recursive = 1;
    root.m_Flags.m_Read = root.m_Flags.m_Write = root.m_Flags.m_Delete = root.m_Flags.m_List =
        root.m_Flags.m_Create = root.m_Flags.m_Remove = TS_YES;
    InsertPathEntry(u->Paths(), root);
    // Sets the chain and the home and root pointers, so it has to follow the insertion of the root
    // entry.
    ResolveAccount(*u);
    return u;
  }();
  return user;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CAccount* u = Fixture();
  if (size < 2) return 0;
  static const int modes[] = {FA_READ, FA_WRITE, FA_MKDIR, FA_RMDIR, FA_DELETE, FA_LIST, FA_CHDIR};
  int mode = modes[data[0] % 7];
  g_Options.vfsType = (data[0] >> 3) & 1;
  // Bytes 10 and 3 followed by "pubx" give mode index 3 (FA_RMDIR), vfsType 1, directory "/pub"
  // and argument "x".
  size_t cwdLen = data[1] % 32;
  const char* rest = reinterpret_cast<const char*>(data + 2);
  size_t restLen = size - 2;
  if (cwdLen > restLen) cwdLen = restLen;
  std::string cwd = "/" + std::string(rest, cwdLen);
  std::string arg(rest + cwdLen, restLen - cwdLen);
  GetPathResult r;
  if (!GetPath(u, arg, r, cwd, mode, false)) return 0;
  // The trailing separator matters: without it c:\ftpold would pass as inside.
  bool inside = FoldEqual(r.realPath, "c:\\ftp") || FoldStartsWith(r.realPath, "c:\\ftp\\");
  // The added separator lets a final ".." be found too, as in "/a/..".
  bool shown = !r.clientPath.empty() && (r.clientPath[0] == '/' || r.clientPath[0] == '\\') &&
               (r.clientPath + "/").find("/../") == std::string::npos &&
               (r.clientPath + "\\").find("\\..\\") == std::string::npos;
  if (!inside || !shown || r.realPath.size() > 259 || r.clientPath.size() > 259) {
    fprintf(stderr, "escaped: arg '%s' cwd '%s' mode %d -> real '%s' client '%s'\n", arg.c_str(),
            cwd.c_str(), mode, r.realPath.c_str(), r.clientPath.c_str());
    __builtin_trap();
  }
  return 0;
}
