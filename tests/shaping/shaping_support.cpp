/*
 * Brings the sandbox to a known network and file state, mostly by shell commands run through
 * devbox::run, and answers questions about the mangle table and the traced commands. Several
 * helpers assert inside themselves: a failed ASSERT_* leaves only the helper, so the calling test
 * goes on unless it checks for a fatal failure.
 */
#include "shaping_support.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devbox.h"
#include "testdb.h"

namespace shaping {

bool mangle_rule_exists(const std::string &chain, const std::string &rule) {
  return devbox::iptables_has("mangle", chain + " " + rule);
}

std::vector<std::string> mangle_rules(const std::string &chain) {
  return devbox::iptables_rules("mangle", chain);
}

bool shell_log_mentions(const std::string &text) {
  for (const std::string &line : devbox::shell_lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

void make_lan_bridge(const std::string &cidr) {
  // The bridge is added only when br0 cannot be shown, so repeated calls reuse it.
  devbox::run("ip link show br0 >/dev/null 2>&1 || ip link add br0 type bridge");
  // Addresses left by an earlier call go first, so that br0 does not collect one per call.
  devbox::run("ip addr flush dev br0; ip link set br0 up");
  if (!cidr.empty()) {
    ASSERT_EQ(devbox::run("ip addr add " + cidr + " dev br0"), 0);
  }
}

void set_wan_up(int n, const std::string &ifname) {
  std::string path = "/var/wan" + std::to_string(n) + "_name";
  if (ifname.empty()) {
    unlink(path.c_str());
    return;
  }
  // For n = 2 and ifname "eth2", /var/wan2_name holds the line "WAN2_IFNAME=eth2".
  ASSERT_TRUE(devbox::write_file(path, "WAN" + std::to_string(n) + "_IFNAME=" + ifname + "\n"));
}

void clear_config() {
  devbox::run("rm -f /var/config/* /var/wan1_name /var/wan2_name /var/wan3_name /var/wan4_name");
}

void reset_netfilter_and_tc() {
  // Flushing comes first because -X refuses chains that still hold rules or are jumped to.
  devbox::run("iptables -t mangle -F; iptables -t mangle -X");
  for (const char *chain : {"user_behavior", "qos_rule", "wan1_qos_rule", "wan2_qos_rule",
                            "wan3_qos_rule", "wan4_qos_rule"})
    ASSERT_EQ(devbox::run(std::string("iptables -t mangle -N ") + chain), 0) << chain;
  // A set that exists already is kept together with its entries.
  devbox::run("ipset list xunlei >/dev/null 2>&1 || ipset create xunlei hash:ip");
  // Deleting fails on a device without a root qdisc of its own; the loop carries on and the result
  // is not checked.
  devbox::run("for d in eth1 eth2 eth3 eth4 br0; do tc qdisc del dev $d root; done 2>/dev/null");
}

void make_signature_file(const std::string &sql_path) {
  // The old database goes first, so the script runs on an empty one.
  unlink("/usr/dpilib.db");
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open("/usr/dpilib.db", &db), SQLITE_OK);
  std::string text = devbox::read_file(sql_path);
  ASSERT_FALSE(text.empty()) << sql_path;
  char *err = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  // The message is copied and the handle closed before the assertion, which returns at once on
  // failure.
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

void load_rule_tables(const std::vector<std::string> &emptied) {
  ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/rule_tables.sql", emptied))
      << testdb::last_error();
}

}  // namespace shaping
