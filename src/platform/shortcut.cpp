// Shell Link reader: header, optional item-ID list, link info with the local
// base path and the common path suffix. Anything else is a failure.
#include "platform/shortcut.h"

#include <cstring>

#include "platform/drives.h"
#include "platform/fs.h"

namespace {

constexpr uint32_t kHeaderSize = 0x4C;
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kHasLinkTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr size_t kMaxShortcutBytes = 1 << 20;

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;  // little-endian host
}
uint16_t U16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// NUL-terminated text at [at, end); false when it does not end inside.
bool CString(const std::string& b, size_t at, size_t end, std::string& out) {
  if (at >= end) return false;
  size_t z = b.find('\0', at);
  if (z == std::string::npos || z >= end) return false;
  out.assign(b, at, z - at);
  return true;
}

}  // namespace

int32_t ParseShortcut(const std::string& b, std::string& target, uint32_t& attributes) {
  target.clear();
  attributes = 0;
  if (b.size() < kHeaderSize || U32(b, 0) != kHeaderSize ||
      std::memcmp(b.data() + 4, kLinkClsid, 16) != 0)
    return SC_FAIL;
  uint32_t flags = U32(b, 20);
  uint32_t attrs = U32(b, 24);
  size_t pos = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    if (pos + 2 > b.size()) return SC_FAIL;
    pos += 2 + U16(b, pos);
  }
  if (!(flags & kHasLinkInfo) || pos + 28 > b.size()) return SC_FAIL;
  uint32_t infoSize = U32(b, pos);
  uint32_t infoHeader = U32(b, pos + 4);
  uint32_t infoFlags = U32(b, pos + 8);
  uint32_t baseOff = U32(b, pos + 16);
  uint32_t suffixOff = U32(b, pos + 24);
  if (infoSize < 28 || infoHeader < 28 || infoSize > b.size() - pos) return SC_FAIL;
  if (!(infoFlags & kVolumeIdAndLocalBasePath)) return SC_FAIL;
  size_t end = pos + infoSize;
  std::string base, suffix;
  if (!CString(b, pos + baseOff, end, base) || base.empty()) return SC_FAIL;
  if (suffixOff != 0 && !CString(b, pos + suffixOff, end, suffix)) return SC_FAIL;
  std::string path = base;
  if (!suffix.empty()) {
    if (path.back() != '\\') path += '\\';
    path += suffix;
  }
  for (char& c : path)
    if (c == '/') c = '\\';
  if (path.size() > 259 || path.size() < 2 || path[1] != ':') return SC_FAIL;
  if (path.size() == 2) path += '\\';
  std::string posix;
  if (!Drives().DosToPosix(path, posix)) return SC_FAIL;
  if (path.size() > 3 && path.back() == '\\') path.pop_back();
  target = path;
  attributes = attrs;
  return SC_OK;
}

int32_t ResolveShortcut(const std::string& shortcutPath, std::string& target,
                        uint32_t& attributes) {
  target.clear();
  attributes = 0;
  CPlatformFile f;
  if (!f.Open(shortcutPath, FsOpenMode::ReadDenyWrite)) return SC_FAIL;
  uint64_t size = f.Size();
  if (size < kHeaderSize || size > kMaxShortcutBytes) return SC_FAIL;
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    long r = f.Read(bytes.data() + got, size - got);
    if (r <= 0) return SC_FAIL;
    got += static_cast<size_t>(r);
  }
  return ParseShortcut(bytes, target, attributes);
}
