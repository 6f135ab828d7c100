// The small network services of the gateway: the multicast proxy igmpproxy
// with the bridge's snooping switches, the UPnP daemon miniigd, the time zone
// with ntpclient and the scheduled-restart script, and the dynamic-DNS
// client phddns bound to one WAN. Each operation stops its daemon before it
// decides whether to start it again, so a disabled service is left stopped.
#ifndef NETORCHD_SERVICES_H
#define NETORCHD_SERVICES_H

#include "dispatcher.h"

// File the DDNS client reads; it holds the account's password.
#define DDNS_CLIENT_CONF "/var/ddns.conf"

// The offset text of NTP_TIMEZONE (its first blank-separated word) read like
// atoi: 0 when missing or not a number. The boot sequence hands it to the
// time-match module.
int get_tz_offset();

// Interface-name slots, both "br0" at program start. The WAN slot is set by
// OP_MODE of op_mode.conf: 0 "eth1", 1 "br0", 2 "wlan1" when WISP_WAN_ID is
// not 0 else "wlan0"; another mode leaves it as it was. Returns the slot.
const char *get_wan_if_by_mode();
const char *get_lan_if();

// The IGMP proxy's upstream: "ppp0" when WAN_DHCP is 3, 4 or 6, else
// get_wan_if_by_mode().
const char *get_igmp_upstream_if();

// 1 when dmz.conf sets the DMZ by MAC address (DMZ_ENABLED 2 and DMZ_MAC not
// 00:00:00:00:00:00), else 0.
int dmz_by_mac_active();

// igmpproxy between the upstream interface and br0 and the snooping switches,
// all off when IGMP_PROXY_DISABLED of wan.conf is not 0.
void start_igmp_proxy();

// miniigd on br0 when UPNP_ENABLED is 1; kind is the WAN link kind that asks
// (0 static, 1 DHCP, 2 PPPoE).
void restart_upnp(int kind);

// Time zone (/proc/tz when present, /etc/TZ), ntpclient when NTP_ENABLED is 1,
// and a restart of the scheduled-restart script in any case.
void start_ntp();

// The DDNS client for WAN n on `ifname`, when DDNS_WANID of ddns.conf names
// n: its state files are removed and it is stopped; when DDNS_ENABLED is 1
// DDNS_CLIENT_CONF is rewritten (mode 0600, in one step) and it is started.
void start_ddns(const char *ifname, int n);

// Command `ntp`: start_ntp, then the event program (code 0) 15 s later.
void cmd_ntp(CommandContext &ctx);

#endif
