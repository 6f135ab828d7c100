// The firewall layout, the three filters, port forwarding, DMZ and the
// per-WAN firewall on the real kernel tables of the device sandbox, with the
// rule tables in the private MariaDB: the exact command lines, the rules
// they leave in the kernel, repeated runs, and rows whose values must never
// reach a command line.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "firewall.h"
#include "fw_support.h"
#include "port_forward.h"

namespace {

using Lines = std::vector<std::string>;

// Expected in the log once for each enabled row a filter walks, before that row's rule and even
// when the row yields no rule. Rows that are switched off leave no such line, so counting these
// lines tells a refused row from a disabled one.
const char kFastNat[] = "echo '0' > /proc/fast_nat";
// UserTimeGroup rows: 1 a valid window on Monday and Sunday, 2 a window
// whose start is not a time of day.
const char kTimeGroups[] =
    "INSERT INTO UserTimeGroup VALUES (1, 'office', '08:00', '18:00', 1, 0, 0, 0, 0, 0, 1),"
    " (2, 'bad', '25:00', '18:00', 1, 1, 1, 1, 1, 1, 1)";
// Values that must not reach a command line, each in a row of its own.
const char *const kInjections[] = {"a;touch /tmp/x", "$(touch /tmp/x)", "`touch /tmp/x`", "a b"};

// Gives each test the same start: empty rule tables plus the two time groups, empty filter and DMZ
// settings, WAN 1 as the one link that is up, and a freshly laid out set of chains. Tests then
// change the settings or rows they need, run a netorchd command, and compare both the logged shell
// lines and the kernel's rules.
class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    fw::set_up_network();
    fw::reset_rule_tables();
    fw::sql(kTimeGroups);
    fw::write_config("firewall.conf", "");
    fw::write_config("dmz.conf", "");
    fw::write_config("wan.conf", "WAN1_CONN_TYPE=\"1\"\n");
    // Only WAN 1 may be up when a test starts. A name file left over for WAN 2 to 4 would bring
    // another link in, and the exact command lists below, which name eth1 alone, would no longer
    // match.
    for (int n = 2; n <= 4; n++) unlink(("/var/wan" + std::to_string(n) + "_name").c_str());
    init_firewall_chains();
    // Must come last: the steps above run shell commands of their own, and the tests compare the
    // whole log from its first line.
    devbox::clear_logs();
  }
  // Two of the injected values would create /tmp/x if a shell expanded them, and so would one DMZ
  // host value. access() returns 0 only when the file exists, so anything else passes.
  void TearDown() override { EXPECT_NE(access("/tmp/x", F_OK), 0) << "an injected command ran"; }
};

// SetUp has already laid the chains out once, so these are the second and third layouts. The
// comparison takes in each chain's full listing, so a doubled jump fails as surely as one out of
// place.
TEST_F(FirewallTest, LayoutJumpsStandInReverseOrderOfCreationAfterEveryRun) {
  for (int run = 0; run < 2; run++) {
    init_firewall_chains();
    EXPECT_EQ(devbox::iptables_rules("mangle", "FORWARD"),
              (Lines{"-A FORWARD -j wan4_qos_rule", "-A FORWARD -j wan3_qos_rule",
                     "-A FORWARD -j wan2_qos_rule", "-A FORWARD -j wan1_qos_rule",
                     "-A FORWARD -j qos_rule", "-A FORWARD -j user_behavior",
                     "-A FORWARD -j wan_macfilter", "-A FORWARD -j wan_ipfilter",
                     "-A FORWARD -j wan_urlfilter"}))
        << "run " << run;
    EXPECT_EQ(devbox::iptables_rules("filter", "INPUT"),
              (Lines{"-A INPUT -j wan4_webaccess", "-A INPUT -j wan3_webaccess",
                     "-A INPUT -j wan2_webaccess", "-A INPUT -j wan1_webaccess"}));
    Lines forward;
    // Gives eight jumps, from wan4_dmz, wan4_portfw down to wan1_dmz, wan1_portfw. The order
    // within a pair matters: a packet meets the DMZ chain of a link first, so in nat the DMZ wins
    // over a port forward for the same port.
    for (int n = 4; n >= 1; n--) {
      forward.push_back("-A FORWARD -j wan" + std::to_string(n) + "_dmz");
      forward.push_back("-A FORWARD -j wan" + std::to_string(n) + "_portfw");
    }
    EXPECT_EQ(devbox::iptables_rules("filter", "FORWARD"), forward);
    Lines prerouting;
    // The nat table has the same jumps under another chain name. "-A FORWARD" is 10 characters, so
    // substr(10) keeps " -j wan4_dmz" and the result reads "-A PREROUTING -j wan4_dmz".
    for (const std::string &r : forward) prerouting.push_back("-A PREROUTING" + r.substr(10));
    EXPECT_EQ(devbox::iptables_rules("nat", "PREROUTING"), prerouting);
  }
}

// The layout again over a running gateway: the mangle table is rebuilt with
// the behaviour rules in place, the filter user chains are emptied, the nat
// user chains keep what their owners put there, and no chain is doubled.
TEST_F(FirewallTest, LayoutAgainKeepsNatChainsAndRefillsBehaviour) {
  // No netorchd command follows in this test, so the rule checked below can come only from the
  // layout itself reading this row.
  fw::sql("INSERT INTO UserBehavior VALUES (1, 1, 0, 0, 0, 'qq', 0, 0, 0, '-1', '-1')");
  // Written the way iptables lists a rule, with the /32 and the "-m tcp" spelled out, so that one
  // string serves both to add the rule and to compare with the listing afterwards.
  const std::string nat_rule =
      "wan2_portfw -d 10.0.2.1/32 -p tcp -m tcp --dport 81 -j DNAT --to-destination "
      "192.168.1.30:80";
  ASSERT_EQ(devbox::run("iptables -t nat -A " + nat_rule), 0);
  // These two go into filter chains and must be gone after the layout, while the nat rule above
  // must survive it. wan2_portfw exists in both tables, so the test also shows that the two are
  // treated separately.
  ASSERT_EQ(devbox::run("iptables -A wan2_portfw -p tcp --dport 80 -j ACCEPT"), 0);
  ASSERT_EQ(devbox::run("iptables -A wan3_webaccess -p tcp --dport 80 -j DROP"), 0);

  init_firewall_chains();
  EXPECT_EQ(devbox::iptables_rules("mangle", "user_behavior").size(), 1u);
  EXPECT_TRUE(devbox::iptables_has("mangle",
                                   "user_behavior -m string --string QQ --algo bm -m string "
                                   "--string CFNetwork --algo bm -j DROP"));
  EXPECT_EQ(devbox::iptables_rules("nat", "wan2_portfw"), Lines{"-A " + nat_rule});
  EXPECT_TRUE(devbox::iptables_rules("filter", "wan2_portfw").empty());
  EXPECT_TRUE(devbox::iptables_rules("filter", "wan3_webaccess").empty());
  // Each chain once per table that has it.
  std::string out;
  // iptables-save prints the tables one after another and declares each chain on a line such as
  // ":wan1_portfw - [0:0]". Port forward and DMZ chains stand in both nat and filter, hence 2; the
  // others belong to one table.
  devbox::run("iptables-save", &out);
  const struct {
    const char *chain;
    size_t tables;
  } chains[] = {{":wan1_portfw ", 2},   {":wan4_dmz ", 2},      {":wan4_webaccess ", 1},
                {":wan_urlfilter ", 1}, {":user_behavior ", 1}, {":wan4_qos_rule ", 1}};
  for (const auto &c : chains) {
    size_t copies = 0;
    // The leading colon and trailing blank in the search text limit the match to declarations, so
    // jumps and rules that mention the chain are not counted. pos++ steps past the start of a hit;
    // without it the loop would find the same one forever.
    for (size_t pos = 0; (pos = out.find(c.chain, pos)) != std::string::npos; pos++) copies++;
    EXPECT_EQ(copies, c.tables) << c.chain;
  }
}

TEST_F(FirewallTest, UrlFilterCompilesEnabledValidRowsInOrder) {
  fw::write_config("firewall.conf", "URLFILTER_ENABLED=\"1\"\n");
  // Row 1 is good and has a time window, row 2 is switched off, and rows 3 and 4 are enabled but
  // have unusable time groups. Such a row must be dropped whole: compiling it without its window
  // would block the keyword at all hours.
  fw::sql(
      "INSERT INTO UrlFilter VALUES (1, 'blocked.example', '1', 1), (2, 'off.example', '-1', 0),"
      " (3, 'late.example', '2', 1), (4, 'nogroup.example', '99', 1)");
  int id = 10;
  // The ids run from 10 to 13, between the rows above and row 20 below, so a refused row in the
  // middle must not stop the walk before the last good one.
  for (const char *bad : kInjections)
    fw::sql("INSERT INTO UrlFilter VALUES (" + std::to_string(id++) + ", '" + bad + "', '-1', 1)");
  // The 7 in the last column still counts as enabled here. Port forwarding is stricter: its row
  // with status 2 gives no rule.
  fw::sql("INSERT INTO UrlFilter VALUES (20, 'second.example', '-1', 7)");

  fw::netorchd("urlfilter");
  // The comparison is exact down to the double blanks. The group has Monday first and Sunday last
  // in its columns, yet the days come out as "Sun,Mon".
  Lines expected{
      "iptables -t mangle -F wan_urlfilter",
      kFastNat,
      "iptables -A wan_urlfilter -t mangle -m string  --string  blocked.example --algo bm  -m time "
      " --timestart  08:00  --timestop 18:00  --weekdays  Sun,Mon -j DROP",
      kFastNat,  // 3: start time 25:00
      kFastNat,  // 4: names a time group that does not exist (empty times)
  };
  for (size_t i = 0; i < sizeof kInjections / sizeof *kInjections; i++)
    expected.push_back(kFastNat);
  expected.push_back(kFastNat);
  expected.push_back(
      "iptables -A wan_urlfilter -t mangle -m string  --string  second.example --algo bm     -j "
      "DROP");
  EXPECT_EQ(devbox::shell_lines(), expected);

  // The log shows only what was run, not whether iptables took it, so the kernel is asked as well.
  // Of the eight enabled rows just 1 and 20 may leave a rule.
  EXPECT_EQ(devbox::iptables_rules("mangle", "wan_urlfilter").size(), 2u);
  EXPECT_TRUE(
      devbox::iptables_has("mangle",
                           "wan_urlfilter -m string --string blocked.example --algo bm -m time"
                           " --timestart 08:00 --timestop 18:00 --weekdays Sun,Mon -j DROP"));
  EXPECT_TRUE(devbox::iptables_has(
      "mangle", "wan_urlfilter -m string --string second.example --algo bm -j DROP"));

  // Any other switch value empties the chain and adds nothing.
  for (const char *conf : {"URLFILTER_ENABLED=\"2\"\n", "URLFILTER_ENABLED=\"0\"\n", ""}) {
    fw::write_config("firewall.conf", conf);
    devbox::clear_logs();
    fw::netorchd("urlfilter");
    // With the filter off the rows are not walked at all, so even the fast_nat line is missing.
    // The value 2 counts as off here, while for the IP and MAC filters it means blacklist.
    EXPECT_EQ(devbox::shell_lines(), Lines{"iptables -t mangle -F wan_urlfilter"}) << conf;
    EXPECT_TRUE(devbox::iptables_rules("mangle", "wan_urlfilter").empty()) << conf;
  }
}

TEST_F(FirewallTest, IpFilterBuildsOneRulePerProtocolAndSkipsBadRows) {
  fw::write_config("firewall.conf", "IPPORTFILTER_ENABLED=\"2\"\n");
  // The sixth column picks the protocol: 0 is TCP, 1 is UDP, 2 is one rule for each, and 3 gives
  // none. Rows 6 to 10 each break a single rule: text after the address, text after the port, a
  // port above 65535, a time group with a bad start, and a port with a leading zero.
  fw::sql(
      "INSERT INTO IpFilter VALUES"
      " (1, '192.168.1.10', '192.168.1.19', '1000', '2000', 0, '1', 1),"
      " (2, '192.168.1.30', '192.168.1.39', '53', '53', 1, '-1', 1),"
      " (3, '192.168.1.40', '192.168.1.49', '80', '443', 2, '-1', 1),"
      " (4, '192.168.1.50', '192.168.1.59', '80', '80', 3, '-1', 1),"
      " (5, '192.168.1.60', '192.168.1.69', '80', '80', 0, '-1', 0),"
      " (6, '1.1.1.1;id', '1.1.1.2', '80', '80', 0, '-1', 1),"
      " (7, '1.1.1.1', '1.1.1.2', '80;id', '80', 0, '-1', 1),"
      " (8, '1.1.1.1', '1.1.1.2', '80', '70000', 0, '-1', 1),"
      " (9, '1.1.1.1', '1.1.1.2', '80', '80', 0, '2', 1),"
      " (10, '1.1.1.1', '1.1.1.2', '080', '80', 1, '-1', 1)");
  fw::netorchd("ipfilter");
  // The blanks before -j are where row 1 has its time match; with time group '-1' nothing stands
  // there and the rule holds at all hours.
  const std::string udp53 =
      "iptables -A wan_ipfilter -t mangle  -p UDP -m iprange --src-range 192.168.1.30-192.168.1.39"
      " --dport 53:53      -j DROP";
  EXPECT_EQ(devbox::shell_lines(),
            (Lines{"iptables -t mangle -F wan_ipfilter", kFastNat,
                   "iptables -A wan_ipfilter -t mangle  -p TCP -m iprange --src-range "
                   "192.168.1.10-192.168.1.19 --dport 1000:2000  -m time --timestart\t08:00\t"
                   "--timestop 18:00  --weekdays  Sun,Mon  -j DROP",
                   kFastNat, udp53, kFastNat,
                   "iptables -A wan_ipfilter -t mangle  -p TCP -m iprange --src-range "
                   "192.168.1.40-192.168.1.49 --dport 80:443      -j DROP",
                   "iptables -A wan_ipfilter -t mangle  -p UDP -m iprange --src-range "
                   "192.168.1.40-192.168.1.49 --dport 80:443      -j DROP",
                   kFastNat,                                          // protocol 3: no rule
                   kFastNat, kFastNat, kFastNat, kFastNat, kFastNat,  // rows 6 to 10
                   // blacklist: the shared whitelist DROP is removed, not added
                   "iptables -D FORWARD -t  mangle -o eth1 -j DROP"}));
  // Row 1 and row 2 give one rule each and row 3 gives two, one per protocol.
  EXPECT_EQ(devbox::iptables_rules("mangle", "wan_ipfilter").size(), 4u);
  EXPECT_TRUE(
      devbox::iptables_has("mangle",
                           "wan_ipfilter -p tcp -m iprange --src-range "
                           "192.168.1.10-192.168.1.19 -m tcp --dport 1000:2000 -m time "
                           "--timestart 08:00 --timestop 18:00 --weekdays Sun,Mon -j DROP"));
  EXPECT_TRUE(devbox::iptables_has("mangle",
                                   "wan_ipfilter -p udp -m iprange --src-range "
                                   "192.168.1.40-192.168.1.49 -m udp --dport 80:443 -j DROP"));

  // Whitelist: the same rows accept, and every WAN that is up gets one DROP.
  fw::write_config("firewall.conf", "IPPORTFILTER_ENABLED=\"1\"\n");
  // The second run finds the DROP of the first still in FORWARD, which the flush of wan_ipfilter
  // does not touch. Only removing it before adding it keeps the count at one.
  for (int run = 0; run < 2; run++) fw::netorchd("ipfilter");
  EXPECT_TRUE(devbox::iptables_has("mangle",
                                   "wan_ipfilter -p udp -m iprange --src-range "
                                   "192.168.1.30-192.168.1.39 -m udp --dport 53 -j ACCEPT"));
  EXPECT_EQ(fw::take_copies("mangle", "FORWARD -o eth1 -j DROP"), 1);
}

TEST_F(FirewallTest, MacFilterAcceptsOnlyMacAddresses) {
  fw::write_config("firewall.conf", "MACFILTER_ENABLED=\"2\"\n");
  // Row 2 has text after a good address and row 3 has five pairs instead of six; both are refused.
  // Upper and lower case are both taken, and the command carries the address as it was stored.
  fw::sql(
      "INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '1', 1),"
      " (2, 'aa:bb:cc:dd:ee:ff;id', '-1', 1), (3, 'AA:BB:CC:DD:EE', '-1', 1),"
      " (4, 'aa:bb:cc:dd:ee:02', '-1', 1), (5, 'aa:bb:cc:dd:ee:03', '-1', 0)");
  fw::netorchd("macfilter");
  EXPECT_EQ(
      devbox::shell_lines(),
      (Lines{
          "iptables -t mangle -F wan_macfilter", kFastNat,
          "iptables -A wan_macfilter -t mangle -m mac --mac-source AA:BB:CC:DD:EE:01  -m time "
          " --timestart  08:00  --timestop 18:00  --weekdays  Sun,Mon   -j DROP",
          kFastNat, kFastNat, kFastNat,
          "iptables -A wan_macfilter -t mangle -m mac --mac-source aa:bb:cc:dd:ee:02       -j DROP",
          "iptables -D FORWARD -t  mangle -o eth1 -j DROP"}));
  EXPECT_TRUE(devbox::iptables_has("mangle",
                                   "wan_macfilter -m mac --mac-source aa:bb:cc:dd:ee:02 -j DROP"));
  // Row 1 and row 4 only.
  EXPECT_EQ(devbox::iptables_rules("mangle", "wan_macfilter").size(), 2u);
}

// The whitelist default DROP of a link belongs to both filters.
TEST_F(FirewallTest, WhitelistDropStaysWhileEitherFilterIsAWhitelist) {
  // Each case sets both filter modes, puts drops_before copies of the DROP in place, runs one
  // command and counts what is left. The result is 1 exactly where either mode is "1", whichever
  // filter the command rebuilds; so ipfilter with its own mode at 0 must still keep the DROP for a
  // MAC whitelist.
  const struct {
    const char *ip_mode, *mac_mode, *command;
    int drops_before, drops_after;
  } cases[] = {
      {"1", "0", "ipfilter", 0, 1},
      {"1", "0", "ipfilter", 1, 1},
      {"0", "1", "ipfilter", 1, 1},   // the MAC whitelist still needs it
      {"1", "0", "macfilter", 1, 1},  // and the IP whitelist too
      {"0", "0", "ipfilter", 1, 0},
      {"0", "0", "macfilter", 1, 0},
      {"2", "2", "macfilter", 1, 0},
      {"0", "0", "firewall", 1, 0},  // a switched-off whitelist stops dropping
      {"1", "1", "firewall", 0, 1},
      {"1", "1", "firewall", 1, 1},
      {"0", "1", "firewall", 0, 1},
  };
  for (const auto &c : cases) {
    fw::write_config("firewall.conf", std::string("IPPORTFILTER_ENABLED=\"") + c.ip_mode +
                                          "\"\nMACFILTER_ENABLED=\"" + c.mac_mode + "\"\n");
    // Stands for a DROP left by an earlier run. The loop clears nothing between cases, so the
    // starting count is right only because take_copies leaves none of the copies it counted.
    for (int i = 0; i < c.drops_before; i++)
      ASSERT_EQ(devbox::run("iptables -t mangle -A FORWARD -o eth1 -j DROP"), 0);
    fw::netorchd(c.command);
    EXPECT_EQ(fw::take_copies("mangle", "FORWARD -o eth1 -j DROP"), c.drops_after)
        << c.command << " ip " << c.ip_mode << " mac " << c.mac_mode << " before "
        << c.drops_before;
  }
}

TEST_F(FirewallTest, PortForwardCompilesRowsOfThisWanAndTheWebAccess) {
  fw::write_config("firewall.conf", "PORTFW_ENABLED=\"1\"\n");
  fw::write_config("wan.conf",
                   "WAN1_CONN_TYPE=\"1\"\nWAN1_WEB_WAN_ACCESS=\"1\"\n"
                   "WAN1_WEB_WAN_ACCESS_PORT=\"8080\"\n");
  // The fourth column is the protocol, with the same meaning as in IpFilter. The last but one is
  // the link: 0 means any WAN, otherwise the WAN's number. So WAN 1 gets row 1 twice, for TCP and
  // UDP, and row 7 once; the rest belong elsewhere or are refused.
  fw::sql(
      "INSERT INTO PortForward VALUES"
      " (1, 'a', '192.168.1.20', 2, 8001, 8002, 9001, 9002, 0, 1),"
      " (2, 'b', '192.168.1.21', 0, 100, 100, 200, 200, 2, 1),"  // another WAN
      " (3, 'c', '192.168.1.22', 1, 101, 101, 201, 201, 1, 2),"  // status 2
      " (4, 'd', '192.168.1.23;id', 0, 102, 102, 202, 202, 0, 1),"
      " (5, 'e', '192.168.1.24', 3, 103, 103, 203, 203, 0, 1),"  // protocol 3
      " (6, 'f', '192.168.1.25', 0, 70000, 70000, 204, 204, 0, 1),"
      " (7, 'g', '192.168.1.26', 0, 300, 300, 400, 400, 1, 1)");
  for (int run = 0; run < 2; run++) {
    devbox::clear_logs();
    fw::netorchd("portfw");
    // Each forward is a pair. The nat rule matches the WAN address and outer port; the filter rule
    // names the LAN host and inner port, because FORWARD sees the packet after the DNAT. For row
    // 1, 8001:8002 in nat becomes 9001:9002 in filter. The flushes come first, which is why a
    // second run logs the same lines and leaves no extra rules.
    EXPECT_EQ(
        devbox::shell_lines(),
        (Lines{
            "iptables -F  wan1_portfw", "iptables -F  wan1_webaccess",
            "iptables -t nat -F  wan1_portfw",
            "iptables  -A wan1_portfw -t nat -p TCP -d 10.0.1.1 --dport 8001:8002  -j DNAT --to "
            "192.168.1.20:9001-9002",
            "iptables  -A wan1_portfw  -i eth1 -d 192.168.1.20 -p TCP --dport 9001:9002 -j ACCEPT",
            "iptables  -A wan1_portfw -t nat -p UDP -d 10.0.1.1 --dport 8001:8002  -j DNAT --to "
            "192.168.1.20:9001-9002",
            "iptables  -A wan1_portfw  -i eth1 -d 192.168.1.20 -p UDP --dport 9001:9002 -j ACCEPT",
            "iptables  -A wan1_portfw -t nat -p TCP -d 10.0.1.1 --dport 300:300  -j DNAT --to "
            "192.168.1.26:400-400",
            "iptables  -A wan1_portfw  -i eth1 -d 192.168.1.26 -p TCP --dport 400:400 -j ACCEPT",
            "iptables -A wan1_portfw -t nat -p TCP -d 10.0.1.1 --dport 8080  -j DNAT --to "
            "192.168.1.1:80 ",
            "iptables -A wan1_webaccess  -i eth1 -d 192.168.1.1 -p TCP --dport 80 -j ACCEPT",
            "iptables -A wan1_portfw -t nat -p UDP -d 10.0.1.1 --dport 69  -j  DNAT --to "
            "0.0.0.0:80 "}))
        << "run " << run;
    // Two for row 1, one for row 7, one for web access on port 8080 and one for UDP port 69. In
    // filter, the three forwards have their ACCEPT in wan1_portfw, while web access has its own in
    // wan1_webaccess.
    EXPECT_EQ(devbox::iptables_rules("nat", "wan1_portfw").size(), 5u);
    EXPECT_EQ(devbox::iptables_rules("filter", "wan1_portfw").size(), 3u);
    EXPECT_EQ(devbox::iptables_rules("filter", "wan1_webaccess").size(), 1u);
  }
  EXPECT_TRUE(devbox::iptables_has("nat",
                                   "wan1_portfw -d 10.0.1.1 -p tcp --dport 8080 -j DNAT "
                                   "--to-destination 192.168.1.1:80"));
  EXPECT_TRUE(devbox::iptables_has("nat",
                                   "wan1_portfw -d 10.0.1.1 -p udp --dport 69 -j DNAT "
                                   "--to-destination 0.0.0.0:80"));

  // WAN 2 up too: it gets the rows for every WAN and its own, not WAN 1's,
  // and its own (blocked) web access.
  ASSERT_EQ(devbox::run("ip addr replace 10.0.2.1/24 dev eth4"), 0);
  // The link counts as up through this file, and its rules take their destination from the address
  // just set on eth4, so both are needed before the run.
  ASSERT_TRUE(devbox::write_file("/var/wan2_name", "WAN2_TYPE=1\nWAN2_IFNAME=eth4\n"));
  fw::netorchd("portfw");
  unlink("/var/wan2_name");
  // Rows 1 and 2 give three nat rules, two for row 1's protocols and one for row 2. The web access
  // block and the UDP port 69 rule make five; filter holds the three forwards.
  EXPECT_EQ(devbox::iptables_rules("nat", "wan2_portfw").size(), 5u);
  EXPECT_EQ(devbox::iptables_rules("filter", "wan2_portfw").size(), 3u);
  for (const char *proto : {"tcp", "udp"})
    EXPECT_TRUE(
        devbox::iptables_has("filter", std::string("wan2_portfw -i eth4 -d 192.168.1.20 -p ") +
                                           proto + " --dport 9001:9002 -j ACCEPT"));
  EXPECT_TRUE(devbox::iptables_has("nat",
                                   "wan2_portfw -d 10.0.2.1 -p tcp --dport 100:100 -j DNAT "
                                   "--to-destination 192.168.1.21:200-200"));
  EXPECT_TRUE(devbox::iptables_has(
      "filter", "wan2_portfw -i eth4 -d 192.168.1.21 -p tcp --dport 200:200 -j ACCEPT"));
  EXPECT_TRUE(devbox::iptables_has("nat",
                                   "wan2_portfw -d 10.0.2.1 -p tcp --dport 80 -j DNAT "
                                   "--to-destination 0.0.0.0:80"));
  EXPECT_TRUE(devbox::iptables_has(
      "filter", "wan2_webaccess -i eth4 -d 192.168.1.1 -p tcp --dport 80 -j DROP"));
  // Bringing WAN 2 up rebuilds WAN 1 as well, and row 2 must not leak into it.
  EXPECT_EQ(devbox::iptables_rules("nat", "wan1_portfw").size(), 5u);
  EXPECT_FALSE(devbox::iptables_has("nat",
                                    "wan1_portfw -d 10.0.1.1 -p tcp --dport 100:100 -j DNAT "
                                    "--to-destination 192.168.1.21:200-200"));
}

// Remote web access: on only with a valid port and LAN address; anything
// else is the blocking pair.
TEST_F(FirewallTest, RemoteWebAccessFallsBackToTheBlock) {
  const std::string open_nat =
      "wan1_portfw -d 10.0.1.1 -p tcp --dport 8080 -j DNAT --to-destination 192.168.1.1:80";
  const std::string open_in = "wan1_webaccess -i eth1 -d 192.168.1.1 -p tcp --dport 80 -j ACCEPT";
  const std::string block_nat =
      "wan1_portfw -d 10.0.1.1 -p tcp --dport 80 -j DNAT --to-destination 0.0.0.0:80";
  const std::string block_in = "wan1_webaccess -i eth1 -d 192.168.1.1 -p tcp --dport 80 -j DROP";
  // Only access "1" with a whole number in range opens it. 65536 is one past the highest port, and
  // "80;id" starts with a good port, so a check that stops at the first non-digit would let it
  // through.
  const struct {
    const char *access, *port;
    bool open;
  } cases[] = {
      {"1", "8080", true},   {"0", "8080", false},  {"1", "", false},     {"1", "80;id", false},
      {"1", "$(id)", false}, {"1", "65536", false}, {"2", "8080", false},
  };
  for (const auto &c : cases) {
    fw::write_config("wan.conf", std::string("WAN1_CONN_TYPE=\"1\"\nWAN1_WEB_WAN_ACCESS=\"") +
                                     c.access + "\"\nWAN1_WEB_WAN_ACCESS_PORT=\"" + c.port +
                                     "\"\n");
    fw::netorchd("portfw");
    std::string what = std::string(c.access) + "/" + c.port;
    EXPECT_EQ(devbox::iptables_has("nat", open_nat), c.open) << what;
    EXPECT_EQ(devbox::iptables_has("filter", open_in), c.open) << what;
    EXPECT_EQ(devbox::iptables_has("nat", block_nat), !c.open) << what;
    EXPECT_EQ(devbox::iptables_has("filter", block_in), !c.open) << what;
    // The cases run on the same chains, so a rule left from the case before would make this 2.
    EXPECT_EQ(devbox::iptables_rules("filter", "wan1_webaccess").size(), 1u) << what;
  }

  // Without a LAN address access cannot be opened: only the WAN-side block.
  ASSERT_EQ(devbox::run("ip addr del 192.168.1.1/24 dev br0"), 0);
  fw::write_config("wan.conf", "WAN1_WEB_WAN_ACCESS=\"1\"\nWAN1_WEB_WAN_ACCESS_PORT=\"8080\"\n");
  devbox::clear_logs();
  fw::netorchd("portfw");
  // Put back straight after the run and before the checks, since the expected rules of other tests
  // name 192.168.1.1.
  ASSERT_EQ(devbox::run("ip addr add 192.168.1.1/24 dev br0"), 0);
  EXPECT_TRUE(devbox::iptables_has("nat", block_nat));
  // The INPUT rule needs the LAN address as its destination, so without one it cannot be written;
  // the nat block uses the WAN address and still stands.
  EXPECT_TRUE(devbox::iptables_rules("filter", "wan1_webaccess").empty());
  // "--to :" is what a DNAT target looks like when the address before the port is empty.
  for (const std::string &line : devbox::shell_lines())
    EXPECT_EQ(line.find("--to :"), std::string::npos) << line;
}

TEST_F(FirewallTest, DmzSendsTheWanAddressToOneValidHost) {
  const struct {
    const char *conf;
    bool dmz;
  } cases[] = {
      {"DMZ_ENABLED=\"1\"\nDMZ_HOST=\"192.168.1.50\"\n", true},
      {"DMZ_ENABLED=1\nDMZ_HOST=192.168.1.50\n", true},
      {"DMZ_ENABLED=\"1\"\nDMZ_HOST=\"0.0.0.0\"\n", false},
      {"DMZ_ENABLED=\"2\"\nDMZ_HOST=\"192.168.1.50\"\n", false},
      {"DMZ_ENABLED=\"1\"\nDMZ_HOST=\"192.168.1.50;id\"\n", false},
      {"DMZ_ENABLED=\"1\"\nDMZ_HOST=\"$(touch /tmp/x)\"\n", false},
      {"DMZ_ENABLED=\"1\"\n", false},
      {"", false},
  };
  for (const auto &c : cases) {
    fw::write_config("dmz.conf", c.conf);
    devbox::clear_logs();
    fw::netorchd("dmz");
    // The two flushes are expected even when the DMZ is off, as they are what removes the rules of
    // a case that had it on.
    Lines expected{"iptables -F  wan1_dmz", "iptables -t nat -F  wan1_dmz"};
    if (c.dmz) {
      expected.push_back(
          "iptables -A wan1_dmz -t nat -p ALL -d 10.0.1.1 -j DNAT --to 192.168.1.50 ");
      expected.push_back("iptables -A wan1_dmz  -i eth1 -d 192.168.1.50 -p all -j ACCEPT");
    }
    EXPECT_EQ(devbox::shell_lines(), expected) << c.conf;
    // The first case has a rule and later ones must have none, so this also checks that switching
    // off takes effect. The filter check names no protocol, because "-p all" matches any and
    // iptables keeps no match for it.
    EXPECT_EQ(devbox::iptables_rules("nat", "wan1_dmz").size(), c.dmz ? 1u : 0u) << c.conf;
    EXPECT_EQ(devbox::iptables_has("filter", "wan1_dmz -i eth1 -d 192.168.1.50 -j ACCEPT"), c.dmz)
        << c.conf;
  }
}

// The rules the per-WAN firewall adds to built-in chains, as iptables -C/-D
// take them, each of which must exist exactly once after any number of runs.
const char *const kLinkRules[][2] = {
    {"nat", "POSTROUTING -o eth1 -j MASQUERADE"},
    {"filter", "INPUT ! -i eth1 -j ACCEPT"},
    {"filter", "INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT"},
    {"filter", "FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"},
    {"filter", "FORWARD -p 50 -i eth1 -o br0 -j ACCEPT"},
    {"filter", "FORWARD -i eth1 -m state --state ESTABLISHED,RELATED -j ACCEPT"},
    {"filter", "INPUT -i eth1 -d 192.168.1.1 -p udp --sport 67 --dport 67 -j ACCEPT"},
};

TEST_F(FirewallTest, FirewallCommandRebuildsEachLinkOnce) {
  fw::write_config("firewall.conf", "IPPORTFILTER_ENABLED=\"1\"\nMACFILTER_ENABLED=\"1\"\n");
  // The log is cleared before each run, so the lines checked below are those of the second run,
  // while the rule counts at the end cover both runs together.
  for (int run = 0; run < 2; run++) {
    devbox::clear_logs();
    fw::netorchd("firewall");
  }
  Lines lines = devbox::shell_lines();
  ASSERT_GE(lines.size(), 4u);
  // The clients are stopped before any rule is touched.
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{"killall gatekeep_check.sh", "killall -15 wifidog", "killall -9 nimbus_check.sh",
                   "killall -9 nimbus"}));
  // The link's own steps, in this order (other features' lines in between).
  const Lines steps{
      "iptables -t nat -D POSTROUTING -o eth1 -j MASQUERADE",
      "iptables -t nat -A POSTROUTING -o eth1 -j MASQUERADE",
      "iptables -t mangle -F wan_urlfilter",
      "iptables -t mangle -F wan_ipfilter",
      "iptables -t mangle -F wan_macfilter",
      "iptables -F  wan1_portfw",
      "iptables -F  wan1_dmz",
      "iptables -D INPUT  ! -i  eth1 -j ACCEPT",
      "iptables -A INPUT  ! -i  eth1 -j ACCEPT",
      "iptables -D INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT",
      "iptables -A INPUT -m state --state ESTABLISHED,RELATED -j ACCEPT",
      "iptables -D FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
      "iptables -I FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu",
      "iptables -D FORWARD -p 50 -i eth1 -o br0 -j ACCEPT",
      "iptables -A FORWARD -p 50 -i eth1 -o br0 -j ACCEPT",
      "iptables -D FORWARD -t  mangle -o eth1 -j DROP",  // MAC whitelist
      "iptables -A FORWARD -t  mangle -o eth1 -j DROP",
      "iptables -D FORWARD -t  mangle -o eth1 -j DROP",  // IP whitelist
      "iptables -A FORWARD -t  mangle -o eth1 -j DROP",
      "iptables  -D FORWARD -i eth1 -m state --state ESTABLISHED,RELATED -j ACCEPT",
      "iptables  -A FORWARD -i eth1 -m state --state ESTABLISHED,RELATED -j ACCEPT",
      "iptables -D INPUT  -i eth1 -d 192.168.1.1 -p UDP --sport 67 --dport 67 -j ACCEPT",
      "iptables -A INPUT  -i eth1 -d 192.168.1.1 -p UDP --sport 67 --dport 67 -j ACCEPT",
      "echo \"1\" >/var/run/link1",
  };
  // Walks the log once and moves on only when a line equals the step being waited for, so other
  // lines may stand between. The whitelist DROP is removed and added twice in the steps, once per
  // filter, and the log must hold both rounds. If a step is missing, at stays on it and the
  // message names it; all 24 found means success.
  size_t at = 0;
  for (const std::string &line : lines)
    if (at < steps.size() && line == steps[at]) at++;
  EXPECT_EQ(at, steps.size()) << "missing or out of order: "
                              << (at < steps.size() ? steps[at] : "");

  EXPECT_EQ(devbox::read_file("/var/run/link1"), "1\n");
  ASSERT_FALSE(devbox::iptables_rules("filter", "FORWARD").empty());
  // The clamp is put in with -I while the others use -A. It has to stand ahead of the jumps to the
  // link chains, because a SYN accepted there would leave the chain with its MSS unchanged.
  EXPECT_NE(devbox::iptables_rules("filter", "FORWARD")[0].find("TCPMSS"), std::string::npos);
  // Each rule is deleted before it is added. These chains are built in and shared, so they cannot
  // simply be flushed the way the user chains are.
  for (const auto &r : kLinkRules) EXPECT_EQ(fw::take_copies(r[0], r[1]), 1) << r[1];
  EXPECT_EQ(fw::take_copies("mangle", "FORWARD -o eth1 -j DROP"), 1);
}

TEST_F(FirewallTest, FirewallCommandStartsClientsOnlyWithALinkUp) {
  // Every WAN port bridged: nothing is stopped or rebuilt.
  fw::write_config("wan.conf",
                   "CLOUD_ENABLE=\"1\"\nWAN1_CONN_TYPE=\"3\"\nWAN2_CONN_TYPE=\"3\"\n"
                   "WAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=\"3\"\n");
  // Connection type 3 on all four ports ends the command before its first step, so not even the
  // stop commands are logged, although the cloud is enabled.
  fw::netorchd("firewall");
  EXPECT_TRUE(devbox::shell_lines().empty());

  // No link up: the clients are stopped and stay stopped.
  fw::write_config("wan.conf", "CLOUD_ENABLE=\"1\"\nWAN1_CONN_TYPE=\"1\"\n");
  // WAN 1 is configured but has no name file, so it does not count as up. The run before logged
  // nothing, so the four stop lines are all the log may hold.
  ASSERT_EQ(unlink("/var/wan1_name"), 0);
  fw::netorchd("firewall");
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_TYPE=1\nWAN1_IFNAME=eth1\n"));
  EXPECT_EQ(devbox::shell_lines(), (Lines{"killall gatekeep_check.sh", "killall -15 wifidog",
                                          "killall -9 nimbus_check.sh", "killall -9 nimbus"}));

  // A link up: with the cloud on, the cloud client, its watchdog and the
  // delayed event are started last, in this order; with it off, none.
  const Lines cloud_start{"/bin/nimbus > /dev/null 2>&1 &",
                          "/usr/sbin/nimbus_check.sh > /dev/null 2>&1 &",
                          "(sleep 15;herald 5 0) >/dev/null 2>&1 &"};
  devbox::clear_logs();
  fw::netorchd("firewall");
  Lines lines = devbox::shell_lines();
  // Guards the iterator arithmetic below: with fewer than three lines, end() - 3 would lie before
  // the start of the vector.
  ASSERT_GE(lines.size(), cloud_start.size());
  EXPECT_EQ(Lines(lines.end() - 3, lines.end()), cloud_start);
  // The captive portal is rebuilt after the links, before the cloud client.
  auto at = [&](const std::string &l) {
    // A line that is absent gives lines.size(), so a missing link flag or a missing ebtables flush
    // fails the comparisons below instead of passing.
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  EXPECT_LT(at("echo \"1\" >/var/run/link1"), at("ebtables -F"));
  EXPECT_LT(at("ebtables -F"), static_cast<long>(lines.size()) - 3);
  // The clients are started in the background, so the call may come after netorchd has returned
  // and has to be waited for.
  EXPECT_TRUE(devbox::wait_for_call("nimbus"));
  EXPECT_TRUE(devbox::wait_for_call("nimbus_check.sh"));

  fw::write_config("wan.conf", "CLOUD_ENABLE=\"0\"\nWAN1_CONN_TYPE=\"1\"\n");
  devbox::clear_logs();
  fw::netorchd("firewall");
  for (const std::string &line : devbox::shell_lines())
    for (const std::string &start : cloud_start) EXPECT_NE(line, start);
  // Without this, a run that did nothing at all would pass the loop above.
  EXPECT_FALSE(devbox::shell_lines_starting("echo \"1\" >/var/run/link1").empty());
}

// The pause after stopping the clients comes from the settings; a value
// below 1 is no pause (a negative one must not turn into an hour's wait).
TEST_F(FirewallTest, FirewallPauseFollowsTheSetting) {
  const std::string conf = devbox::read_file("/etc/gateway.conf");
  const std::string zero = "FIREWALL_STOP_PAUSE_MS=\"0\"";
  // The edits below rely on this: replace() at npos would throw.
  ASSERT_NE(conf.find(zero), std::string::npos);
  // The lower bound proves that the pause was taken, the upper one that it was not longer than
  // set. With "-1" only the upper bound says anything.
  const struct {
    const char *ms;
    double min_s, max_s;
  } cases[] = {{"-1", 0, 3}, {"1200", 1.2, 5}};
  ASSERT_EQ(unlink("/var/wan1_name"), 0);  // no link: the pause is most of the run
  for (const auto &c : cases) {
    std::string edited = conf;
    edited.replace(edited.find(zero), zero.size(),
                   std::string("FIREWALL_STOP_PAUSE_MS=\"") + c.ms + "\"");
    ASSERT_TRUE(devbox::write_file("/etc/gateway.conf", edited, 0600));
    timespec t0, t1;
    // The monotonic clock does not jump when the system time is set, so the difference is the real
    // time spent.
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int status = 0;
    fw::netorchd("firewall", &status);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.2 s is 2 - 0.7 =
    // 1.3 s.
    double took = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
    EXPECT_GE(took, c.min_s) << c.ms;
    EXPECT_LT(took, c.max_s) << c.ms;
  }
  // The settings file and the link's name file are shared with the other tests, so both go back to
  // what they were.
  ASSERT_TRUE(devbox::write_file("/etc/gateway.conf", conf, 0600));
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_TYPE=1\nWAN1_IFNAME=eth1\n"));
}

TEST_F(FirewallTest, LinkOnAnotherInterfaceNamesItsPhysicalPortForDhcp) {
  // Makes the interface only if it is not there yet, so the test can run again in the same
  // sandbox. A veth end named ppp0 will do, as only the name matters to the rules.
  ASSERT_EQ(devbox::run(
                "ip link show ppp0 >/dev/null 2>&1 || ip link add ppp0 type veth peer name ppp0x"),
            0);
  // Two interfaces are in play for one link: masquerading follows the ppp0 passed in, while the
  // DHCP rule is for eth1, the port that belongs to WAN number 1.
  apply_wan_firewall("ppp0", 1);
  EXPECT_TRUE(devbox::iptables_has("nat", "POSTROUTING -o ppp0 -j MASQUERADE"));
  EXPECT_TRUE(devbox::iptables_has(
      "filter", "INPUT -i eth1 -d 192.168.1.1 -p udp --sport 67 --dport 67 -j ACCEPT"));

  // A WAN number outside 1 to 4 has no port: no DHCP rule, the flag is written.
  devbox::clear_logs();
  apply_wan_firewall("eth1", 0);
  for (const std::string &line : devbox::shell_lines())
    EXPECT_EQ(line.find("--sport 67"), std::string::npos) << line;
  EXPECT_EQ(devbox::read_file("/var/run/link0"), "1\n");
}

// The addresses and the WAN number are good, so only the name can be the reason for refusing. None
// of the three functions may run even its flush. The last name has 21 characters, and Linux allows
// 15.
TEST_F(FirewallTest, InterfaceNamesThatAreNotNamesRunNothing) {
  for (const char *ifname : {"eth1 x", "eth1;id", "$(id)", "", "averyveryverylongname"}) {
    devbox::clear_logs();
    apply_wan_firewall(ifname, 1);
    apply_port_forward(1, ifname, "10.0.1.1", "192.168.1.1");
    apply_dmz(1, "10.0.1.1", ifname);
    EXPECT_TRUE(devbox::shell_lines().empty()) << ifname;
  }
}

}  // namespace
