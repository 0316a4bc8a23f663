// Fuzzes the index-file reader: the line splitter, the field scanner and
// LoadLevel applying a file to a small tree (with links and lookups).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/drives.h"
#include "vfs/index_scan.h"
#include "vfs/vfs.h"

namespace {

CvfSys* Tree() {
  static CvfSys* tree = [] {
    char tmpl[] = "/tmp/vireo-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    chdir(dir.c_str());
    std::string err;
    Drives().Load("c=" + dir, err);
    auto* t = new CvfSys;
    t->CreateRoot();
    const char* names[] = {"a.txt", "report.txt", "sc", "x.lnk", "A.TXT"};
    for (int i = 0; i < 5; ++i) {
      FindData fd;
      fd.cFileName = names[i];
      fd.dwFileAttributes = i == 2 ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
      t->AddEntry("c:\\pub\\*.*", t->Root(), fd);
    }
    t->FindEntry("\\sc")->m_Mode |= VFS_SHORTCUT;
    return t;
  }();
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  ForEachIndexLine(bytes, [](std::string_view line) {
    IndexLine l;
    ScanEntryLine(line, l);
    if (!line.empty()) ScanLinkLine(line.substr(1), l);
    return true;
  });
  CvfSys* t = Tree();
  FILE* f = fopen(".Index.root.txt", "wb");
  if (!f) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  t->LoadLevel(t->Root()->m_pChild, ".Index.root.txt");
  // Drop the links the input made so that the tree stays small.
  for (VfSysEntry* e = t->Root()->m_pChild; e;) {
    VfSysEntry* next = e->m_pNext;
    if (e->IsLink() && !(e->m_Mode & VFS_SHORTCUT)) t->DeleteFile(e);
    e = next;
  }
  return 0;
}
