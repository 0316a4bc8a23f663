// Reading IP address texts and writing IPv6 in its compressed form.
#include "platform/ip_address.h"

#include <gtest/gtest.h>

TEST(IpAddress, ReadsAndWritesTheCanonicalForm) {
  const struct {
    const char* text;
    const char* canonical;
    int family;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", 4},
      {"010.1.1.1", "10.1.1.1", 4},  // leading zeros are decimal
      {"::1", "::1", 6},
      {"0:0:0:0:0:0:0:1", "::1", 6},
      {"::", "::", 6},
      {"1::", "1::", 6},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 6},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1", 6},
      {"2001:0db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 6},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 6},            // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},      // the first of equal runs
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 6},
      {"::10.0.0.1", "::a00:1", 6},  // the old compatible form is IPv6
      {"fe80::1%eth0", "fe80::1", 6},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},  // mapped addresses are IPv4
      {"::FFFF:0a00:0001", "10.0.0.1", 4},
      {"0:0:0:0:0:ffff:10.0.0.1", "10.0.0.1", 4},
  };
  for (const auto& c : cases) {
    IpAddress a;
    ASSERT_TRUE(ParseIpAddress(c.text, a)) << c.text;
    EXPECT_EQ(a.family, c.family) << c.text;
    EXPECT_EQ(FormatIpAddress(a), c.canonical) << c.text;
    IpAddress again;
    ASSERT_TRUE(ParseIpAddress(FormatIpAddress(a), again)) << c.text;
    EXPECT_EQ(again, a) << c.text;
  }
  IpAddress mapped;
  mapped.family = 6;
  mapped.bytes[10] = mapped.bytes[11] = 0xff;
  mapped.bytes[15] = 7;
  EXPECT_EQ(FormatIpAddress(mapped), "::ffff:0.0.0.7");
  EXPECT_EQ(FormatIpAddress(IpAddress{}), "");
}

TEST(IpAddress, RefusesEverythingElse) {
  for (const char* bad : {"",
                          "1.2.3",
                          "1.2.3.256",
                          "1.2.3.4.",
                          "1.2.3.4.5",
                          " 1.2.3.4",
                          "1.2.3.4 ",
                          "1.2.3.-4",
                          "0x1.2.3.4",
                          "1234.1.1.1",
                          "::1 ",
                          ":",
                          ":::",
                          "1::2::3",
                          ":1::",
                          "1::2:",
                          ":1:2:3:4:5:6:7:8",
                          "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7",
                          "1:2:3:4:5:6:7:8::",
                          "12345::",
                          "g::",
                          "fe80::%",
                          "%eth0",
                          "1.2.3.4:5",
                          "::1.2.3.4:5",
                          "::1.2.3",
                          "1.2.3.4::",
                          "1:2:3:4:5:6:7:1.2.3.4",
                          "[::1]",
                          "::1/128",
                          "host.example"}) {
    IpAddress a;
    a.family = 9;
    EXPECT_FALSE(ParseIpAddress(bad, a)) << bad;
    EXPECT_EQ(a.family, 9) << bad;  // untouched
  }
}
