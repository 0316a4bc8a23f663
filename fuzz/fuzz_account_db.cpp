// Fuzz target: the account database reader. The input is scrambled into a
// database file after a valid header, then loaded and resolved.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts/account.h"
#include "accounts/account_db.h"

namespace {
char g_Dir[] = "/tmp/vireo-fuzz-XXXXXX";

void RemoveScratchDir() {
  std::remove((std::string(g_Dir) + "/" + kAccountDbFile).c_str());
  rmdir(g_Dir);
}

void EnterScratchDir() {
  static bool done = false;
  if (done) return;
  if (!mkdtemp(g_Dir) || chdir(g_Dir) != 0) std::abort();
  std::atexit(RemoveScratchDir);
  done = true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnterScratchDir();
  CScrambledFile f(DefaultScrambleKeys());
  if (!f.Open(kAccountDbFile, CScrambledFile::kWrite)) return 0;
  // The first input byte picks the version of the header.
  char header[kAccountDbHeaderSize] = {};
  int version = size ? 1 + data[0] % 5 : 4;
  std::snprintf(header, sizeof header, "Pelican file version %04d", version);
  f.Write(header, sizeof header);
  if (size > 1) f.Write(data + 1, size - 1);
  f.Close();
  std::string err;
  LoadAccounts(&err, LoadOptions{false});
  FreeAllAccounts();
  std::remove(kAccountDbFile);
  return 0;
}
