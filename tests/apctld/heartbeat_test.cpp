// Heartbeats bringing APs under management: a new AP (read, stored,
// announced, configured, watched), the ways a known AP comes back, and
// duplicate and forged heartbeats that must not multiply threads.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apctld_rig.h"
#include "devbox.h"
#include "testdb.h"

using namespace apctld_test;
using apsnmp::MacOf;
using apsnmp::Oid;
using apsnmp::SimAp;

namespace {

std::string Serial(const std::string &ip) { return std::to_string(ntohl(inet_addr(ip.c_str()))); }

// A group (or zero-configuration) row: every setting "1" except the first
// VAP's SSID, which names the row, so a push shows whose settings it carried.
std::string ConfigRow(const char *table, int id, const std::string &ssid, int columns) {
  std::string v = std::to_string(id) + ",'" + ssid + "-group'";
  for (int p = 2; p < columns; p++) v += p == 4 ? ",'" + ssid + "'" : ",'1'";
  return std::string("insert into ") + table + " values (" + v + ")";
}

void AddRow(const std::string &ip, const std::string &mac, const char *status, const char *group) {
  ASSERT_TRUE(
      testdb::exec("insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_IPSUM, Dev_MAC, Dev_Status, "
                   "Dev_Wlan_GroupId, Dev_Name) values (" +
                   Serial(ip) + ", '" + ip + "', " + Serial(ip) + ", '" + mac + "', '" + status +
                   "', '" + group + "', 'stored')"))
      << testdb::last_error();
}

std::string Heartbeat(const std::string &from, const std::string &mac) {
  return "--from " + from + " --to 127.0.0.1 --code 81 --mac " + mac;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APCTLD_SETUP();
    ASSERT_TRUE(testdb::exec(ConfigRow("WlanGroupInfo", 3, "grp3", 122)));
    ASSERT_TRUE(testdb::exec(ConfigRow("WlanZeroCfgGroupInfo", 1, "zero", 126)));
    // A row with an id but no name is no group.
    ASSERT_TRUE(testdb::exec(ConfigRow("WlanGroupInfo", 8, "nameless", 122)));
    ASSERT_TRUE(testdb::exec("update WlanGroupInfo set WlanGroup_Name='' where WlanGroup_Id=8"));
  }

  // SSIDs of VAP 1 that the AP took with a committed push.
  static std::vector<std::string> PushedSsids(const SimAp &sim, const std::string &ip) {
    std::vector<std::string> out;
    for (const std::string &s : sim.sets(ip))
      if (s.rfind(Oid("1.3.3.1.2.1") + "=s:", 0) == 0) out.push_back(s.substr(s.find(":") + 1));
    return out;
  }

  bool Announced(const std::string &ip, const std::string &mac) {
    return devbox::wait_until(
        [&] {
          std::vector<std::string> e = Events();
          return std::count(e.begin(), e.end(), ip + "+" + mac + "+1") > 0;
        },
        10000);
  }

  // The group check of the announcement is over (its last output line).
  bool ConfigChecked(const std::string &ip) {
    return devbox::wait_until(
        [&] {
          std::string out = daemon_.output();
          for (const char *end : {"OK!", "same with", "not found", "Err:"})
            if (out.find("Device[" + ip + "] ") != std::string::npos &&
                out.find(end) != std::string::npos)
              return true;
          return false;
        },
        10000);
  }

  Daemon daemon_;
};

TEST_F(HeartbeatTest, NewApIsReadStoredAnnouncedConfiguredAndWatched) {
  // An address from 128.0.0.0 up: its serial has the top bit set.
  const std::string ip = "200.1.2.3";
  const std::string mac = MacOf(ip);
  ASSERT_EQ(devbox::run("ip addr add " + ip + "/32 dev lo"), 0);
  std::string now;
  devbox::run("date '+%Y-%m-%d %H:%M:%S' | tr -d '\\n'", &now);
  SimAp sim({"--ap", ip, "--vaps", "8", "--clock", now});
  ASSERT_TRUE(daemon_.Start());
  ASSERT_EQ(SendTrap(Heartbeat(ip, mac)), 0);
  ASSERT_TRUE(Announced(ip, mac));
  ASSERT_TRUE(devbox::wait_until([&] { return !sim.lines_with("APPLY " + ip).empty(); }, 10000));

  const std::string sn = Serial(ip);
  EXPECT_EQ(sn, "3355509251");
  EXPECT_EQ(Cell("select Dev_MAC from DevInfo where Dev_Sn=" + sn), mac);
  EXPECT_EQ(Cell("select Dev_Status from DevInfo where Dev_Sn=" + sn), "1");
  EXPECT_EQ(Cell("select Dev_Upgrade_Status from DevInfo where Dev_Sn=" + sn), "0");
  EXPECT_EQ(devbox::shell_lines_starting("/bin/herald 5 4 add#" + sn).size() >= 1, true);
  EXPECT_EQ(devbox::shell_lines_starting("/bin/herald 5 4 mod#" + sn + " &").size(), 1u);
  // The zero configuration differed: stored and pushed (type 2), once.
  EXPECT_EQ(PushedSsids(sim, ip), std::vector<std::string>{"zero"});
  EXPECT_EQ(sim.lines_with("APPLY " + ip).size(), 1u);
  std::vector<std::string> e = Events();
  EXPECT_EQ(std::count(e.begin(), e.end(), ip + "+" + mac + "+2"), 1);
  // Same date and hour as the controller: the AP's clock is left alone.
  for (const std::string &s : sim.sets(ip)) EXPECT_NE(s.find(Oid("1.1.1.1.61.1")), 0u) << s;
  // Then watched: its loop re-reads it every sixth period.
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 2; }, 5000));
  size_t stores = devbox::shell_lines_starting("/bin/herald 5 4 add#" + sn).size();
  EXPECT_TRUE(devbox::wait_until(
      [&] { return devbox::shell_lines_starting("/bin/herald 5 4 add#" + sn).size() > stores; },
      10000));
}

TEST_F(HeartbeatTest, ClockWrittenOnlyWhenDateAndHourDiffer) {
  const struct {
    const char *name;
    const char *shift;  // of the AP's clock against the controller's
    bool written;
  } cases[] = {
      {"same hour, other minutes", "-d '-0 hours'", false},
      {"one hour off", "-d '-1 hour'", true},
      {"one day off", "-d '-1 day'", true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.0.0." + std::to_string(100 + n++);
    std::string clock;
    devbox::run(std::string("date ") + c.shift + " '+%Y-%m-%d %H:00:00' | tr -d '\\n'", &clock);
    SimAp sim({"--ap", ip, "--vaps", "8", "--clock", clock});
    ASSERT_TRUE(daemon_.Start());
    ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
    ASSERT_TRUE(Announced(ip, MacOf(ip)));
    std::vector<std::string> clock_sets;
    for (const std::string &s : sim.sets(ip))
      if (s.rfind(Oid("1.1.1.1.61.1") + "=", 0) == 0) clock_sets.push_back(s);
    EXPECT_EQ(clock_sets.size(), c.written ? 1u : 0u);
    if (c.written && !clock_sets.empty()) {
      // "MMDDhhmmYYYY" from the controller's clock.
      EXPECT_EQ(clock_sets[0].size(), Oid("1.1.1.1.61.1").size() + 3 + 12) << clock_sets[0];
    }
    daemon_.Stop();
  }
}

// The ways a known AP comes back, and the refusals.
TEST_F(HeartbeatTest, KnownApPaths) {
  const struct {
    const char *name;
    std::vector<std::string> ap_options;         // simap, from --ap on
    std::string from, mac;                       // the heartbeat
    std::vector<std::vector<std::string>> rows;  // ip, mac, status, group
    bool announced;
    std::vector<std::string> pushed;                         // SSIDs of VAP 1 pushed
    std::vector<std::pair<std::string, std::string>> cells;  // query, value afterwards
  } cases[] = {
      {"moved AP keeps group 3",
       {"--ap", "127.0.0.41", "--vaps", "8"},
       "127.0.0.41",
       MacOf("127.0.0.41"),
       {{"127.0.0.40", MacOf("127.0.0.41"), "0", "3"}},
       true,
       {"grp3"},
       {{"select count(*) from DevInfo where Dev_Ipaddress='127.0.0.40'", "0"},
        {"select Dev_Wlan_GroupId from DevInfo where Dev_Ipaddress='127.0.0.41'", "3"}}},
      {"moved address reports another MAC: nothing deleted",
       {"--ap", "127.0.0.51", "--vaps", "8"},
       "127.0.0.51",
       MacOf("127.0.0.50"),
       {{"127.0.0.50", MacOf("127.0.0.50"), "0", "3"}},
       false,
       {},
       {{"select Dev_Wlan_GroupId from DevInfo where Dev_Ipaddress='127.0.0.50'", "3"},
        {"select count(*) from DevInfo", "1"}}},
      {"back at its address with changed settings: read again and pushed",
       {"--ap", "127.0.0.60", "--vaps", "8"},
       "127.0.0.60",
       MacOf("127.0.0.60"),
       {{"127.0.0.60", MacOf("127.0.0.60"), "0", "0"}},
       true,
       {"zero"},
       {{"select Dev_Name from DevInfo where Dev_Ipaddress='127.0.0.60'", "AP-127.0.0.60"}}},
      {"group assigned while offline (as apquery -w stores it): pushed on its heartbeat",
       {"--ap", "127.0.0.61", "--vaps", "8"},
       "127.0.0.61",
       MacOf("127.0.0.61"),
       {{"127.0.0.61", MacOf("127.0.0.61"), "0", "3"}},
       true,
       {"grp3"},
       {{"select Dev_Wlan_GroupId from DevInfo where Dev_Ipaddress='127.0.0.61'", "3"}}},
      {"group row without a name: online, nothing pushed, watched",
       {"--ap", "127.0.0.63", "--vaps", "8"},
       "127.0.0.63",
       MacOf("127.0.0.63"),
       {{"127.0.0.63", MacOf("127.0.0.63"), "0", "8"}},
       true,
       {},
       {{"select Dev_Wlan1_Ssid from DevInfo where Dev_Ipaddress='127.0.0.63'", "SimAP-1"}}},
      {"group id without a group: online, nothing pushed, watched",
       {"--ap", "127.0.0.62", "--vaps", "8"},
       "127.0.0.62",
       MacOf("127.0.0.62"),
       {{"127.0.0.62", MacOf("127.0.0.62"), "0", "7"}},
       true,
       {},
       {{"select Dev_Status from DevInfo where Dev_Ipaddress='127.0.0.62'", "1"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    for (const auto &r : c.rows) AddRow(r[0], r[1], r[2].c_str(), r[3].c_str());
    SimAp sim(c.ap_options);
    ASSERT_TRUE(daemon_.Start());
    ASSERT_EQ(SendTrap(Heartbeat(c.from, c.mac)), 0);
    if (c.announced) {
      ASSERT_TRUE(Announced(c.from, c.mac));
      EXPECT_TRUE(ConfigChecked(c.from));
      EXPECT_EQ(daemon_.threads(), 2) << "main and the AP's loop";
    } else {
      EXPECT_TRUE(devbox::wait_until(
          [&] { return daemon_.output().find("not taken under management") != std::string::npos; },
          5000));
      EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 1; }, 5000));
      EXPECT_EQ(Events(), std::vector<std::string>{});
    }
    EXPECT_EQ(PushedSsids(sim, c.from), c.pushed);
    for (const auto &cell : c.cells) EXPECT_EQ(Cell(cell.first), cell.second) << cell.first;
    daemon_.Stop();
  }
}

TEST_F(HeartbeatTest, FullTableRefusesTheNextAp) {
  // 300 rows of other APs: the 301st is not stored, so not announced,
  // configured or watched.
  std::string values;
  for (int i = 0; i < 300; i++) {
    std::string ip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    char mac[20];
    snprintf(mac, sizeof mac, "02:99:00:00:%02X:%02X", i >> 8, i & 255);
    values += std::string(i ? "," : "") + "(" + Serial(ip) + ",'" + ip + "','" + mac + "','0')";
  }
  ASSERT_TRUE(
      testdb::exec("insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_MAC, Dev_Status) "
                   "values " +
                   values));
  const std::string ip = "127.0.0.70";
  SimAp sim({"--ap", ip, "--vaps", "8"});
  ASSERT_TRUE(daemon_.Start());
  ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
  EXPECT_TRUE(devbox::wait_until(
      [&] { return daemon_.output().find("cannot be stored") != std::string::npos; }, 10000));
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 1; }, 5000));
  EXPECT_EQ(Events(), std::vector<std::string>{});
  EXPECT_TRUE(sim.lines_with("APPLY").empty());
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "300");
}

TEST_F(HeartbeatTest, DuplicateHeartbeatsOfASlowApGiveOneOfEach) {
  const std::string ip = "127.0.0.80";
  SimAp sim({"--ap", ip, "--vaps", "8", "--delay-ms", "20"});
  ASSERT_TRUE(daemon_.Start());
  for (int i = 0; i < 5; i++) ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
  int most = 0;
  ASSERT_TRUE(devbox::wait_until(
      [&] {
        most = std::max(most, daemon_.threads());
        return !sim.lines_with("APPLY " + ip).empty() && daemon_.threads() == 2;
      },
      20000));
  for (int i = 0; i < 5; i++) ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
  usleep(500000);
  most = std::max(most, daemon_.threads());
  std::vector<std::string> e = Events();
  EXPECT_EQ(std::count(e.begin(), e.end(), ip + "+" + MacOf(ip) + "+1"), 1);
  EXPECT_EQ(sim.lines_with("APPLY " + ip).size(), 1u);
  EXPECT_EQ(daemon_.threads(), 2) << "main and one loop";
  EXPECT_LE(most, 2) << "never a second heartbeat thread";
}

TEST_F(HeartbeatTest, ForgedHeartbeatFloodStaysUnderTheCap) {
  // 200 heartbeats with made-up MACs from an address where no AP answers:
  // each would hold a thread for a whole time-out.
  ASSERT_TRUE(daemon_.Start("HEARTBEAT_THREADS_MAX=\"8\"\n"));
  ASSERT_EQ(SendTrap("--from 127.0.0.90 --to 127.0.0.1 --code 81 --mac 02:55:00:00:00:00 "
                     "--repeat 200"),
            0);
  int most = 0;
  for (int i = 0; i < 100; i++) {
    most = std::max(most, daemon_.threads());
    usleep(10000);
  }
  EXPECT_LE(most, 1 + 8);
  EXPECT_GT(most, 1) << "the heartbeats were taken at all";
  EXPECT_FALSE(DaemonSyslog("too many heartbeat threads").empty());
  EXPECT_TRUE(devbox::wait_until([&] { return daemon_.threads() == 1; }, 10000));
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "0");
}

// Moves a table away for the life of the object: every statement on it
// fails as long as it is away.
class TableAway {
 public:
  explicit TableAway(const std::string &table) : table_(table) {
    testdb::exec("drop table if exists " + table_ + "_away");
    ok_ = testdb::exec("rename table " + table_ + " to " + table_ + "_away");
  }
  ~TableAway() { back(); }
  bool ok() const { return ok_; }
  void back() {
    if (ok_) testdb::exec("rename table " + table_ + "_away to " + table_);
    ok_ = false;
  }

 private:
  std::string table_;
  bool ok_;
};

// The group or the zero configuration cannot be loaded when the AP is
// announced: that is logged as a failure, not taken for "nothing to push",
// and the check runs again at the AP's next refresh.
TEST_F(HeartbeatTest, FailedConfigLoadIsCheckedAgainAtTheNextRefresh) {
  const struct {
    const char *name;
    const char *group;  // the AP's stored group id
    const char *table;  // the table that cannot be read
    std::string logged, pushed;
  } cases[] = {
      {"its group", "3", "WlanGroupInfo", "WLAN group 3 could not be loaded", "grp3"},
      {"the zero configuration", "0", "WlanZeroCfgGroupInfo",
       "the zero configuration could not be loaded", "zero"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.0.0." + std::to_string(120 + n++);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    AddRow(ip, MacOf(ip), "0", c.group);
    SimAp sim({"--ap", ip, "--vaps", "8"});
    TableAway away(c.table);
    ASSERT_TRUE(away.ok()) << testdb::last_error();
    ASSERT_TRUE(daemon_.Start());
    ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
    ASSERT_TRUE(Announced(ip, MacOf(ip)));
    EXPECT_TRUE(devbox::wait_until([&] { return !DaemonSyslog(c.logged).empty(); }, 10000));
    EXPECT_EQ(daemon_.output().find("not found"), std::string::npos);
    EXPECT_TRUE(sim.lines_with("APPLY").empty());

    away.back();
    EXPECT_TRUE(devbox::wait_until([&] { return !sim.lines_with("APPLY " + ip).empty(); }, 15000));
    EXPECT_EQ(PushedSsids(sim, ip), std::vector<std::string>{c.pushed});
    daemon_.Stop();
  }
}

// A push cut before its commit (the AP stops answering, or the daemon is
// stopped) leaves staged settings the AP never takes, and a row that claims
// them: the AP's next refresh (after a restart: its first) compares what the
// AP reports and pushes again. An AP that matches its group gets nothing.
TEST_F(HeartbeatTest, CutPushIsPushedAgainAndAMatchingApGetsNothing) {
  const struct {
    const char *name;
    bool daemon_stopped;  // else the AP stops answering for a while
  } cases[] = {
      {"AP silent mid-push", false},
      {"daemon stopped mid-push", true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = "127.0.0." + std::to_string(130 + n++);
    const std::string sn = Serial(ip);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    AddRow(ip, MacOf(ip), "0", "3");
    // Slow enough that the push is seen under way.
    SimAp sim({"--ap", ip, "--vaps", "8", "--delay-ms", "15"});
    ASSERT_TRUE(daemon_.Start());
    ASSERT_EQ(SendTrap(Heartbeat(ip, MacOf(ip))), 0);
    ASSERT_TRUE(devbox::wait_until([&] { return sim.sets(ip).size() >= 5; }, 15000));
    if (c.daemon_stopped) {
      kill(daemon_.pid(), SIGTERM);
      ASSERT_GE(daemon_.WaitExit(5000), 0);
      ASSERT_TRUE(sim.lines_with("APPLY").empty());
      EXPECT_EQ(Cell("select Dev_Wlan1_Ssid from DevInfo where Dev_Sn=" + sn), "grp3")
          << "the row already claims the group";
      ASSERT_TRUE(daemon_.Start());
    } else {
      kill(sim.pid(), SIGSTOP);
      EXPECT_TRUE(devbox::wait_until(
          [&] { return daemon_.output().find("GroupConfig  Err:") != std::string::npos; }, 10000));
      kill(sim.pid(), SIGCONT);
      ASSERT_TRUE(sim.lines_with("APPLY").empty());
    }
    ASSERT_TRUE(devbox::wait_until([&] { return !sim.lines_with("APPLY " + ip).empty(); }, 20000));
    EXPECT_EQ(PushedSsids(sim, ip), std::vector<std::string>{"grp3"});

    // Restarted with the AP configured: its first refresh compares, and
    // finds nothing to push.
    daemon_.Stop();
    ASSERT_TRUE(daemon_.Start());
    EXPECT_TRUE(devbox::wait_until(
        [&] {
          return daemon_.output().find("Device[" + ip + "] Config same with GroupConfig!") !=
                 std::string::npos;
        },
        15000));
    EXPECT_EQ(sim.lines_with("APPLY " + ip).size(), 1u);
    daemon_.Stop();
  }
}

}  // namespace
