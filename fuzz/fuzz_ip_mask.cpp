// Fuzz target: IP mask parsing and mask-list matching, banned name patterns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/ip_rules.h"

// Parses the whole input as one mask, whose accepted ranges must stay within 0 to 255, then splits
// it at the first line feed into address and list for the matchers, whose results are ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IpMask m;
  if (ParseIpMask(text, &m))
    for (auto& [lo, hi] : m)
      if (lo < 0 || lo > 255 || hi < 0 || hi > 255) std::abort();
  size_t cut = text.find('\n');
  std::string_view address = cut == std::string_view::npos ? "10.1.2.3" : text.substr(0, cut);
  std::string_view list = cut == std::string_view::npos ? text : text.substr(cut + 1);
  MatchIpList(address, list);
  FirstInvalidMask(list);
  MatchBannedPattern(list, address);
  return 0;
}
