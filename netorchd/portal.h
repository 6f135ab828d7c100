// The captive-portal client of the LAN (the outside daemon wifidog) and
// remote access to the management web server through the tunnel client ngrok.
//
// start_portal resets the bridge's ebtables rules, marks the frames of the
// trusted LAN ports (mark 0x80000), writes wifidog's configuration from
// /var/config/gatekeep.conf, starts wifidog, restarts the load balancer under
// /var/wifidoglock and starts the portal watchdog. WIFIDOG_ENABLE selects:
//   0   portal off: wifidog stopped, load balancer restarted without the lock
//   1   outside portal server        2   the gateway's own portal pages
//   3+  wifidog started with whatever /var/gatekeep.conf holds
//   <0  trust marks only, nothing started
// Callers stop a running wifidog first.
//
// start_remote_web stops the tunnel and its watchdog and, when
// REMOTE_WEB_ENABLE of wan.conf is not 0, starts them again under the
// sub-domain <last three MAC bytes of br0>.remote, with telnetd.
#ifndef NETORCHD_PORTAL_H
#define NETORCHD_PORTAL_H

#include <string>

#include "device_paths.h"

#define WIFIDOG_CONF "/var/gatekeep.conf"
#define NGROK_CONF "/var/ngrok.cfg"

void start_portal();
void start_remote_web();

// wifidog's configuration for mode 1 or 2 from the entries of gatekeep.conf,
// the MAC of eth0 (twelve hex digits) and the address of br0. False, with
// `why` naming the value, when a value the client needs fails its form; a
// trusted URL or MAC list that fails is left out and named in `dropped`.
struct ConfigEntry;
bool build_wifidog_conf(int mode, const ConfigEntry *entries, int count, const char *gateway_mac,
                        const char *lan_addr, std::string *text, std::string *why,
                        std::string *dropped);

#endif
