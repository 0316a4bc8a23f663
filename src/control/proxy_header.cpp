// PROXY headers: the parser of both versions, and the reader that takes a
// trusted proxy's connection over until its header is complete. The reader
// peeks at what has arrived and takes only the bytes that belong to the
// header, so the client's first bytes stay in the socket for whoever
// adopts it next.
#include "control/proxy_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "accounts/ip_rules.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/sock.h"
#include "platform/sock_errors.h"

namespace {
constexpr std::string_view kV1Signature = "PROXY ";
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr size_t kV1Max = 107;  // the longest version 1 line, CR LF included

// Whether bytes begins like signature (as far as both go).
bool StartsLike(std::string_view bytes, std::string_view signature) {
  size_t n = std::min(bytes.size(), signature.size());
  return bytes.substr(0, n) == signature.substr(0, n);
}

ProxyParse Invalid(std::string& why, std::string text) {
  why = std::move(text);
  return ProxyParse::kInvalid;
}

// A decimal port without leading zeros.
bool ReadPort(std::string_view t, unsigned& port) {
  if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0')) return false;
  unsigned long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<unsigned>(v);
  return true;
}

// An address of the version 1 family: TCP4 plain dotted IPv4, TCP6 IPv6
// text without a zone.
bool ReadV1Address(std::string_view t, bool v6, std::string& out) {
  IpAddress ip;
  bool colon = t.find(':') != std::string_view::npos;
  if (colon != v6 || t.find('%') != std::string_view::npos || !ParseIpAddress(t, ip)) return false;
  out = FormatIpAddress(ip);
  return true;
}

ProxyParse ParseV1(std::string_view bytes, ProxyHeader& out, size_t& length, std::string& why) {
  size_t lf = bytes.find('\n');
  if (lf == std::string_view::npos) {
    size_t cr = bytes.find('\r');
    if (cr != std::string_view::npos && cr + 1 < bytes.size())
      return Invalid(why, "CR without LF in the version 1 header");
    if (bytes.size() >= kV1Max) return Invalid(why, "no CR LF within 107 bytes");
    return ProxyParse::kNeedMore;
  }
  if (lf == 0 || bytes[lf - 1] != '\r' || lf + 1 > kV1Max)
    return Invalid(why, lf + 1 > kV1Max ? "no CR LF within 107 bytes"
                                        : "LF without CR in the version 1 header");
  std::string_view line = bytes.substr(kV1Signature.size(), lf - 1 - kV1Signature.size());
  std::vector<std::string_view> words;
  for (size_t pos = 0;;) {
    size_t sp = line.find(' ', pos);
    words.push_back(line.substr(pos, sp == std::string_view::npos ? sp : sp - pos));
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  ProxyHeader h;
  h.version = 1;
  if (words[0] == "UNKNOWN") {
    // The proxy could not name the client: the rest of the line is ignored.
    h.local = true;
  } else if (words[0] == "TCP4" || words[0] == "TCP6") {
    bool v6 = words[0] == "TCP6";
    if (words.size() != 5) return Invalid(why, "a version 1 header needs five fields");
    if (!ReadV1Address(words[1], v6, h.source) || !ReadV1Address(words[2], v6, h.destination))
      return Invalid(why, "an address that is not of the header's family");
    if (!ReadPort(words[3], h.sourcePort) || !ReadPort(words[4], h.destinationPort))
      return Invalid(why, "a port that is not a decimal number up to 65535");
  } else {
    return Invalid(why, "an unknown protocol in the version 1 header");
  }
  out = std::move(h);
  length = lf + 1;
  return ProxyParse::kDone;
}

std::string V2Address(const unsigned char* p, bool v6) {
  IpAddress ip;
  ip.family = v6 ? 6 : 4;
  std::copy(p, p + (v6 ? 16 : 4), ip.bytes.begin());
  // An IPv4-mapped IPv6 address is the IPv4 client it stands for.
  IpAddress normal;
  std::string text = FormatIpAddress(ip);
  return ParseIpAddress(text, normal) ? FormatIpAddress(normal) : text;
}

ProxyParse ParseV2(std::string_view bytes, ProxyHeader& out, size_t& length, std::string& why) {
  if (bytes.size() < 16) return ProxyParse::kNeedMore;
  auto b = reinterpret_cast<const unsigned char*>(bytes.data());
  int version = b[12] >> 4, command = b[12] & 0x0f;
  int family = b[13] >> 4, protocol = b[13] & 0x0f;
  size_t total = 16 + (static_cast<size_t>(b[14]) << 8 | b[15]);
  if (version != 2) return Invalid(why, fmt::format("version {} in a version 2 header", version));
  if (command > 1) return Invalid(why, fmt::format("unknown command {}", command));
  if (total > kMaxProxyHeader)
    return Invalid(why, fmt::format("a header of {} bytes (at most {})", total, kMaxProxyHeader));
  bool local = command == 0;
  size_t block = 0;
  if (!local) {
    if (family != 1 && family != 2)
      return Invalid(why, fmt::format("address family {}, which names no client", family));
    if (protocol != 1) return Invalid(why, fmt::format("protocol {}, not a TCP stream", protocol));
    block = family == 1 ? 12 : 36;
    if (total - 16 < block) return Invalid(why, "an address block shorter than its family's");
  }
  if (bytes.size() < total) return ProxyParse::kNeedMore;
  ProxyHeader h;
  h.version = 2;
  h.local = local;
  if (!local) {
    bool v6 = family == 2;
    size_t alen = v6 ? 16 : 4;
    const unsigned char* a = b + 16;
    h.source = V2Address(a, v6);
    h.destination = V2Address(a + alen, v6);
    h.sourcePort = static_cast<unsigned>(a[2 * alen] << 8 | a[2 * alen + 1]);
    h.destinationPort = static_cast<unsigned>(a[2 * alen + 2] << 8 | a[2 * alen + 3]);
  }
  out = std::move(h);
  length = total;
  return ProxyParse::kDone;
}

std::string g_TrustedProxies;
}  // namespace

ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& out, size_t& length,
                            std::string& why) {
  if (bytes.empty()) return ProxyParse::kNeedMore;
  if (StartsLike(bytes, kV1Signature)) {
    if (bytes.size() < kV1Signature.size()) return ProxyParse::kNeedMore;
    return ParseV1(bytes, out, length, why);
  }
  if (StartsLike(bytes, kV2Signature)) {
    if (bytes.size() < kV2Signature.size()) return ProxyParse::kNeedMore;
    return ParseV2(bytes, out, length, why);
  }
  return Invalid(why, "no PROXY signature");
}

ProxyParse SniffProxySignature(std::string_view first) {
  for (std::string_view sig : {kV1Signature, kV2Signature})
    if (first.size() >= sig.size() && first.substr(0, sig.size()) == sig) return ProxyParse::kDone;
  for (std::string_view sig : {kV1Signature, kV2Signature})
    if (StartsLike(first, sig)) return ProxyParse::kNeedMore;
  return ProxyParse::kInvalid;
}

void SetTrustedProxies(const std::string& masks) {
  g_TrustedProxies = masks;
}

bool IsTrustedProxy(std::string_view address) {
  return !g_TrustedProxies.empty() && MatchIpList(address, g_TrustedProxies);
}

// ------------------------------------------------------------------ reader

namespace {
class CProxyHeaderSock : public CSock {
 public:
  CProxyHeaderSock(std::string proxy, const char* what, ProxyHeaderDone done)
      : m_Proxy(std::move(proxy)),
        m_What(what),
        m_Done(std::move(done)),
        m_Deadline(MonoNow() + kProxyHeaderSeconds) {}

  void OnReceive(int) override { Read(true); }
  // Reads what has arrived; watching, when nothing has, needs the socket
  // to be received from again (inside a read event) or not (right after
  // the event selection).
  void Read(bool watchAgain);
  void OnClose(int error) override;
  // Closes with a LOG_SECURITY line naming the reason.
  void Refuse(const std::string& why);
  bool Finished() const { return m_Finished; }
  bool Overdue(time_t now) const { return now >= m_Deadline; }

 private:
  void Finish();
  std::string m_Proxy;
  const char* m_What;
  ProxyHeaderDone m_Done;
  time_t m_Deadline;
  std::string m_Held;  // header bytes taken so far
  bool m_Finished = false;
};

std::vector<std::unique_ptr<CProxyHeaderSock>>& Readers() {
  static auto* readers = new std::vector<std::unique_ptr<CProxyHeaderSock>>;
  return *readers;
}

// Frees finished readers at a safe point (never inside their own handler),
// one task for all that finish meanwhile.
bool g_SweepPosted = false;
void SweepLater() {
  if (g_SweepPosted) return;
  g_SweepPosted = true;
  PostToMain([] {
    g_SweepPosted = false;
    auto& r = Readers();
    r.erase(std::remove_if(r.begin(), r.end(), [](const auto& p) { return p->Finished(); }),
            r.end());
  });
}

void CProxyHeaderSock::Finish() {
  if (m_Finished) return;
  m_Finished = true;
  AsyncSelect(0);
  Close();
  SweepLater();
}

void CProxyHeaderSock::Refuse(const std::string& why) {
  if (m_Finished) return;
  LogMsg(LOG_SECURITY, fmt::format("ReadProxyHeader(): {} connection from the proxy {} closed: {}.",
                                   m_What, m_Proxy, why)
                           .c_str());
  SetLingerZero();
  Finish();
}

void CProxyHeaderSock::Read(bool watchAgain) {
  if (m_Finished) return;
  std::array<char, kMaxProxyHeader> peeked;
  int room = static_cast<int>(kMaxProxyHeader - m_Held.size());
  int n = Peek(peeked.data(), room);
  if (n == 0) return OnClose(0);
  if (n == SOCKET_ERROR) {
    if (GetLastSocketError() != WSAEWOULDBLOCK)
      return Refuse("the connection failed before its PROXY header was complete");
    char none;
    if (watchAgain) Receive(&none, 0);  // nothing yet: watch the socket again
    return;
  }
  std::string bytes = m_Held;
  bytes.append(peeked.data(), static_cast<size_t>(n));
  ProxyHeader header;
  size_t length = 0;
  std::string why;
  switch (ParseProxyHeader(bytes, header, length, why)) {
    case ProxyParse::kInvalid:
      return Refuse("malformed PROXY header (" + why + ")");
    case ProxyParse::kNeedMore: {
      // Everything that arrived belongs to the header: take it and wait.
      if (bytes.size() >= kMaxProxyHeader) return Refuse("PROXY header too long");
      Receive(peeked.data(), n);
      m_Held = std::move(bytes);
      return;
    }
    case ProxyParse::kDone:
      break;
  }
  // Take exactly the rest of the header; the client's bytes stay.
  int rest = static_cast<int>(length - m_Held.size());
  if (Receive(peeked.data(), rest) != rest)
    return Refuse("the connection failed before its PROXY header was complete");
  // A done that refuses must not log a second time. The wait for reading
  // stays armed: the socket that adopts the connection takes it over.
  m_Finished = true;
  ProxyHeaderDone done = std::move(m_Done);
  done(*this, header);
  Close();
  SweepLater();
}

void CProxyHeaderSock::OnClose(int) {
  if (m_Finished) return;
  // Connected and gone without a byte, closed or reset: a health check.
  if (m_Held.empty()) {
    LogMsg(LOG_DEBUG, fmt::format("ReadProxyHeader(): {} connection from the proxy {} closed "
                                  "before sending anything (a health check).",
                                  m_What, m_Proxy)
                          .c_str());
    return Finish();
  }
  Refuse("closed before its PROXY header was complete");
}
}  // namespace

void ReadProxyHeader(CSock& accepted, const std::string& proxyAddress, const char* what,
                     ProxyHeaderDone done) {
  auto reader = std::make_unique<CProxyHeaderSock>(proxyAddress, what, std::move(done));
  if (!reader->Adopt(accepted) || !reader->AsyncSelect(FD_READ | FD_CLOSE)) {
    reader->LogSocketError(LOG_WARNING, "ReadProxyHeader(): AsyncSelect() failed.");
    return;
  }
  CProxyHeaderSock* r = reader.get();
  Readers().push_back(std::move(reader));
  // A proxy sends the header as soon as it is connected: it is usually
  // there already, which saves waiting for the next readiness event.
  r->Read(false);
}

void CheckProxyHeaders() {
  time_t now = MonoNow();
  for (auto& r : Readers())
    if (!r->Finished() && r->Overdue(now))
      r->Refuse(fmt::format("no complete PROXY header within {} seconds", kProxyHeaderSeconds));
}

void CloseProxyHeaders() {
  auto& r = Readers();
  for (auto& p : r)
    if (!p->Finished()) {
      p->SetLingerZero();
      p->AsyncSelect(0);
    }
  r.clear();
}

int ProxyHeadersPending() {
  return static_cast<int>(std::count_if(Readers().begin(), Readers().end(),
                                        [](const auto& p) { return !p->Finished(); }));
}
