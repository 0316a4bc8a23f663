// Fuzz target: address and mask parsing (dotted, prefix and IPv6 forms),
// mask-list matching, banned name patterns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/ip_rules.h"
#include "platform/ip_address.h"

namespace {
void CheckPairs(const IpMask& m) {
  for (auto& [lo, hi] : m)
    if (lo < 0 || lo > 255 || hi < 0 || hi > 255) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IpMask m;
  if (ParseIpMask(text, &m)) CheckPairs(m);
  AddressMask am;
  if (ParseAddressMask(text, &am)) {
    if (am.family == 4) {
      CheckPairs(am.v4);
    } else if (am.family != 6 || am.prefix < 0 || am.prefix > 128) {
      std::abort();
    } else {
      // No bit below the prefix is set.
      for (int bit = am.prefix; bit < 128; ++bit)
        if (am.v6[bit / 8] & (0x80 >> (bit % 8))) std::abort();
    }
  }
  // A read address writes a text that reads back as the same address.
  IpAddress a, again;
  if (ParseIpAddress(text, a) &&
      (!ParseIpAddress(FormatIpAddress(a), again) || !(again == a) ||
       (a.family == 6) != (FormatIpAddress(a).find(':') != std::string::npos)))
    std::abort();
  size_t cut = text.find('\n');
  std::string_view address = cut == std::string_view::npos ? "10.1.2.3" : text.substr(0, cut);
  std::string_view list = cut == std::string_view::npos ? text : text.substr(cut + 1);
  MatchIpList(address, list);
  MatchIpList("2001:db8::1", list);
  FirstInvalidMask(list);
  MatchBannedPattern(list, address);
  return 0;
}
