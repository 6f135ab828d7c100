// The value forms checked before a value reaches a command line or a file
// written for another program.
#include "value_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One row per check function: the test calls `check` on the texts of both lists, so a new form
// needs only a new row in the table.
struct Form {
  const char *name;
  bool (*check)(const char *);
  // Held as std::string so that limits can be built by length: an application name of 255
  // characters belongs here and one of 256 in `bad`, which pins the limit from both sides.
  std::vector<std::string> good;
  std::vector<std::string> bad;
};

// Tried against every form in addition to its own `bad` list, so a form that had to allow blanks
// or an empty value could not share this loop. "1;reboot" begins with a valid number, which
// catches a check that stops at the first non-digit, as atoi does, instead of reading to the end.
const std::string kInjections[] = {"", " ", "1;reboot", "$(reboot)", "`reboot`", "a|b", "a b"};

TEST(ValueChecks, AcceptExactlyTheirForm) {
  const Form forms[] = {
      {"ipv4",
       is_ipv4,
       {"0.0.0.0", "192.168.1.1", "255.255.255.0", "10.0.0.255"},
       {"256.1.1.1", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
        "1..3.4", "1.2.3.4/24", "+1.2.3.4", "1.2.3.1000", "a.b.c.d"}},
      {"mac",
       is_mac,
       {"00:11:22:aa:BB:cc", "02:00:00:00:00:01"},
       {"00:11:22:aa:bb", "00:11:22:aa:bb:cc:dd", "00-11-22-aa-bb-cc", "001122aabbcc",
        "00:11:22:aa:bb:cg", "0:11:22:aa:bb:cc", "00:11:22:aa:bb:cc\n"}},
      {"plain mac",
       is_plain_mac,
       {"001122aaBBcc", "020000000001"},
       {"00:11:22:aa:bb:cc", "001122aabbc", "001122aabbccd", "001122aabbcg", " 001122aabbcc"}},
      {"port", is_port, {"0", "80", "65535"}, {"65536", "080", "-1", "+80", "8O", "99999", "80 "}},
      {"decimal",
       is_decimal,
       {"0", "42", "4294967295"},
       {"-1", "+1", "01", "12345678901", "1.5", "1e3", "4 2", "42\n"}},
      {"time of day",
       is_time_of_day,
       {"0:00", "8:05", "08:05", "23:59", "23:59:59", "12:00:00"},
       {"24:00", "8:5", "8:60", "123:00", "08:05:60", "08:05:", "8", "08:05:5", "-1:00", "8:05 "}},
      {"bandwidth", is_bandwidth, {"1", "1024", "999999999"}, {"1234567890", "-5", "10k", "1.5"}},
      {"interface name",
       is_ifname,
       {"eth0", "br0", "wlan0-va1", "ppp_1", "eth0.2", "abcdefghijklmno"},
       {"abcdefghijklmnop", "eth 0", "eth0;", "eth0/1", "eth:0"}},
      {"application name",
       is_app_name,
       {"http", "qq_video", "bit-torrent", "App2", std::string(255, 'a')},
       {std::string(256, 'a'), "a.b", "a b", "--x y", "a/b"}},
      {"domain name",
       is_domain_name,
       {"example.com", "a-b.c0.org", "localhost", std::string(253, 'a'), "1e100.net",
        "123.example.com", "0x7f.example", "0xg.0.0.1", "10.0.0.1-a"},
       {std::string(254, 'a'), "a_b.com", "ex ample.com", "a.com/x", "*.a.com",
        // all labels numbers: the resolver reads an address, not the one shown
        "010.000.001.001", "0x7f.0.0.1", "0X7F.1", "127.1", "2130706433", "1.2.3.4", "1.2.3.4.",
        "."}},
      {"url keyword",
       is_url_keyword,
       {"example", "a.com/path", "x%20y", "under_score-+=,:@", std::string(511, 'k')},
       {std::string(512, 'k'), "a\"b", "a'b", "a\\b", "a~b", "a#b", "a*b", "a?b", "a!b", "a{b",
        "a]b", "a<b", "a>b", "a(b", "a&b", "tab\there", "\x7f", "caf\xc3\xa9"}},
      {"shell word",
       is_shell_word,
       {"tcp:443", "02:00:00:00:00:01", "10.0.0.0/24", "a=b", "50%", "x-y_z.+@,^",
        std::string(255, 'w')},
       {std::string(256, 'w'), "a(b)", "a)", "a*", "a?", "[ab]", "a]", "~root", "a!b", "a#b", "{a}",
        "a}", "a\"b", "a'b", "a\\b", "tab\there", "a\nb", "\x7f", "caf\xc3\xa9"}},
      {"time-zone offset",
       is_tz_offset,
       {"8", "+8", "-5", "+05:30", "12", "-3:45"},
       {"123", "+", "8:6", "8:60", "8:30x", "GMT+8", "+8;reboot", "8\n"}},
  };
  for (const Form &f : forms) {
    SCOPED_TRACE(f.name);
    // Null has its own line because the lists hold std::string, which cannot carry a null pointer.
    EXPECT_FALSE(f.check(nullptr));
    for (const std::string &t : f.good) EXPECT_TRUE(f.check(t.c_str())) << '"' << t << '"';
    // The quotes in the message make a trailing blank or newline visible, as in "8:05 " or "42\n".
    for (const std::string &t : f.bad) EXPECT_FALSE(f.check(t.c_str())) << '"' << t << '"';
    for (const std::string &t : kInjections) EXPECT_FALSE(f.check(t.c_str())) << '"' << t << '"';
  }
}

TEST(ValueChecks, AddressRangesRunInNumericOrder) {
  struct Case {
    const char *first;
    const char *last;
    bool range;
  } cases[] = {
      {"192.168.1.10", "192.168.1.20", true},
      {"192.168.1.10", "192.168.1.10", true},
      {"192.168.1.20", "192.168.1.10", false},
      // Compared as the parser stores them, these two would sort by their
      // last octet on a little-endian machine and come out the wrong way.
      {"192.168.1.200", "192.168.2.10", true},
      {"192.168.2.10", "192.168.1.200", false},
      {"0.0.0.0", "255.255.255.255", true},
      {"255.255.255.255", "0.0.0.0", false},
      {"192.168.1.10", "192.168.1.256", false},
      {"192.168.1.10", "", false},
      {"192.168.1.10;reboot", "192.168.1.20", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_ipv4_range(c.first, c.last), c.range) << c.first << " - " << c.last;
  // Each end is null once while the other is valid, so the refusal can only come from the null
  // one.
  EXPECT_FALSE(is_ipv4_range(nullptr, "192.168.1.20"));
  EXPECT_FALSE(is_ipv4_range("192.168.1.10", nullptr));
}

// The first octet lands in the top byte whatever the machine's byte order,
// so a mask of /24 reads 0xffffff00 and addresses compare numerically.
TEST(ValueChecks, AddressesParseInHostOrder) {
  const struct {
    const char *text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"192.168.1.10", true, 0xC0A8010Au},
      {"255.255.255.0", true, 0xFFFFFF00u},
      {"0.0.0.1", true, 0x00000001u},
      {"10.0.0.256", false, 0},
      {"010.0.0.1", false, 0},
      {"10.0.0.1 ", false, 0},
      {"", false, 0},
      {nullptr, false, 0},
  };
  for (const auto &c : cases) {
    // Reset for each row to a pattern that no row expects as its result, so a success that forgets
    // to store the address shows up, even for a small value like 0.0.0.1.
    uint32_t v = 0x5a5a5a5au;
    EXPECT_EQ(parse_ipv4_host_order(c.text, &v), c.ok) << (c.text ? c.text : "(null)");
    EXPECT_EQ(v, c.ok ? c.value : 0x5a5a5a5au) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
