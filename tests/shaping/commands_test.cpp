// The netorchd commands of shaping, behaviour control and the small services,
// run as the real program in the device sandbox.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "outside_programs.h"
#include "shaping_support.h"

using namespace shaping;

namespace {

// Drives netorchd through its command words and checks two kinds of evidence: the shell lines it
// recorded and the state left in tc, iptables and files. The fixture gives every test an empty
// configuration, clean kernel tables and a br0 bridge. A test then writes the configuration, marks
// WANs as up, clears the logs and runs a command, so that the lines it reads belong to that run
// alone.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    clear_config();
    reset_netfilter_and_tc();
    make_lan_bridge("192.168.1.1/24");
    devbox::run("rm -f /var/ddns.conf");
    devbox::clear_logs();
  }
  // Runs netorchd with the words; its exit status (its output in `output`).
  int netorchd(const std::string &words) {
    int status;
    // The member is overwritten by each run, so assertions must read it before the next call.
    output = devbox::netorchd(words, &status);
    return status;
  }
  std::string output;
};

}  // namespace

TEST_F(CommandsTest, QosShapesEveryWanThatIsUpThenSignals) {
  write_config("wan.conf",
               "CLOUD_ENABLE=\"1\"\nWAN1_UP_BW=\"1000\"\nWAN2_UP_BW=\"2000\"\n"
               "WAN1_DW_BW=\"3000\"\nWAN2_DW_BW=\"4000\"\n");
  // No WAN up: nothing is shaped, the event program still hears code 12.
  EXPECT_EQ(netorchd("qos"), 0) << output;
  EXPECT_EQ(devbox::shell_lines(), std::vector<std::string>{"/bin/herald 5 12"});
  EXPECT_TRUE(devbox::wait_for_call("herald 5 12"));

  set_wan_up(1, "eth1");
  set_wan_up(2, "eth4");
  devbox::clear_logs();
  EXPECT_EQ(netorchd("qos"), 0) << output;
  // Bandwidths are in kbit and the class major is 10 plus the WAN number: 1000 on WAN 1 becomes
  // 11:1 at 1Mbit.
  EXPECT_NE(output_of("tc class show dev eth1").find("class htb 11:1 root rate 1Mbit"),
            std::string::npos);
  EXPECT_NE(output_of("tc class show dev eth4").find("class htb 12:1 root rate 2Mbit"),
            std::string::npos);
  // The LAN side carries the downloads of both WANs in one root class: 3000 + 4000 = 7000 kbit.
  EXPECT_NE(output_of("tc class show dev br0").find("class htb 40:1 root rate 7Mbit"),
            std::string::npos);
  std::vector<std::string> lines = devbox::shell_lines();
  ASSERT_FALSE(lines.empty());
  // The event must be the last line, after the shaping it reports.
  EXPECT_EQ(lines.back(), "/bin/herald 5 12");

  // Without the cloud setting: no event.
  write_config("wan.conf", "WAN1_UP_BW=\"1000\"\n");
  devbox::clear_logs();
  EXPECT_EQ(netorchd("qos"), 0) << output;
  EXPECT_FALSE(shell_log_mentions("herald"));
}

TEST_F(CommandsTest, NtpDdnsIgmpproxyAndBehavior) {
  write_config("ntp.conf",
               "NTP_ENABLED=\"1\"\nNTP_TIMEZONE=\"+1 Somewhere\"\n"
               "NTP_SERVER_IP1=\"192.168.5.5\"\n");
  EXPECT_EQ(netorchd("ntp"), 0) << output;
  // Just the offset in front of the zone's name reaches the file.
  EXPECT_EQ(devbox::read_file("/etc/TZ"), "GMT+1\n");
  EXPECT_TRUE(devbox::wait_for_call("ntpclient -s -c 0 -h 192.168.5.5 -i 5"));
  std::vector<std::string> lines = devbox::shell_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), HERALD_NOTIFY_LATER_LINE);

  // Only the WAN that DDNS_WANID names gets the client.
  write_config("ddns.conf",
               "DDNS_WANID=\"2\"\nDDNS_ENABLED=\"1\"\nDDNS_USER=\"bob\"\n"
               "DDNS_PASSWORD=\"secret\"\n");
  set_wan_up(1, "eth1");
  set_wan_up(2, "eth4");
  devbox::clear_logs();
  EXPECT_EQ(netorchd("ddns"), 0) << output;
  EXPECT_NE(devbox::read_file("/var/ddns.conf").find("nicName= eth4 \n"), std::string::npos);
  // Both WANs are up, yet one start line is expected. The prefix leaves out the killall line,
  // which also names phddns.
  EXPECT_EQ(devbox::shell_lines_starting("phddns").size(), 1u);
  EXPECT_FALSE(shell_log_mentions("secret"));
  EXPECT_EQ(output.find("secret"), std::string::npos);

  devbox::clear_logs();
  EXPECT_EQ(netorchd("igmpproxy"), 0) << output;
  EXPECT_TRUE(devbox::wait_for_call("igmpproxy eth1 br0 -D"));

  load_rule_tables({"UserBehavior"});
  sql("INSERT INTO UserBehavior VALUES (1,1,0,0,0,'qq',0,0,0,'-1','-1')");
  devbox::clear_logs();
  EXPECT_EQ(netorchd("behavior"), 0) << output;
  // Both string matches sit in one rule, so a packet must contain both texts to be dropped; the
  // lower-case qq of the row is matched as QQ.
  EXPECT_TRUE(mangle_rule_exists("user_behavior",
                                 "-m string --string QQ --algo bm -m string --string CFNetwork "
                                 "--algo bm -j DROP"));
}
