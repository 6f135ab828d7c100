// Notifications as apctld receives them: each AP event code gives its event
// line and, for the upgrade codes, the upgrade state of that MAC's row only;
// malformed notifications and heartbeats change nothing; an inform is
// answered and handled once.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apctld_rig.h"
#include "devbox.h"
#include "testdb.h"

using namespace apctld_test;

namespace {

// Same text as the MAC of the first row inserted in SetUp; the upgrade checks select that row by
// it.
const char kMac[] = "00:1A:2B:3C:4D:5E";
const char kFrom[] = "127.0.0.9";

// Every case ends with this notification; its line says the ones before it
// are done (the receiver handles one notification at a time, in order).
const char kSyncMac[] = "00:00:00:00:00:01";

// The event field holds only the part after the last plus sign; the test puts the address and MAC
// in front of it.
struct NotifyCase {
  const char *name;
  std::string args;     // simap trap options after --from/--to
  const char *event;    // expected event line ("" none)
  const char *upgrade;  // Dev_Upgrade_Status of kMac's row afterwards
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APCTLD_SETUP();
    for (const char *row : {"(2130706441, '127.0.0.9', '00:1A:2B:3C:4D:5E')",
                            "(2130706442, '127.0.0.10', '00:1A:2B:3C:4D:5F')"})
      ASSERT_TRUE(testdb::exec(std::string("insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_MAC) "
                                           "values ") +
                               row))
          << testdb::last_error();
    ASSERT_TRUE(daemon_.Start());
  }

  // Sends the case's notification and the closing one; the event lines the
  // case produced.
  std::vector<std::string> Run(const std::string &args, int *rc = nullptr) {
    // Event lines add up over the runs of one test. With 4 lines before and 6 after, index 4 is
    // the case's line and index 5 the closing one, which is cut off.
    size_t before = Events().size();
    int status = SendTrap(std::string("--from ") + kFrom + " --to 127.0.0.1 " + args);
    if (rc) *rc = status;
    // Code 84 gives event 5, so this is the line the closing notification leaves.
    std::string sync = std::string(kFrom) + "+" + kSyncMac + "+5";
    EXPECT_EQ(
        SendTrap(std::string("--from ") + kFrom + " --to 127.0.0.1 --code 84 --mac " + kSyncMac),
        0);
    EXPECT_TRUE(devbox::wait_until(
        [&] {
          std::vector<std::string> e = Events();
          return !e.empty() && e.back() == sync;
        },
        5000));
    std::vector<std::string> e = Events();
    if (e.size() < before + 1) return {};
    return std::vector<std::string>(e.begin() + before, e.end() - 1);
  }

  Daemon daemon_;
};

TEST_F(NotifyTest, EventCodesAndUpgradeStates) {
  const std::string mac = std::string(" --mac ") + kMac;
  const std::string line = std::string(kFrom) + "+" + kMac + "+";
  // An upgrade value of 9 means the row was not touched, as the loop stores 9 before each case.
  // For code 89 the event is 12 plus the result, so 7 gives 19; result 8, a missing result or one
  // of the wrong type gives -1, yet still stores the failed state 3.
  const NotifyCase cases[] = {
      {"82", "--code 82" + mac, "3", "9"},
      {"83", "--code 83" + mac, "4", "9"},
      {"84", "--code 84" + mac, "5", "9"},
      {"85 gives 7", "--code 85" + mac, "7", "9"},
      {"86 gives 6", "--code 86" + mac, "6", "9"},
      {"87", "--code 87" + mac, "8", "9"},
      {"90", "--code 90" + mac, "9", "9"},
      {"91", "--code 91" + mac, "10", "9"},
      {"88 upgrade start", "--code 88" + mac, "11", "1"},
      {"89 result 0", "--code 89 --result 0" + mac, "12", "2"},
      {"89 result 7", "--code 89 --result 7" + mac, "19", "3"},
      {"89 result 8", "--code 89 --result 8" + mac, "-1", "3"},
      {"89 result absent", "--code 89" + mac, "-1", "3"},
      {"89 result as OCTET STRING", "--code 89 --result 0 --type12 s" + mac, "-1", "3"},
      {"unknown code", "--code 99" + mac, "-1", "9"},
      {"v1 enterprise trap matches nothing", "--v1 --code 88" + mac, "-1", "9"},
      {"v2c without the leading pair", "--bare --code 88" + mac, "-1", "9"},
  };
  for (const NotifyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a state left by the case before could pass for a new one: several
    // neighbouring cases expect 3.
    ASSERT_TRUE(testdb::exec("update DevInfo set Dev_Upgrade_Status='9'"));
    EXPECT_EQ(Run(c.args), std::vector<std::string>{line + c.event});
    // Read only after Run has returned, when the closing line shows that the case's notification
    // has been handled.
    EXPECT_EQ(
        Cell(std::string("select Dev_Upgrade_Status from DevInfo where Dev_MAC='") + kMac + "'"),
        c.upgrade);
    EXPECT_EQ(Cell("select Dev_Upgrade_Status from DevInfo where Dev_MAC='00:1A:2B:3C:4D:5F'"),
              "9");
  }
}

// None of these MACs has a row in DevInfo; the event line is written all the same.
TEST_F(NotifyTest, MacTextOfBindingTen) {
  const struct {
    const char *name;
    std::string args;
    std::string mac;
  } cases[] = {
      {"upper-case, 17 characters", "--code 82 --mac aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"five bytes: the sixth counts as 0", "--code 82 --mac-bytes 0A0B0C0D0E",
       "0A:0B:0C:0D:0E:00"},
      {"an INTEGER gives no bytes", "--code 82 --type10 i --mac 01:02:03:04:05:06",
       "00:00:00:00:00:00"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.args), std::vector<std::string>{std::string(kFrom) + "+" + c.mac + "+3"});
  }
}

// Unlike the event codes, where a five-byte MAC is filled up with 00, a heartbeat with one is
// dropped.
TEST_F(NotifyTest, MalformedHeartbeatsChangeNothing) {
  const struct {
    const char *name;
    const char *args;
  } cases[] = {
      {"10 bindings", "--vbs 10"},
      {"11 bindings", "--vbs 11"},
      {"five-byte MAC", "--mac-bytes 001A2B0000"},
      {"INTEGER MAC", "--type10 i"},
      {"binding 11 differs from the source", "--ip 127.0.0.10"},
      {"binding 11 as OCTET STRING", "--type11 s"},
      {"binding 11 is 0.0.0.0", "--ip 0.0.0.0"},
      {"binding 11 is 255.255.255.255", "--ip 255.255.255.255"},
      {"binding 11 is multicast", "--ip 224.0.0.9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The MAC is in neither row of SetUp, so a heartbeat that got through could not hide behind an
    // existing row in the count below.
    EXPECT_EQ(Run(std::string("--code 81 --mac 00:1A:2B:00:00:09 ") + c.args),
              std::vector<std::string>{});
    // The one thread is the daemon's main thread.
    EXPECT_EQ(daemon_.threads(), 1) << "no heartbeat thread";
    EXPECT_EQ(Cell("select count(*) from DevInfo"), "2");
  }
  // Dropped with a line, but one line for the whole burst.
  std::vector<std::string> lines = DaemonSyslog("Heartbeat dropped");
  ASSERT_EQ(lines.size(), 1u);
  // The line carries the reason of the first drop, so a case with too few bindings has to stay
  // first in the table.
  EXPECT_NE(lines[0].find("fewer than 12 bindings"), std::string::npos) << lines[0];
}

TEST_F(NotifyTest, InformIsAnsweredAndHandledOnce) {
  // Starts at -1 so that the 0 expected below can only come from the sender's status.
  int rc = -1;
  // Handling the inform twice would give a second line ending in 4 and fail the comparison.
  EXPECT_EQ(Run(std::string("--inform --code 83 --mac ") + kMac, &rc),
            std::vector<std::string>{std::string(kFrom) + "+" + kMac + "+4"});
  EXPECT_EQ(rc, 0) << "the inform got its Response";
}

TEST_F(NotifyTest, ErrorStatusIsLoggedAndHandled) {
  // Status 5 is SNMP's general error; the notification still gives the usual event 3 of code 82.
  EXPECT_EQ(Run(std::string("--errstat 5 --code 82 --mac ") + kMac),
            std::vector<std::string>{std::string(kFrom) + "+" + kMac + "+3"});
  EXPECT_EQ(DaemonSyslog("Response contains error: AP reports: general error").size(), 1u);
}

}  // namespace
