// apquery as the management side runs it: the built program, one command per
// run, against simulated APs (simap) and the private database inside the
// device sandbox. Syslog is the rig's /dev/log listener.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "simap_peer.h"
#include "testdb.h"

using apsnmp::Oid;
using apsnmp::SimAp;

namespace {

const char kAp[] = "127.0.0.7";

std::string SerialOf(const std::string &ip) { return std::to_string(ntohl(inet_addr(ip.c_str()))); }

std::string Quoted(const std::string &arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs apquery; its exit status must be 0 whatever happens. Returns what it
// printed on standard output (standard error, the database's errors, aside).
std::string RunApquery(const std::vector<std::string> &args) {
  std::string cmd = APQUERY_PATH;
  for (const std::string &a : args) cmd += " " + Quoted(a);
  std::string out;
  EXPECT_EQ(devbox::run(cmd + " 2>/tmp/apquery.stderr", &out), 0);
  return out;
}

std::string Cell(const std::string &sql) {
  std::vector<testdb::Row> rows = testdb::query_rows(sql);
  return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

std::string RowCell(const std::string &column, const std::string &ip = kAp) {
  return Cell("select " + column + " from DevInfo where Dev_Sn=" + SerialOf(ip));
}

std::string Log(const std::string &text) { return "<14>apquery: " + text + "\\n"; }

std::vector<std::string> SetsOf(const SimAp &sim) {
  std::vector<std::string> sets;
  for (const apsnmp::Request &r : sim.requests(kAp))
    if (r.type == "SET")
      for (const std::string &b : r.bindings) sets.push_back(b);
  return sets;
}

class ApqueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    APSNMP_SETUP();
    devbox::clear_logs();
  }

  // The AP's row as -g stores it from the simulated AP.
  void StoreAp(SimAp &sim) {
    RunApquery({"-g", std::string("-a") + kAp});
    ASSERT_NE(RowCell("Dev_MAC"), "<no row>");
    sim.clear();
    devbox::clear_logs();
  }
};

// Without a command or an address, with a refused value or with -p, nothing
// reaches the AP and nothing else is logged; the exit status stays 0.
TEST_F(ApqueryTest, RunsThatDoNothing) {
  SimAp sim({"--ap", kAp});
  const std::string a = std::string("-a") + kAp;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> log;
  } cases[] = {
      {{}, {Log("Need Param")}},
      {{"-c"}, {Log("Need Param")}},
      {{a}, {Log("Need Param")}},
      // No command hides in a value: no code 17, no timed-reboot change.
      {{"-Dlobby-reception", a}, {Log("Need Param")}},
      {{"-Gsales-team", a}, {Log("Need Param")}},
      {{"-p", a}, {}},
      {{"-w", a, "-n2130706439", "-I12345"},
       {Log("-I: value longer than 4 characters; nothing done")}},
      // Would assign group 3.
      {{"-w", a, "-n2130706439", "-I3x"}, {Log("-I: not a WLAN group number; nothing done")}},
      {{"-w", a, "-n2130706439", "-I+3"}, {Log("-I: not a WLAN group number; nothing done")}},
      {{"-r", a, "-n-5"}, {Log("-n: not a serial number; nothing done")}},
  };
  for (const auto &c : cases) {
    std::string trace;
    for (const std::string &s : c.args) trace += s + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(RunApquery(c.args), "");
    EXPECT_EQ(devbox::syslog_lines(), c.log);
    EXPECT_TRUE(sim.requests(kAp).empty());
    devbox::clear_logs();
    sim.clear();
  }
}

// -g reads the AP and stores its row; the group the management pages gave
// an AP that was stored before stays.
TEST_F(ApqueryTest, ReadAndStore) {
  const struct {
    const char *name;
    const char *row_before;  // insert of an earlier row, or null
    const char *group_after;
  } cases[] = {
      {"new AP", nullptr, "0"},
      {"AP in group 3",
       "insert into DevInfo (Dev_Sn, Dev_Ipaddress, Dev_Wlan_GroupId) values (%s, '127.0.0.7', "
       "'3')",
       "3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    if (c.row_before) {
      char sql[200];
      snprintf(sql, sizeof sql, c.row_before, SerialOf(kAp).c_str());
      ASSERT_TRUE(testdb::exec(sql)) << testdb::last_error();
    }
    SimAp sim({"--ap", kAp, "--vaps", "4"});
    devbox::clear_logs();
    EXPECT_EQ(RunApquery({"-g", std::string("-a") + kAp}), "");
    EXPECT_EQ(RowCell("Dev_MAC"), "00:1A:2B:00:00:07");
    EXPECT_EQ(RowCell("Dev_Model_Name"), "SIM-AP-1R");
    EXPECT_EQ(RowCell("Dev_Wlan_GroupId"), c.group_after);
    EXPECT_EQ(
        devbox::shell_lines_starting("/bin/herald"),
        std::vector<std::string>{"/bin/herald 5 4 add#" + SerialOf(kAp) + " >/dev/null 2>&1 &"});
    EXPECT_TRUE(devbox::syslog_lines().empty());
  }
}

TEST_F(ApqueryTest, StationsOneLineEach) {
  // Station 2's text carries a line break and an escape sequence.
  SimAp sim({"--ap", kAp, "--vaps", "4", "--stations", "3", "--value",
             "2.5.1.1.3.2=s:two\nlines\x1b[2J"});
  EXPECT_EQ(RunApquery({"-c", std::string("-a") + kAp}),
            "00:11:22:33:44:55+0:01:01+sta1\n"
            "00:11:22:00:00:02+0:02:00+two?lines?[2J\n"
            "00:11:22:00:00:03+0:03:00+sta3\n");
  EXPECT_TRUE(devbox::syslog_lines().empty());

  // An AP that does not answer: no line at all.
  SimAp silent({"--ap", "127.0.0.8", "--silent-after", "0"});
  EXPECT_EQ(RunApquery({"-c", "-a127.0.0.8"}), "");
}

// -w: assign a WLAN group to a stored AP, store it and push it when the AP
// is online.
TEST_F(ApqueryTest, AssignGroup) {
  ASSERT_TRUE(
      testdb::exec("insert into WlanGroupInfo (WlanGroup_Id, WlanGroup_Name, WlanGroup_Wlan1_Ssid, "
                   "WlanGroup_Wlan1_Enable) values (3, 'lobby', 'lobby-net', '1'), "
                   "(4, '', 'nameless-net', '1')"));
  const struct {
    const char *name;
    bool stored;             // the AP's row exists (from -g)
    const char *status;      // its Dev_Status, when stored
    const char *group;       // -I
    bool rewritten, pushed;  // the row got the group; the AP got it
    std::string log;
  } cases[] = {
      {"online", true, "1", "-I3", true, true, ""},
      {"offline", true, "0", "-I3", true, false, ""},
      {"group missing", true, "1", "-I9", false, false,
       Log("WLAN group 9 does not exist; AP " + SerialOf(kAp) + " not changed")},
      {"group row without a name", true, "1", "-I4", false, false,
       Log("WLAN group 4 does not exist; AP " + SerialOf(kAp) + " not changed")},
      {"row missing", false, "", "-I3", false, false,
       Log("AP " + SerialOf(kAp) + ": no stored row; WLAN group 3 not assigned")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    devbox::clear_logs();
    SimAp sim({"--ap", kAp, "--vaps", "4"});
    if (c.stored) {
      StoreAp(sim);
      ASSERT_TRUE(testdb::exec(std::string("update DevInfo set Dev_Status='") + c.status + "'"));
    }
    EXPECT_EQ(RunApquery({"-w", std::string("-a") + kAp, "-n" + SerialOf(kAp), c.group}), "");

    if (c.rewritten) {
      EXPECT_EQ(RowCell("Dev_Wlan_GroupId"), "3");
      EXPECT_EQ(RowCell("Dev_Wlan1_Ssid"), "lobby-net");
    } else if (c.stored) {
      EXPECT_EQ(RowCell("Dev_Wlan_GroupId"), "0");
      EXPECT_EQ(RowCell("Dev_Wlan1_Ssid"), "SimAP-1");
    } else {
      EXPECT_EQ(RowCell("Dev_Sn"), "<no row>");
    }
    if (c.pushed) {
      std::vector<std::string> sets = sim.sets(kAp);
      ASSERT_FALSE(sets.empty());
      EXPECT_EQ(sets.front(), Oid("1.3.3.1.3.1") + "=i:1");
      EXPECT_NE(std::find(sets.begin(), sets.end(), Oid("1.3.3.1.2.1") + "=s:lobby-net"),
                sets.end());
      EXPECT_EQ(sets.back(), Oid("1.1.1.1.53.1") + "=i:1");
      EXPECT_EQ(sim.lines_with(std::string("APPLY ") + kAp).size(), 1u);
    } else {
      EXPECT_TRUE(sim.requests(kAp).empty());
    }
    EXPECT_EQ(devbox::syslog_lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// -s and -b push the stored row with the address of -C, committed by code 12
// or 11; nothing is sent for an AP without a row or a -C that is no address.
TEST_F(ApqueryTest, PushStored) {
  const struct {
    const char *name;
    const char *command;
    std::string serial, config_ip;
    const char *commit;  // null: nothing may be sent
    std::string log;
  } cases[] = {
      {"-s", "-s", SerialOf(kAp), "-C10.9.8.7", "1.1.1.1.54.1", ""},
      {"-b", "-b", SerialOf(kAp), "-C10.9.8.7", "1.1.1.1.53.1", ""},
      {"unknown serial", "-s", "-n" + SerialOf("127.0.0.99"), "-C10.9.8.7", nullptr,
       Log("AP " + SerialOf("127.0.0.99") + ": no stored row; nothing sent")},
      {"-C no address", "-s", SerialOf(kAp), "-C10.9.8", nullptr,
       Log("-C: not an IPv4 address; nothing sent")},
      {"-C a name", "-b", SerialOf(kAp), "-Cap.example", nullptr,
       Log("-C: not an IPv4 address; nothing sent")},
  };
  SimAp sim({"--ap", kAp, "--vaps", "4"});
  StoreAp(sim);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string serial = c.serial.rfind("-n", 0) == 0 ? c.serial : "-n" + c.serial;
    EXPECT_EQ(RunApquery({c.command, std::string("-a") + kAp, serial, c.config_ip}), "");
    if (c.commit) {
      std::vector<std::string> sets = sim.sets(kAp);
      ASSERT_FALSE(sets.empty());
      EXPECT_NE(std::find(sets.begin(), sets.end(), Oid("1.1.1.1.15.1") + "=a:10.9.8.7"),
                sets.end());
      EXPECT_EQ(sets.back(), Oid(c.commit) + "=i:1");
      EXPECT_EQ(sim.lines_with(std::string("APPLY ") + kAp).size(), 1u);
    } else {
      EXPECT_TRUE(sim.requests(kAp).empty());
    }
    EXPECT_EQ(devbox::syslog_lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
    sim.clear();
    devbox::clear_logs();
  }
}

// Single values: each command sets its codes, -l and -t only those given,
// then their commit (code 22) when at least one was set.
TEST_F(ApqueryTest, SingleValues) {
  const std::string commit = Oid("1.1.1.1.58.1") + "=i:1";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> sets;
  } cases[] = {
      {{"-r"}, {Oid("1.1.1.1.7.1") + "=i:1"}},
      {{"-e"}, {Oid("1.1.1.1.8.1") + "=i:1"}},
      {{"-W", "-Pvalue-26"}, {Oid("1.1.1.1.62.1") + "=s:value-26"}},
      {{"-l", "-Dlobby-reception"}, {Oid("1.1.1.1.57.1") + "=s:lobby-reception", commit}},
      {{"-l", "-Gsales-team", "-Dap-3"},
       {Oid("1.1.1.1.56.1") + "=s:sales-team", Oid("1.1.1.1.57.1") + "=s:ap-3", commit}},
      {{"-l"}, {}},
      {{"-t", "-T180"}, {Oid("1.1.1.1.60.1") + "=i:180", commit}},
      {{"-E1", "-T240", "-t"},
       {Oid("1.1.1.1.59.1") + "=i:1", Oid("1.1.1.1.60.1") + "=i:240", commit}},
      {{"-t"}, {}},
  };
  SimAp sim({"--ap", kAp, "--vaps", "4"});
  for (const auto &c : cases) {
    std::string trace;
    for (const std::string &s : c.args) trace += s + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> args = c.args;
    args.push_back(std::string("-a") + kAp);
    EXPECT_EQ(RunApquery(args), "");
    EXPECT_EQ(SetsOf(sim), c.sets);
    EXPECT_TRUE(devbox::syslog_lines().empty());
    sim.clear();
    devbox::clear_logs();
  }
}

// -u sends file and server in one SET, then the trigger, and logs the
// outcome; an AP that does not answer is marked offline.
TEST_F(ApqueryTest, Upgrade) {
  const std::string a = std::string("-a") + kAp;
  {
    SimAp sim({"--ap", kAp, "--vaps", "4"});
    EXPECT_EQ(RunApquery({"-u", a, "-S10.0.0.1", "-Nfw-a.bin"}), "");
    std::vector<std::string> want = {Oid("1.9.2.0") + "=s:fw-a.bin", Oid("1.9.5.0") + "=a:10.0.0.1",
                                     Oid("1.9.1.0") + "=i:1"};
    EXPECT_EQ(SetsOf(sim), want);
    EXPECT_EQ(devbox::syslog_lines(), std::vector<std::string>{Log("Success")});
  }
  devbox::clear_logs();
  apsnmp::AddDevRow(kAp);
  SimAp silent({"--ap", kAp, "--silent-after", "0"});
  EXPECT_EQ(RunApquery({"-u", a, "-S10.0.0.1", "-Nfw-a.bin"}), "");
  EXPECT_TRUE(SetsOf(silent).empty());
  EXPECT_EQ(devbox::syslog_lines(), std::vector<std::string>{Log("AP unreachable")});
  EXPECT_EQ(apsnmp::DevStatusOf(kAp), "0");
}

}  // namespace
