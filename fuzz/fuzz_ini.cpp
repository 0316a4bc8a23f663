// Fuzzes the profile reader and writer: any file content is read with
// case-insensitive sections and keys; a write keeps the file readable and
// the written value reads back exactly.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool inDir = [] {
    char tmpl[] = "/tmp/vireo-fuzz-ini-XXXXXX";
    return mkdtemp(tmpl) && chdir(tmpl) == 0;
  }();
  if (!inDir) return 0;
  FILE* f = fopen("f.ini", "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  CIniFile ini("f.ini");
  std::string v = ini.GetString("Options Tab", "VfSys Path", "none");
  if (v.size() > 260) std::abort();
  ini.GetInt("IS_CONSOLE", "CK_PORT", 21);
  // A key and section taken from the input itself.
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string section = s.substr(0, s.find_first_of("=\r\n[]"));
  if (section.size() > 20) section.resize(20);
  ini.GetString(section.c_str(), section.c_str(), "x");
  if (!ini.WriteString("Fuzz", "Key", "value=1")) return 0;
  if (ini.GetString("fuzz", "KEY", "") != "value=1") std::abort();
  if (ini.WriteInt("Options Tab", "Go Online", 7) && ini.GetInt("options tab", "go online", 0) != 7)
    std::abort();
  return 0;
}
