// The outside programs' command lines as the recording shell and the
// programs' stand-ins see them, inside the device sandbox.
#include "outside_programs.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devbox.h"

namespace {

class OutsidePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
};

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// How often the call log holds exactly `call` (delayed events of other
// tests may land in it too).
int calls_of(const std::string &call) {
  std::vector<std::string> calls = devbox::calls();
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// Runs `start` in a child whose standard output is a pipe, as when the web
// server runs netorchd, and reads the pipe until its end. Returns what came
// through; `seconds` gets how long the pipe stayed open.
std::string output_of(const std::function<void()> &start, double *seconds) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  double t0 = now_s();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    start();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  struct pollfd p = {fds[0], POLLIN, 0};
  char buf[256];
  while (now_s() - t0 < 20 && poll(&p, 1, 500) >= 0) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  *seconds = now_s() - t0;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(OutsidePrograms, CommandLinesAndTheProgramsTheyReach) {
  struct Row {
    std::function<int()> start;
    const char *line;  // what the shell is asked to run
    const char *call;  // what the program's stand-in then records ("" none)
    // The AP programs and the factory tool call system() themselves: their
    // lines show in the recording shell's log, not in run_cmd's trace.
    bool by_system = false;
  } rows[] = {
      {[] { return herald_notify(5); }, "/bin/herald 5 5", "herald 5 5"},
      {[] { return herald_notify(12); }, "/bin/herald 5 12", "herald 5 12"},
      {[] { return herald_ap_added(3232235786u); },
       "/bin/herald 5 4 add#3232235786 >/dev/null 2>&1 &", "herald 5 4 add#3232235786", true},
      // serials are unsigned 32-bit: the top one is not a 64-bit wrap
      {[] { return herald_ap_changed(0xFFFFFFFFu); },
       "/bin/herald 5 4 mod#4294967295 >/dev/null 2>&1 &", "herald 5 4 mod#4294967295", true},
      {[] { return herald_ap_changed(0); }, "/bin/herald 5 4 mod#0 >/dev/null 2>&1 &",
       "herald 5 4 mod#0", true},
      {[] { return herald_ap_presence(167772161u); }, "/bin/herald 5 4 mod#167772161 &",
       "herald 5 4 mod#167772161", true},
      {vaultd_start, "/sbin/vaultd >/dev/null 2>&1 &", "vaultd"},
      {vaultctl_start, "/sbin/vaultctl > /dev/null 2>&1 & ", "vaultctl"},
      {nimbus_start, "/bin/nimbus > /dev/null 2>&1 &", "nimbus"},
      {nimbus_kill, "killall -9 nimbus", ""},
      {nimbus_stop, "killall nimbus > /dev/null 2>&1", ""},
      {nimbus_check_start, "/usr/sbin/nimbus_check.sh > /dev/null 2>&1 &", "nimbus_check.sh"},
      {nimbus_check_stop, "killall -9 nimbus_check.sh", ""},
      {gatekeep_check_start, "gatekeep_check.sh >/dev/null 2>&1 &", "gatekeep_check.sh"},
      {gatekeep_check_stop, "killall gatekeep_check.sh", ""},
      {tunnel_check_start, "/usr/sbin/tunnel_check.sh > /dev/null 2>&1 &", "tunnel_check.sh"},
      {tunnel_check_stop, "killall tunnel_check.sh > /dev/null 2>&1", ""},
      {uplink_check_start, "/usr/sbin/uplink_check.sh >/dev/null &", "uplink_check.sh"},
      {uplink_check_stop, "killall uplink_check.sh", ""},
      {nightcycle_start, "/usr/sbin/nightcycle.sh >/dev/null 2>&1 &", "nightcycle.sh"},
      {nightcycle_stop, "killall -9 nightcycle.sh", ""},
      {rekindle_run, "rekindle.sh", "rekindle.sh"},
      {[] { return linkprobe_start(1, "eth1", "10.0.0.2", "255.255.255.0", "10.0.0.1"); },
       "linkprobe wan1 eth1 10.0.0.2 255.255.255.0 10.0.0.1 >/dev/null 2>&1 &",
       "linkprobe wan1 eth1 10.0.0.2 255.255.255.0 10.0.0.1"},
      {latecycle_start, "latecycle.sh  1 &", "latecycle.sh 1", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.line);
    devbox::clear_logs();
    r.start();
    EXPECT_EQ(std::vector<std::string>{r.line},
              r.by_system ? devbox::recorded_shell_lines() : devbox::shell_lines());
    if (r.call[0]) {
      ASSERT_TRUE(devbox::wait_for_call(r.call));
      EXPECT_EQ(1, calls_of(r.call));
    }
  }
}

TEST_F(OutsidePrograms, DelayedEventsRunHeraldLater) {
  herald_notify_connect();
  herald_notify_later();
  std::vector<std::string> want = {"(sleep 5;herald 5 0  > /dev/null 2>&1) >/dev/null 2>&1 &",
                                   "(sleep 15;herald 5 0) >/dev/null 2>&1 &"};
  EXPECT_EQ(want, devbox::shell_lines());
  EXPECT_EQ(0, calls_of("herald 5 0"));
  EXPECT_TRUE(devbox::wait_for_call("herald 5 0", 8000));  // the 5 s one
}

TEST_F(OutsidePrograms, BackgroundProgramsDoNotHoldTheCallersOutput) {
  // Each stand-in talks and keeps running, as the real watchdogs do.
  devbox::stub_output("herald", "herald talking");
  devbox::stub_output("gatekeep_check.sh", "watchdog talking");
  ASSERT_TRUE(devbox::write_file("/run/devbox/stub-gatekeep_check.sh.sleep", "10\n"));
  struct Row {
    const char *what;
    std::function<void()> start;
  } rows[] = {
      {"herald 15 s later", [] { herald_notify_later(); }},
      {"herald after a connect event", [] { herald_notify_connect(); }},
      {"portal watchdog", [] { gatekeep_check_start(); }},
  };
  for (const Row &r : rows) {
    double seconds = 0;
    EXPECT_EQ("", output_of(r.start, &seconds)) << r.what;
    EXPECT_LT(seconds, 3.0) << r.what;
  }
  EXPECT_TRUE(devbox::wait_for_call("gatekeep_check.sh"));
}

TEST_F(OutsidePrograms, LinkprobeRefusesMalformedValues) {
  const char *rows[][4] = {
      {"eth1;reboot", "10.0.0.2", "255.255.255.0", "10.0.0.1"},
      {"eth1", "10.0.0.2 -x", "255.255.255.0", "10.0.0.1"},
      {"eth1", "10.0.0.2", "255.255.255.256", "10.0.0.1"},
      {"eth1", "10.0.0.2", "255.255.255.0", "$(reboot)"},
      {"eth1", "10.0.0.2", "255.255.255.0", ""},
      {"eth1", nullptr, "255.255.255.0", "10.0.0.1"},
  };
  for (auto &r : rows) EXPECT_EQ(-1, linkprobe_start(1, r[0], r[1], r[2], r[3]));
  EXPECT_TRUE(devbox::shell_lines().empty());
}

TEST_F(OutsidePrograms, LinkprobeStopKillsThePidOfItsFile) {
  // argv[0] names the program, as for an applet started through a link.
  auto start = [](const char *name) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("sleep", name, "60", static_cast<char *>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // A stale pid file whose number another program now has: nothing is killed.
  pid_t other = start("sleep");
  ASSERT_GT(other, 0);
  ASSERT_TRUE(devbox::write_file("/var/run/linkprob-wan2.pid", std::to_string(other) + "\n"));
  EXPECT_EQ(-1, linkprobe_stop(2));
  EXPECT_TRUE(devbox::shell_lines().empty());
  kill(other, SIGTERM);
  waitpid(other, nullptr, 0);

  pid_t probe = start("linkprobe");
  ASSERT_GT(probe, 0);
  ASSERT_TRUE(devbox::write_file("/var/run/linkprob-wan2.pid", std::to_string(probe) + "\n"));
  devbox::wait_until(  // until the child has exec'd
      [&] {
        return devbox::read_file("/proc/" + std::to_string(probe) + "/cmdline")
                   .rfind("linkprobe", 0) == 0;
      },
      1000, 5);
  linkprobe_stop(2);
  int status = 0;
  ASSERT_EQ(probe, waitpid(probe, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(std::vector<std::string>{"kill -9 " + std::to_string(probe)}, devbox::shell_lines());

  // Anything but a pid above 1 kills nothing.
  const char *bad[] = {"1\n", "0\n", "-1\n", "abc\n", "", "12 13\n"};
  devbox::clear_logs();
  for (const char *content : bad) {
    ASSERT_TRUE(devbox::write_file("/var/run/linkprob-wan3.pid", content));
    EXPECT_EQ(-1, linkprobe_stop(3)) << content;
  }
  devbox::run("rm -f /var/run/linkprob-wan4.pid");
  EXPECT_EQ(-1, linkprobe_stop(4));
  EXPECT_TRUE(devbox::shell_lines().empty());
}

TEST_F(OutsidePrograms, IdstampStoresOnlyTwelveHexDigits) {
  EXPECT_EQ(0, idstamp_store_mac("0011223344aB"));
  EXPECT_EQ(std::vector<std::string>{"echo 0011223344aB >/var/mymac;idstamp set < /var/mymac;"},
            devbox::recorded_shell_lines());
  EXPECT_EQ(1, calls_of("idstamp set"));
  EXPECT_EQ("0011223344aB\n", devbox::read_file("/var/mymac"));

  devbox::clear_logs();
  const char *bad[] = {"0011223344A",  "0011223344ABC",     "00112233;4AB",
                       "0011223344AG", "00:11:22:33:44:55", "",
                       nullptr};
  for (const char *mac : bad) EXPECT_EQ(-1, idstamp_store_mac(mac)) << (mac ? mac : "null");
  EXPECT_TRUE(devbox::recorded_shell_lines().empty());
}

}  // namespace
