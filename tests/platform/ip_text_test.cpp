// Numeric addresses as text: the one written form of each family and the
// comparison that data connections use.
#include <gtest/gtest.h>

#include "platform/sock.h"

TEST(IpText, NormalFormOfEachFamily) {
  const struct {
    const char* in;
    const char* normal;
    int family;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"::1", "::1", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"::", "::", 6},
      {"1::", "1::", 6},
      {"2001:DB8:0000:0000:0001:0:0:1", "2001:db8::1:0:0:1", 6},  // the first longest run
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero group stays
      {"fe80::0001", "fe80::1", 6},
      {"::ffff:7f00:1", "127.0.0.1", 6},  // a mapped address is the IPv4 one
      {"::2:3", "::2:3", 6},
      {"", "", 0},
      {"1.2.3", "", 0},
      {"1.2.3.256", "", 0},
      {"::g", "", 0},
      {"::1%lo", "::1", 0},  // the zone is no part of the address
      {"localhost", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalIpText(c.in), c.normal) << c.in;
    EXPECT_EQ(IpFamilyOf(c.in), c.family) << c.in;
  }
}

TEST(IpText, SameAddressWhateverTheSpelling) {
  EXPECT_TRUE(SameIpAddress("::1", "0:0:0:0:0:0:0:1"));
  EXPECT_TRUE(SameIpAddress("2001:db8::1", "2001:0DB8:0:0:0:0:0:0001"));
  EXPECT_TRUE(SameIpAddress("127.0.0.1", "127.0.0.1"));
  EXPECT_FALSE(SameIpAddress("127.0.0.1", "127.0.0.2"));
  EXPECT_TRUE(SameIpAddress("127.0.0.1", "::ffff:127.0.0.1"));  // one client, one address
  EXPECT_FALSE(SameIpAddress("unknown", "unknown"));
  EXPECT_FALSE(SameIpAddress("", ""));
}
