// Traffic shaping: one HTB tree per WAN link on its interface (upload) and
// one on the bridge br0 for the LAN side (download), filled with shaping
// classes that firewall marks from the mangle chains qos_rule (shared by all
// links, download) and wan<n>_qos_rule (upload of link n) select.
//
// Two modes, chosen by WAN_SMARTQOS_ENABLED of wan.conf: smart shaping (five
// levels, each a share of the link bandwidth, filled with application classes
// of the signature file) or IP shaping (one class per enabled IpQoS rule).
//
// Handles: WAN n has the root major n + 10, the LAN tree the major 40; a
// shaping class of minor m is marked 0x80000 + m. tc reads majors and minors
// as hexadecimal: the decimal texts here are only names.
#ifndef NETORCHD_QOS_H
#define NETORCHD_QOS_H

#include <stdint.h>

#include "dispatcher.h"

enum { QOS_LEVELS = 5, QOS_LAN_MAJOR = 40 };

// A range of more than this many addresses gets no per-address rules: each
// address costs two iptables rules. The table as a whole shapes at most
// QOS_PER_ADDRESS_TABLE_MAX addresses one by one (4,096 rules, more than the
// rest of a full firewall holds); a row that would pass it is skipped.
enum { QOS_PER_ADDRESS_MAX = 1024, QOS_PER_ADDRESS_TABLE_MAX = 2048 };

// Rebuilds the WAN tree of link n on `ifname`, the LAN tree on br0 and the
// chains wan<n>_qos_rule and qos_rule. The LAN side is shared by all links:
// after runs for several links it holds what the last run built.
void apply_qos(const char *ifname, int n);

// WAN_SMARTQOS_L1 to WAN_SMARTQOS_L5 of wan.conf read once, each clamped to a
// percentage 0 to 100 (missing: 0).
void read_smartqos_levels(int levels[QOS_LEVELS]);

// The five levels on both trees; only the download direction is marked.
// `download_total` is the LAN-side bandwidth in kbit/s.
void apply_smart_qos(const char *ifname, int n, int wan_major, int lan_major,
                     uint64_t download_total);

// One class pair per enabled, valid IpQoS rule, marked by range or address by
// address.
void apply_ip_qos(const char *ifname, int n, int wan_major, int lan_major);

// Command `qos`: every WAN that is up, then the event program (code 12) when
// the cloud setting is 1, whether or not a WAN was up.
void cmd_qos(CommandContext &ctx);

#endif
