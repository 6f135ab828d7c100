// The LAN side of the gateway: the bridge br0 (its LAN port, address and
// spanning tree) and the two DHCP servers (udhcpd) on it:
//
//   LAN server      br0    /var/udhcpd.conf     /var/udhcpd.leases
//                          /var/run/gw_dhcpd.pid   standard server port
//   address server  br0:1  /var/addrserver.conf /var/addrserver.leases
//                          /var/run/addrserver.pid ADDR_SERVER_PORT
//
// Their settings come from /var/config/lan.conf (and OP_MODE of
// op_mode.conf); the LAN server's static leases from UserDhcpServerStatic.
// Every run rebuilds a server from scratch: the old instance is killed and
// its files removed; only an enabled server whose configuration holds every
// value it needs gets a new file and a new instance.
#ifndef NETORCHD_LAN_H
#define NETORCHD_LAN_H

#include "dispatcher.h"

#define LAN_DHCPD_CONF "/var/udhcpd.conf"
#define LAN_DHCPD_LEASES "/var/udhcpd.leases"
#define LAN_DHCPD_PID "/var/run/gw_dhcpd.pid"
#define ADDR_DHCPD_CONF "/var/addrserver.conf"
#define ADDR_DHCPD_LEASES "/var/addrserver.leases"
#define ADDR_DHCPD_PID "/var/run/addrserver.pid"

// eth0 into br0, spanning tree and forward delay, the bridge's address, then
// start_lan_dhcpd.
void start_lan();
// The alias br0:1 (taken down, and up again with its own address when the
// address server is enabled), then start_addr_dhcpd.
void start_addr_server();

// restart_lan_dhcpd with OP_MODE and DHCP_SERVER_ENABLED.
void start_lan_dhcpd();
// restart_addr_dhcpd with ADDR_SERVER_ENABLE.
void start_addr_dhcpd();

// Stops the server and removes its files; when `enabled` is 1 writes its
// configuration and starts it again. `mode` is the operating mode: in mode 1
// (bridge) the LAN server hands out DEFAULT_GATEWAY as router and DNS.
void restart_lan_dhcpd(int mode, int enabled);
void restart_addr_dhcpd(int enabled);

// Replace the server's configuration file at `path` in one step. 0 when it
// was written; -1 when a value the server cannot work without fails its
// check (nothing is written) or the file cannot be written. Each failure is
// logged.
int write_dhcpd_conf(int mode, const char *path);
int write_addrserver_conf(const char *path);

// Commands `lan` and `apaddrsev`.
void cmd_lan(CommandContext &ctx);
void cmd_apaddrsev(CommandContext &ctx);

#endif
