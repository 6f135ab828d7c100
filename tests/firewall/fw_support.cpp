/*
 * Sets up the bridge, addresses and host namespaces the firewall tests run on, reloads the feature
 * tables, and counts iptables rules by deleting them.
 */
#include "fw_support.h"

#include <gtest/gtest.h>

#include "devbox.h"
#include "rule_tables.h"
#include "testdb.h"

namespace fw {

namespace {

// A failed ASSERT returns from this function only, so the caller goes on to its next command.
void sh(const std::string &cmd) {
  std::string out;
  int status = devbox::run(cmd, &out);
  ASSERT_EQ(status, 0) << cmd << "\n" << out;
}

}  // namespace

void set_up_network() {
  // Set before the work starts, so a set-up that failed is not tried again in this process; br0
  // could not be added twice.
  static bool done = false;
  if (done) return;
  done = true;
  sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set eth2 master br0"
     " && ip link set br0 up && ip addr add 192.168.1.1/24 dev br0");
  sh("ip addr add 10.0.1.1/24 dev eth1");
  sh("ip netns exec host0 ip addr add 192.168.1.10/24 dev peer0 &&"
     " ip netns exec host0 ip route add default via 192.168.1.1");
  sh("ip netns exec host2 ip addr add 192.168.1.20/24 dev peer2 &&"
     " ip netns exec host2 ip route add default via 192.168.1.1");
  sh("ip netns exec host1 ip addr add 10.0.1.2/24 dev peer1");
  // The pauses around stopping and starting the portal and cloud clients
  // and the load balancer, shortened.
  ASSERT_TRUE(devbox::add_settings(
      "FIREWALL_STOP_PAUSE_MS=\"0\"\nPORTAL_START_PAUSE_MS=\"0\"\nMWAN3_RESTART_PAUSE_MS=\"0\"\n"));
  ASSERT_TRUE(devbox::write_file("/var/wan1_name", "WAN1_TYPE=1\nWAN1_IFNAME=eth1\n"));
}

void reset_rule_tables() {
  ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", kFeatureTables))
      << testdb::last_error();
}

// Each -D removes one matching rule: with three copies the fourth call fails and 3 is returned.
// The limit of 100 ends the loop if deleting never fails.
int take_copies(const std::string &table, const std::string &rule) {
  int copies = 0;
  while (copies < 100 && devbox::run("iptables -t " + table + " -D " + rule + " 2>/dev/null") == 0)
    copies++;
  return copies;
}

}  // namespace fw
