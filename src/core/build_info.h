// Values fixed when the program is built.
#pragma once

#define VIREO_PROGRAM_NAME "VIREO"
#ifndef VIREO_VERSION_TEXT
#define VIREO_VERSION_TEXT "1.0.0"
#endif

namespace build_info {
inline constexpr const char* kProgramName = VIREO_PROGRAM_NAME;
// One word: the version of the build.
inline constexpr const char* kVersion = VIREO_VERSION_TEXT;
inline constexpr const char* kNotice = "(c) 2026 the VIREO developers";
// Where the HELP reply and the bug report send comments.
inline constexpr const char* kContact = "vireo-maintainers@example.org";
// Defaults of "System Email" and "Server Name".
inline constexpr const char* kDefaultSystemEmail = "ftpadmin@example.org";
inline constexpr const char* kDefaultServerName = "VIREO FTP site";
}  // namespace build_info
