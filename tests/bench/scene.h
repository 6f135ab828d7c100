// A gateway scene inside the device sandbox, for scripts/demo and the
// firewall benchmark: the LAN bridge and WAN 1 up with peers in their
// namespaces, /var/config, the rule tables of acconfig and the netfilter
// layout that the WAN bring-up builds before any link comes up.
//
//   LAN: br0 192.168.1.1/24 = eth0; host0 peer0 192.168.1.10
//   WAN 1: eth1 10.0.1.1/24 (status file /var/wan1_name); host1 peer1 10.0.1.2
#pragma once

#include <string>

namespace scene {

// False (with the reason on stderr) when not inside tests/sandbox/devbox.
bool in_sandbox();
// A shell command that must succeed; false and a message otherwise.
bool sh(const std::string &cmd);

bool set_up_network();
// Writes wan.conf, firewall.conf and dmz.conf (all features on), the WAN 1
// status file and the shortened firewall pause of the settings.
bool write_configuration(bool ip_shaping);
// Creates the rule tables (empty).
bool create_rule_tables();
bool sql(const std::string &statement);
// Resets the tables and builds the layout, as the boot does.
void build_layout();

}  // namespace scene
