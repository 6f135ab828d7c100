// Inbound traffic to a WAN address: port forwarding from the PortForward
// table, remote access to the gateway's own web server (or its block), the
// TFTP block and the DMZ host of /var/config/dmz.conf. Each runs for one WAN
// n and fills that WAN's chains wan<n>_portfw (nat and filter),
// wan<n>_webaccess (filter) and wan<n>_dmz (nat and filter).
#ifndef NETORCHD_PORT_FORWARD_H
#define NETORCHD_PORT_FORWARD_H

// Rebuilds wan<n>_portfw and wan<n>_webaccess. wan_addr / lan_addr are the
// dotted addresses of the WAN interface and of br0 ("" when they have none):
// a rule that carries an address that is not a dotted address is left out.
void apply_port_forward(int n, const char *ifname, const char *wan_addr, const char *lan_addr);
// The same with the addresses looked up now (for the command portfw).
void apply_wan_portfw(const char *ifname, int n);

// Rebuilds wan<n>_dmz: everything that arrives at wan_addr goes to DMZ_HOST
// when DMZ_ENABLED is 1.
void apply_dmz(int n, const char *wan_addr, const char *ifname);
// The same with the WAN address looked up now (for the command dmz).
void apply_wan_dmz(const char *ifname, int n);

#endif
