#include "services.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "number_text.h"
#include "outside_programs.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"

namespace {

// Longest NTP server name and DDNS account texts the services take.
const size_t kNtpServerMax = 29;
const size_t kDdnsAccountMax = 254;

// Interface-name slots of get_wan_if_by_mode / get_lan_if.
char g_lan_if[16] = LAN_BRIDGE;
char g_wan_if[16] = LAN_BRIDGE;

// Texts that go on one line of the DDNS client's file: bounded, printable,
// no line break or other control character that would split the line.
bool is_ddns_account_text(const char *t) {
  size_t n = 0;
  for (; t[n]; n++)
    if (n == kDdnsAccountMax || static_cast<unsigned char>(t[n]) < 0x20 || t[n] == 0x7f)
      return false;
  return true;
}

// The offset text of NTP_TIMEZONE: its first blank-separated word, at most
// 11 characters.
void tz_offset_text(const ConfigFile &ntp, char offset[12]) {
  char zone[1024];
  ntp.text("NTP_TIMEZONE", zone, sizeof zone);
  get_token(zone, offset, 12, 1, " ");
}

void write_time_zone(const char *offset) {
  // An empty offset is GMT itself.
  if (offset[0] && !is_tz_offset(offset)) {
    log_warning("ntp: NTP_TIMEZONE is not a time-zone offset; time zone left as it was");
    return;
  }
  if (file_exists("/proc/tz")) {
    // The vendor switch takes the offset as one line.
    int fd = open("/proc/tz", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      char line[16];
      int len = snprintf(line, sizeof line, "%s\n", offset);
      if (write(fd, line, static_cast<size_t>(len)) != len)
        syslog(LOG_WARNING, "ntp: cannot write /proc/tz");
      close(fd);
    }
  }
  char tz[24];
  snprintf(tz, sizeof tz, "GMT%s\n", offset);
  if (!replace_file("/etc/TZ", tz, 0644)) syslog(LOG_WARNING, "ntp: cannot write /etc/TZ");
}

}  // namespace

int get_tz_offset() {
  ConfigFile ntp(NTP_CONF);
  char offset[12];
  tz_offset_text(ntp, offset);
  return parse_int32(offset);
}

const char *get_wan_if_by_mode() {
  switch (get_op_mode()) {
    case 0:
      snprintf(g_wan_if, sizeof g_wan_if, "eth1");
      break;
    case 1:
      snprintf(g_wan_if, sizeof g_wan_if, LAN_BRIDGE);
      break;
    case 2:
      snprintf(g_wan_if, sizeof g_wan_if, "%s",
               read_config_int(OP_MODE_CONF, "WISP_WAN_ID") != 0 ? "wlan1" : "wlan0");
      break;
    default:
      break;
  }
  return g_wan_if;
}

const char *get_lan_if() { return g_lan_if; }

const char *get_igmp_upstream_if() {
  int mode = get_wan_dhcp_mode();
  if (mode == 3 || mode == 4 || mode == 6) return "ppp0";
  return get_wan_if_by_mode();
}

int dmz_by_mac_active() {
  ConfigFile dmz(DMZ_CONF);
  char mac[64];
  dmz.text("DMZ_MAC", mac, sizeof mac);
  return dmz.number("DMZ_ENABLED") == 2 && strcmp(mac, "00:00:00:00:00:00") != 0 ? 1 : 0;
}

void start_igmp_proxy() {
  int wan_dhcp = get_wan_dhcp_mode();
  kill_by_name("igmpproxy");

  if (read_config_int(WAN_CONF, "IGMP_PROXY_DISABLED") != 0) {
    run_cmd("echo  0 > /proc/br_igmpsnoop");
    run_cmd("echo  \"0,0\" >/proc/br_mCastFastFwd");
    run_cmd("echo  0 >/proc/br_mldsnoop");
    run_cmd("echo  0 >/proc/br_mldquery");
    run_cmd("echo  0 >/proc/br_igmpquery ");
    // The membership limit is left as it is: the proxy is off, and the
    // host's own multicast memberships keep their limit.
    return;
  }

  if (wan_dhcp == 2) {
    // igmpproxy needs an address on the WAN port before the link has one.
    char port[20] = {0};
    wan_port_name(port, sizeof port, 1);
    if (is_ifname(port)) run_cmd("ifconfig %s 1.0.0.1", port);
  }

  const char *upstream = get_igmp_upstream_if();
  if (dmz_by_mac_active()) {
    char addr[30] = {0};
    getIfIp(upstream, addr);
    run_cmd("igmpproxy  %s:1  %s  %s -D &", upstream, LAN_BRIDGE, addr);
  } else {
    run_cmd("igmpproxy  %s  %s   -D &", upstream, LAN_BRIDGE);
  }

  run_cmd("echo  1 > /proc/br_igmpsnoop");
  run_cmd("echo  \"1,1\" >/proc/br_mCastFastFwd");
  run_cmd("echo  1 >/proc/br_mldsnoop");
  run_cmd("echo  1 >/proc/br_mldquery");
  run_cmd("echo  1 >/proc/br_igmpquery ");
  // The blank before '>' matters: "128>file" would redirect descriptor 128
  // and write nothing.
  run_cmd("echo  128 >/proc/sys/net/ipv4/igmp_max_memberships");
}

void restart_upnp(int kind) {
  int enabled = read_config_int(WAN_CONF, "UPNP_ENABLED");
  kill_by_name("miniigd");
  if (enabled != 1) return;
  run_cmd("route del -net 239.255.255.250 netmask 255.255.255.255 br0");
  run_cmd("route add -net 239.255.255.250 netmask 255.255.255.255 br0");
  run_cmd("miniigd -e %d -i br0 ", kind);
}

void start_ntp() {
  ConfigFile ntp(NTP_CONF);
  int enabled = ntp.number("NTP_ENABLED");
  char offset[12];
  tz_offset_text(ntp, offset);
  write_time_zone(offset);

  kill_by_name("ntpclient");
  if (enabled == 1) {
    char server[256];
    ntp.text(ntp.number("NTP_SERVER_ID") == 0 ? "NTP_SERVER_IP1" : "NTP_SERVER_IP2", server,
             sizeof server);
    if (strlen(server) <= kNtpServerMax && (is_ipv4(server) || is_domain_name(server))) {
      run_cmd("ntpclient -s -c 0 -h %s -i 5  >/dev/null 2>&1 &", server);
    } else {
      log_warning("ntp: the NTP server is not an address or host name; no client");
    }
  }

  nightcycle_stop();
  nightcycle_start();
}

void start_ddns(const char *ifname, int n) {
  ConfigFile ddns(DDNS_CONF);
  if (ddns.number("DDNS_WANID") != n) return;
  int enabled = ddns.number("DDNS_ENABLED");

  run_cmd("rm -f /var/ddnswanip");
  run_cmd("rm -f /var/ddnsstatus");
  run_cmd("rm -f /var/ddnsusertype");
  run_cmd("rm -f /var/ddnsDomain");
  kill_by_name("phddns");
  if (enabled != 1) return;

  // Read wider than the client takes, so that an over-long text is refused
  // rather than cut into another account.
  char user[512];
  char password[512];
  ddns.text("DDNS_USER", user, sizeof user);
  ddns.text("DDNS_PASSWORD", password, sizeof password);
  const char *server = setting_text(SET_DDNS_SERVER);

  const char *bad = nullptr;
  if (!is_ifname(ifname))
    bad = "the WAN interface name";
  else if (!is_domain_name(server))
    bad = "the server name";
  else if (!is_ddns_account_text(user))
    bad = "DDNS_USER";
  else if (!is_ddns_account_text(password))
    bad = "DDNS_PASSWORD";

  if (bad) {
    log_warning("ddns: %s is not valid; client not started", bad);
    return;
  }
  char text[1400];
  snprintf(text, sizeof text,
           "[settings] \n"
           "szHost =  %s\n"
           "szUserID = %s  \n"
           "szUserPWD = %s \n"
           "nicName= %s \n"
           "szLog = /var/log/phddns.log \n",
           server, user, password, ifname);
  if (!replace_file(DDNS_CLIENT_CONF, text, 0600)) {
    log_warning("ddns: cannot write %s; client not started", DDNS_CLIENT_CONF);
    return;
  }
  run_cmd("phddns -c  /var/ddns.conf -d & ");
}

void cmd_ntp(CommandContext &) {
  start_ntp();
  herald_notify_later();
}
