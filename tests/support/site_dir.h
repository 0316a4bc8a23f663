// A temporary working directory for one test; the process changes into it
// for the test's lifetime and back afterwards.
#pragma once
#include <string>

class TempSite {
 public:
  TempSite();
  ~TempSite();
  const std::string& Path() const { return m_Path; }
  // Writes a file relative to the site directory (parents are created).
  void Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string m_Path;
  std::string m_OldCwd;
};
