// The system logger and the web server with their real daemons (busybox
// syslogd, Debian's mini_httpd) in the device sandbox.
//
//   WAN side: eth1 10.0.9.1/24; host1 peer1 10.0.9.2 runs a UDP log receiver
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot.h"
#include "devbox.h"

namespace {

using Lines = std::vector<std::string>;

void sh(const std::string &cmd) { ASSERT_EQ(devbox::run(cmd), 0) << cmd; }

// Waits until the file holds `text`.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms = 3000) {
  return devbox::wait_until([&] { return devbox::read_file(path).find(text) != std::string::npos; },
                            timeout_ms, 50);
}

std::string pids_of(const std::string &name) {
  std::string out;
  devbox::run("pidof " + name, &out);
  return out;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
};

TEST_F(ServicesTest, RemoteLogServerIsUsedOnlyWhenItIsAWholeHostName) {
  const struct {
    const char *enabled;
    std::string server;
    const char *syslogd_line;
  } cases[] = {
      {"1", "10.0.9.2", "syslogd  -R  10.0.9.2  >/dev/null 2>&1 &"},
      {"1", "logs.example.com:5514", "syslogd  -R  logs.example.com:5514  >/dev/null 2>&1 &"},
      {"1", std::string(29, 'a'), nullptr},  // filled in below: fits exactly
      {"0", "10.0.9.2", "syslogd   >/dev/null 2>&1 &"},
      {"", "10.0.9.2", "syslogd   >/dev/null 2>&1 &"},
      {"1", "", "syslogd   >/dev/null 2>&1 &"},
      // One character too many: cut, it would name another host.
      {"1", std::string(30, 'a'), "syslogd   >/dev/null 2>&1 &"},
      {"1", "10.0.9.2:70000", "syslogd   >/dev/null 2>&1 &"},
      {"1", "10.0.9.2;reboot", "syslogd   >/dev/null 2>&1 &"},
      {"1", "10.0.9.2 -O /etc/x", "syslogd   >/dev/null 2>&1 &"},
      {"1", "$(reboot)", "syslogd   >/dev/null 2>&1 &"},
  };
  for (const auto &c : cases) {
    devbox::clear_logs();
    ASSERT_TRUE(devbox::write_file("/var/config/log.conf",
                                   std::string("REMOTELOG_ENABLED=\"") + c.enabled +
                                       "\"\nREMOTELOG_SERVER=\"" + c.server + "\"\n"));
    testing::internal::CaptureStdout();
    start_syslog();
    std::string out = testing::internal::GetCapturedStdout();
    std::string syslogd =
        c.syslogd_line ? c.syslogd_line : "syslogd  -R  " + c.server + "  >/dev/null 2>&1 &";
    EXPECT_EQ(devbox::shell_lines(), (Lines{"killall -9 syslogd", "killall -9 klogd", syslogd,
                                            "klogd  >/dev/null 2>&1 &"}))
        << c.enabled << " " << c.server;
    // A refused server is said, never silently dropped.
    bool refused = std::string(c.enabled) == "1" && syslogd.find("-R") == std::string::npos;
    EXPECT_EQ(out.find("remote logging off") != std::string::npos, refused) << c.server;
  }
  // A missing log.conf: local logging only.
  unlink("/var/config/log.conf");
  devbox::clear_logs();
  start_syslog();
  EXPECT_EQ(devbox::shell_lines_starting("syslogd"), (Lines{"syslogd   >/dev/null 2>&1 &"}));
}

TEST_F(ServicesTest, SyslogDeliversLinesToTheRemoteReceiver) {
  // busybox syslogd takes /dev/log over from the rig's listener for the rest
  // of this binary: no test here reads devbox::syslog_lines().
  ASSERT_TRUE(devbox::use_real("syslogd"));
  sh("ip addr add 10.0.9.1/24 dev eth1 && ip netns exec host1 ip addr add 10.0.9.2/24 dev peer1");
  sh("ip netns exec host1 setsid socat -u UDP-RECV:5514 OPEN:/tmp/received,creat,append"
     " </dev/null >/dev/null 2>&1 &");
  ASSERT_TRUE(devbox::write_file("/var/config/log.conf",
                                 "REMOTELOG_ENABLED=\"1\"\nREMOTELOG_SERVER=\"10.0.9.2:5514\"\n"));
  // The rig's listener made /dev/log: take its socket away so that the
  // socket waited for below is busybox syslogd's own.
  unlink("/dev/log");
  start_syslog();
  devbox::wait_until([] { return access("/dev/log", F_OK) == 0; }, 3000, 50);
  // The receiver in host1 may still be starting: a datagram sent before it
  // listens is gone, so the line is sent again until one arrives.
  bool received = false;
  for (int i = 0; i < 15 && !received; i++) {
    sh("logger -t gwtest 'a line for the log host'");
    received = wait_for_text("/tmp/received", "gwtest: a line for the log host", 400);
  }
  EXPECT_TRUE(received);

  // A second start replaces the daemon: one syslogd, now without -R.
  std::string before = pids_of("syslogd");
  ASSERT_TRUE(devbox::write_file("/var/config/log.conf", "REMOTELOG_ENABLED=\"0\"\n"));
  start_syslog();
  std::string after;
  devbox::wait_until(
      [&] {
        after = pids_of("syslogd");
        return after != before && after.find(' ') == std::string::npos;
      },
      3000, 50);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.find(' '), std::string::npos) << after;
  sh("logger -t gwtest 'a local line'");
  usleep(300 * 1000);
  EXPECT_EQ(devbox::read_file("/tmp/received").find("a local line"), std::string::npos);
  devbox::run("killall -9 syslogd socat");
}

TEST_F(ServicesTest, WebServerServesThePageAndRestarts) {
  ASSERT_TRUE(devbox::use_real("mini_httpd"));
  sh("mkdir -p /tmp/www && echo 'gateway management' > /tmp/www/index.html");
  ASSERT_TRUE(
      devbox::write_file("/etc/mini_httpd.conf", "port=80\ndir=/tmp/www\nnochroot\nuser=root\n"));
  std::string page, first;
  for (int run = 0; run < 2; run++) {
    start_web_server();
    page.clear();
    devbox::wait_until(
        [&] {
          devbox::run("curl -s http://127.0.0.1/index.html", &page);
          return page.find("gateway management") != std::string::npos;
        },
        3000, 50);
    EXPECT_NE(page.find("gateway management"), std::string::npos) << "run " << run;
    std::string pids = pids_of("mini_httpd");
    EXPECT_EQ(pids.find(' '), std::string::npos) << "one server: " << pids;
    if (run == 0)
      first = pids;
    else
      EXPECT_NE(pids, first);
  }
  EXPECT_EQ(
      devbox::shell_lines(),
      (Lines{"killall -9 mini_httpd", "/sbin/mini_httpd -C /etc/mini_httpd.conf >/dev/null 2>&1 &",
             "killall -9 mini_httpd",
             "/sbin/mini_httpd -C /etc/mini_httpd.conf >/dev/null 2>&1 &"}));
  devbox::run("killall -9 mini_httpd");
}

}  // namespace
