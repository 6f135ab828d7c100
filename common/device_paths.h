// The device's fixed file paths and interface names that more than one file
// uses: the stored configuration under /var/config and the LAN bridge. Macros,
// so that command texts can be joined with them at compile time.
#ifndef GW_DEVICE_PATHS_H
#define GW_DEVICE_PATHS_H

// The stored configuration, unpacked from flash at boot.
#define CONFIG_DIR "/var/config/"
#define WAN_CONF CONFIG_DIR "wan.conf"
#define LAN_CONF CONFIG_DIR "lan.conf"
#define DMZ_CONF CONFIG_DIR "dmz.conf"
#define FIREWALL_CONF CONFIG_DIR "firewall.conf"
#define OP_MODE_CONF CONFIG_DIR "op_mode.conf"
#define NTP_CONF CONFIG_DIR "ntp.conf"
#define DDNS_CONF CONFIG_DIR "ddns.conf"
#define HW_CONF CONFIG_DIR "hw.conf"
#define LOG_CONF CONFIG_DIR "log.conf"
#define VERSION_CONF CONFIG_DIR "ver.txt"
#define GATEKEEP_CONF CONFIG_DIR "gatekeep.conf"

// The LAN bridge: the LAN port and every WAN port bridged into the LAN.
#define LAN_BRIDGE "br0"

#endif
