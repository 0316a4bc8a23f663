// Fuzzes the listing option parser and the request builder: option letters,
// the split into directory and pattern, and LIST/NLST parameters with a
// resolver that accepts every path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "listing/list_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool noRecursive = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ListOptions o = ParseListOptions(text, noRecursive);
  if (noRecursive && o.recursive) std::abort();
  ListRequestParts parts = ParseListRequest(text, noRecursive);
  if (noRecursive && parts.options.recursive) std::abort();
  auto resolve = [](const std::string& path, std::string& real) {
    real = "c:\\srv" + path;
    return path.find("deny") == std::string::npos;
  };
  for (ListCommand c : {ListCommand::kList, ListCommand::kNlst}) {
    ListBuildResult r = BuildListRequest(text, c, resolve, noRecursive);
    if (r.ok && r.requestText.find('/') != std::string::npos) std::abort();
    if (!r.ok && r.replyCode < 400) std::abort();
  }
  RetrIndexParameter(text, true, false);
  return 0;
}
