// The boot sequence in the device sandbox: configuration images made by the
// project's own compcfg and unpacked by the real imgpack on /dev/mtdblock4,
// the real bridge, DHCP server files, ipset, iptables and routes; stand-ins
// for the vendor programs (flash prints the hardware settings).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot.h"
#include "devbox.h"
#include "device_kernel.h"

namespace {

using Lines = std::vector<std::string>;

// ASSERT_EQ returns from this helper alone, so a failing command marks the test as failed and
// prints the command, while the caller goes on with its next line.
void sh(const std::string &cmd) { ASSERT_EQ(devbox::run(cmd), 0) << cmd; }

const char kLanConf[] =
    "IP_ADDR=\"192.168.1.1\"\nSUBNET_MASK=\"255.255.255.0\"\nSTP_ENABLED=\"0\"\n"
    "DHCP_SERVER_ENABLED=\"1\"\nDHCP_CLIENT_START=\"192.168.1.100\"\n"
    "DHCP_CLIENT_END=\"192.168.1.199\"\nDHCP_CLIENT_LEASE_TIME=\"86400\"\n";
// Type 1 makes eth1 a routed port with a DHCP client; type 3 leaves eth4, eth3 and eth2 as members
// of br0. The init test checks both outcomes.
const char kWanConf[] =
    "WAN1_CONN_TYPE=\"1\"\nWAN1_PHY_INF_NAME=\"eth1\"\nWAN1_DHCP_MTU_SIZE=\"1500\"\n"
    "WAN1_BW_WEIGHT=\"100\"\nWAN2_CONN_TYPE=\"3\"\nWAN2_PHY_INF_NAME=\"eth4\"\n"
    "WAN3_CONN_TYPE=\"3\"\nWAN3_PHY_INF_NAME=\"eth3\"\nWAN4_CONN_TYPE=\"3\"\n"
    "WAN4_PHY_INF_NAME=\"eth2\"\n";
const char kHwConf[] =
    "HW_NIC0_ADDR=001122334450\nHW_NIC1_ADDR=001122334451\nHW_WLAN0_WLAN_ADDR=001122334452\n"
    "HW_WLAN0_WLAN_ADDR1=001122334453\nHW_WLAN0_WLAN_ADDR2=001122334454\n";

// A configuration image of config/ holding `files` (name, text), made by
// tar and the project's compcfg; returns its path.
std::string make_image(const std::string &name,
                       const std::vector<std::pair<std::string, std::string>> &files) {
  // The directory, archive and image all take their name from `name`, so a test can keep several
  // images side by side as long as the names differ.
  const std::string dir = "/tmp/img-" + name;
  devbox::run("rm -rf " + dir + " && mkdir -p " + dir + "/config");
  for (const auto &f : files) devbox::write_file(dir + "/config/" + f.first, f.second);
  // An image is never shorter than 1024 bytes: some text that does not pack.
  devbox::run("head -c 3000 /dev/urandom | base64 > " + dir + "/config/noise");
  // -C makes the archive's paths start at config/ rather than at the temporary directory.
  devbox::run("tar -czf " + dir + ".tgz -C " + dir + " config");
  std::string image = dir + ".img";
  devbox::run(std::string(IMGPACK_DIR) + "/compcfg gw " + dir + ".tgz " + image);
  return image;
}

// Cutting to zero length first drops the old bytes; growing to 1M then gives nothing but zeros.
// Growing alone would leave an earlier image in place.
void reset_flash() { sh("truncate -s 0 /dev/mtdblock4 && truncate -s 1M /dev/mtdblock4"); }

// Compares only as many bytes as the image has, since the flash may be longer. An image that reads
// as empty counts as no match; without that check a comparison of zero bytes would always succeed.
bool flash_starts_with(const std::string &image) {
  std::string img = devbox::read_file(image);
  std::string flash = devbox::read_file("/dev/mtdblock4");
  return !img.empty() && flash.compare(0, img.size(), img) == 0;
}

// Each test starts from the same state: the real unpacker in place, no configuration, no factory
// image and a zeroed flash. Tests add what they need and then judge the boot code by files, kernel
// state and the recorded calls.
class BootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!devbox::in_devbox()) return;
    // Sets the boot code's pauses to zero so that the tests do not sit through them.
    devbox::add_settings(
        "PORTAL_START_PAUSE_MS=\"0\"\nMWAN3_RESTART_PAUSE_MS=\"0\"\n"
        "REMOTE_WEB_PAUSE_MS=\"0\"\nNO_WAN_CLOUD_PAUSE_MS=\"0\"\n"
        "CONFIG_SYNC_PAUSE_MS=\"0\"\n");
  }

  void SetUp() override {
    DEVBOX_REQUIRED();
    ASSERT_TRUE(devbox::install(std::string(IMGPACK_DIR) + "/imgpack", "/sbin/decompcfg"));
    devbox::run("rm -rf /var/config/* " FACTORY_CONFIG_IMAGE);
    reset_flash();
    devbox::stub_output("flash", kHwConf);
    // Cleared last, so that rebooted() and the shell-line checks start from an empty record.
    devbox::clear_logs();
  }

  static bool rebooted() {
    Lines calls = devbox::calls();
    // Matches a recorded call that is exactly "reboot"; one with arguments would not count.
    return std::find(calls.begin(), calls.end(), "reboot") != calls.end();
  }
};

// The stored image is replaced only when decompcfg says it is not a
// configuration image, and only by a factory image that unpacks.
TEST_F(BootTest, OnlyAnInvalidImageIsReplacedAndOnlyByAGoodFactoryImage) {
  const std::string stored = make_image("stored", {{"lan.conf", kLanConf}});
  const std::string factory = make_image("factory", {{"lan.conf", "IP_ADDR=\"10.9.9.9\"\n"}});
  enum Flash { STORED, ZEROS };
  enum Factory { GOOD, MISSING, DAMAGED };
  // A null decompcfg means the real program, an empty text means no program at all, and other text
  // is a script. Only the second row expects a rewritten flash, and it is also the only one where
  // the boot must stop.
  const struct {
    const char *what;
    Flash flash;
    Factory factory;
    const char *decompcfg;  // a script in its place, or null for the real one
    bool boot_goes_on;
    bool flash_is_factory;
  } cases[] = {
      {"a good stored image", STORED, GOOD, nullptr, true, false},
      {"an invalid image, a good factory image", ZEROS, GOOD, nullptr, false, true},
      {"an invalid image, no factory image", ZEROS, MISSING, nullptr, true, false},
      {"an invalid image, a damaged factory image", ZEROS, DAMAGED, nullptr, true, false},
      {"no room to unpack (status 2)", STORED, GOOD, "#!/bin/sh\nexit 2\n", true, false},
      {"no decompcfg", STORED, GOOD, "", true, false},
  };
  for (const auto &c : cases) {
    reset_flash();
    devbox::run("rm -rf /var/config/* " FACTORY_CONFIG_IMAGE);
    devbox::clear_logs();
    if (c.flash == STORED) sh("cat " + stored + " > /dev/mtdblock4");
    if (c.factory == GOOD) sh("cp " + factory + " " FACTORY_CONFIG_IMAGE);
    // The noise file alone brings more than 2000 bytes that cannot be packed smaller, so this cut
    // really loses part of the image.
    if (c.factory == DAMAGED) sh("head -c 2000 " + factory + " > " FACTORY_CONFIG_IMAGE);
    // Removed in every case, so that the row with the empty text finds nothing at this path.
    unlink("/sbin/decompcfg");
    if (!c.decompcfg) {
      ASSERT_TRUE(devbox::install(std::string(IMGPACK_DIR) + "/imgpack", "/sbin/decompcfg"));
    } else if (c.decompcfg[0]) {
      ASSERT_TRUE(devbox::write_file("/sbin/decompcfg", c.decompcfg, 0755));
    }

    testing::internal::CaptureStdout();
    bool goes_on = create_common_config();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(goes_on, c.boot_goes_on) << c.what;
    EXPECT_EQ(flash_starts_with(factory), c.flash_is_factory) << c.what;
    // The rewritten flash, the reboot call and the message must occur together or not at all, so
    // one flag checks the three.
    EXPECT_EQ(rebooted(), c.flash_is_factory) << c.what;
    EXPECT_EQ(out.find("system reboot!!!!!") != std::string::npos, c.flash_is_factory) << c.what;
    if (c.flash == STORED && !c.decompcfg) {
      EXPECT_EQ(devbox::read_file("/var/config/lan.conf"), kLanConf) << c.what;
    }
    // Also covers status 2 and the missing program: a failure to unpack that does not call the
    // image invalid must leave the stored settings alone.
    if (c.flash == STORED) {
      EXPECT_TRUE(flash_starts_with(stored)) << c.what;
    }
  }
  // The last row left no program here.
  ASSERT_TRUE(devbox::install(std::string(IMGPACK_DIR) + "/imgpack", "/sbin/decompcfg"));
}

TEST_F(BootTest, PortMacsFollowTheWanLayout) {
  const char *const kLan = "00:11:22:33:44:50";
  // The columns follow WAN 1 to WAN 4. A port of type 3 takes the LAN address, any other its own.
  // In the last row eth4 gets ...54 and eth2 ...52, so the address goes with the port and not with
  // the WAN number.
  const struct {
    const char *wan_conf;
    const char *eth1, *eth4, *eth3, *eth2;
  } cases[] = {
      {"WAN1_CONN_TYPE=\"3\"\nWAN2_CONN_TYPE=\"3\"\nWAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=\"3\"\n",
       kLan, kLan, kLan, kLan},
      {"WAN1_CONN_TYPE=\"1\"\nWAN2_CONN_TYPE=\"3\"\nWAN3_CONN_TYPE=\"3\"\nWAN4_CONN_TYPE=\"3\"\n",
       "00:11:22:33:44:51", kLan, kLan, kLan},
      {"WAN1_CONN_TYPE=\"0\"\nWAN2_CONN_TYPE=\"1\"\nWAN3_CONN_TYPE=\"2\"\nWAN4_CONN_TYPE=\"0\"\n",
       "00:11:22:33:44:51", "00:11:22:33:44:54", "00:11:22:33:44:53", "00:11:22:33:44:52"},
  };
  ASSERT_TRUE(devbox::write_file("/var/config/hw.conf", kHwConf));
  for (const auto &c : cases) {
    ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", c.wan_conf));
    setup_port_macs();
    const std::pair<const char *, const char *> ports[] = {
        {"eth0", kLan}, {"eth1", c.eth1}, {"eth4", c.eth4}, {"eth3", c.eth3}, {"eth2", c.eth2}};
    for (const auto &p : ports)
      EXPECT_EQ(devbox::read_file(std::string("/sys/class/net/") + p.first + "/address"),
                std::string(p.second) + "\n")
          << p.first << " with " << c.wan_conf;
  }
}

// Runs the built program as its own process twice, first with a good stored image and then with a
// zeroed flash and a factory image.
TEST_F(BootTest, InitBootsTheDeviceFromItsStoredImage) {
  const std::string stored = make_image(
      "boot",
      {{"lan.conf", kLanConf}, {"wan.conf", kWanConf}, {"log.conf", "REMOTELOG_ENABLED=\"0\"\n"}});
  sh("cat " + stored + " > /dev/mtdblock4");
  std::string out;
  ASSERT_EQ(devbox::run(NETORCHD_BIN " init", &out), 0) << out;

  // The stored configuration, the hardware settings beside it.
  EXPECT_EQ(devbox::read_file("/var/config/lan.conf"), kLanConf);
  EXPECT_EQ(devbox::read_file("/var/config/wan.conf"), kWanConf);
  EXPECT_EQ(devbox::read_file("/var/config/hw.conf"), kHwConf);
  // Ports, bridge, LAN server, WAN 1 as a DHCP client, bridged WAN ports.
  EXPECT_EQ(devbox::read_file("/sys/class/net/eth1/address"), "00:11:22:33:44:51\n");
  EXPECT_EQ(devbox::read_file("/sys/class/net/br0/address"), "00:11:22:33:44:50\n");
  for (const char *port : {"eth0", "eth2", "eth3", "eth4"})
    EXPECT_EQ(access((std::string("/sys/class/net/br0/brif/") + port).c_str(), F_OK), 0) << port;
  // eth1 is the routed WAN port, so it must stay out of the bridge.
  EXPECT_NE(access("/sys/class/net/br0/brif/eth1", F_OK), 0);
  std::string addr;
  devbox::run("ip -4 -o addr show dev br0", &addr);
  EXPECT_NE(addr.find("192.168.1.1/24"), std::string::npos) << addr;
  // The program may have returned before its background services are recorded, so these checks
  // wait for the call.
  EXPECT_TRUE(devbox::wait_for_call("udhcpd /var/udhcpd.conf"));
  EXPECT_TRUE(devbox::wait_for_call("udhcpc -i eth1"));
  // The DNS relay's set, its line, the base firewall.
  EXPECT_EQ(devbox::run("ipset list -n xunlei >/dev/null"), 0);
  EXPECT_EQ(devbox::read_file("/etc/dnsmasq.conf"), "ipset=/download.example.net/xunlei\n");
  EXPECT_EQ(devbox::run("iptables -S wan1_portfw >/dev/null 2>&1"), 0);
  // Vendor switches and modules stay command lines; the services ran.
  for (const char *line :
       {"/sbin/vaultd >/dev/null 2>&1 &", "echo 1 > /proc/rtk_vlan_support",
        "insmod " GW_DEVICE_MODULE_DIR "/xt_PORTALREDIR.ko",
        "insmod " GW_DEVICE_MODULE_DIR "/xt_time.ko systz=0", "syslogd   >/dev/null 2>&1 &",
        "rekindle.sh", "/sbin/mini_httpd -C /etc/mini_httpd.conf >/dev/null 2>&1 &",
        "echo 1 > /proc/br_igmpsnoop", "echo 40000 > /proc/sys/kernel/threads-max"})
    EXPECT_EQ(devbox::shell_lines_starting(line).size(), 1u) << line;
  EXPECT_FALSE(rebooted());

  // A stored image that is not one: the factory image goes over it, the
  // device reboots, and nothing after the reboot line runs.
  reset_flash();
  const std::string factory = make_image("factory2", {{"lan.conf", kLanConf}});
  sh("cp " + factory + " " FACTORY_CONFIG_IMAGE);
  // Without this the first boot's lines would still be in the log that the next checks read.
  devbox::clear_logs();
  ASSERT_EQ(devbox::run(NETORCHD_BIN " init", &out), 0) << out;
  EXPECT_TRUE(flash_starts_with(factory));
  Lines lines = devbox::shell_lines();
  ASSERT_FALSE(lines.empty());
  // Being the last line shows that the boot stopped there.
  EXPECT_EQ(lines.back(), "reboot");
  EXPECT_TRUE(rebooted());
}

// A key already present keeps its value, a missing key is appended, and a missing file is taken
// over whole.
TEST_F(BootTest, MergeAddsMissingDefaultKeysQuoted) {
  sh("cp " +
     make_image("defaults", {{"lan.conf", "IP_ADDR=\"192.168.1.1\"\nNAME=\"a\"b\"\n"},
                             {"ntp.conf", "NTP_ENABLED=\"1\"\n"}}) +
     " " FACTORY_CONFIG_IMAGE);
  // The last line lacks its line end; ntp.conf is missing.
  ASSERT_TRUE(devbox::write_file("/var/config/lan.conf", "IP_ADDR=\"10.0.0.1\""));
  merge_default_config();
  // The line end must be added before the new key, or both would share one line. The quote inside
  // NAME is kept as it stands.
  EXPECT_EQ(devbox::read_file("/var/config/lan.conf"), "IP_ADDR=\"10.0.0.1\"\nNAME=\"a\"b\"\n");
  EXPECT_EQ(devbox::read_file("/var/config/ntp.conf"), "NTP_ENABLED=\"1\"\n");
  EXPECT_NE(access("/var/deconfig", F_OK), 0);
  // No echo command line may be used for the merge; a shell would interpret the inner quote of
  // NAME.
  EXPECT_TRUE(devbox::shell_lines_starting("echo").empty());
}

}  // namespace
