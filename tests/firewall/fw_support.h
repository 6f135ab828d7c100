// What the firewall tests share: a LAN bridge and one WAN link inside the
// device sandbox, the rule tables of acconfig, configuration files, runs of
// the real netorchd and questions to the kernel's tables.
//
//   LAN: br0 (192.168.1.1/24) = eth0 + eth2; host0 peer0 192.168.1.10,
//        host2 peer2 192.168.1.20, both routed through 192.168.1.1
//   WAN 1: eth1 10.0.1.1/24; host1 peer1 10.0.1.2 (no route back to the LAN)
#pragma once

#include <string>
#include <vector>

#include "devbox.h"
#include "testdb.h"

namespace fw {

using devbox::netorchd;
using devbox::write_config;
using testdb::sql;

// Builds the topology above (once per sandbox), the shortened firewall pause
// in the settings and /var/wan1_name naming eth1.
void set_up_network();

// Loads the rule-table schema and empties every rule table.
void reset_rule_tables();
// How many copies of the rule the table holds, found by deleting them one
// by one (`iptables -D` until it fails): call it last for that rule.
int take_copies(const std::string &table, const std::string &rule);

}  // namespace fw
