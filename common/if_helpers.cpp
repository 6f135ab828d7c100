#include "if_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "value_checks.h"

namespace {

// Resolver and source files are read with fgets in pieces of this size: a
// line longer than 127 characters is two pieces, and a text is looked for
// within one piece.
constexpr int kPieceSize = 128;

// Asks the kernel about `ifname` (cut to what the kernel holds) on an IPv4
// datagram socket that never outlives the call; with `flags_first` the
// interface's flags must be readable before `request` is made. False when no
// socket could be had (`socket_error`, when given, is then printed on
// standard output) or a request failed.
bool ask_interface(const char *ifname, unsigned long request, bool flags_first, struct ifreq *ifr,
                   const char *socket_error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (socket_error) write_in_order(1, "%s", socket_error);
    return false;
  }
  memset(ifr, 0, sizeof *ifr);
  strncpy(ifr->ifr_name, ifname, IFNAMSIZ - 1);
  bool ok = (!flags_first || ioctl(fd, SIOCGIFFLAGS, ifr) == 0) && ioctl(fd, request, ifr) == 0;
  close(fd);
  return ok;
}

// One address query as dotted text.
int query_addr(const char *ifname, unsigned long request, const char *socket_error, char *dest) {
  struct ifreq ifr;
  if (!ask_interface(ifname, request, false, &ifr, socket_error)) return -1;
  const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
  strcpy(dest, inet_ntoa(sin->sin_addr));
  return 0;
}

// Appends `a` and `b` to the terminated `dest` of `size` bytes when both fit
// whole; otherwise leaves `dest` alone and returns false. A list that is full
// stops there: a cut address would be a wrong one.
bool append_whole(char *dest, size_t size, const char *a, const char *b) {
  size_t used = strnlen(dest, size);
  size_t la = strlen(a), lb = strlen(b);
  if (used >= size || used + la + lb >= size) return false;
  memcpy(dest + used, a, la);
  memcpy(dest + used + la, b, lb);
  dest[used + la + lb] = '\0';
  return true;
}

// The text after the word "nameserver" of a resolver piece, its line end
// turned into the blank that ends the entry. A last line without line end
// still gets its blank: the address itself is never cut.
bool nameserver_entry(const char *piece, char *entry, size_t size) {
  const char *word = strstr(piece, "nameserver");
  if (!word) return false;
  snprintf(entry, size, "%s", word + strlen("nameserver"));
  size_t len = strlen(entry);
  if (len > 0 && entry[len - 1] == '\n')
    entry[len - 1] = ' ';
  else if (len + 1 < size) {
    entry[len] = ' ';
    entry[len + 1] = '\0';
  }
  return true;
}

// Both names fit a brctl command line.
bool bridge_names_ok(const char *who, const char *bridge, const char *ifname) {
  if (bridge && ifname && is_ifname(bridge) && is_ifname(ifname)) return true;
  syslog(LOG_ERR, "%s: refused bridge or interface name", who);
  return false;
}

}  // namespace

// ---- Interface queries

int getIfIp(const char *ifname, char *dest) {
  return query_addr(ifname, SIOCGIFADDR, "getIfIp: open socket error\n", dest);
}

int getIfNetmask(const char *ifname, char *dest) {
  return query_addr(ifname, SIOCGIFNETMASK, "getIfNetmask: open socket error\n", dest);
}

int getIfMac(const char *ifname, char *dest, int colon) {
  struct ifreq ifr;
  if (!ask_interface(ifname, SIOCGIFHWADDR, false, &ifr, "getIfMac: open socket error")) return -1;
  const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  sprintf(dest, colon == 1 ? "%02X:%02X:%02X:%02X:%02X:%02X" : "%02X%02X%02X%02X%02X%02X", m[0],
          m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

int getIfMacTail(const char *ifname, char *dest, int colon) {
  struct ifreq ifr;
  if (!ask_interface(ifname, SIOCGIFHWADDR, false, &ifr, "getIfMac: open socket error")) return -1;
  const unsigned char *m = reinterpret_cast<const unsigned char *>(ifr.ifr_hwaddr.sa_data);
  sprintf(dest, colon == 1 ? "%02x:%02x:%02x" : "%02x%02x%02x", m[3], m[4], m[5]);
  return 0;
}

int getIfInfo(const char *ifname, int kind, void *dest) {
  unsigned long request;
  switch (kind) {
    case IFINFO_ADDR:
      request = SIOCGIFADDR;
      break;
    case IFINFO_NETMASK:
      request = SIOCGIFNETMASK;
      break;
    case IFINFO_HWADDR:
      request = SIOCGIFHWADDR;
      break;
    default:
      return 0;
  }
  struct ifreq ifr;
  if (!ask_interface(ifname, request, true, &ifr, nullptr)) return 0;
  if (kind == IFINFO_HWADDR) {
    memcpy(dest, &ifr.ifr_hwaddr, sizeof ifr.ifr_hwaddr);
  } else {
    const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ifr.ifr_addr);
    memcpy(dest, &sin->sin_addr.s_addr, sizeof sin->sin_addr.s_addr);
  }
  return 1;
}

int getIfGatewayAddr(const char *ifname, uint32_t *gateway) {
  static const char kRoutes[] = "/proc/net/route";
  FILE *fp = fopen(kRoutes, "re");
  if (!fp) {
    write_in_order(1, "Open %s file error.\n", kRoutes);
    return 0;
  }
  char line[1023];
  int found = 0;
  while (fgets(line, sizeof line, fp)) {
    char iface[64];
    unsigned long dest, gw, mask;
    unsigned int flags;
    int refcnt, use, metric, mtu, window, irtt;
    int fields = sscanf(line, "%63s %lx %lx %X %d %d %d %lx %d %d %d", iface, &dest, &gw, &flags,
                        &refcnt, &use, &metric, &mask, &mtu, &window, &irtt);
    if (fields > 9 && (flags & (RTF_UP | RTF_GATEWAY)) == (RTF_UP | RTF_GATEWAY) &&
        strcmp(iface, ifname) == 0) {
      // The kernel prints the address's bytes as they lie in memory, so the
      // parsed number is already in network byte order.
      *gateway = static_cast<uint32_t>(gw);
      found = 1;
      break;
    }
  }
  fclose(fp);
  return found;
}

int getIfGateway(const char *ifname, char *dest) {
  uint32_t raw = 0;
  if (ifname && getIfGatewayAddr(ifname, &raw)) {
    struct in_addr a;
    a.s_addr = raw;
    strcpy(dest, inet_ntoa(a));
  } else {
    strcpy(dest, "0.0.0.0");
  }
  return 0;
}

// ---- Small files

const char *read_first_line(const char *path) {
  static char line[255];
  line[0] = '\0';
  FILE *fp = fopen(path, "re");
  if (!fp) return line;
  if (!fgets(line, sizeof line, fp)) line[0] = '\0';
  fclose(fp);
  return line;
}

int read_int_file(const char *path) {
  FILE *fp = fopen(path, "re");
  if (!fp) return 0;
  char line[255];
  int value = fgets(line, sizeof line, fp) ? atoi(line) : 0;
  fclose(fp);
  return value;
}

int file_exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

int file_contains(const char *path, const char *text) {
  FILE *fp = fopen(path, "re");
  if (!fp) return 0;
  char piece[kPieceSize];
  int found = 0;
  while (!found && fgets(piece, sizeof piece, fp)) found = strstr(piece, text) != nullptr;
  fclose(fp);
  return found;
}

bool parse_nameserver_line(const char *line, char *addr) {
  char word[16], server[64], rest[2];
  if (sscanf(line, "%15s %63s %1s", word, server, rest) != 2) return false;
  if (strcmp(word, "nameserver") != 0 || !is_ipv4(server)) return false;
  strcpy(addr, server);
  return true;
}

int has_nameserver_line(const char *path, const char *addr) {
  FILE *fp = fopen(path, "re");
  if (!fp) return 0;
  char line[256], found_addr[16];
  int found = 0;
  while (!found && fgets(line, sizeof line, fp))
    found = parse_nameserver_line(line, found_addr) && strcmp(found_addr, addr) == 0;
  fclose(fp);
  return found;
}

bool add_nameserver_line(const char *path, const char *addr) {
  if (!is_ipv4(addr)) return false;
  if (has_nameserver_line(path, addr)) return true;
  // Written here rather than through echo in a shell: the address comes from
  // a peer (a DHCP or PPP server's answer).
  int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    syslog(LOG_ERR, "cannot open %s", path);
    return false;
  }
  // A last line without its line end would swallow the new server.
  char last = '\n';
  off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0 && pread(fd, &last, 1, end - 1) != 1) last = '\n';
  char line[40];
  int len = snprintf(line, sizeof line, "%snameserver %s\n", last == '\n' ? "" : "\n", addr);
  bool ok = write(fd, line, len) == len;
  close(fd);
  if (!ok) syslog(LOG_ERR, "cannot write %s", path);
  return ok;
}

void append_missing_lines(const char *target, const char *source) {
  FILE *in = fopen(source, "re");
  if (!in) return;
  char line[256], addr[16];
  while (fgets(line, sizeof line, in))
    if (parse_nameserver_line(line, addr) && !add_nameserver_line(target, addr)) break;
  fclose(in);
}

void append_nameservers(const char *path, char *dest, size_t size) {
  FILE *fp = fopen(path, "re");
  if (!fp) return;
  char line[256], addr[16];
  while (fgets(line, sizeof line, fp)) {
    if (!parse_nameserver_line(line, addr)) continue;
    char entry[20];
    snprintf(entry, sizeof entry, " %s ", addr);
    if (!append_whole(dest, size, entry, "")) break;
  }
  fclose(fp);
}

void build_dns_relay_args(const char *path, char *dest, size_t size) {
  if (size == 0) return;
  dest[0] = '\0';
  if (!append_whole(dest, size, "--cache=off  ", "")) return;
  FILE *fp = fopen(path, "re");
  if (fp) {
    char piece[kPieceSize];
    char entry[kPieceSize + 1];
    while (fgets(piece, sizeof piece, fp)) {
      if (!nameserver_entry(piece, entry, sizeof entry)) continue;
      // The arguments end up on a command line: one address and nothing else.
      char server[kPieceSize + 1], rest[2];
      if (sscanf(entry, "%128s %1s", server, rest) != 1 || !is_ipv4(server)) continue;
      if (!append_whole(dest, size, " -s ", entry)) break;
    }
    fclose(fp);
    return;
  }
  write_in_order(1, "Cannot open file %s\n", path);
  char mode[16] = "";
  read_config_key(WAN_CONF, "DNS_MODE", mode, sizeof mode);
  if (atoi(mode) != 1) return;
  static const char *const kServers[] = {"DNS1", "DNS2"};
  for (const char *key : kServers) {
    char server[64] = "";
    read_config_key(WAN_CONF, key, server, sizeof server);
    if (strcmp(server, "0.0.0.0") == 0 || !is_ipv4(server)) continue;
    if (!append_whole(dest, size, " -s ", server)) break;
  }
}

const char *list_nameservers_html(char *dest, size_t size) {
  FILE *fp = fopen("/etc/resolv.conf", "re");
  if (!fp) return "";
  static const char kGap[] = "&nbsp;&nbsp;&nbsp;&nbsp;";
  char line[255];
  while (fgets(line, sizeof line, fp)) {
    char word[255], server[255];
    if (sscanf(line, "%254s %254s", word, server) != 2 || strcmp(word, "nameserver") != 0) continue;
    if (!append_whole(dest, size, server, kGap)) break;
  }
  fclose(fp);
  return dest;
}

// ---- MAC text, interface names, bridges

int mac_colon_to_plain(const char *src, char *dest) {
  static const int kDigits[] = {0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16};
  // A short source ends the copy at its terminator instead of reading past it.
  size_t len = strnlen(src, 17);
  int out = 0;
  for (int pos : kDigits) {
    if (static_cast<size_t>(pos) >= len) break;
    dest[out++] = src[pos];
  }
  dest[out] = '\0';
  return 0;
}

int mac_plain_to_colon(char *dest, const char *src) {
  size_t len = strnlen(src, 12);
  int out = 0;
  for (size_t pos = 0; pos < len; pos += 2) {
    if (pos > 0) dest[out++] = ':';
    dest[out++] = src[pos];
    if (pos + 1 < len) dest[out++] = src[pos + 1];
  }
  dest[out] = '\0';
  return 0;
}

void set_if_mac(const char *ifname, const char *mac) {
  if (!ifname || !mac || !is_ifname(ifname) || !(is_mac(mac) || is_plain_mac(mac))) {
    syslog(LOG_ERR, "set_if_mac: refused interface name or MAC");
    return;
  }
  run_cmd("ifconfig %s down", ifname);
  run_cmd("ifconfig %s hw ether %s", ifname, mac);
}

void if_base_name(const char *ifname, char *dest) { strncpy(dest, ifname, 5); }

void if_suffix(const char *ifname, char *dest) {
  if (strlen(ifname) >= 6) strncpy(dest, ifname + 6, 3);
}

int wlan_section_name(const char *ifname, char *dest) {
  char base[6] = "";
  char suffix[4] = "";
  if_base_name(ifname, base);
  if_suffix(ifname, suffix);
  if (strcmp(base, "wlan0") != 0) return 0;
  if (strstr(suffix, "va"))
    sprintf(dest, "WLAN0_VAP%c", suffix[2]);
  else if (strstr(suffix, "vx"))
    strcpy(dest, "WLAN0_VXD");
  else
    strcpy(dest, "WLAN0");
  return 1;
}

// grep's status tells membership: 0 means the interface was listed.
void bridge_attach_if(const char *bridge, const char *ifname) {
  if (!bridge_names_ok("bridge_attach_if", bridge, ifname)) return;
  run_cmd("ifconfig %s up", ifname);
  if (run_cmd("brctl show |grep \"%s \"", ifname) != 0)
    run_cmd("brctl addif  %s   %s ", bridge, ifname);
}

void bridge_add_if(const char *bridge, const char *ifname) {
  if (!bridge_names_ok("bridge_add_if", bridge, ifname)) return;
  if (run_cmd("brctl showstp %s  |grep \"%s \"", bridge, ifname) != 0)
    run_cmd("brctl addif  %s   %s ", bridge, ifname);
}

void bridge_del_if(const char *bridge, const char *ifname) {
  if (!bridge_names_ok("bridge_del_if", bridge, ifname)) return;
  if (run_cmd("brctl showstp %s  |grep \"%s \"", bridge, ifname) == 0)
    run_cmd("brctl delif %s   %s ", bridge, ifname);
  run_cmd("ifconfig %s down   ", ifname);
}

// ---- Configuration shortcuts and text

int get_op_mode(void) {
  char value[64] = "";
  read_config_key(OP_MODE_CONF, "OP_MODE", value, sizeof value);
  return atoi(value);
}

int get_wan_dhcp_mode(void) {
  char value[64] = "";
  read_config_key(WAN_CONF, "WAN_DHCP", value, sizeof value);
  return atoi(value);
}

void get_token(const char *src, char *dest, size_t size, int n, const char *delims) {
  if (size == 0) return;
  dest[0] = '\0';
  if (n < 1 || n > 127) return;
  char work[256];
  snprintf(work, sizeof work, "%s", src);
  char *save = nullptr;
  char *token = strtok_r(work, delims, &save);
  for (int i = 1; token && i < n; i++) token = strtok_r(nullptr, delims, &save);
  if (token) snprintf(dest, size, "%s", token);
}

// Replaces `path` in one step: written to a temporary file next to it (mode
// `mode` from the start, so a secret is never readable by others), then
// renamed over it. False, and the old file left as it was, on any failure.
bool replace_file(const char *path, const char *text, mode_t mode) {
  char tmp[256];
  if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= (int)sizeof tmp) return false;
  int fd = mkstemp(tmp);  // created 0600
  if (fd < 0) return false;
  size_t len = strlen(text);
  bool ok = fchmod(fd, mode) == 0 && write(fd, text, len) == static_cast<ssize_t>(len);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return false;
  }
  return true;
}
