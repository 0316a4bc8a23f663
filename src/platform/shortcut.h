// Shell shortcut (".lnk") files: reads the target of a shortcut from the
// documented Shell Link binary format (the local base path of its link info).
#pragma once
#include <cstdint>
#include <string>

inline constexpr int32_t SC_OK = 0;
inline constexpr int32_t SC_FAIL = static_cast<int32_t>(0x80004005);  // negative: failure

// Reads the shortcut file shortcutPath (DOS form) and writes its target's
// real path (DOS form, at most 259 characters) into target and the target's
// attribute bits into attributes. The target's drive must be in the drive
// table. Returns SC_OK, or a negative code with target left empty.
int32_t ResolveShortcut(const std::string& shortcutPath, std::string& target, uint32_t& attributes);

// The same on the bytes of a shortcut file.
int32_t ParseShortcut(const std::string& bytes, std::string& target, uint32_t& attributes);
