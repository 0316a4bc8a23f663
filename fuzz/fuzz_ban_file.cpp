// Fuzzes the reader of the ban file: whatever the file holds, loading never
// fails, every ban kept ends within the longest ban, and the file written
// from what was kept reads back to the same bans with nothing damaged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/ban_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const time_t now = 5000, wall = 1'800'000'000;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CBanList first;
  int damaged = 0, expired = 0;
  first.Load(text, now, wall, &damaged, &expired);
  std::vector<CBanList::Ban> bans = first.Bans(now);
  for (const CBanList::Ban& b : bans)
    if (b.until <= now || b.until > now + CBanList::kLongestBan || b.count < 1) abort();
  CBanList second;
  second.Load(first.Text(now, wall), now, wall, &damaged, &expired);
  std::vector<CBanList::Ban> again = second.Bans(now);
  if (damaged != 0 || expired != 0 || again.size() != bans.size()) abort();
  for (size_t i = 0; i < bans.size(); ++i)
    if (again[i].address != bans[i].address || again[i].until != bans[i].until ||
        again[i].count != bans[i].count || again[i].score != bans[i].score)
      abort();
  return 0;
}
