// Bringing the WAN links up and keeping their routes.
//
// start_wans resets the links from scratch (resolver files, the hardware NAT
// switches, every PPP and DHCP client, the base firewall, the load-balancing
// weights, the policy routes) and restarts each WAN. restart_wan restarts one
// WAN: it stops the link's processes by their pid files, marks the link down,
// removes its status file and sets the port up again, bridged into br0 or as
// a static, DHCP or PPPoE link. A link that comes up later is reported with
// `netorchd connect`, which calls apply_wan_routes and apply_static_routes.
//
// Routes of WAN n carry the metric n + 10; that metric is how a link's old
// routes are found again.
#ifndef NETORCHD_WAN_LINK_H
#define NETORCHD_WAN_LINK_H

#include <string>

#include "dispatcher.h"
#include "wan_config.h"

// Kind of a link for apply_wan_routes, as the connect events name it.
enum WanRouteKind {
  WAN_ROUTE_STATIC = 0,  // Ethernet link with a fixed address
  WAN_ROUTE_DHCP = 1,    // Ethernet link with a leased address
  WAN_ROUTE_PPP = 2,     // PPP session: its own interface
};

// Pid files of the processes of WAN n (format with n), killed by restart_wan
// in this order, each only when the pid is a running process of that program.
#define PPP_PID_FILE "/var/run/ppp_wan%d.pid"
#define MWAN3TRACK_PID_FILE "/var/run/mwan3track-wan%d.pid"
#define UDHCPC_PID_FILE "/etc/udhcpc/udhcpc-wan%d.pid"

// PPPoE options of WAN n, read by pppd; they hold the password (mode 0600).
#define PPPOE_OPTIONS_FILE "/etc/ppp/options_wan%d"

void start_wans();
// n: 1 to 4; any other number does nothing.
void restart_wan(int n);

// Steps of restart_wan. The record is taken by value.
void setup_wan_port(WanConfig rec, int n);
void clone_wan_mac(WanConfig rec);
void start_wan_link(WanConfig rec, int n);
void start_wan_static(WanConfig rec, int n);
void start_wan_dhcp(WanConfig rec, int n);
void start_wan_pppoe(WanConfig rec, int n);
// (Re)starts udhcpc for WAN n on `ifname`; the lease runs
// /usr/share/udhcpc/<ifname>.sh.
void start_dhcp_client(const char *ifname, int n);

// The PPPoE options file of WAN n as pppd reads it. User, password, service
// and access-concentrator names are single pppd words (quoted, with quote and
// backslash escaped); an MTU that is not a decimal number leaves out the mtu and mru
// lines. False, with `why` set, when a value cannot be written safely (a
// port that is not an interface name, a control character in a name).
bool build_pppoe_options(const WanConfig &rec, int n, std::string *text, std::string *why);

// Sets the routes of WAN n when its link comes up: the old routes of the
// link's metric are removed first. kind WAN_ROUTE_PPP: the default route over
// the ppp interface only; the Ethernet kinds: the link's network, the default route
// and the host route to the gateway, all over `ifname`. The connect events
// check the values; a value of the wrong form runs nothing.
void apply_wan_routes(WanRouteKind kind, const char *ifname, const char *ppp_ifname, int n,
                      const char *addr, const char *netmask, const char *gateway);

// Installs the enabled StaticRoute rows of the LAN (WAN number 0, over br0)
// and of WAN n, or of every WAN when `all` is non-zero; a row whose WAN is
// not up is skipped (its connect event installs it).
void apply_static_routes(int n, int all);

// New load-balancing weights of the active WANs (type not 3) when their
// stored weights do not add up to 100: 100, 50/50, 34/33/33 (WAN 1 takes the
// 34 when active, else 33 each) or 25 each. Returns true and fills
// weights[0..3] (0 for inactive WANs) when a stored weight of an active WAN
// differs from its new value; false when nothing has to be written.
bool balance_wan_weights(const WanConfig recs[WAN_COUNT], int weights[WAN_COUNT]);

// Dispatcher actions of the words wan, wanid and staticroute.
void cmd_wan(CommandContext &ctx);
void cmd_wanid(CommandContext &ctx);
void cmd_staticroute(CommandContext &ctx);

#endif
