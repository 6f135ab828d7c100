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
// The demo's few rows: every firewall feature has at least one.
bool fill_demo_tables();
// Resets the tables and builds the layout, as the boot does; `quiet` drops
// what the layout's lines print (chains that already exist and the like).
void build_layout(bool quiet = false);

// Empties every table of the backend in use and takes the shaping off the
// ports, so that a run starts from the same kernel state.
void reset_kernel();
// How the command runner runs lines from now on (for programs started from
// now on): line by line through the shell as before, or with batches and
// direct starts.
bool set_runner(bool batched_and_direct);
// What a firewall run leaves behind: iptables-save without counters, the
// qdiscs, classes and filters of eth1 and br0, the ipsets and the link file.
std::string kernel_state();

}  // namespace scene
