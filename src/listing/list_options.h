// The options and paths of a listing: the "ls"-style option letters, the
// split of a request into directory and name pattern, and the building of a
// request from the parameter of LIST, NLST and of a RETR of a generated index.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Option flags of one listing; the defaults are those before any letter.
struct ListOptions {
  bool one = true;             // 1: one name per line
  bool columns = false;        // C
  bool longFormat = false;     // l
  bool dirListing = false;     // the listing is of a directory: the "total" line
  bool typeIndicator = false;  // F
  bool followLinks = false;    // L: links shown as what they point at
  bool recursive = false;      // R
  bool index = false;          // I
  bool singleFile = false;     // S: the request names one file
  bool dotDirs = false;        // A: "." and ".."
  bool all = false;            // a: names beginning with "."
  bool fileIds = false;        // i
  bool blocks = false;         // s
  bool changeTime = false;     // c (no effect on output)
  bool accessTime = false;     // u (no effect on output)
};

// The accepted option letters.
inline constexpr std::string_view kListOptionLetters = "1ACFLRTISacdfgikloqrstu";

// Applies the letters in order of appearance to a fresh option set; unknown
// letters are skipped. With disableRecursive the letter R is ignored.
ListOptions ParseListOptions(std::string_view letters, bool disableRecursive);

// A listing request text ("-opts path\pattern") taken apart.
struct ListRequestParts {
  ListOptions options;
  std::string path;       // the listed path as the request gave it (after the split)
  std::string pattern;    // name pattern ("*" for a whole directory)
  std::string directory;  // the directory searched: path, or "" when the path was the pattern
};

// Parses a request text: options after a leading "-", then the path, split
// into directory and pattern at its last "\"; "*.*" at the end of a pattern
// counts as "*"; a pattern without wildcards is not a directory listing.
ListRequestParts ParseListRequest(std::string_view requestText, bool disableRecursive);

// The resolution of a client path for listing (GetPath with list access).
// Returns true on success; realPath receives the resolved real path, and on
// failure the real path the resolution got as far as (may be empty).
using ListPathResolver = std::function<bool(const std::string& clientPath, std::string& realPath)>;

enum class ListCommand { kList, kNlst };

// A LIST/NLST parameter turned into a request, or the refusal to send.
struct ListBuildResult {
  bool ok = false;
  int replyCode = 0;      // on refusal: the reply to send
  std::string replyText;  // on refusal
  std::string options;    // "-l", "-1", "-la", "-lS", ...
  std::string pathArgument;
  std::string pattern;      // the name pattern split off (may be empty)
  std::string realPath;     // the resolved directory
  std::string requestText;  // "%s %s%s%s" with every "/" as "\"
};

// Builds the request of LIST or NLST from the command's parameter. The caller
// runs its command checks before and, on success, marks the account, queues
// the request and sets the connection to Hold.
ListBuildResult BuildListRequest(std::string_view parameter, ListCommand command,
                                 const ListPathResolver& resolve, bool disableRecursive);

// When a RETR parameter names a generated index (".index.txt" or
// ".sysidx.txt", any case, after its last "/" or "\"), the LIST-style
// parameter that produces it: "-1I <directory part>" or "-1IR /". Returns
// nothing for other names, with "Disable Index" on, or without a tree.
std::optional<std::string> RetrIndexParameter(std::string_view parameter, bool treeRuns,
                                              bool disableIndex);
