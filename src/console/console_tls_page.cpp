// The TLS page of the options sheet.
#include "console/console_tls_page.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accounts/ip_rules.h"

using json = nlohmann::json;

namespace {
struct IntKey {
  const char* key;
  int TlsValues::*member;
  int hi;
};
const IntKey kInts[] = {
    {"Enable", &TlsValues::enable, 1},
    {"Implicit Port", &TlsValues::implicitPort, 65535},
    {"Require TLS", &TlsValues::requireTls, 1},
    {"Require Protected Data", &TlsValues::requireProtectedData, 1},
    {"Require Session Reuse", &TlsValues::requireSessionReuse, 1},
    {"Allow Missing Close Notify", &TlsValues::allowMissingCloseNotify, 1},
    {"Allow CBC", &TlsValues::allowCbc, 1},
};
struct TextKey {
  const char* key;
  std::string TlsValues::*member;
};
const TextKey kTexts[] = {
    {"Certificate", &TlsValues::certificate},
    {"Key", &TlsValues::key},
    {"Plain Allowed From", &TlsValues::plainAllowedFrom},
};
// Read once at start: a change waits for the next one.
const char* const kAtStart[] = {"Enable", "Certificate", "Key", "Implicit Port", "Allow CBC"};

bool Blank(const std::string& s) {
  return s.find_first_not_of(" \t") == std::string::npos;
}

bool OneLine(const std::string& s) {
  return s.size() <= 1024 && s.find_first_of("\r\n", 0) == std::string::npos &&
         s.find('\0') == std::string::npos;
}
}  // namespace

json TlsPageToJson(const TlsValues& t) {
  json j = json::object();
  for (const IntKey& k : kInts) j[k.key] = t.*k.member;
  for (const TextKey& k : kTexts) j[k.key] = t.*k.member;
  return j;
}

bool TlsPageFromJson(const json& j, TlsValues& t, FieldFault& fault) {
  FieldReader r(j, fault, "tls");
  TlsValues n = t;
  for (const IntKey& k : kInts) r.Number(k.key, 0, k.hi, n.*k.member, k.key);
  for (const TextKey& k : kTexts) r.Text(k.key, n.*k.member);
  if (fault) return false;
  for (const TextKey& k : kTexts)
    if (!OneLine(n.*k.member))
      return fault.Set(422, std::string(k.key) + ": a text of one line, at most 1024 characters.");
  for (const TextKey& k : {kTexts[0], kTexts[1]})
    if (Blank(n.*k.member))
      return fault.Set(422, std::string(k.key) + ": please enter a file name.");
  const std::string& masks = n.plainAllowedFrom;
  for (size_t at = 0; at <= masks.size();) {
    size_t end = std::min(masks.find(';', at), masks.size());
    std::string m = masks.substr(at, end - at);
    if (!Blank(m) && !ParseAddressMask(m, nullptr))
      return fault.Set(422, "Plain Allowed From: \"" + m + "\" is not an address mask.");
    at = end + 1;
  }
  if (n.requireTls && !n.enable)
    return fault.Set(422, "Require TLS: TLS must be enabled too (Enable).");
  t = n;
  return true;
}

json TlsRestartKeys(const TlsValues& saved, const TlsValues& running, bool hasContext) {
  json keys = json::array();
  json a = TlsPageToJson(saved), b = TlsPageToJson(running);
  for (const char* k : kAtStart)
    if (a[k] != b[k]) keys.push_back(k);
  if (!hasContext && saved.requireTls != running.requireTls) keys.push_back("Require TLS");
  return keys;
}

void ApplyTlsPage(const TlsValues& saved, TlsValues& running, bool hasContext) {
  if (hasContext) running.requireTls = saved.requireTls;
  running.requireProtectedData = saved.requireProtectedData;
  running.requireSessionReuse = saved.requireSessionReuse;
  running.plainAllowedFrom = saved.plainAllowedFrom;
  running.allowMissingCloseNotify = saved.allowMissingCloseNotify;
}
