// Profile (INI) files: case-insensitive sections and keys, reads limited to 260
// characters, writes that keep every other line. Every call works on the
// current content of the file; nothing is cached outside a Batch.
#pragma once
#include <optional>
#include <string>
#include <vector>

class CIniFile {
 public:
  explicit CIniFile(std::string fileName) : m_FileName(std::move(fileName)) {}

  // Reads the value of key in section into target (at most 260 characters);
  // the default when the file, the section or the key is missing.
  void GetString(const char* section, const char* key, std::string& target,
                 const std::string& def) const;
  std::string GetString(const char* section, const char* key, const std::string& def) const;
  // Stores and returns the value's leading decimal number (an optional minus
  // sign, then digits; no digits reads as 0); the default when absent.
  int GetInt(const char* section, const char* key, int& target, int def) const;
  int GetInt(const char* section, const char* key, int def) const;
  // Writes key=value, creating the file, the section and the entry as
  // needed. The file is replaced whole through "<name>.tmp" (FsReplaceFile:
  // flushed to disk, renamed over it). Returns false when the file cannot
  // be written; the previous file then stays as it was.
  bool WriteString(const char* section, const char* key, const std::string& value);
  bool WriteInt(const char* section, const char* key, int value);

  const std::string& FileName() const { return m_FileName; }

  // Collects the writes of a scope in memory and replaces the file once, at
  // Commit or at the end of the scope, instead of once per key. Reads through
  // the same object see the collected writes.
  class Batch {
   public:
    explicit Batch(CIniFile& ini);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Writes the file; false when it cannot be written (the previous file
    // then stays as it was).
    bool Commit();

   private:
    CIniFile& m_Ini;
    bool m_Outer;  // false inside another batch of the same object
  };

 private:
  std::vector<std::string> Lines() const;
  std::string m_FileName;
  std::optional<std::vector<std::string>> m_Held;  // lines while a batch runs
};
