// Facts about the running system and small file operations: interface
// addresses from the kernel, the gateway of an interface's route, name servers
// of resolver files, pid files, MAC text forms, wireless section names, bridge
// membership, the operating mode and the n-th token of a text.
#ifndef GW_IF_HELPERS_H
#define GW_IF_HELPERS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- Interface queries (ioctl on an IPv4 datagram socket, closed before return)

// Address / netmask of `ifname` as dotted text into `dest` (at least 16 bytes).
// 0 on success; -1 when the interface is missing or has no address, `dest`
// then untouched.
int getIfIp(const char *ifname, char *dest);
int getIfNetmask(const char *ifname, char *dest);
// Hardware address in upper-case hex: "AA:BB:CC:DD:EE:FF" when `colon` is 1,
// else the twelve digits "AABBCCDDEEFF". 0 or -1 as above.
int getIfMac(const char *ifname, char *dest, int colon);
// The last three bytes of the hardware address in lower-case hex: "aa:bb:cc"
// when `colon` is 1, else "aabbcc". 0 or -1 as above.
int getIfMacTail(const char *ifname, char *dest, int colon);

// Kinds of getIfInfo.
enum { IFINFO_ADDR = 0, IFINFO_NETMASK = 1, IFINFO_HWADDR = 3 };

// Gateway of the first usable gateway route of `ifname` in /proc/net/route,
// in network byte order as the kernel prints it. 1 when found, else 0.
int getIfGatewayAddr(const char *ifname, uint32_t *gateway);

// ---- Small files

// First line of a file (newline kept, at most 254 characters) in a buffer that
// the next call overwrites; "" when the file cannot be opened.
const char *read_first_line(const char *path);
// 1 when stat() succeeds, else 0.
int file_exists(const char *path);
// Replaces `path` in one step (temporary file next to it with `mode` from
// the start, then rename), so a reader never sees half a file and a secret
// is never readable by others. False, the old file untouched, on failure.
bool replace_file(const char *path, const char *text, mode_t mode);
// Resolver files. Only lines of the form "nameserver <IPv4>" count: a
// comment, a search line or an address with more text after it is not a
// server, and a server is one line (resolvers read "nameserver a b" as one
// server, a). A line matches another only whole: 1.1.1.1 is not present in
// "nameserver 11.1.1.10".
//
// The address of a "nameserver <IPv4>" line into `addr` (16 bytes); false
// for any other line.
bool parse_nameserver_line(const char *line, char *addr);
// 1 when `path` holds the line "nameserver <addr>", else 0.
int has_nameserver_line(const char *path, const char *addr);
// Appends "nameserver <addr>" to `path` (created when missing) unless it is
// there already; false when `addr` is not an address or the write failed.
bool add_nameserver_line(const char *path, const char *addr);
// Appends each name server of `source` that `target` does not hold yet.
void append_missing_lines(const char *target, const char *source);

// Appends " <addr> " for every name server of the resolver file to `dest`
// (" 1.1.1.1  8.8.8.8 "); an address that does not fit whole ends the list.
void append_nameservers(const char *path, char *dest, size_t size);

// ---- MAC text, interface names, bridges

// Takes the interface down and gives it the MAC (colon or plain form); the
// caller brings it up again. Runs nothing when the name or MAC is malformed.
void set_if_mac(const char *ifname, const char *mac);
// First five characters of the name, no terminator (caller clears `dest`).
void if_base_name(const char *ifname, char *dest);
// Up to three characters after the sixth, no terminator (caller clears `dest`).
void if_suffix(const char *ifname, char *dest);

// Bridge membership through brctl. Malformed names run nothing.
void bridge_attach_if(const char *bridge, const char *ifname);
void bridge_add_if(const char *bridge, const char *ifname);
void bridge_del_if(const char *bridge, const char *ifname);

// ---- Configuration shortcuts and text

// OP_MODE of /var/config/op_mode.conf: 0 gateway, 1 bridge, 2 wireless WAN.
int get_op_mode(void);
// WAN_DHCP of /var/config/wan.conf.
int get_wan_dhcp_mode(void);
// The n-th (1-based) token of `src` split over `delims`, cut to size - 1;
// "" when there are fewer than n tokens.
void get_token(const char *src, char *dest, size_t size, int n, const char *delims);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
// "--cache=off  " then " -s <server>" for each name server of the resolver
// file (or of DNS1/DNS2 in wan.conf when the file is missing and DNS_MODE is 1).
void build_dns_relay_args(const char *path, char *dest, size_t size);
// 1 when one 128-byte piece of the file holds `text`, else 0 (also when the
// file cannot be opened).
int file_contains(const char *path, const char *text);
// The same as dotted text, "0.0.0.0" when `ifname` is null or has no gateway
// route. Always 0.
int getIfGateway(const char *ifname, char *dest);
// 1 on success, else 0. IFINFO_ADDR/IFINFO_NETMASK store the 32-bit address in
// network byte order (4 bytes); IFINFO_HWADDR copies the whole 16-byte
// hardware socket address (family, then the MAC in the first six data bytes).
int getIfInfo(const char *ifname, int kind, void *dest);
// Appends "<server>&nbsp;&nbsp;&nbsp;&nbsp;" for each name server of
// /etc/resolv.conf to `dest`; returns `dest`, or "" when the file is missing.
const char *list_nameservers_html(char *dest, size_t size);
// "AA:BB:CC:DD:EE:FF" -> "AABBCCDDEEFF" (dest: 13 bytes). Always 0.
int mac_colon_to_plain(const char *src, char *dest);
// "AABBCCDDEEFF" -> "AA:BB:CC:DD:EE:FF" (dest: 18 bytes). Always 0.
int mac_plain_to_colon(char *dest, const char *src);
// atoi of the first line; 0 when the file cannot be opened.
int read_int_file(const char *path);
// wlan0 -> "WLAN0", wlan0-va<c> -> "WLAN0_VAP<c>", wlan0-vxd -> "WLAN0_VXD"
// and 1; any other interface gives 0 and leaves `dest` alone.
int wlan_section_name(const char *ifname, char *dest);

#endif
