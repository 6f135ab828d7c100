// Large uploads stop the gateway's daemons first; the kill commands are
// asserted as the sandbox's recording shell saw them.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cgi.h"
#include "cgi_request_child.h"
#include "devbox.h"

namespace {

// Compared as a whole with the recorded lines, so order and repeats count: mini_upnpd and telnetd
// stand twice because two commands are expected for each.
const std::vector<std::string> kKillLines = [] {
  std::vector<std::string> lines;
  for (const char *n :
       {"pppoe",      "pppoe.sh",   "pppd",        "pptp",       "pptp.sh",
        "l2tpd",      "l2tp.sh",    "dnrd",        "lld2d",      "reload",
        "wscd",       "iwcontrol",  "wpssignal",   "wps_btn.sh", "udhcpc",
        "dhcpc.sh",   "udhcpd",     "dhcpd.sh",    "ntpclient",  "miniigd",
        "mini_upnpd", "mini_upnpd", "igmpproxy",   "syslogd",    "klogd",
        "telnetd",    "telnetd",    "rekindle.sh", "benchagent", "/usr/sbin/shaper.sh stop"})
    lines.push_back(std::string("killall -9 ") + n + " >/dev/null 2>&1");
  return lines;
}();

// The sizes sit on both sides of two limits: 6144 bytes leave the daemons running and 6145 stop
// them, while 1887436 is still accepted and 1887437 is refused without a single kill.
TEST(CgiUpload, LargeUploadsStopTheDaemons) {
  DEVBOX_REQUIRED();
  // No pauses around the kills here; the children read the settings afresh.
  ASSERT_TRUE(devbox::add_settings("UPGRADE_STOP_PAUSE_MS=\"0\"\n"));
  struct {
    size_t size;
    bool accepted;
    bool stops;
  } cases[] = {
      {6144, true, false}, {6145, true, true}, {1887436, true, true}, {1887437, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    // Without this, the kill lines of the previous size would be counted again.
    devbox::clear_logs();
    // The '!' marks the last body byte, so a reader that loses it is noticed.
    CgiRequest req{{{"REQUEST_METHOD", "POST"},
                    {"CONTENT_TYPE", "multipart/form-data; boundary=zz"},
                    {"CONTENT_LENGTH", std::to_string(c.size)}},
                   std::string(c.size - 1, 'u') + "!"};
    // Runs in the forked child, where CONTENT_LENGTH is the request's, and sends back a verdict
    // instead of the large body. For 6144 bytes the total must be 4 + 1 + 6144 = 6149.
    std::string got = run_cgi_request(req, [] {
      long total = 0;
      char *boundary = nullptr;
      int blen = 0;
      char *buf = read_upload_body(&total, &boundary, &blen);
      if (!buf) return std::string("null");
      // Boundary, newline, and the body up to its last byte.
      bool whole = total == blen + 1 + atol(getenv("CONTENT_LENGTH")) &&
                   strncmp(buf, "--zz\n", 5) == 0 && buf[total - 1] == '!' && buf[total] == '\0';
      free(buf);
      free(boundary);
      return std::string(whole ? "whole" : "damaged");
    });
    EXPECT_EQ(got, c.accepted ? "whole" : "null");
    EXPECT_EQ(devbox::shell_lines(), c.stops ? kKillLines : std::vector<std::string>{});
  }
}

}  // namespace
