// The boot sequence (command init) and the two service starts that are also
// commands of their own: the system logger (log) and the web server (web).
//
// system_init brings the gateway from a bare kernel to its running
// configuration once per power-up: the stored configuration from flash, the
// hardware settings file, the configuration server, the port MACs, the LAN
// bridge, chip switches, LAN and address server, the logger, the kernel
// modules, the DNS relay, every WAN link, the web server, kernel tuning, NTP
// and remote web access.
#ifndef NETORCHD_BOOT_H
#define NETORCHD_BOOT_H

#include <string>

#include "dispatcher.h"

#define FACTORY_CONFIG_IMAGE "/usr/default_config.bin"
#define CONFIG_PARTITION "/dev/mtdblock4"

void system_init();

// Steps of the sequence. create_common_config returns false when the device
// is rebooting onto the factory configuration: nothing more may run then.
bool create_common_config();
void create_hw_config();
void start_vaultd();
void setup_port_macs();
void create_lan_bridge();
void tune_kernel_params();

// syslogd (remote logging when log.conf asks for it and names a server that
// can be used) and klogd; mini_httpd. Each restarts its daemon.
void start_syslog();
void start_web_server();

// The option text of syslogd for REMOTELOG_SERVER: " -R  <server>" when it
// is a host name or IPv4 address, optionally with ":port", of at most 29
// characters; otherwise "" and `why` says what is wrong.
std::string remote_log_option(const std::string &server, std::string *why);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
void mount_web_mtd();
void set_host_name();
void delete_lan_bridge();
void merge_default_config();

#endif
