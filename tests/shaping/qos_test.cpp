// Traffic shaping in the device sandbox: HTB trees really built by tc, MARK
// rules really in the mangle chains, IpQoS rows from the private MariaDB,
// application classes from a real signature file. The sfq qdisc, the fw
// classifier and the ndpi match do not exist in this kernel: their lines are
// checked as recorded and shown to be refused for the missing kind only.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "qos.h"
#include "shaping_support.h"

using namespace shaping;

namespace {

class QosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    load_rule_tables({"IpQoS", "UserIpGroup", "UserTimeGroup"});
    clear_config();
    reset_netfilter_and_tc();
    make_lan_bridge("192.168.1.1/24");
    make_signature_file(SHAPING_FIXTURES "/dpilib_apps.sql");
    devbox::clear_logs();
  }

  // Runs apply_qos and returns what it printed.
  std::string shape(const char *ifname, int n) {
    testing::internal::CaptureStdout();
    apply_qos(ifname, n);
    return testing::internal::GetCapturedStdout();
  }
};

// Class ids of a device as the kernel holds them.
std::set<std::string> class_ids(const std::string &dev) {
  std::set<std::string> ids;
  std::string text = output_of("tc class show dev " + dev);
  size_t pos = 0;
  while ((pos = text.find("class htb ", pos)) != std::string::npos) {
    pos += 10;
    ids.insert(text.substr(pos, text.find(' ', pos) - pos));
  }
  return ids;
}

// The tc or iptables line recorded in the shell log, run again by hand
// without its redirection: what the kernel answers.
std::string rerun(const std::string &line) {
  std::string cmd = line.substr(0, line.find(" > /dev/null"));
  return output_of(cmd);
}

const char kTwoLinks[] =
    "WAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\nWAN3_UP_BW=\"4000\"\nWAN3_DW_BW=\"8000\"\n"
    "WAN2_DW_BW=\"50000\"\n";

}  // namespace

TEST_F(QosTest, RootTreesOfTheLinkAndTheLan) {
  write_config("wan.conf", kTwoLinks);
  set_wan_up(1, "eth1");
  set_wan_up(3, "eth3");  // WAN 2 has a bandwidth but is not up: not counted
  shape("eth1", 1);

  const std::vector<std::string> expected = {
      "tc qdisc del dev  eth1 root >/dev/null 2>&1",
      "tc qdisc del dev  br0 root >/dev/null 2>&1",
      "iptables -t mangle -F  qos_rule",
      "iptables -t mangle -F  wan1_qos_rule",
      "tc qdisc add dev  eth1 root handle 11:0 htb default 2 r2q 64",
      "tc class add dev  eth1 parent 11:0 classid 11:1 htb rate 10000kbit ceil 10000kbit quantum "
      "30000",
      "tc class add dev  eth1 parent 11:1 classid 11:2 htb rate 1kbit ceil 10000kbit prio 256 "
      "quantum 30000",
      "tc qdisc add dev  eth1 parent 11:2 handle 102: sfq perturb 10",
      "tc qdisc add dev  br0 root handle 40:0 htb default 2 r2q 64",
      "tc class add dev  br0 parent 40:0 classid 40:1 htb rate 28000kbit ceil 28000kbit quantum "
      "30000",
      "tc class add dev  br0 parent 40:1 classid 40:2 htb rate 1kbit ceil 28000kbit prio 256 "
      "quantum 30000",
      "tc qdisc add dev  br0 parent 40:2 handle 502: sfq perturb 10",
      "echo \"0\"> /proc/qos",
  };
  EXPECT_EQ(devbox::shell_lines(), expected);

  std::string lan = output_of("tc class show dev br0");
  EXPECT_NE(lan.find("class htb 40:1 root rate 28Mbit ceil 28Mbit"), std::string::npos) << lan;
  EXPECT_NE(lan.find("class htb 40:2 parent 40:1"), std::string::npos) << lan;
  std::string wan = output_of("tc class show dev eth1");
  EXPECT_NE(wan.find("class htb 11:1 root rate 10Mbit ceil 10Mbit"), std::string::npos) << wan;
  EXPECT_NE(wan.find("class htb 11:2 parent 11:1"), std::string::npos) << wan;
  // sfq is known to tc but not to this kernel: refused for its kind only.
  EXPECT_NE(rerun(expected[7]).find("Specified qdisc kind is unknown"), std::string::npos);

  // A second run replaces both trees: the new download total shows, and
  // each class exists once.
  write_config("wan.conf", "WAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\nWAN3_DW_BW=\"30000\"\n");
  shape("eth3", 3);
  lan = output_of("tc class show dev br0");
  EXPECT_NE(lan.find("class htb 40:1 root rate 50Mbit ceil 50Mbit"), std::string::npos) << lan;
  EXPECT_EQ(class_ids("br0"), (std::set<std::string>{"40:1", "40:2"}));
  // The other link's tree stays as its own run left it.
  EXPECT_EQ(class_ids("eth1"), (std::set<std::string>{"11:1", "11:2"}));
  // WAN 3 has no upload bandwidth: its root classes are left out.
  EXPECT_EQ(class_ids("eth3"), std::set<std::string>{});
  EXPECT_NE(output_of("tc qdisc show dev eth3").find("qdisc htb 13: root"), std::string::npos);
}

TEST_F(QosTest, RootMajorFollowsTheWanNumberAndBadBandwidthsStayOut) {
  struct Case {
    int n;
    const char *ifname;
    const char *up_bw;
    std::set<std::string> wan_classes;
  } cases[] = {
      {4, "eth2", "3000", {"14:1", "14:2"}},
      {2, "eth4", "10000;touch /tmp/x", {}},
      {2, "eth4", "$(id)", {}},
      {2, "eth4", "", {}},
  };
  set_wan_up(1, "eth1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.up_bw);
    write_config("wan.conf", "WAN1_DW_BW=\"5000\"\nWAN" + std::to_string(c.n) + "_UP_BW=\"" +
                                 c.up_bw + "\"\nWAN" + std::to_string(c.n) +
                                 "_DW_BW=\"7000;id\"\n");
    set_wan_up(c.n, c.ifname);
    devbox::clear_logs();
    shape(c.ifname, c.n);
    EXPECT_EQ(class_ids(c.ifname), c.wan_classes);
    // A download bandwidth that is not a number counts as 0.
    EXPECT_NE(output_of("tc class show dev br0").find("class htb 40:1 root rate 5Mbit ceil 5Mbit"),
              std::string::npos)
        << output_of("tc class show dev br0");
    EXPECT_FALSE(shell_log_mentions("touch"));
    EXPECT_FALSE(shell_log_mentions("$(id)"));
    set_wan_up(c.n, "");
  }
  struct stat st;
  EXPECT_NE(stat("/tmp/x", &st), 0);
}

TEST_F(QosTest, SmartLevelCeilingsInSixtyFourBitsAndClamped) {
  struct Case {
    const char *conf;
    std::vector<std::string> wan_ceilings;  // levels 1 to 5, kbit
    std::vector<std::string> lan_ceilings;
  } cases[] = {
      // L2 missing, L3 above 100, L4 negative.
      {"WAN_SMARTQOS_L1=\"50\"\nWAN_SMARTQOS_L3=\"150\"\nWAN_SMARTQOS_L4=\"-5\"\n"
       "WAN_SMARTQOS_L5=\"7\"\nWAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\n",
       {"5000", "0", "10000", "0", "700"},
       {"10000", "0", "20000", "0", "1400"}},
      // 100 x 999999999 does not fit 32 bits; neither does the download total.
      {"WAN_SMARTQOS_L1=\"100\"\nWAN_SMARTQOS_L5=\"7\"\nWAN1_UP_BW=\"999999999\"\n"
       "WAN1_DW_BW=\"999999999\"\nWAN3_DW_BW=\"999999999\"\n",
       {"999999999", "0", "0", "0", "69999999"},
       {"1999999998", "0", "0", "0", "139999999"}},
  };
  set_wan_up(1, "eth1");
  set_wan_up(3, "eth3");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    write_config("wan.conf", std::string("WAN_SMARTQOS_ENABLED=\"1\"\n") + c.conf);
    devbox::clear_logs();
    shape("eth1", 1);
    for (int i = 0; i < 5; i++) {
      std::string wan = "tc class add dev  eth1 parent 11:1 classid 11:" + std::to_string(10 + i) +
                        " htb rate 32kbit ceil " + c.wan_ceilings[i] + "kbit prio 2 quantum 30000";
      std::string lan = "tc class add dev  br0 parent 40:1 classid 40:" + std::to_string(50 + i) +
                        " htb rate 32kbit ceil " + c.lan_ceilings[i] + "kbit prio 2 quantum 30000";
      EXPECT_EQ(devbox::shell_lines_starting(wan).size(), 1u) << wan;
      EXPECT_EQ(devbox::shell_lines_starting(lan).size(), 1u) << lan;
    }
  }
  // The first case's classes as the kernel took them.
  write_config("wan.conf", std::string("WAN_SMARTQOS_ENABLED=\"1\"\n") + cases[0].conf);
  shape("eth1", 1);
  std::string wan = output_of("tc class show dev eth1");
  EXPECT_NE(wan.find("class htb 11:10 parent 11:1 prio 2 rate 32Kbit ceil 5Mbit"),
            std::string::npos)
      << wan;
  EXPECT_EQ(class_ids("br0"),
            (std::set<std::string>{"40:1", "40:2", "40:50", "40:51", "40:52", "40:53", "40:54"}));
}

TEST_F(QosTest, SmartLevelsMarkOnlyTheDownloadDirection) {
  // Class 1 on level 1, class 2 on level 3; the other classes on no level.
  write_config("wan.conf",
               "WAN_SMARTQOS_ENABLED=\"1\"\nWAN_SMARTQOS_L1=\"50\"\nWAN_SMARTQOS_L3=\"30\"\n"
               "WAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\nAPP_CLASS1_WEIGHT=\"0\"\n"
               "APP_CLASS2_WEIGHT=\"2\"\nAPP_CLASS3_WEIGHT=\"9\"\nAPP_CLASS4_WEIGHT=\"9\"\n"
               "APP_CLASS5_WEIGHT=\"9\"\n");
  set_wan_up(1, "eth1");
  shape("eth1", 1);

  const std::vector<std::string> expected = {
      "iptables -t mangle -A qos_rule -d 192.168.1.1/24 -m ndpi --video_flv  -j MARK --set-mark "
      "524338 > /dev/null 2>&1",
      "iptables -t mangle -A qos_rule -d 192.168.1.1/24 -m ndpi --a  -j MARK --set-mark 524340 > "
      "/dev/null 2>&1",
      "iptables -t mangle -A qos_rule -d 192.168.1.1/24 -m ndpi --qq  -j MARK --set-mark 524340 > "
      "/dev/null 2>&1",
      // Download packets come from the service: its set is matched on the source.
      "iptables -t mangle -A qos_rule -d 192.168.1.1/24 -m set --match-set xunlei src -j MARK "
      "--set-mark 524340",
      // Names differ in case: an ordinary ndpi name.
      "iptables -t mangle -A qos_rule -d 192.168.1.1/24 -m ndpi --XUNLEI  -j MARK --set-mark "
      "524340 > /dev/null 2>&1",
  };
  EXPECT_EQ(devbox::shell_lines_starting("iptables -t mangle -A"), expected);
  EXPECT_FALSE(shell_log_mentions("touch"));
  EXPECT_FALSE(shell_log_mentions("$(id)"));

  // The set rule is really in place; the ndpi ones are refused for the
  // missing match only.
  EXPECT_EQ(mangle_rules("qos_rule").size(), 1u);
  EXPECT_TRUE(mangle_rule_exists(
      "qos_rule", "-d 192.168.1.0/24 -m set --match-set xunlei src -j MARK --set-mark 524340"));
  EXPECT_NE(rerun(expected[0]).find("Couldn't load match `ndpi'"), std::string::npos);
  EXPECT_TRUE(mangle_rules("wan1_qos_rule").empty());

  // Each class's three lines; the fw classifier is missing from this kernel.
  auto filters = devbox::shell_lines_starting(
      "tc filter add dev  br0 parent 40:0 protocol ip prio 100 "
      "handle 524340 fw classid 40:52");
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_NE(rerun(filters[0]).find("TC classifier not found"), std::string::npos);
  EXPECT_EQ(devbox::shell_lines_starting(
                "tc qdisc add dev  eth1 parent 11:10 handle 1010: sfq perturb 10")
                .size(),
            1u);

  // Without an address on br0 the classes are built but nothing is marked.
  make_lan_bridge("");
  devbox::clear_logs();
  shape("eth1", 1);
  EXPECT_TRUE(devbox::shell_lines_starting("iptables -t mangle -A").empty());
  EXPECT_EQ(class_ids("br0").count("40:54"), 1u);
}

TEST_F(QosTest, IpShapingClassesAndMarksFromTheRuleTable) {
  const char *groups[] = {
      "(1,'lab','192.168.1.100','192.168.1.120')",
      "(2,'three','192.168.1.10','192.168.1.12')",
      "(3,'swapped','192.168.1.12','192.168.1.10')",
      "(4,'big','10.0.0.0','10.0.8.0')",  // 2049 addresses
      "(5,'inj start','192.168.1.1;id','192.168.1.5')",
      "(6,'inj end','192.168.1.1','`id`')",
      "(7,'blank','a b','192.168.1.5')",
      "(8,'top','255.255.255.254','255.255.255.255')",
  };
  for (const char *g : groups) sql(std::string("INSERT INTO UserIpGroup VALUES ") + g);
  sql("INSERT INTO UserTimeGroup VALUES (70,'work','08:00','18:30',1,0,0,0,0,0,1)");
  sql("INSERT INTO UserTimeGroup VALUES (71,'bad','25:00','18:30',1,1,1,1,1,1,1)");
  sql("INSERT INTO UserTimeGroup VALUES (72,'inj','08:00;id','09:00',1,1,1,1,1,1,1)");
  // Id, Rule_Status, QosMode, Bw_down, Bw_up, Time_Group_Id, Ip_Group_Id
  const char *rows[] = {
      "(1,1,0,'2048','512','70','1')",               // 11:10 40:50 by range, timed
      "(2,0,0,'100','100','-1','1')",                // off
      "(3,1,1,'300','200','-1','2')",                // 11:11 40:51 three addresses
      "(4,1,1,'300','200','-1','3')",                // 11:12 40:52 no address
      "(5,1,0,'2048','512;touch /tmp/x','-1','1')",  // skipped from here ...
      "(6,1,0,'$(id)','512','-1','1')",
      "(7,1,0,'2048','512','-1','5')",
      "(8,1,0,'2048','512','-1','6')",
      "(9,1,0,'2048','512','-1','7')",
      "(10,1,0,'2048','512','71','1')",
      "(11,1,0,'2048','512','72','1')",
      "(12,1,0,'2048','512','-1','-1')",  // no address group
      "(13,1,1,'2048','512','-1','4')",   // too many addresses one by one
      "(16,1,0,'2048','512','-1','99')",  // ... to here (group missing)
      "(14,1,0,'2048','512','-1','4')",   // 11:13 40:53 the same range as one rule
      "(15,1,1,'64','32','-1','8')",      // 11:14 40:54 ends at the last address
  };
  for (const char *r : rows) sql(std::string("INSERT INTO IpQoS VALUES ") + r);
  write_config("wan.conf", "WAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\n");
  set_wan_up(1, "eth1");

  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);
    devbox::clear_logs();
    std::string out = shape("eth1", 1);
    EXPECT_NE(out.find("IpQoS row 13: 2049 addresses exceed 1024"), std::string::npos) << out;

    EXPECT_EQ(class_ids("eth1"),
              (std::set<std::string>{"11:1", "11:2", "11:10", "11:11", "11:12", "11:13", "11:14"}));
    EXPECT_EQ(class_ids("br0"),
              (std::set<std::string>{"40:1", "40:2", "40:50", "40:51", "40:52", "40:53", "40:54"}));

    std::vector<std::string> upload = {
        "-m iprange --src-range 192.168.1.100-192.168.1.120 -m time --timestart 08:00 "
        "--timestop 18:30 --weekdays Sun,Mon -j MARK --set-mark 524298",
        "-s 192.168.1.10/32 -j MARK --set-mark 524299",
        "-s 192.168.1.11/32 -j MARK --set-mark 524299",
        "-s 192.168.1.12/32 -j MARK --set-mark 524299",
        "-m iprange --src-range 10.0.0.0-10.0.8.0 -j MARK --set-mark 524301",
        "-s 255.255.255.254/32 -j MARK --set-mark 524302",
        "-s 255.255.255.255/32 -j MARK --set-mark 524302",
    };
    std::vector<std::string> download = {
        "-m iprange --dst-range 192.168.1.100-192.168.1.120 -m time --timestart 08:00 "
        "--timestop 18:30 --weekdays Sun,Mon -j MARK --set-mark 524338",
        "-d 192.168.1.10/32 -j MARK --set-mark 524339",
        "-d 192.168.1.11/32 -j MARK --set-mark 524339",
        "-d 192.168.1.12/32 -j MARK --set-mark 524339",
        "-m iprange --dst-range 10.0.0.0-10.0.8.0 -j MARK --set-mark 524341",
        "-d 255.255.255.254/32 -j MARK --set-mark 524342",
        "-d 255.255.255.255/32 -j MARK --set-mark 524342",
    };
    for (const std::string &r : upload) EXPECT_TRUE(mangle_rule_exists("wan1_qos_rule", r)) << r;
    for (const std::string &r : download) EXPECT_TRUE(mangle_rule_exists("qos_rule", r)) << r;
    // Rebuilt, not appended to.
    EXPECT_EQ(mangle_rules("wan1_qos_rule").size(), upload.size());
    EXPECT_EQ(mangle_rules("qos_rule").size(), download.size());

    // Recorded exactly, the tab of the time match included.
    EXPECT_EQ(devbox::shell_lines_starting(
                  "iptables -t mangle -A wan1_qos_rule -m iprange --src-range "
                  "192.168.1.100-192.168.1.120 -m time\t--timestart  08:00  "
                  "--timestop 18:30  --weekdays  Sun,Mon -j MARK --set-mark 524298")
                  .size(),
              1u);
    EXPECT_EQ(
        devbox::shell_lines_starting("iptables -t mangle -A qos_rule -d 192.168.1.11    -j MARK "
                                     "--set-mark 524339")
            .size(),
        1u);
    EXPECT_EQ(devbox::shell_lines_starting("echo '0' > /proc/fast_nat").size(), 5u);
    for (const char *hostile : {"touch", "$(id)", "`", ";id", "a b", "25:00"})
      EXPECT_FALSE(shell_log_mentions(hostile)) << hostile;
  }
  struct stat st;
  EXPECT_NE(stat("/tmp/x", &st), 0);
}

// Per-address shaping holds at most 2,048 addresses in the whole table: a
// row that would pass the bound is skipped, a later row that still fits is
// shaped.
TEST_F(QosTest, PerAddressShapingIsBoundedForTheWholeTable) {
  const char *groups[] = {
      "(1,'a','10.1.0.0','10.1.3.255')",  // 1024 addresses
      "(2,'b','10.2.0.1','10.2.3.232')",  // 1000
      "(3,'c','10.3.0.1','10.3.0.100')",  // 100: would make 2124
      "(4,'d','10.4.0.1','10.4.0.24')",   // 24: makes 2048
      "(5,'e','10.5.0.1','10.5.0.2')",    // 2: would make 2050
  };
  for (const char *g : groups) sql(std::string("INSERT INTO UserIpGroup VALUES ") + g);
  for (int id = 1; id <= 5; id++)
    sql("INSERT INTO IpQoS VALUES (" + std::to_string(id) + ",1,1,'300','200','-1','" +
        std::to_string(id) + "')");
  // The same range shaped as a whole does not count.
  sql("INSERT INTO IpQoS VALUES (6,1,0,'300','200','-1','3')");
  write_config("wan.conf", "WAN1_UP_BW=\"10000\"\nWAN1_DW_BW=\"20000\"\n");
  set_wan_up(1, "eth1");

  std::string out = shape("eth1", 1);
  for (const char *skipped : {"IpQoS row 3: 100 more addresses would pass 2048",
                              "IpQoS row 5: 2 more addresses would pass 2048"})
    EXPECT_NE(out.find(skipped), std::string::npos) << skipped << "\n" << out;
  EXPECT_EQ(class_ids("eth1"),
            (std::set<std::string>{"11:1", "11:2", "11:10", "11:11", "11:12", "11:13"}));
  EXPECT_EQ(mangle_rules("wan1_qos_rule").size(), 2048u + 1);
  EXPECT_EQ(mangle_rules("qos_rule").size(), 2048u + 1);
  EXPECT_TRUE(mangle_rule_exists("wan1_qos_rule", "-s 10.4.0.24/32 -j MARK --set-mark 524300"));
  EXPECT_FALSE(mangle_rule_exists("wan1_qos_rule", "-s 10.3.0.1/32 -j MARK --set-mark 524300"));
}
