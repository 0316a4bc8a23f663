// Builds Shell Link (".lnk") files byte by byte from the documented layout:
// the 76-byte header, an optional item-ID list, and the link info with a
// volume ID, the local base path and the common path suffix.
#pragma once
#include <cstdint>
#include <string>

inline void PutU32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void PutU16(std::string& b, uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

inline std::string BuildLnk(const std::string& basePath, const std::string& suffix = "",
                            bool withIdList = true, uint32_t targetAttributes = 0x20) {
  std::string b;
  PutU32(b, 0x4C);
  const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  b.append(reinterpret_cast<const char*>(clsid), 16);
  PutU32(b, 0x2 | (withIdList ? 0x1 : 0));  // HasLinkInfo, HasLinkTargetIDList
  PutU32(b, targetAttributes);
  b.append(24, '\0');             // creation, access, write times
  PutU32(b, 1234);                // file size
  PutU32(b, 0);                   // icon index
  PutU32(b, 1);                   // show command
  b.append(2 + 2 + 4 + 4, '\0');  // hot key, reserved
  if (withIdList) {
    PutU16(b, 6);
    b += std::string("\x04\x00\xAA\xBB\x00\x00", 6);
  }
  std::string volume;
  PutU32(volume, 0x11);
  PutU32(volume, 3);           // fixed drive
  PutU32(volume, 0x12345678);  // serial
  PutU32(volume, 0x10);        // label offset
  volume += '\0';
  std::string info;
  const uint32_t header = 0x1C;
  uint32_t baseOff = header + static_cast<uint32_t>(volume.size());
  uint32_t suffixOff = baseOff + static_cast<uint32_t>(basePath.size()) + 1;
  uint32_t total = suffixOff + static_cast<uint32_t>(suffix.size()) + 1;
  PutU32(info, total);
  PutU32(info, header);
  PutU32(info, 1);  // VolumeIDAndLocalBasePath
  PutU32(info, header);
  PutU32(info, baseOff);
  PutU32(info, 0);
  PutU32(info, suffixOff);
  info += volume;
  info += basePath;
  info += '\0';
  info += suffix;
  info += '\0';
  b += info;
  PutU32(b, 0);  // terminal block
  return b;
}
