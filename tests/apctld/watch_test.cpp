// The watch loop: a full re-read every sixth period, the offline
// declaration after a failed read and three failed probes (also while the
// database is away, or after the AP's row was deleted), the way back on the
// next heartbeat, and an address taken over by another AP.
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apctld_rig.h"
#include "devbox.h"
#include "settings.h"
#include "testdb.h"

using namespace apctld_test;
using apsnmp::MacOf;
using apsnmp::SimAp;

namespace {

std::string Serial(const std::string &ip) { return std::to_string(ntohl(inet_addr(ip.c_str()))); }

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { APCTLD_SETUP(); }

  // A row stored online, so the loop starts with the daemon.
  void AddOnlineRow(const std::string &ip) {
    ASSERT_TRUE(
        testdb::exec("insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_IPSUM, Dev_MAC, Dev_Status, "
                     "Dev_Wlan_Sta_Num, Dev_Wlan_Sta_Num_sec, Dev_Wlan_GroupId) values (" +
                     Serial(ip) + ", '" + ip + "', " + Serial(ip) + ", '" + MacOf(ip) +
                     "', '1', '3', '4', '0')"))
        << testdb::last_error();
  }
  size_t Stores(const std::string &ip) {
    return devbox::shell_lines_starting("/bin/herald 5 4 add#" + Serial(ip) + " ").size();
  }
  bool EventSeen(const std::string &line, int count = 1) {
    return devbox::wait_until(
        [&] {
          std::vector<std::string> e = Events();
          return std::count(e.begin(), e.end(), line) >= count;
        },
        15000);
  }

  Daemon daemon_;
};

TEST_F(WatchTest, FullReadEverySixthPeriod) {
  const std::string ip = "127.0.0.101";
  SimAp sim({"--ap", ip, "--vaps", "8"});
  AddOnlineRow(ip);
  // A fixed period of 300 ms, no pause before the read: six periods and a
  // store (which waits 1 s itself) between two stores.
  ASSERT_TRUE(
      daemon_.Start("APCTLD_PERIOD_MIN_MS=\"300\"\nAPCTLD_PERIOD_SPREAD_MS=\"1\"\n"
                    "APCTLD_REFRESH_PAUSE_MIN_MS=\"0\"\nAPCTLD_REFRESH_PAUSE_SPREAD_MS=\"1\"\n"));
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 1; }, 10000));
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 4; }, 20000));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  // Three cycles of 6 x 0.3 s + 1 s; every fifth period would be 7.5 s.
  EXPECT_GE(seconds, 8.3);
  EXPECT_LT(seconds, 12.0);
  EXPECT_EQ(apsnmp::DevStatusOf(ip), "1");
}

TEST_F(WatchTest, OfflineAfterFailedProbesThenBackWithOneLoop) {
  const std::string ip = "127.0.0.102";
  const std::string mac = MacOf(ip);
  SimAp sim({"--ap", ip, "--vaps", "8", "--stations", "3,4"});
  AddOnlineRow(ip);
  ASSERT_TRUE(daemon_.Start());
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 1; }, 10000));
  EXPECT_EQ(daemon_.threads(), 2);

  devbox::clear_logs();
  kill(sim.pid(), SIGSTOP);  // the AP goes silent
  ASSERT_TRUE(EventSeen(ip + "+" + mac + "+0"));
  // The event line comes first, the database write right after it.
  EXPECT_TRUE(devbox::wait_until([&] { return apsnmp::DevStatusOf(ip) == "0"; }, 5000));
  EXPECT_EQ(Cell("select concat(Dev_Status, Dev_Wlan_Sta_Num, Dev_Wlan_Sta_Num_sec) from DevInfo "
                 "where Dev_MAC='" +
                 mac + "'"),
            "000");
  EXPECT_TRUE(devbox::wait_until(
      [&] {
        return !devbox::shell_lines_starting("/bin/herald 5 4 mod#" + Serial(ip) + " &").empty();
      },
      5000));
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 1; }, 5000)) << "the loop ended";

  kill(sim.pid(), SIGCONT);
  for (int i = 0; i < 12; i++)
    ASSERT_EQ(SendTrap("--from " + ip + " --to 127.0.0.1 --code 81 --mac " + mac), 0);
  ASSERT_TRUE(EventSeen(ip + "+" + mac + "+1"));
  EXPECT_EQ(apsnmp::DevStatusOf(ip), "1");
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 2; }, 10000)) << "watched again";
  EXPECT_EQ(daemon_.threads(), 2) << "exactly one loop";
}

// The loop reads the controller's clock text once, when it starts, and
// compares every full read with it: an AP on the controller's date and hour
// is left alone without starting `date`; an AP whose clock is off is set
// once; and once the hour has turned since the loop started, one fresh
// reading shows that the AP is right, and becomes the loop's clock text.
TEST_F(WatchTest, ClockComparedWithTheLoopsClockText) {
  // The controller's clock text as the loop reads it, shifted by the
  // contents of /run/loop-clock-shift when that file exists; every other
  // use of date is the real one.
  ASSERT_TRUE(
      devbox::write_file("/usr/local/bin/date",
                         "#!/bin/sh\n"
                         "if [ \"$1\" = '+%Y-%m-%d %H:%M:%S' ] && [ -e /run/loop-clock-shift ]; "
                         "then exec /usr/bin/date -d \"$(cat /run/loop-clock-shift)\" \"$1\"; fi\n"
                         "exec /usr/bin/date \"$@\"\n",
                         0755));
  // The simulated AP's clock does not run: in the last two minutes of an
  // hour, wait until the next one has begun.
  std::string clock_now;
  devbox::run("date '+%M %S' | tr -d '\\n'", &clock_now);
  int minute = 0, second = 0;
  sscanf(clock_now.c_str(), "%d %d", &minute, &second);
  if (minute >= 58) sleep(3600 - (minute * 60 + second) + 2);
  const struct {
    const char *name;
    const char *ap_clock;    // date's -d for the AP's clock
    const char *loop_shift;  // of the loop's clock text; nullptr: none
    size_t clock_sets, fresh_readings;
  } cases[] = {
      {"same date and hour", "now", nullptr, 0, 0},
      {"a day behind", "-1 day", nullptr, 1, 1},
      {"the hour turned since the loop started", "now", "-1 hour", 0, 1},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.0.0." + std::to_string(120 + n++);
    devbox::clear_logs();
    if (c.loop_shift)
      ASSERT_TRUE(devbox::write_file("/run/loop-clock-shift", c.loop_shift));
    else
      unlink("/run/loop-clock-shift");
    std::string clock;
    devbox::run(std::string("date -d '") + c.ap_clock + "' '+%Y-%m-%d %H:%M:%S' | tr -d '\\n'",
                &clock);
    SimAp sim({"--ap", ip, "--vaps", "8", "--clock", clock});
    AddOnlineRow(ip);
    ASSERT_TRUE(
        daemon_.Start("APCTLD_PERIOD_MIN_MS=\"300\"\nAPCTLD_PERIOD_SPREAD_MS=\"1\"\n"
                      "APCTLD_REFRESH_PAUSE_MIN_MS=\"0\"\nAPCTLD_REFRESH_PAUSE_SPREAD_MS=\"1\"\n"));
    ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 3; }, 20000));
    daemon_.Stop();
    size_t sets = 0;
    for (const std::string &s : sim.sets(ip))
      if (s.rfind(apsnmp::Oid("1.1.1.1.61.1") + "=", 0) == 0) sets++;
    EXPECT_EQ(sets, c.clock_sets);
    EXPECT_EQ(devbox::shell_lines_starting("date '+%m%d%H%M%Y'").size(), c.fresh_readings);
    // Read once, when the loop started; not before each comparison.
    EXPECT_EQ(devbox::shell_lines_starting("date '+%Y-%m-%d %H:%M:%S'").size(), 1u);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
  }
  unlink("/run/loop-clock-shift");
  unlink("/usr/local/bin/date");
}

TEST_F(WatchTest, AnotherApAtTheAddressIsNotStored) {
  const std::string ip = "127.0.0.103";
  AddOnlineRow(ip);
  std::unique_ptr<SimAp> sim(new SimAp({"--ap", ip, "--vaps", "8"}));
  ASSERT_TRUE(daemon_.Start());
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 1; }, 10000));
  // Another AP (another MAC and name) answers at the address from now on.
  sim.reset();
  sim.reset(new SimAp({"--ap", ip, "--vaps", "8", "--value", "1.1.1.1.18.1=x:021A2B999999",
                       "--value", "1.1.1.1.57.1=s:intruder"}));
  ASSERT_TRUE(EventSeen(ip + "+" + MacOf(ip) + "+0"));
  EXPECT_TRUE(devbox::wait_until([&] { return apsnmp::DevStatusOf(ip) == "0"; }, 5000));
  EXPECT_EQ(Cell("select concat(Dev_MAC, ' ', Dev_Name, ' ', Dev_Status) from DevInfo"),
            MacOf(ip) + " AP-" + ip + " 0");
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "1");
}

// The database refuses every new connection for 4 s just as the AP goes
// silent: the offline write is repeated (1, 2, 4, 8 s apart) until it reads
// back as 0.
TEST_F(WatchTest, OfflineWriteRefusedOnceStillEndsOffline) {
  const std::string ip = "127.0.0.104";
  const std::string mac = MacOf(ip);
  SimAp sim({"--ap", ip, "--vaps", "8"});
  AddOnlineRow(ip);
  ASSERT_TRUE(daemon_.Start("APCTLD_OFFLINE_RETRY_MS=\"1000\"\n"));
  ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 1; }, 10000));
  std::vector<testdb::Row> max = testdb::query_rows("show global variables like 'max_connections'");
  ASSERT_EQ(max.size(), 1u);

  // The server's smallest limit (10) and the one more connection it keeps
  // for an administrator, all taken by this process and sleeping clients:
  // nothing else gets in until they are killed.
  ASSERT_TRUE(testdb::exec("set global max_connections=10"));
  const std::string conf = devbox::read_file("/etc/gateway.conf");
  size_t at = conf.find("DB_SOCKET=\"");
  std::string sock = conf.substr(at + 11, conf.find('"', at + 11) - at - 11);
  for (int i = 0; i < 12; i++)
    devbox::run("mysql -S '" + sock + "' -uroot -p'" + setting_text(SET_DB_PASSWORD) +
                "' -e 'select sleep(60)' >/dev/null 2>&1 &");
  const std::string sleeper =
      "select id from information_schema.processlist where info like 'select sleep(60)%'";
  ASSERT_TRUE(devbox::wait_until(
      [&] { return Cell("select count(*) from (" + sleeper + ") s") == "10"; }, 5000));
  kill(sim.pid(), SIGSTOP);  // the AP goes silent
  ASSERT_TRUE(EventSeen(ip + "+" + mac + "+0"));
  sleep(1);
  EXPECT_EQ(apsnmp::DevStatusOf(ip), "1")
      << "the first write went through: the fault was not there";
  for (const testdb::Row &r : testdb::query_rows(sleeper)) testdb::exec("kill " + r[0]);
  testdb::exec("set global max_connections=" + max[0][1]);
  EXPECT_TRUE(devbox::wait_until([&] { return apsnmp::DevStatusOf(ip) == "0"; }, 15000));
  EXPECT_TRUE(DaemonSyslog("could not be marked offline").empty());
  kill(sim.pid(), SIGCONT);
}

// The database goes away as three APs go silent: their offline event lines
// come at once, their rows are written once the database answers, however
// many writes failed before. One AP is back and announced online before its
// next write was due: that write is dropped, so its row ends online.
TEST_F(WatchTest, OfflineStatesStoredOnceTheDatabaseAnswers) {
  const std::vector<std::string> ips = {"127.0.0.111", "127.0.0.112", "127.0.0.113"};
  std::vector<std::unique_ptr<SimAp>> aps;
  for (const std::string &ip : ips) {
    aps.emplace_back(new SimAp({"--ap", ip, "--vaps", "8"}));
    AddOnlineRow(ip);
  }
  DbLink db;
  // Writes 0.2, 0.6, 1.4, 3.0, 6.2 s after the declaration.
  ASSERT_TRUE(daemon_.Start(db.setting() + "APCTLD_OFFLINE_RETRY_MS=\"200\"\n"));
  for (const std::string &ip : ips)
    ASSERT_TRUE(devbox::wait_until([&] { return Stores(ip) >= 1; }, 15000));

  db.cut();
  for (const auto &ap : aps) kill(ap->pid(), SIGSTOP);
  for (const std::string &ip : ips) ASSERT_TRUE(EventSeen(ip + "+" + MacOf(ip) + "+0"));
  // The outage outlasts four writes of each AP.
  sleep(4);
  for (const std::string &ip : ips) EXPECT_EQ(apsnmp::DevStatusOf(ip), "1") << "no database";
  EXPECT_EQ(DaemonSyslog("offline state not stored yet").size(), 3u);

  db.restore();
  const std::string back = ips[2];
  kill(aps[2]->pid(), SIGCONT);
  ASSERT_EQ(SendTrap("--from " + back + " --to 127.0.0.1 --code 81 --mac " + MacOf(back)), 0);
  ASSERT_TRUE(EventSeen(back + "+" + MacOf(back) + "+1"));
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(devbox::wait_until([&] { return apsnmp::DevStatusOf(ips[i]) == "0"; }, 20000))
        << ips[i];
  // Every pending write has ended: main and the loop of the AP that is back.
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 2; }, 20000));
  EXPECT_EQ(apsnmp::DevStatusOf(back), "1");
  EXPECT_EQ(DaemonSyslog("offline state stored").size(), 2u);
  EXPECT_TRUE(DaemonSyslog("could not be marked offline").empty());
  for (const auto &ap : aps) kill(ap->pid(), SIGCONT);
}

// The row of an AP that goes offline was deleted meanwhile: one write finds
// nothing to change, and the declaration ends there.
TEST_F(WatchTest, OfflineWithoutARowEndsAtOnce) {
  const std::string ip = "127.0.0.114";
  SimAp sim({"--ap", ip, "--silent-after", "0"});
  AddOnlineRow(ip);
  ASSERT_TRUE(daemon_.Start());
  // Its loop started with the daemon; its first re-read is six periods away.
  ASSERT_TRUE(testdb::exec("delete from DevInfo"));
  ASSERT_TRUE(EventSeen(ip + "+" + MacOf(ip) + "+0"));
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 1; }, 5000)) << "the loop ended";
  EXPECT_EQ(devbox::shell_lines_starting("/bin/herald 5 4 mod#0 >/dev/null").size(), 1u)
      << "one status write";
  EXPECT_TRUE(DaemonSyslog("offline").empty());
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "0");
}

}  // namespace
