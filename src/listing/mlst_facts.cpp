// Names and selection of the machine-readable listing facts.
#include "listing/mlst_facts.h"

#include "platform/text.h"

std::string MlstFeatureFacts(unsigned selected) {
  std::string out;
  for (const auto& f : kMlstFacts) {
    out += f.name;
    if (selected & f.bit) out += '*';
    out += ';';
  }
  return out;
}

std::string MlstSelectedFacts(unsigned selected) {
  std::string out;
  for (const auto& f : kMlstFacts)
    if (selected & f.bit) {
      out += f.name;
      out += ';';
    }
  return out;
}

unsigned ParseMlstFacts(std::string_view list) {
  unsigned bits = 0;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(';', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view name = list.substr(pos, end - pos);
    for (const auto& f : kMlstFacts)
      if (FoldEqual(name, f.name)) bits |= f.bit;
    pos = end + 1;
  }
  return bits;
}
