#include "mac_provision.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "outside_programs.h"
#include "settings.h"

namespace {

// The station's address, read anew for each request; a text that is not a
// dotted IPv4 address (and 255.255.255.255 itself) asks the whole segment.
struct sockaddr_in station_address(const char *station) {
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(MACPROV_STATION_PORT);
  if (inet_pton(AF_INET, station, &to.sin_addr) != 1) to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  return to;
}

// Sets the socket up; -1 after the failing step's message.
int open_provision_socket(long reply_wait_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    printf("create socket error");
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    printf("set socket SO_BROADCAST error %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  struct timeval wait = {reply_wait_ms / 1000, (reply_wait_ms % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    printf("set socket  SO_RCVTIMEO error %s\n", strerror(errno));
    close(fd);
    return -1;
  }
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(MACPROV_LOCAL_PORT);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
    printf("bind socket error");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Only twelve hex digits reach the store tool's command line.
int write_dev_mac(const char *mac) { return idstamp_store_mac(mac); }

void provision_mac(const char *station) {
  const long reply_wait_ms = setting_long(SET_MACPROV_REPLY_WAIT_MS);

  int fd = open_provision_socket(reply_wait_ms);
  if (fd < 0) return;

  static const char kRequest[] = "SETMAC";
  struct sockaddr_in from;
  for (;;) {
    struct sockaddr_in to = station_address(station);
    if (sendto(fd, kRequest, sizeof kRequest - 1, 0, (struct sockaddr *)&to, sizeof to) >= 0) {
      char reply[MACPROV_REPLY_MAX];
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd, reply, sizeof reply, 0, (struct sockaddr *)&from, &from_len);
      if (n > 0) {
        // Bytes 2 to 13 hold the MAC; whatever did not arrive is missing, so
        // a short reply cannot pass as twelve characters.
        char mac[MACPROV_REPLY_MAX - 2 + 1] = "";
        if (n > 2) memcpy(mac, reply + 2, (size_t)n - 2);
        if (write_dev_mac(mac) == 0) break;
        printf("write dev mac  error\n");
      }
    }
    pause_for_setting(SET_MACPROV_RETRY_PAUSE_MS);
  }

  pause_for_setting(SET_MACPROV_ANSWER_PAUSE_MS);
  static const char kAnswer[4] = {0, 0, 0, 0};
  sendto(fd, kAnswer, sizeof kAnswer, 0, (struct sockaddr *)&from, sizeof from);
  close(fd);
  latecycle_start();
}
