// Fuzz target: the PROXY header parser of both versions. A header it takes
// must lie within the bytes given and the limit, and name addresses in the
// one written form; every shorter start of the same bytes must be either
// unfinished or already invalid, never a different header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/proxy_header.h"
#include "platform/sock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ProxyHeader h;
  size_t length = 0;
  std::string why;
  ProxyParse r = ParseProxyHeader(bytes, h, length, why);
  if (r == ProxyParse::kInvalid && why.empty()) std::abort();
  SniffProxySignature(bytes);
  if (r != ProxyParse::kDone) return 0;
  if (length == 0 || length > size || length > kMaxProxyHeader) std::abort();
  if (!h.local &&
      (NormalIpText(h.source) != h.source || NormalIpText(h.destination) != h.destination))
    std::abort();
  for (size_t n = 0; n < length; ++n) {
    ProxyHeader p;
    size_t l = 0;
    if (ParseProxyHeader(bytes.substr(0, n), p, l, why) == ProxyParse::kDone) std::abort();
  }
  return 0;
}
