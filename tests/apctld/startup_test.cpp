// apctld's start-up: the database wait, the AP list with its bad rows, the
// watch loops of the APs stored online, and the exit when UDP 162 is taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apctld_rig.h"
#include "devbox.h"
#include "testdb.h"

using namespace apctld_test;
using apsnmp::MacOf;
using apsnmp::SimAp;

namespace {

const std::vector<std::string> kOnline = {"127.0.0.21", "127.0.0.22"};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { APCTLD_SETUP(); }

  void AddRow(const std::string &ip, const std::string &mac, const char *status) {
    ASSERT_TRUE(testdb::exec(
        "insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_IPSUM, Dev_MAC, Dev_Status) values (" +
        std::to_string(ntohl(inet_addr(ip.c_str()))) + ", '" + ip + "', " +
        std::to_string(ntohl(inet_addr(ip.c_str()))) + ", '" + mac + "', '" + status + "')"))
        << testdb::last_error();
  }
  void AddOnlineRows() {
    for (const std::string &ip : kOnline) AddRow(ip, MacOf(ip), "1");
  }
  bool LoopsStarted() {
    return devbox::wait_until(
        [] { return DaemonSyslog("Initial create ThreadFunc_TraceDev").size() == 2; }, 10000);
  }
};

TEST_F(StartupTest, PortTakenExitsBeforeAnyThread) {
  AddOnlineRows();
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(162);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  Daemon d;
  ASSERT_TRUE(d.Start("", false));
  EXPECT_EQ(d.WaitExit(10000), 1);
  close(s);
  EXPECT_EQ(DaemonSyslog("Error register for notify,Address already in use !").size(), 1u);
  EXPECT_TRUE(DaemonSyslog("ThreadFunc_TraceDev").empty());
}

// The database answers only after the daemon has waited for it for some
// time: it keeps waiting, one line at the start and one per interval, and
// nothing goes on before the AP list is loaded.
TEST_F(StartupTest, WaitsForTheDatabaseThenStartsTheLoops) {
  SimAp sim({"--ap", kOnline[0], "--ap", kOnline[1]});
  AddOnlineRows();
  DbLink db;
  db.cut();
  Daemon d;
  ASSERT_TRUE(d.Start(db.setting() + "APCTLD_DB_WAIT_LOG_MS=\"1000\"\n", false));
  EXPECT_TRUE(
      devbox::wait_until([] { return DaemonSyslog("Waiting for the database").size() >= 4; }, 15000));
  EXPECT_EQ(DaemonSyslog("Waiting for the database\\n").size(), 1u);
  EXPECT_GE(DaemonSyslog("Waiting for the database: no answer for ").size(), 3u);
  EXPECT_TRUE(DaemonSyslog("ThreadFunc_TraceDev").empty());
  EXPECT_TRUE(DaemonSyslog("traps").empty());
  db.restore();
  EXPECT_TRUE(LoopsStarted());
  for (const std::string &ip : kOnline) EXPECT_EQ(apsnmp::DevStatusOf(ip), "1");
}

TEST_F(StartupTest, RowsStoredOnlineAreWatchedAndTheirHeartbeatsDropped) {
  SimAp sim({"--ap", kOnline[0], "--ap", kOnline[1]});
  AddOnlineRows();
  AddRow("127.0.0.23", MacOf("127.0.0.23"), "0");
  Daemon d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(LoopsStarted());
  EXPECT_EQ(d.threads(), 3) << "main and one loop per online row";
  for (const std::string &ip : kOnline)
    EXPECT_EQ(SendTrap("--from " + ip + " --to 127.0.0.1 --code 81 --mac " + MacOf(ip)), 0);
  // The loops re-read their APs (a full read every sixth period) and write
  // their rows; the heartbeats start nothing.
  EXPECT_TRUE(devbox::wait_until(
      [&] { return sim.lines_with("REQ " + kOnline[1] + " v1").size() >= 2; }, 10000));
  EXPECT_EQ(d.threads(), 3);
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(StartupTest, BadRowsAreSkippedAndNotLeftOnline) {
  AddRow("127.0.0.31", "", "1");                   // no MAC
  AddRow("127.0.0.32", "not-a-mac", "1");          // no MAC text
  AddRow("127.0.0.33", "00:1A:2B:00:00:21", "1");  // the MAC of the next row
  AddRow("127.0.0.34", "00:1a:2b:00:00:21", "0");  // repeats it (case ignored)
  Daemon d;
  ASSERT_TRUE(d.Start());
  EXPECT_EQ(apsnmp::DevStatusOf("127.0.0.31"), "0");
  EXPECT_EQ(apsnmp::DevStatusOf("127.0.0.32"), "0");
  EXPECT_EQ(DaemonSyslog("skipped").size(), 3u);
  // The first row of a MAC is kept and watched (its AP does not answer, so
  // the loop marks it offline); the repeated one stays as it was.
  EXPECT_EQ(DaemonSyslog("Initial create ThreadFunc_TraceDev").size(), 1u);
  EXPECT_EQ(apsnmp::DevStatusOf("127.0.0.34"), "0");
}

}  // namespace
