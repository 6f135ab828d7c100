// macprov STATION_IP: fetches this device's MAC address from the factory
// station, stores it and reboots the device. The status is always 0.
#include <stdio.h>

#include "mac_provision.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    printf("Usage: macprov <station IPv4 address>\n");
    return 0;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  provision_mac(argv[1]);
  return 0;
}
