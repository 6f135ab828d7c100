// WAN records from wan.conf, the status file /var/wan<n>_name (written and
// read back) and the link flag, in the device sandbox.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "devbox.h"
#include "wan_config.h"

namespace {

const char kWanConf[] = "/var/config/wan.conf";

class WanConfigTest : public ::testing::Test {
 protected:
  // Every test starts with no wan.conf and no status files, so a missing file is the default state
  // and a test writes just what it needs. The logs are emptied because LinkFlag compares the full
  // list of shell commands.
  void SetUp() override {
    DEVBOX_REQUIRED();
    unlink(kWanConf);
    for (int n = 0; n <= WAN_COUNT; n++) unlink(("/var/wan" + std::to_string(n) + "_name").c_str());
    devbox::clear_logs();
  }
};

// Every text field of the record with its key suffix and capacity.
struct TextField {
  const char *suffix;
  // Returns the member's array inside the given record, which lets one loop check every text
  // field.
  char *(*field)(WanConfig &);
  // Capacity with the terminator, so the longest text that fits has size - 1 characters.
  size_t size;
};

// The lambda captures nothing and therefore converts to the plain function pointer in TextField.
// The null pointer is never followed, because sizeof does not evaluate its operand.
#define FIELD(suffix, member)                                \
  TextField {                                                \
    suffix, [](WanConfig &r) -> char * { return r.member; }, \
        sizeof(((WanConfig *)nullptr)->member)               \
  }

// The tests below walk this table, so a text field added to WanConfig is covered only once it is
// listed here. conn_type is an int and is checked separately.
const TextField kFields[] = {
    FIELD("PHY_INF_NAME", phy_inf_name),
    FIELD("WAN_IP_ADDR", wan_ip_addr),
    FIELD("WAN_SUBNET_MASK", wan_subnet_mask),
    FIELD("WAN_DEFAULT_GATEWAY", wan_default_gateway),
    FIELD("DNS_MODE", dns_mode),
    FIELD("DNS1", dns1),
    FIELD("DNS2", dns2),
    FIELD("FIXED_IP_MTU_SIZE", fixed_ip_mtu_size),
    FIELD("DHCP_MTU_SIZE", dhcp_mtu_size),
    FIELD("PPP_USER_NAME", ppp_user_name),
    FIELD("PPP_PASSWORD", ppp_password),
    FIELD("PPP_SERVICE_NAME", ppp_service_name),
    FIELD("PPP_AC_NAME", ppp_ac_name),
    FIELD("PPP_MTU_SIZE", ppp_mtu_size),
    FIELD("UP_BW", up_bw),
    FIELD("DW_BW", dw_bw),
    FIELD("CHECKIP_ENABLE", checkip_enable),
    FIELD("DNS_PRIORITY", dns_priority),
    FIELD("CHECKIP_1", checkip_1),
    FIELD("CHECKIP_2", checkip_2),
    FIELD("BW_WEIGHT", bw_weight),
    FIELD("WEB_WAN_ACCESS", web_wan_access),
    FIELD("WEB_WAN_ACCESS_PORT", web_wan_access_port),
    FIELD("WAN_MAC_CLONE_ENABLED", wan_mac_clone_enabled),
    FIELD("WAN_CLONE_MAC", wan_clone_mac),
};

#undef FIELD

}  // namespace

TEST_F(WanConfigTest, EveryFieldComesFromItsOwnKey) {
  // A distinct short value per key, quoted and unquoted in turn; WAN 1's keys
  // hold other values and must not leak into WAN 2's record.
  std::string conf = "WAN2_CONN_TYPE=\"2\"\nWAN1_CONN_TYPE=\"1\"\n";
  for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; i++) {
    std::string value = "v" + std::to_string(i);
    // Even entries are quoted and odd ones bare: entry 0 is written as "v0", entry 1 as v1. Both
    // must read back without quotes.
    conf += std::string("WAN2_") + kFields[i].suffix + "=" + (i % 2 ? value : "\"" + value + "\"") +
            "\n";
    // WAN 1's line follows WAN 2's, so a reader that ignored the number and took the last match
    // would end up with w1.
    conf += std::string("WAN1_") + kFields[i].suffix + "=\"w1\"\n";
  }
  // The status file's spelling is not the record's.
  conf += "WAN2_CHECKIP1=\"wrong\"\n";
  ASSERT_TRUE(devbox::write_file(kWanConf, conf));

  WanConfig rec;
  // Junk first, so that a field the reader skips cannot pass by chance.
  memset(&rec, 0x5a, sizeof rec);
  read_wan_config(&rec, 2);
  EXPECT_EQ(rec.conn_type, 2);
  for (size_t i = 0; i < sizeof kFields / sizeof kFields[0]; i++)
    EXPECT_STREQ(kFields[i].field(rec), ("v" + std::to_string(i)).c_str()) << kFields[i].suffix;
}

TEST_F(WanConfigTest, LongValuesAreCutToTheirField) {
  std::string conf;
  // At 150 characters the value overflows every field in the table, so each one must come back cut
  // to its own size and still terminated.
  std::string long_value(150, 'x');
  for (const TextField &f : kFields)
    conf += std::string("WAN3_") + f.suffix + "=\"" + long_value + "\"\n";
  ASSERT_TRUE(devbox::write_file(kWanConf, conf));

  WanConfig rec;
  read_wan_config(&rec, 3);
  for (const TextField &f : kFields)
    EXPECT_EQ(std::string(f.field(rec)), std::string(f.size - 1, 'x')) << f.suffix;
}

TEST_F(WanConfigTest, MissingFileOrKeysReadAsZeroAndEmpty) {
  WanConfig rec;
  memset(&rec, 0x5a, sizeof rec);
  read_wan_config(&rec, 1);  // no wan.conf at all
  WanConfig zero;
  memset(&zero, 0, sizeof zero);
  // Comparing the raw bytes, padding included, shows that the record is cleared as a whole even
  // when there is no file to read.
  EXPECT_EQ(memcmp(&rec, &zero, sizeof rec), 0);

  // An empty type and one that is not a number both read as 0, the same as a missing key.
  ASSERT_TRUE(devbox::write_file(kWanConf, "WAN1_CONN_TYPE=\"\"\nWAN4_CONN_TYPE=abc\n"));
  read_wan_config(&rec, 1);
  EXPECT_EQ(rec.conn_type, 0);
  read_wan_config(&rec, 4);
  EXPECT_EQ(rec.conn_type, 0);
  EXPECT_STREQ(rec.phy_inf_name, "");
}

// A WAN whose type is missing or empty reads as 0 and so counts as not bridged. Neither the order
// of the lines nor the quotes matter.
TEST_F(WanConfigTest, AllWansBridgedOnlyWhenEveryTypeIsThree) {
  const struct {
    const char *conf;  // nullptr: no wan.conf
    int bridged;
  } cases[] = {
      {nullptr, 0},  // every WAN reads as static
      {"WAN1_CONN_TYPE=\"3\"\nWAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=3\n", 1},
      {"WAN4_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nWAN2_CONN_TYPE=3\nWAN1_CONN_TYPE=3\n", 1},
      {"WAN1_CONN_TYPE=3\nWAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nWAN4_CONN_TYPE=1\n", 0},
      {"WAN1_CONN_TYPE=3\nWAN2_CONN_TYPE=3\nWAN4_CONN_TYPE=3\n", 0},  // WAN 3 missing
      {"WAN1_CONN_TYPE=3\nWAN2_CONN_TYPE=\"\"\nWAN3_CONN_TYPE=3\nWAN4_CONN_TYPE=3\n", 0},
      {"WAN1_CONN_TYPE=5\nWAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nWAN4_CONN_TYPE=3\n", 0},
      // Another key that merely ends like one of the four does not count.
      {"WAN1_CONN_TYPE=3\nWAN2_CONN_TYPE=3\nWAN3_CONN_TYPE=3\nXWAN4_CONN_TYPE=3\n", 0},
  };
  for (const auto &c : cases) {
    // Removed for each case, so that a case without contents really runs with no file.
    unlink(kWanConf);
    if (c.conf) {
      ASSERT_TRUE(devbox::write_file(kWanConf, c.conf));
    }
    EXPECT_EQ(all_wans_bridged(), c.bridged) << (c.conf ? c.conf : "(no file)");
  }
}

TEST_F(WanConfigTest, IfnameFromStatusFile) {
  const struct {
    // The values that must be refused include one of 16 letters. It would fit the 20-byte buffer
    // below, but Linux allows interface names of at most 15 characters.
    const char *contents;  // nullptr: no file
    const char *ifname;
  } cases[] = {
      {nullptr, "keep"},
      {"", "keep"},
      {"WAN1_TYPE=1\nWAN1_IP=1.2.3.4\n", "keep"},
      {"WAN1_TYPE=1\nWAN1_IFNAME=eth1\nWAN1_IP=1.2.3.4\n", "eth1"},
      {"WAN1_IFNAME=\"ppp0\"\n", "ppp0"},
      {"WAN2_IFNAME=eth4\n", "keep"},  // another WAN's key
      {"WAN1_IFNAME=\n", "keep"},
      // Not interface names: no command line may carry them.
      {"WAN1_IFNAME=eth1;reboot\n", "keep"},
      {"WAN1_IFNAME=eth1 -j ACCEPT\n", "keep"},
      {"WAN1_IFNAME=abcdefghijklmnop\n", "keep"},
  };
  for (const auto &c : cases) {
    unlink("/var/wan1_name");
    if (c.contents) {
      ASSERT_TRUE(devbox::write_file("/var/wan1_name", c.contents));
    }
    // The reader writes to the buffer only when it has found a usable name. Callers must therefore
    // set the buffer beforehand, as stale text in it would look like a result.
    char ifname[20] = "keep";
    get_wan_ifname(ifname, sizeof ifname, 1);
    EXPECT_STREQ(ifname, c.ifname) << (c.contents ? c.contents : "(no file)");
  }
}

// The layout is compared byte for byte, so key order and quotes count: only the two DNS values are
// quoted. The priority is written before the servers, although it follows them in the argument
// list.
TEST_F(WanConfigTest, StatusFileIsByteExactAndReadsBack) {
  write_wan_status_file(1, "eth1", 1, "02:00:00:00:00:01", "203.0.113.7", "255.255.255.0",
                        "203.0.113.1", "1.1.1.1 8.8.8.8", "1", "1", "9.9.9.9", "149.112.112.112",
                        "60");
  EXPECT_EQ(devbox::read_file("/var/wan1_name"),
            "WAN1_TYPE=1\n"
            "WAN1_IFNAME=eth1\n"
            "WAN1_MAC=02:00:00:00:00:01\n"
            "WAN1_IP=203.0.113.7\n"
            "WAN1_SUBNET=255.255.255.0\n"
            "WAN1_GATEWAY=203.0.113.1\n"
            "WAN1_DNS_PRIORITY=\"1\"\n"
            "WAN1_DNS=\"1.1.1.1 8.8.8.8\"\n"
            "WAN1_CHECKIP_ENABLE=1\n"
            "WAN1_CHECKIP1=9.9.9.9\n"
            "WAN1_CHECKIP2=149.112.112.112\n"
            "WAN1_BW_WEIGHT=60\n");
  struct stat st;
  ASSERT_EQ(stat("/var/wan1_name", &st), 0);
  // The mask removes the file type and keeps the permission bits: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  char ifname[20] = {0};
  get_wan_ifname(ifname, sizeof ifname, 1);
  EXPECT_STREQ(ifname, "eth1");

  // A second link-up replaces the file, and no temporary file stays behind.
  write_wan_status_file(2, "ppp0", 1, "02:00:00:00:00:01", "198.51.100.2", "255.255.255.255",
                        "198.51.100.1", " 8.8.4.4", "2", "0", "9.9.9.9", "9.9.9.9", "40");
  EXPECT_EQ(devbox::read_file("/var/wan1_name"),
            "WAN1_TYPE=2\n"
            "WAN1_IFNAME=ppp0\n"
            "WAN1_MAC=02:00:00:00:00:01\n"
            "WAN1_IP=198.51.100.2\n"
            "WAN1_SUBNET=255.255.255.255\n"
            "WAN1_GATEWAY=198.51.100.1\n"
            "WAN1_DNS_PRIORITY=\"2\"\n"
            "WAN1_DNS=\" 8.8.4.4\"\n"
            "WAN1_CHECKIP_ENABLE=0\n"
            "WAN1_CHECKIP1=\n"
            "WAN1_CHECKIP2=\n"
            "WAN1_BW_WEIGHT=40\n");
  // A leftover would be an entry in /var that starts with the status file's name and a dot.
  DIR *var = opendir("/var");
  ASSERT_NE(var, nullptr);
  while (dirent *e = readdir(var))
    EXPECT_EQ(std::string(e->d_name).find("wan1_name."), std::string::npos) << e->d_name;
  closedir(var);
}

TEST_F(WanConfigTest, StatusFileLeavesBadValuesEmpty) {
  // Each bad value empties its own key and no other: a G in the MAC, a line break that would have
  // added a second WAN3_IFNAME, 256 in the mask, a letter O in the weight. One bad word empties
  // the whole DNS list. All the keys are still written, and the valid 0 and 1 are kept.
  write_wan_status_file(0, "eth3;reboot", 3, "02:00:00:00:00:0G", "1.2.3.4\nWAN3_IFNAME=evil",
                        "255.255.255.256", "$(reboot)", "1.1.1.1 `reboot`", "1\"x", "1",
                        "9.9.9.9 -j", "", "6O");
  EXPECT_EQ(devbox::read_file("/var/wan3_name"),
            "WAN3_TYPE=0\n"
            "WAN3_IFNAME=\n"
            "WAN3_MAC=\n"
            "WAN3_IP=\n"
            "WAN3_SUBNET=\n"
            "WAN3_GATEWAY=\n"
            "WAN3_DNS_PRIORITY=\"\"\n"
            "WAN3_DNS=\"\"\n"
            "WAN3_CHECKIP_ENABLE=1\n"
            "WAN3_CHECKIP1=\n"
            "WAN3_CHECKIP2=\n"
            "WAN3_BW_WEIGHT=\n");
  char ifname[20] = {0};
  get_wan_ifname(ifname, sizeof ifname, 3);
  // An empty WAN3_IFNAME leaves the caller's buffer alone, so it still holds the empty text set
  // above.
  EXPECT_STREQ(ifname, "");  // WAN 3 is not up
}

TEST_F(WanConfigTest, ReaderNeverSeesHalfAStatusFile) {
  write_wan_status_file(1, "eth1", 4, "02:00:00:00:00:02", "10.0.0.2", "255.0.0.0", "10.0.0.1",
                        "10.0.0.1", "1", "0", "", "", "25");
  // The writer repeats exactly these values, so any read that differs, whether short, empty or of
  // a missing file, was taken in the middle of a replacement.
  const std::string whole = devbox::read_file("/var/wan4_name");
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int i = 0; i < 500; i++)
      write_wan_status_file(1, "eth1", 4, "02:00:00:00:00:02", "10.0.0.2", "255.0.0.0", "10.0.0.1",
                            "10.0.0.1", "1", "0", "", "", "25");
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    _exit(0);
  }
  int torn = 0;
  int status = 0;
  // WNOHANG makes waitpid return 0 at once while the writer runs, so the file is read over and
  // over during its 500 writes. The call that ends the loop also collects the exit status.
  while (waitpid(writer, &status, WNOHANG) == 0)
    if (devbox::read_file("/var/wan4_name") != whole) torn++;
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(WanConfigTest, LinkFlag) {
  write_link_flag(2, 0);
  EXPECT_EQ(devbox::read_file("/var/run/link2"), "0\n");
  write_link_flag(2, 1);
  EXPECT_EQ(devbox::read_file("/var/run/link2"), "1\n");
  // The flag is written by a shell echo, one command per call, and the first argument becomes the
  // number in the file name.
  EXPECT_EQ(devbox::shell_lines(),
            (std::vector<std::string>{"echo \"0\" >/var/run/link2", "echo \"1\" >/var/run/link2"}));
}
