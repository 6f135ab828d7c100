#include "boot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_kernel.h"
#include "device_paths.h"
#include "dispatcher.h"
#include "if_helpers.h"
#include "lan.h"
#include "outside_programs.h"
#include "policy_route.h"
#include "portal.h"
#include "services.h"
#include "settings.h"
#include "value_checks.h"
#include "wan_config.h"
#include "wan_link.h"

namespace {

// Exit status of a shell command line; -1 when it did not end normally.
int exit_status(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// What decompcfg's status says about the stored image.
enum {
  DECOMP_OK = 0,
  DECOMP_NOT_HERE = 2,        // /tmp full or no memory: the image may be fine
  DECOMP_SHELL_NO_CMD = 127,  // the shell found no decompcfg
  DECOMP_INVALID = 255,       // the image is not a configuration image
};

// A name a shell command or a file may carry: a host name or an IPv4
// address, optionally followed by ":port".
bool is_host_port(const std::string &text) {
  size_t colon = text.find(':');
  std::string host = text.substr(0, colon);
  if (!is_ipv4(host.c_str()) && !is_domain_name(host.c_str())) return false;
  return colon == std::string::npos || is_port(text.substr(colon + 1).c_str());
}

// A configuration key as the store writes it.
bool is_config_key(const char *key) {
  if (!key || !key[0]) return false;
  for (const char *p = key; *p; p++)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ||
          *p == '_'))
      return false;
  return true;
}

// Appends `lines` to `path`, first ending an unterminated last line so the
// first new key does not run into the last old value.
bool append_lines(const char *path, const std::string &lines) {
  std::string old;
  FILE *f = fopen(path, "re");
  if (f) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, n);
    fclose(f);
  }
  if (!old.empty() && old.back() != '\n') old += '\n';
  return replace_file(path, (old + lines).c_str(), 0644);
}

}  // namespace

bool create_common_config() {
  log_progress("Create Common Config");
  int status = exit_status(run_cmd("/sbin/decompcfg  /var/   " CONFIG_PARTITION));
  if (status == DECOMP_OK) return true;
  if (status != DECOMP_INVALID) {
    // Only a broken image is replaced: a full /tmp or a missing unpacker says
    // nothing about the stored configuration, and replacing it would throw
    // the user's settings away.
    log_progress(status == DECOMP_NOT_HERE ? "stored configuration not unpacked (no room); kept"
                 : status == DECOMP_SHELL_NO_CMD
                     ? "stored configuration not unpacked (no decompcfg); kept"
                     : "stored configuration not unpacked; kept");
    return true;
  }
  // The factory image must unpack before it goes over the partition: a bad
  // one would reboot the device into the same failure for ever.
  bool factory_ok =
      file_exists(FACTORY_CONFIG_IMAGE) &&
      exit_status(run_cmd("rm -rf /var/factorycheck && mkdir -p /var/factorycheck && "
                          "/sbin/decompcfg /var/factorycheck " FACTORY_CONFIG_IMAGE)) == DECOMP_OK;
  run_cmd("rm -rf /var/factorycheck");
  if (!factory_ok) {
    log_progress("Current configuration invalid; factory configuration " FACTORY_CONFIG_IMAGE
                 " missing or damaged, nothing written");
    return true;
  }
  log_progress("Current configuration invalid, reset to default configuration!");
  run_cmd("cat " FACTORY_CONFIG_IMAGE " > " CONFIG_PARTITION);
  log_progress("system reboot!!!!!");
  run_cmd("reboot");
  return false;
}

void create_hw_config() {
  log_progress("Create HW Config");
  run_cmd("/bin/flash allhw >/var/hw.conf");
  if (file_exists(HW_CONF)) run_cmd("rm -f /var/config/hw.conf");
  run_cmd("ln -s /var/hw.conf /var/config/hw.conf");
}

void start_vaultd() {
  log_progress("Start vaultd");
  vaultd_start();
}

void setup_port_macs() {
  log_progress("Initial Lan HW Configr");
  ConfigFile hw(HW_CONF);
  char lan_mac[64] = "";
  hw.text("HW_NIC0_ADDR", lan_mac, sizeof lan_mac);
  // Port, its WAN (0: the LAN port) and its own MAC while that WAN is active;
  // a port bridged into the LAN shares the LAN MAC.
  const struct {
    const char *port;
    int wan;
    const char *key;
  } ports[] = {
      {"eth0", 0, "HW_NIC0_ADDR"},        {"eth1", 1, "HW_NIC1_ADDR"},
      {"eth4", 2, "HW_WLAN0_WLAN_ADDR2"}, {"eth3", 3, "HW_WLAN0_WLAN_ADDR1"},
      {"eth2", 4, "HW_WLAN0_WLAN_ADDR"},
  };
  for (const auto &p : ports) {
    char mac[64] = "";
    bool active = false;
    if (p.wan) {
      WanConfig rec;
      read_wan_config(&rec, p.wan);
      active = rec.conn_type != WAN_CONN_BRIDGED;
    }
    if (active)
      hw.text(p.key, mac, sizeof mac);
    else
      snprintf(mac, sizeof mac, "%s", lan_mac);
    set_if_mac(p.port, mac);
  }
}

void create_lan_bridge() {
  run_cmd("brctl  addbr %s ", LAN_BRIDGE);
  run_cmd("brctl  setfd %s  0", LAN_BRIDGE);
}

void tune_kernel_params() {
  static const char *const kTunables[][2] = {
      {"/proc/br_igmpsnoop", "1"},
      {"/proc/sys/net/ipv4/ip_local_port_range", "\"1024 65535\""},
      {"/proc/sys/net/ipv4/icmp_echo_ignore_broadcasts", "1"},
      {"/proc/sys/net/ipv4/neigh/default/gc_thresh1", "8196"},
      {"/proc/sys/net/ipv4/neigh/default/gc_thresh2", "8196"},
      {"/proc/sys/net/ipv4/neigh/default/gc_thresh3", "4096"},
      {"/proc/sys/net/ipv4/conf/all/proxy_arp", "0"},
      {"/proc/sys/net/ipv4/tcp_max_tw_buckets", "4096"},
      {"/proc/sys/net/ipv4/tcp_max_orphans", "4096"},
      {"/proc/sys/net/ipv4/tcp_max_syn_backlog", "1024"},
      {"/proc/sys/net/ipv4/route/max_size", "1500000"},
      {"/proc/sys/net/ipv4/route/gc_thresh", "180"},
      {"/proc/sys/net/ipv4/route/gc_elasticity", "8"},
      {"/proc/sys/net/ipv4/route/gc_interval", "35"},
      {"/proc/sys/net/ipv4/route/gc_timeout", "10"},
      {"/proc/sys/net/netfilter/nf_conntrack_max", "1500000"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_tcp_timeout_established", "600"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_tcp_timeout_time_wait", "20"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_tcp_timeout_close", "10"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_udp_timeout", "60"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_udp_timeout_stream", "120"},
      {"/proc/sys/net/ipv4/netfilter/ip_conntrack_generic_timeout", "60"},
      {"/proc/sys/net/netfilter/nf_conntrack_expect_max", "128"},
      {"/proc/sys/net/ipv4/tcp_fin_timeout", "10"},
      {"/proc/sys/net/ipv4/tcp_no_metrics_save", "1"},
      {"/proc/sys/net/ipv4/tcp_synack_retries", "2"},
      {"/proc/sys/net/ipv4/tcp_syn_retries", "2"},
      {"/proc/sys/net/ipv4/tcp_keepalive_probes", "3"},
      {"/proc/sys/net/core/netdev_max_backlog", "2048"},
      {"/proc/sys/net/ipv4/tcp_timestamps", "0"},
      {"/proc/sys/net/ipv4/tcp_sack", "1"},
      {"/proc/sys/net/ipv4/tcp_window_scaling", "1"},
      {"/proc/sys/net/ipv4/tcp_keepalive_intvl", "10"},
      {"/proc/sys/net/ipv4/tcp_retries2", "5"},
      {"/proc/sys/net/ipv4/tcp_orphan_retries", "3"},
      {"/proc/sys/net/ipv4/tcp_tw_recycle", "1"},
      {"/proc/sys/net/ipv4/tcp_tw_reuse", "1"},
      {"/proc/sys/net/ipv4/tcp_keepalive_time", "600"},
      {"/proc/sys/net/ipv4/conf/all/proxy_arp", "0"},
      {"/proc/sys/net/ipv4/conf/br0/proxy_arp", "0"},
      {"/proc/sys/kernel/threads-max", "40000"},
  };
  for (const auto &t : kTunables) run_cmd("echo %s > %s", t[1], t[0]);
}

std::string remote_log_option(const std::string &server, std::string *why) {
  // The field holds 29 characters; a longer name would be cut and the logs
  // would go to whichever host the cut name is.
  if (server.empty()) {
    *why = "REMOTELOG_SERVER is empty";
  } else if (server.size() > 29) {
    *why = "REMOTELOG_SERVER is longer than 29 characters";
  } else if (!is_host_port(server)) {
    *why = "REMOTELOG_SERVER is not a host name or address";
  } else {
    return " -R  " + server;
  }
  return "";
}

void start_syslog() {
  kill_by_name("syslogd");
  kill_by_name("klogd");
  char enabled[64] = "", server[4096] = "";
  {
    ConfigFile log(LOG_CONF);
    log.text("REMOTELOG_ENABLED", enabled, sizeof enabled);
    log.text("REMOTELOG_SERVER", server, sizeof server);
  }
  std::string option;
  if (atoi(enabled) == 1) {
    std::string why;
    option = remote_log_option(server, &why);
    if (option.empty()) log_warning("remote logging off: %s", why.c_str());
  }
  run_cmd("syslogd %s  >/dev/null 2>&1 &", option.c_str());
  run_cmd("klogd  >/dev/null 2>&1 &");
}

void start_web_server() {
  kill_by_name("mini_httpd");
  run_cmd("/sbin/mini_httpd -C /etc/mini_httpd.conf >/dev/null 2>&1 &");
}

void mount_web_mtd() {
  log_progress("Create Web Mtd");
  run_cmd("mount -t squashfs /dev/mtdblock3 /web/");
}

void set_host_name() {
  log_progress("Set Host Name");
  char name[256] = "";
  read_config_key(VERSION_CONF, "INNER_FID", name, sizeof name);
  if (!is_domain_name(name) || strlen(name) > 64 || name[0] == '-') {
    log_warning("INNER_FID is not a host name; host name kept");
    return;
  }
  run_cmd("hostname  %s", name);
}

void delete_lan_bridge() {
  run_cmd("ifconfig  %s down", LAN_BRIDGE);
  run_cmd("brctl  delbr %s ", LAN_BRIDGE);
}

void merge_default_config() {
  static const char *const kFiles[] = {
      "account.conf",  "gatekeep.conf", "ddns.conf", "dmz.conf", "dos.conf",
      "firewall.conf", "lan.conf",      "log.conf",  "ntp.conf", "op_mode.conf",
      "qos.conf",      "route.conf",    "usb.conf",  "ver.txt",  "vlan.conf",
      "wan.conf",      "auth_loc.conf",
  };
  run_cmd("mkdir /var/deconfig");
  run_cmd("/sbin/decompcfg /var/deconfig    " FACTORY_CONFIG_IMAGE);
  for (const char *name : kFiles) {
    std::string def_path = std::string("/var/deconfig/config/") + name;
    std::string cur_path = std::string(CONFIG_DIR) + name;
    ConfigFile default_file(def_path.c_str()), current_file(cur_path.c_str());
    const ConfigEntry *defaults = default_file.entries(), *current = current_file.entries();
    int n_def = default_file.count(), n_cur = current_file.count();
    if (n_cur > 0) {
      std::string missing;
      for (int i = 0; i < n_def; i++) {
        if (!is_config_key(defaults[i].key)) continue;
        char present[2];
        if (get_config_value(defaults[i].key, present, sizeof present, current, n_cur)) continue;
        missing +=
            std::string(defaults[i].key) + "=\"" + strip_char_ends(defaults[i].value, '"') + "\"\n";
      }
      if (!missing.empty() && !append_lines(cur_path.c_str(), missing))
        log_warning("cannot add the default keys to %s", cur_path.c_str());
    } else if (file_exists(def_path.c_str())) {
      copy_file(def_path.c_str(), cur_path.c_str());
    }
  }
  run_cmd("sync");
  pause_for_setting(SET_CONFIG_SYNC_PAUSE_MS);
  vaultctl_start();
  run_cmd("rm -rf /var/deconfig ");
}

void system_init() {
  // Rebooting onto the factory configuration: the rest would only act on a
  // configuration that is about to go away.
  if (!create_common_config()) return;
  create_hw_config();
  start_vaultd();
  setup_port_macs();
  create_lan_bridge();
  run_cmd("renice -19 2");
  run_cmd("renice -19 3");
  run_cmd("echo 3 > /proc/irq/33/smp_affinity");
  run_cmd("echo 1 > /proc/rtk_vlan_support");
  start_lan();
  start_addr_server();
  start_syslog();
  run_cmd("insmod " GW_DEVICE_MODULE_DIR "/xt_PORTALREDIR.ko");
  run_cmd("insmod " GW_DEVICE_MODULE_DIR "/xt_time.ko systz=%d", get_tz_offset());
  // The download service's DNS answers fill the set xunlei. A domain setting
  // that is no domain name leaves the file without the line.
  std::string download = dnsmasq_download_line();
  if (download.empty())
    log_warning("%s is not a domain name; no download-service line", SET_DOWNLOAD_SERVICE_DOMAIN);
  if (!replace_file(DNSMASQ_CONF, download.c_str(), 0644))
    log_warning("cannot write %s", DNSMASQ_CONF);
  run_cmd("echo \"\" > /etc/hosts ");
  run_cmd("ipset create xunlei hash:ip");
  run_cmd("dnsmasq -D -u root");
  start_wans();
  rekindle_run();
  start_web_server();
  tune_kernel_params();
  start_ntp();
  start_remote_web();
}
