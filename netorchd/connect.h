// WAN connect events: `netorchd connect <kind> <values>` is run from outside
// when a WAN link has come up (a DHCP lease, a PPP session, a static link
// found working). The event finishes the link: resolver, status file
// /var/wan<n>_name (the WAN counts as up from then on), routes, the link's
// firewall and services, its static routes, the captive portal and, when
// enabled, the cloud client.
//
//   connect dhcp <interface> <address> <netmask> <gateway> <dns list>
//   connect ppp <ppp interface> <port> <local address> <peer address>
//   connect static <port> <address> <netmask> <gateway>
//
// Every value is checked before anything is done; an event with a value of
// another form, or for a port that is not a WAN port, is ignored without
// taking the lock. Events are handled one after the other under
// /var/filelock, each for its whole run.
#ifndef NETORCHD_CONNECT_H
#define NETORCHD_CONNECT_H

#include "dispatcher.h"

// argv[1] is "connect", argv[2] the kind, the values follow.
void dispatch_connect(int argc, char **argv);

void Wan_Connect_dhcp(const char *ifname, const char *addr, const char *netmask,
                      const char *gateway, const char *dns);
void Wan_Connect_ppp(const char *ppp_ifname, const char *port, const char *local_addr,
                     const char *peer_addr);
void Wan_Connect_static(const char *port, const char *addr, const char *netmask,
                        const char *gateway);

void cmd_connect(CommandContext &ctx);

#endif
