// Factory MAC provisioning: the device asks a factory station for its MAC
// address over UDP, stores it with the outside tool idstamp, acknowledges,
// and has itself rebooted so it comes up with the new address.
#ifndef GW_MAC_PROVISION_H
#define GW_MAC_PROVISION_H

enum {
  MACPROV_LOCAL_PORT = 9000,
  MACPROV_STATION_PORT = 8901,
  // Longest reply read: two unused bytes, then twelve MAC characters.
  MACPROV_REPLY_MAX = 14,
};

// Stores the MAC through idstamp. Only a text of exactly twelve hex digits is
// accepted (0); anything else is never placed on a command line (-1).
int write_dev_mac(const char *mac);

// The whole exchange with the station at the given IPv4 address (a text that
// is not one means the limited broadcast address). Returns when the MAC is
// stored and the reboot is started, or when the socket cannot be set up.
void provision_mac(const char *station);

#endif
