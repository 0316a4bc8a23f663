// The PROXY header parser on its own: what a valid header of either
// version says, what makes one invalid, and that the bytes of an
// unfinished header never let the parser claim bytes that follow it.
#include "control/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: version/command byte, family/protocol byte, then the
// address block (and extensions).
std::string V2(unsigned char verCmd, unsigned char famProto, const std::string& block) {
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(famProto);
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xff);
  return h + block;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// 192.0.2.7:40000 -> 203.0.113.9:21
const std::string kInet = Bytes({192, 0, 2, 7, 203, 0, 113, 9, 0x9c, 0x40, 0, 21});
// 2001:db8::5:40000 -> 2001:db8::1:21
const std::string kInet6 =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    5,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x9c, 0x40, 0,    21});
// ::ffff:192.0.2.7 -> ::ffff:203.0.113.9
const std::string kMapped =
    Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0xff, 0xff, 192, 0, 2, 7, 0, 0,
           0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203,  0,    113, 9, 0, 1, 0, 2});

struct Valid {
  const char* name;
  std::string header;
  bool local;
  const char* source;
  const char* destination;
  unsigned sourcePort, destinationPort;
};

TEST(ProxyHeader, ValidHeadersOfBothVersions) {
  const Valid cases[] = {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 203.0.113.9 40000 21\r\n", false, "192.0.2.7",
       "203.0.113.9", 40000, 21},
      {"v1 TCP6", "PROXY TCP6 2001:DB8:0::5 2001:db8::1 1 65535\r\n", false, "2001:db8::5",
       "2001:db8::1", 1, 65535},
      {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 whatever\r\n", true, "", "", 0, 0},
      {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", true, "", "", 0, 0},
      {"v2 INET", V2(0x21, 0x11, kInet), false, "192.0.2.7", "203.0.113.9", 40000, 21},
      {"v2 INET6", V2(0x21, 0x21, kInet6), false, "2001:db8::5", "2001:db8::1", 40000, 21},
      {"v2 mapped", V2(0x21, 0x21, kMapped), false, "192.0.2.7", "203.0.113.9", 1, 2},
      {"v2 extensions", V2(0x21, 0x11, kInet + Bytes({0x04, 0, 3, 'a', 'b', 'c'})), false,
       "192.0.2.7", "203.0.113.9", 40000, 21},
      {"v2 LOCAL", V2(0x20, 0x00, ""), true, "", "", 0, 0},
      // LOCAL ignores the family: the proxy's own connection.
      {"v2 LOCAL any family", V2(0x20, 0x31, std::string(216, 'x')), true, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's first bytes follow: they are not the header's.
    std::string bytes = c.header + "USER x\r\n";
    ProxyHeader h;
    size_t length = 0;
    std::string why;
    ASSERT_EQ(ParseProxyHeader(bytes, h, length, why), ProxyParse::kDone) << why;
    EXPECT_EQ(length, c.header.size());
    EXPECT_EQ(h.version, c.header[0] == 'P' ? 1 : 2);
    EXPECT_EQ(h.local, c.local);
    EXPECT_EQ(h.source, c.source);
    EXPECT_EQ(h.destination, c.destination);
    EXPECT_EQ(h.sourcePort, c.sourcePort);
    EXPECT_EQ(h.destinationPort, c.destinationPort);
    // Every proper prefix is an unfinished header: all of its bytes are
    // the header's, so a reader may take them.
    for (size_t n = 0; n < c.header.size(); ++n)
      ASSERT_EQ(ParseProxyHeader(c.header.substr(0, n), h, length, why), ProxyParse::kNeedMore)
          << n;
  }
}

TEST(ProxyHeader, MalformedHeadersAreInvalid) {
  const std::pair<const char*, std::string> cases[] = {
      {"no signature", "GET / HTTP/1.0\r\n"},
      {"lower case", "proxy TCP4 192.0.2.7 203.0.113.9 1 2\r\n"},
      {"v1 LF alone", "PROXY TCP4 192.0.2.7 203.0.113.9 1 2\n"},
      {"v1 CR alone", "PROXY TCP4 192.0.2.7 203.0.113.9 1 2\rX"},
      {"v1 no CR LF in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'a')},
      {"v1 line over 107 bytes", "PROXY UNKNOWN " + std::string(100, 'a') + "\r\n"},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 203.0.113.9 1 2\r\n"},
      {"v1 empty protocol", "PROXY \r\n"},
      {"v1 four fields", "PROXY TCP4 192.0.2.7 203.0.113.9 1\r\n"},
      {"v1 double space", "PROXY TCP4  192.0.2.7 203.0.113.9 1 2\r\n"},
      {"v1 IPv6 in TCP4", "PROXY TCP4 2001:db8::5 2001:db8::1 1 2\r\n"},
      {"v1 IPv4 in TCP6", "PROXY TCP6 192.0.2.7 203.0.113.9 1 2\r\n"},
      {"v1 zone", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n"},
      {"v1 bad address", "PROXY TCP4 192.0.2.256 203.0.113.9 1 2\r\n"},
      {"v1 port too big", "PROXY TCP4 192.0.2.7 203.0.113.9 65536 2\r\n"},
      {"v1 port leading zero", "PROXY TCP4 192.0.2.7 203.0.113.9 021 2\r\n"},
      {"v1 port sign", "PROXY TCP4 192.0.2.7 203.0.113.9 +1 2\r\n"},
      {"v2 version 1", V2(0x11, 0x11, kInet)},
      {"v2 command 2", V2(0x22, 0x11, kInet)},
      {"v2 family UNSPEC", V2(0x21, 0x01, kInet)},
      {"v2 family UNIX", V2(0x21, 0x31, std::string(216, 'x'))},
      {"v2 unknown family", V2(0x21, 0x41, kInet)},
      {"v2 datagram", V2(0x21, 0x12, kInet)},
      {"v2 protocol UNSPEC", V2(0x21, 0x10, kInet)},
      {"v2 short block", V2(0x21, 0x21, kInet)},
      {"v2 too long", V2(0x21, 0x11, kInet + std::string(kMaxProxyHeader, '\0'))},
  };
  for (const auto& [name, bytes] : cases) {
    ProxyHeader h;
    size_t length = 0;
    std::string why;
    EXPECT_EQ(ParseProxyHeader(bytes, h, length, why), ProxyParse::kInvalid) << name;
    EXPECT_FALSE(why.empty()) << name;
  }
  // A bad family is known from the fixed part, before the block arrives.
  ProxyHeader h;
  size_t length = 0;
  std::string why;
  EXPECT_EQ(ParseProxyHeader(V2(0x21, 0x41, kInet).substr(0, 16), h, length, why),
            ProxyParse::kInvalid);
}

TEST(ProxyHeader, SniffTellsASignatureFromAClientsFirstBytes) {
  const std::pair<std::string, ProxyParse> cases[] = {
      {"", ProxyParse::kNeedMore},
      {"PRO", ProxyParse::kNeedMore},
      {"PROXY ", ProxyParse::kDone},
      {"PROXY TCP4 1.2.3.4", ProxyParse::kDone},
      {"\r\n\r\n", ProxyParse::kNeedMore},
      {kSig, ProxyParse::kDone},
      {"PROT P\r\n", ProxyParse::kInvalid},
      {"PROXYX", ProxyParse::kInvalid},
      {"USER bob\r\n", ProxyParse::kInvalid},
      {"\r\nUSER bob\r\n", ProxyParse::kInvalid},
  };
  for (const auto& [bytes, expected] : cases)
    EXPECT_EQ(SniffProxySignature(bytes), expected) << testing::PrintToString(bytes);
}

}  // namespace
