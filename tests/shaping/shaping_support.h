// Shared set-up of the shaping, behaviour and service tests inside the device
// sandbox: the LAN bridge, WAN status files, configuration files, the mangle
// chains of the netfilter layout, the signature file, and ways to look at
// what was run and what the kernel holds.
#pragma once

#include <string>
#include <vector>

#include "devbox.h"
#include "testdb.h"

namespace shaping {

using devbox::output_of;
using devbox::write_config;
using testdb::sql;

// True when `iptables -t mangle -C <chain> <rule>` finds the rule.
bool mangle_rule_exists(const std::string &chain, const std::string &rule);
// Rules of a mangle chain as `iptables -S` prints them, without the -N line.
std::vector<std::string> mangle_rules(const std::string &chain);

// True when some shell-log line contains `text`.
bool shell_log_mentions(const std::string &text);

// br0 with the given address ("192.168.1.1/24"; empty: no address), up.
void make_lan_bridge(const std::string &cidr);
// /var/wan<n>_name naming `ifname`; an empty name removes the file.
void set_wan_up(int n, const std::string &ifname);
// Removes every file under /var/config and the WAN status files.
void clear_config();

// Empties the mangle table and creates the chains of the layout that the
// rule builders fill (user_behavior, qos_rule, wan1..4_qos_rule) and the
// address set xunlei; removes every root qdisc of eth1..eth4 and br0.
void reset_netfilter_and_tc();

// /usr/dpilib.db from a .sql file.
void make_signature_file(const std::string &sql_path);

// The rule-table fixture with the named tables emptied.
void load_rule_tables(const std::vector<std::string> &emptied);

}  // namespace shaping
