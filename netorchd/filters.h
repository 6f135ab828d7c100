// The forwarding filters of the LAN: URL keywords, source address and
// destination port ranges, source MAC addresses. Each filter is one table of
// acconfig switched on by a key of /var/config/firewall.conf and compiled
// into its own mangle chain (wan_urlfilter, wan_ipfilter, wan_macfilter).
// The time match of a rule's window and the fast-NAT switch are shared with
// the shaping and behaviour-control rule builders.
#ifndef NETORCHD_FILTERS_H
#define NETORCHD_FILTERS_H

#include "rule_db.h"

// The three texts of a rule's time window, in the order they fill three
// consecutive %s of a rule: time part, weekday prefix, day list.
struct TimeMatch {
  char time_part[128];      // the format filled with Start_Time and End_Time
  char weekday_prefix[16];  // "--weekdays " when some day is chosen, else ""
  char day_list[32];        // "Sun,Mon,..." in the order Sunday to Saturday
};

// Time-match formats of the filters ("-m time ... %s ... %s ").
#define URL_MAC_TIME_FORMAT "-m time  --timestart  %s  --timestop %s "
#define IP_TIME_FORMAT "-m time --timestart\t%s\t--timestop %s "

// Fills `match` from `group`. `format` holds exactly two %s, for Start_Time
// and End_Time. A group whose has-time flag is not 1 gives three empty texts.
// Returns 0, or -1 when the group has a window whose Start_Time or End_Time
// is not a time of day: the texts are then empty and the caller adds no rule
// for the row (an unchecked time would go into the command line).
int build_time_match(const TimeGroup *group, const char *format, TimeMatch *match);

// "echo '0' > /proc/fast_nat", run once per enabled row by every builder of
// forwarding rules: the chip's fast-NAT path bypasses netfilter, so a filter,
// mark or block rule only sees forwarded packets with it off.
void fast_nat_off();

// Rebuild wan_urlfilter from UrlFilter when URLFILTER_ENABLED is 1.
void apply_url_filter();
// Rebuild wan_ipfilter from IpFilter / wan_macfilter from MacFilter. In
// whitelist mode (the key is positive and not 2) 1 is stored through
// `whitelist`; otherwise it is left untouched, so the caller clears it first.
void apply_ip_filter(signed char *whitelist);
void apply_mac_filter(signed char *whitelist);

// 1 when IPPORTFILTER_ENABLED / MACFILTER_ENABLED of firewall.conf selects
// whitelist mode, else 0. The per-link default DROP that a whitelist needs is
// shared by both filters: it stays while either of them is a whitelist.
int ip_filter_is_whitelist();
int mac_filter_is_whitelist();

#endif
