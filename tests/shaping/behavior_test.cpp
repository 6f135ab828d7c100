// Behaviour control in the device sandbox: UserBehavior rows from the private
// MariaDB, application classes from a real signature file, the rules really
// in mangle user_behavior (the string, set, iprange and time matches; ndpi
// does not exist in this kernel and is shown refused for that reason only),
// and real packets through the gateway.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "behavior.h"
#include "devbox.h"
#include "shaping_support.h"

using namespace shaping;

namespace {

class BehaviorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    load_rule_tables({"UserBehavior", "UserIpGroup", "UserTimeGroup"});
    clear_config();
    reset_netfilter_and_tc();
    make_signature_file(SHAPING_FIXTURES "/dpilib_apps.sql");
    sql("INSERT INTO UserIpGroup VALUES (1,'hosts','192.168.1.100','192.168.1.120')");
    sql("INSERT INTO UserIpGroup VALUES (2,'lab','10.1.0.2','10.1.0.9')");
    sql("INSERT INTO UserIpGroup VALUES (5,'inj','192.168.1.1;id','192.168.1.5')");
    sql("INSERT INTO UserIpGroup VALUES (6,'mac','aa:bb:cc:dd:ee:ff;id','192.168.1.5')");
    sql("INSERT INTO UserTimeGroup VALUES (70,'work','08:00','18:30',1,0,0,0,0,0,1)");
    sql("INSERT INTO UserTimeGroup VALUES (71,'bad','25:00','18:30',1,1,1,1,1,1,1)");
    devbox::clear_logs();
  }

  // Id, Rule_Enable, ClassId, AllClass, App_Infos, Action, Time_Group_Id, Ip_Group_Id
  void row(int id, int enable, int class_id, int all_class, const std::string &app, int action,
           const char *time_group, const char *ip_group) {
    sql("INSERT INTO UserBehavior VALUES (" + std::to_string(id) + "," + std::to_string(enable) +
        "," + std::to_string(class_id) + "," + std::to_string(all_class) + ",0,'" + app + "'," +
        std::to_string(action) + ",0,0,'" + time_group + "','" + ip_group + "')");
  }
};

const char kQqText[] =
    "-m string --string 'QQ' --algo bm -m string --string 'CFNetwork' --algo bm  -j DROP";

}  // namespace

TEST_F(BehaviorTest, RowsBecomeRulesInTableOrder) {
  row(1, 1, 0, 0, "video_flv", 1, "-1", "-1");  // not blocking: fast-NAT line only
  row(2, 1, 0, 0, "qq", 0, "-1", "-1");         // every host, all the time
  row(3, 1, 0, 0, "xunlei", 0, "70", "1");      // set match, range and window
  row(4, 1, 0, 0, "XUNLEI", 0, "-1", "-1");     // case differs: plain ndpi
  row(5, 0, 0, 0, "qq", 0, "-1", "-1");         // off: nothing at all
  row(6, 1, 2, 1, "ignored", 0, "-1", "-1");    // the whole class 2
  row(7, 1, 0, 0, "qq", 0, "-1", "2");          // a range only
  row(8, 1, 1, 1, "", 0, "-1", "2");            // class 1 for a range ...
  row(9, 1, 1, 1, "", 0, "-1", "-1");           // ... and again for every host
  apply_user_behavior();

  const std::string ub = "iptables -t mangle -A user_behavior";
  const std::vector<std::string> expected = {
      "iptables -t mangle -F  user_behavior",
      "echo '0' > /proc/fast_nat",
      "echo '0' > /proc/fast_nat",
      ub + "       " + kQqText,
      ub + "       -m ndpi --qq  -j DROP > /dev/null 2>&1",
      "echo '0' > /proc/fast_nat",
      ub + "  -m iprange --src-range 192.168.1.100-192.168.1.120  -m time  --timestart\t08:00\t"
           "--timestop 18:30  --weekdays  Sun,Mon -m set --match-set xunlei dst -j DROP",
      "echo '0' > /proc/fast_nat",
      ub + "      -m ndpi --XUNLEI  -j DROP > /dev/null 2>&1",
      "echo '0' > /proc/fast_nat",
      ub + "       -m ndpi --a  -j DROP > /dev/null 2>&1",
      ub + "       " + kQqText,
      ub + "       -m ndpi --qq  -j DROP > /dev/null 2>&1",
      ub + "      -m set --match-set xunlei dst -j DROP",
      ub + "       -m ndpi --XUNLEI  -j DROP > /dev/null 2>&1",
      "echo '0' > /proc/fast_nat",
      ub + "   -m iprange --src-range 10.1.0.2-10.1.0.9      " + kQqText,
      ub + "   -m iprange --src-range 10.1.0.2-10.1.0.9      -m ndpi --qq  -j DROP > /dev/null "
           "2>&1",
      "echo '0' > /proc/fast_nat",
      ub + "   -m iprange --src-range 10.1.0.2-10.1.0.9      -m ndpi --video_flv  -j DROP > "
           "/dev/null 2>&1",
      "echo '0' > /proc/fast_nat",
      ub + "       -m ndpi --video_flv  -j DROP > /dev/null 2>&1",
  };
  EXPECT_EQ(devbox::shell_lines(), expected);

  const std::string qq = "-m string --string QQ --algo bm -m string --string CFNetwork --algo bm";
  const std::vector<std::string> in_kernel = {
      qq + " -j DROP",
      "-m iprange --src-range 192.168.1.100-192.168.1.120 -m time --timestart 08:00 --timestop "
      "18:30 --weekdays Sun,Mon -m set --match-set xunlei dst -j DROP",
      "-m set --match-set xunlei dst -j DROP",
      "-m iprange --src-range 10.1.0.2-10.1.0.9 " + qq + " -j DROP",
  };
  for (const std::string &r : in_kernel) EXPECT_TRUE(mangle_rule_exists("user_behavior", r)) << r;
  EXPECT_EQ(mangle_rules("user_behavior").size(), 5u);  // the qq text rule twice
  EXPECT_NE(output_of(ub + "       -m ndpi --qq  -j DROP").find("Couldn't load match `ndpi'"),
            std::string::npos);

  // A second run rebuilds the chain instead of adding to it.
  apply_user_behavior();
  EXPECT_EQ(mangle_rules("user_behavior").size(), 5u);
}

TEST_F(BehaviorTest, HostileValuesAddNoRuleAndLaterRowsGoOn) {
  struct Case {
    const char *app;
    const char *time_group;
    const char *ip_group;
  } cases[] = {
      {"a;touch /tmp/x", "-1", "-1"},
      {"$(id)", "-1", "-1"},
      {"`id`", "-1", "-1"},
      {"a b", "-1", "-1"},
      {"", "-1", "-1"},
      {"qq", "-1", "5"},
      {"qq", "-1", "6"},
      {"qq", "71", "-1"},
      {"qq", "-1", "99"},
  };
  int id = 1;
  for (const Case &c : cases) row(id++, 1, 0, 0, c.app, 0, c.time_group, c.ip_group);
  row(id, 1, 0, 0, "xunlei", 0, "-1", "2");
  apply_user_behavior();

  std::vector<std::string> rules = devbox::shell_lines_starting("iptables -t mangle -A");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0],
            "iptables -t mangle -A user_behavior  -m iprange --src-range "
            "10.1.0.2-10.1.0.9     -m set --match-set xunlei dst -j DROP");
  for (const char *hostile : {"touch", "$(id)", "`", ";id", "a b", "25:00"})
    EXPECT_FALSE(shell_log_mentions(hostile)) << hostile;
  struct stat st;
  EXPECT_NE(stat("/tmp/x", &st), 0);
  EXPECT_TRUE(mangle_rule_exists("user_behavior",
                                 "-m iprange --src-range 10.1.0.2-10.1.0.9 -m set --match-set "
                                 "xunlei dst -j DROP"));
}

// A LAN host (host1, behind eth1) sends datagrams through the gateway to a
// WAN peer (host2, behind eth2): the one that carries both texts of the qq
// rule is dropped, the others arrive.
TEST_F(BehaviorTest, QqTextRuleDropsRealPackets) {
  row(1, 1, 0, 0, "qq", 0, "-1", "2");
  apply_user_behavior();

  ASSERT_EQ(devbox::run("ip addr add 10.1.0.1/24 dev eth1 && ip addr add 10.2.0.1/24 dev eth2 && "
                        "ip netns exec host1 ip addr add 10.1.0.2/24 dev peer1 && "
                        "ip netns exec host1 ip route add default via 10.1.0.1 && "
                        "ip netns exec host2 ip addr add 10.2.0.2/24 dev peer2 && "
                        "ip netns exec host2 ip route add default via 10.2.0.1 && "
                        "iptables -t mangle -I FORWARD -j user_behavior"),
            0);
  unlink("/tmp/received");
  devbox::run(
      "ip netns exec host2 timeout 5 socat -u UDP-RECV:9000 "
      "OPEN:/tmp/received,creat,append >/dev/null 2>&1 &");
  ASSERT_TRUE(devbox::wait_until(
      [] { return devbox::run("ip netns exec host2 ss -lun | grep -q ':9000 '") == 0; }, 3000));
  for (const char *text : {"first\\n", "QQ client CFNetwork\\n", "last\\n"})
    devbox::run(std::string("printf '") + text +
                "' | ip netns exec host1 socat -u - UDP:10.2.0.2:9000");
  std::string received;
  devbox::wait_until(
      [&] {
        received = devbox::read_file("/tmp/received");
        return received.find("last") != std::string::npos;
      },
      5000, 100);
  EXPECT_NE(received.find("first"), std::string::npos) << received;
  EXPECT_NE(received.find("last"), std::string::npos) << received;
  EXPECT_EQ(received.find("CFNetwork"), std::string::npos) << received;

  devbox::run("iptables -t mangle -D FORWARD -j user_behavior");
  devbox::run("ip addr flush dev eth1; ip addr flush dev eth2");
  devbox::run(
      "ip netns exec host1 ip addr flush dev peer1; ip netns exec host2 ip addr flush dev "
      "peer2");
}
