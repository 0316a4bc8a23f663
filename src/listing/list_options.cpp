// Option letters, request text parsing and the request building of LIST,
// NLST and of the RETR of a generated index.
#include "listing/list_options.h"

#include "core/reply_code.h"
#include "platform/text.h"

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Position of the last "\" or "/", npos when there is none.
size_t LastSeparator(std::string_view s) {
  return s.find_last_of("\\/");
}

// The part before a separator; a separator at the start stands for the top.
std::string BeforeSeparator(std::string_view s, size_t sep) {
  return std::string(sep == 0 ? s.substr(0, 1) : s.substr(0, sep));
}

ListBuildResult Refuse(int code, const char* text) {
  ListBuildResult r;
  r.replyCode = code;
  r.replyText = text;
  return r;
}

}  // namespace

ListOptions ParseListOptions(std::string_view letters, bool disableRecursive) {
  ListOptions o;
  for (char c : letters) {
    if (kListOptionLetters.find(c) == std::string_view::npos) continue;
    switch (c) {
      case '1':
        o.one = true;
        o.columns = o.longFormat = false;
        break;
      case 'C':
        o.columns = true;
        o.one = o.longFormat = false;
        break;
      case 'l':
        o.longFormat = true;
        o.one = o.columns = false;
        o.dirListing = true;
        break;
      case 'F':
        o.typeIndicator = true;
        break;
      case 'L':
        o.followLinks = true;
        break;
      case 'R':
        if (!disableRecursive) o.recursive = true;
        break;
      case 'I':
        o.index = true;
        break;
      case 'S':
        o.singleFile = true;
        o.dirListing = false;
        break;
      case 'A':
        o.dotDirs = true;
        break;
      case 'a':
        o.all = o.dotDirs = true;
        break;
      case 'i':
        o.fileIds = true;
        break;
      case 's':
        o.blocks = true;
        break;
      case 'd':
        o.recursive = false;
        break;
      case 'c':
        o.changeTime = true;
        o.accessTime = false;
        break;
      case 'u':
        o.accessTime = true;
        o.changeTime = false;
        break;
      default:
        break;  // accepted without effect
    }
  }
  return o;
}

ListRequestParts ParseListRequest(std::string_view text, bool disableRecursive) {
  ListRequestParts r;
  size_t i = SkipBlanks(text, 0);
  std::string_view letters;
  if (i < text.size() && text[i] == '-') {
    size_t start = ++i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    letters = text.substr(start, i - start);
  }
  r.options = ParseListOptions(letters, disableRecursive);
  std::string_view rest = text.substr(SkipBlanks(text, i));
  size_t slash = rest.rfind('\\');
  bool pathIsPattern = false;
  if (slash != std::string_view::npos) {
    std::string_view after = rest.substr(slash + 1);
    if (HasWildcard(after) || r.options.singleFile) {
      r.pattern = after;
      rest = rest.substr(0, slash == 0 ? 1 : slash);
    } else {
      r.pattern = "*";
    }
  } else {
    r.pattern = rest;
    pathIsPattern = true;
  }
  r.path = rest;
  if (r.pattern.size() > 2 && r.pattern.ends_with("*.*")) r.pattern.resize(r.pattern.size() - 2);
  if (!HasWildcard(r.pattern)) r.options.dirListing = false;
  if (!pathIsPattern) r.directory = r.path;
  return r;
}

ListBuildResult BuildListRequest(std::string_view parameter, ListCommand command,
                                 const ListPathResolver& resolve, bool disableRecursive) {
  ListBuildResult r;
  size_t i = SkipBlanks(parameter, 0);
  r.options = "-";
  if (i < parameter.size() && parameter[i] == '-') {
    for (++i; i < parameter.size() && !IsBlank(parameter[i]); ++i)
      r.options.push_back(parameter[i]);
  }
  if (r.options.find_first_of("1lC") == std::string::npos)
    r.options.push_back(command == ListCommand::kNlst ? '1' : 'l');
  r.pathArgument = parameter.substr(SkipBlanks(parameter, i));

  std::optional<std::string> dirPart;
  if (HasWildcard(r.pathArgument)) {
    size_t sep = LastSeparator(r.pathArgument);
    if (sep == std::string::npos) {
      r.pattern = r.pathArgument;
    } else {
      r.pattern = r.pathArgument.substr(sep + 1);
      dirPart = BeforeSeparator(r.pathArgument, sep);
    }
  } else if (!r.pathArgument.empty()) {
    dirPart = r.pathArgument;
  }

  if (dirPart) {
    std::string real;
    if (!resolve(*dirPart, real)) {
      // The argument may name a file: list it from its directory. The name
      // is the last component of the path the resolution reached; the
      // directory is resolved from the client's own words, so a mapped root
      // or a tree does not see its real or virtual path a second time.
      size_t sep = real.rfind('\\');
      size_t clientSep = LastSeparator(*dirPart);
      std::string clientDir =
          clientSep == std::string::npos ? std::string() : BeforeSeparator(*dirPart, clientSep);
      std::string parentReal;
      if (sep == std::string::npos || sep + 1 == real.size() || !resolve(clientDir, parentReal))
        return Refuse(ReplyCode(550, 501), "Permission denied.");
      r.pattern = real.substr(sep + 1);
      real = parentReal;
      r.options.push_back('S');
    }
    r.realPath = real;
  } else if (!resolve("", r.realPath)) {
    return Refuse(ReplyCode(550, 501), "Permission denied.");
  }

  if (disableRecursive && r.options.find('R') != std::string::npos)
    return Refuse(ReplyCode(550, 501), "Recursive directory listings are disabled.");

  r.requestText = r.options + " " + r.realPath;
  if (!r.pattern.empty()) r.requestText += "\\" + r.pattern;
  for (char& c : r.requestText)
    if (c == '/') c = '\\';
  r.ok = true;
  return r;
}

std::optional<std::string> RetrIndexParameter(std::string_view parameter, bool treeRuns,
                                              bool disableIndex) {
  if (disableIndex || !treeRuns) return std::nullopt;
  size_t sep = LastSeparator(parameter);
  std::string_view name = sep == std::string_view::npos ? parameter : parameter.substr(sep + 1);
  if (FoldEqual(name, ".sysidx.txt")) return std::string("-1IR /");
  if (!FoldEqual(name, ".index.txt")) return std::nullopt;
  if (sep == std::string_view::npos) return std::string("-1I");
  return "-1I " + BeforeSeparator(parameter, sep);
}
