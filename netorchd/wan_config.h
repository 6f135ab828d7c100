// The WAN links: one link's configuration from wan.conf, the fixed map
// between WAN numbers and Ethernet ports, and the files that say a link is
// up (/var/wan<n>_name, written when it comes up, read by every per-WAN
// loop) and that its firewall is in place (/var/run/link<n>).
#ifndef NETORCHD_WAN_CONFIG_H
#define NETORCHD_WAN_CONFIG_H

#include <stddef.h>
#include <stdint.h>

enum { WAN_COUNT = 4 };

// WAN<n>_CONN_TYPE. Any other value: the port is neither a link nor bridged.
enum {
  WAN_CONN_STATIC = 0,
  WAN_CONN_DHCP = 1,
  WAN_CONN_PPPOE = 2,
  WAN_CONN_BRIDGED = 3,  // the port is a LAN port; the WAN is not active
};

// One WAN's configuration, each field from WAN<n>_<FIELD NAME IN CAPITALS>
// of /var/config/wan.conf. Texts are cut to their buffer.
struct WanConfig {
  int32_t conn_type;
  char phy_inf_name[20];
  char wan_ip_addr[30];
  char wan_subnet_mask[30];
  char wan_default_gateway[30];
  char dns_mode[30];
  char dns1[30];
  char dns2[30];
  char fixed_ip_mtu_size[10];
  char dhcp_mtu_size[10];
  char ppp_user_name[100];
  char ppp_password[100];  // secret: never print or log
  char ppp_service_name[100];
  char ppp_ac_name[100];
  char ppp_mtu_size[10];
  char up_bw[20];
  char dw_bw[20];
  char checkip_enable[5];
  char dns_priority[5];
  char checkip_1[20];
  char checkip_2[20];
  char bw_weight[5];
  char web_wan_access[5];
  char web_wan_access_port[10];
  char wan_mac_clone_enabled[5];
  char wan_clone_mac[18];
};

// Fills `rec` for WAN n; a missing file or key leaves the field zero/empty.
void read_wan_config(WanConfig *rec, int n);

// 1 when WAN<n>_CONN_TYPE is 3 (bridged into the LAN) for all four WANs,
// else 0; a missing file or key reads as type 0.
int all_wans_bridged();

// The port of WAN n ("eth1", "eth4", "eth3", "eth2" for 1 to 4) into dest;
// dest is left as it was for any other n.
void wan_port_name(char *dest, size_t dest_size, int n);
// 1 to 4 for the four WAN ports, 0 for anything else (eth0 is always LAN).
int wan_index_of_port(const char *port);

// WAN<n>_IFNAME of /var/wan<n>_name into dest. dest is left as it was when
// the file is missing, has no such key or names no valid interface: callers
// pass a cleared buffer and read an empty result as "WAN n is not up".
void get_wan_ifname(char *dest, size_t dest_size, int n);

// Replaces /var/wan<n>_name in one step. A value that is not of its form
// (interface name, MAC, dotted address, blank-separated addresses, decimal)
// is written empty. The check addresses are written only when the check
// switch reads 1.
void write_wan_status_file(int type, const char *ifname, int n, const char *mac, const char *ip,
                           const char *netmask, const char *gateway, const char *dns,
                           const char *dns_priority, const char *check_switch,
                           const char *check_ip1, const char *check_ip2, const char *weight);

// /var/run/link<n>: "0" while WAN n is being restarted, "1" once its
// firewall is in place.
void write_link_flag(int n, int up);

// Number of set bits of a 32-bit netmask value (any byte order): the prefix
// length of a contiguous mask.
int mask_prefix_len(uint32_t mask);

#endif
