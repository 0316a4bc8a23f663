#include "support/site_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TempSite::TempSite() {
  char tmpl[] = "/tmp/vireo-test-XXXXXX";
  m_Path = mkdtemp(tmpl);
  m_OldCwd = fs::current_path().string();
  fs::current_path(m_Path);
}

TempSite::~TempSite() {
  std::error_code ec;
  fs::current_path(m_OldCwd, ec);
  fs::remove_all(m_Path, ec);
}

void TempSite::Write(const std::string& rel, const std::string& content) const {
  fs::path p = fs::path(m_Path) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string TempSite::Read(const std::string& rel) const {
  std::ifstream in(fs::path(m_Path) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempSite::Exists(const std::string& rel) const { return fs::exists(fs::path(m_Path) / rel); }
