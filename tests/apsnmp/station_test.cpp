// Station list and firmware upgrade against simulated APs.
#include <stdio.h>
#include <string.h>

#include <memory>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devbox.h"
#include "simap_peer.h"
#include "snmp_session.h"
#include "station_upgrade.h"

using apsnmp::Oid;
using apsnmp::Request;
using apsnmp::SimAp;

namespace {

// Checks reading an access point's station list and starting its firmware upgrade, by running the
// real calls against a simulated AP and comparing both the results and the SNMP requests the AP
// recorded. Each test starts a SimAp on a loopback address, calls GetDevStaList or
// StartDevUpgrade, then examines the request journal, where order and number matter as much as
// content. Table-driven cases get a new simulator per row, so requests from one case do not count
// in the next. The file name rules are tested on their own, without an AP.
const char kAp[] = "127.0.0.6";

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override { APSNMP_SETUP(); }
};

// The caller owns the result. A plain new may leave the record's fields unset, so the memset gives
// the tests a known start: an empty string or zero count afterwards means nothing was stored
// there.
StaList *NewList() {
  StaList *l = new StaList;
  memset(l, 0, sizeof *l);
  return l;
}

TEST_F(StationTest, CountsAndOneGetForAllStations) {
  struct Case {
    const char *vaps, *stations;
    // Total over the radios, cut at 128: "150,50" adds up to 200 but 128 is expected.
    int count;
    size_t count_gets;  // v2c GETs of the per-radio counts
    // Three bindings per station (MAC, online time, text), so 7 stations give 21 and 128 give 384.
    size_t bindings;    // of the station GET; 0: no station GET
  } cases[] = {
      {"4", "0", 0, 1, 0},
      {"4", "3", 3, 1, 9},
      {"8", "2,5", 7, 2, 21},
      {"8", "150,50", 128, 2, 384},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.vaps) + " VAPs, stations " + c.stations);
    SimAp sim({"--ap", kAp, "--vaps", c.vaps, "--stations", c.stations});
    std::unique_ptr<StaList> list(NewList());
    EXPECT_EQ(GetDevStaList(kAp, *list), 0);
    EXPECT_EQ(list->m_sta_count, c.count);
    std::vector<Request> reqs = sim.requests(kAp);
    // The leading 1 is the VAP count read, which decides how many radios are asked. For "8" and
    // "2,5" that makes 1 + 2 + 1 = 4 requests. This must be an ASSERT, as the lines below index
    // into reqs.
    ASSERT_EQ(reqs.size(), 1 + c.count_gets + (c.bindings ? 1 : 0));
    EXPECT_EQ(reqs[1].bindings[0], Oid("1.2.3.1.31.1") + "=null");
    // With a single radio, reqs[2] would be the station GET or not exist.
    if (c.count_gets == 2) {
      EXPECT_EQ(reqs[2].bindings[0], Oid("1.2.3.1.31.2") + "=null");
    }
    // Without stations, reqs.back() would be a count GET and c.count - 1 below would index before
    // the list.
    if (!c.bindings) continue;
    const Request &get = reqs.back();
    EXPECT_EQ(get.version, "v1");
    ASSERT_EQ(get.bindings.size(), c.bindings);
    // MACs of all stations, then their online times, then their texts.
    EXPECT_EQ(get.bindings[0], Oid("2.5.1.1.1.1") + "=null");
    // Bindings are grouped by column, so the second column starts at index count: with 3 stations,
    // at 3 of 0 to 8.
    EXPECT_EQ(get.bindings[c.count], Oid("2.5.1.1.2.1") + "=null");
    EXPECT_EQ(get.bindings.back(), Oid("2.5.1.1.3." + std::to_string(c.count)) + "=null");

    EXPECT_STREQ(list->m_sta_list[0].m_sta_mac, "00:11:22:33:44:55");
    EXPECT_STREQ(list->m_sta_list[0].m_sta_onlinetime, "0:01:01");
    EXPECT_STREQ(list->m_sta_list[0].m_sta_text, "sta1");
    const StaRecord &last = list->m_sta_list[c.count - 1];
    char mac[20];
    // The simulator puts the station number in the last two bytes: station 7 ends in 00:07,
    // station 128 in 00:80.
    snprintf(mac, sizeof mac, "00:11:22:00:%02X:%02X", c.count >> 8, c.count & 0xff);
    EXPECT_STREQ(last.m_sta_mac, mac);
    EXPECT_STREQ(last.m_sta_ip, "");  // never asked for
    // The record after the last must stay untouched; a list of 128 is full and has no such record
    // to look at.
    if (c.count < 128) {
      EXPECT_STREQ(list->m_sta_list[c.count].m_sta_mac, "");
    }
  }
}

TEST_F(StationTest, ConnectionTimeTextAndInstancesOutsideTheList) {
  // TimeTicks are hundredths of a second: 8640000 is 86400 s, exactly one day, and 17280099 is two
  // days and 0.99 s, whose fraction is dropped from the text.
  SimAp sim({"--ap", kAp, "--vaps", "4", "--stations", "4", "--value", "2.5.1.1.2.2=t:8640000",
             "--value", "2.5.1.1.2.3=t:17280099", "--value", "2.5.1.1.2.4=i:5",
             // Answers for stations 130 and 0 (indexes 129 and -1): dropped.
             "--answer-as", "2.5.1.1.1.3=2.5.1.1.1.130", "--answer-as", "2.5.1.1.1.4=2.5.1.1.1.0"});
  std::unique_ptr<StaList> list(NewList());
  ASSERT_EQ(GetDevStaList(kAp, *list), 0);
  EXPECT_STREQ(list->m_sta_list[1].m_sta_onlinetime, "1Day 0:00:00");
  EXPECT_STREQ(list->m_sta_list[2].m_sta_onlinetime, "2Days 0:00:00");
  EXPECT_STREQ(list->m_sta_list[3].m_sta_onlinetime, "");  // not TimeTicks
  EXPECT_STREQ(list->m_sta_list[1].m_sta_mac, "00:11:22:00:00:02");
  // Answers are stored by the instance they carry, not by their position in the reply, so stations
  // 3 and 4 lose their MACs while station 3 keeps its online time.
  EXPECT_STREQ(list->m_sta_list[2].m_sta_mac, "");
  EXPECT_STREQ(list->m_sta_list[3].m_sta_mac, "");
  EXPECT_EQ(list->m_sta_count, 4);
}

TEST_F(StationTest, FailedReads) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    // The count keeps what was read before the failure: 2 from the first radio when the second
    // fails, 3 when only the station GET fails. An agent's error status is subtracted from
    // SNMP_STATUS_AGENT_ERROR; 2 is noSuchName in SNMP version 1.
    int result, count;
    size_t requests;
  } cases[] = {
      {"VAP count", {"--omit", "1.3.1.0"}, 2, 0, 1},
      // The first radio's count fails: returned, and the second is not asked.
      {"first count",
       {"--vaps", "8", "--stations", "2,5", "--omit", "1.2.3.1.31.1"},
       SNMP_STATUS_NO_SUCH_OBJECT,
       0,
       2},
      {"second count",
       {"--vaps", "8", "--stations", "2,5", "--omit", "1.2.3.1.31.2"},
       SNMP_STATUS_NO_SUCH_OBJECT,
       2,
       3},
      // One station's text missing fails the whole version-1 GET.
      {"station GET",
       {"--vaps", "4", "--stations", "3", "--omit", "2.5.1.1.3.2"},
       SNMP_STATUS_AGENT_ERROR - 2,
       3,
       3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--ap", kAp};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SimAp sim(args);
    std::unique_ptr<StaList> list(NewList());
    EXPECT_EQ(GetDevStaList(kAp, *list), c.result);
    EXPECT_EQ(list->m_sta_count, c.count);
    EXPECT_STREQ(list->m_sta_list[0].m_sta_mac, "");
    EXPECT_EQ(sim.requests(kAp).size(), c.requests);
  }
}

TEST_F(StationTest, UpgradeSendsParametersThenTrigger) {
  SimAp sim({"--ap", kAp});
  char outcome[250] = "";
  EXPECT_EQ(StartDevUpgrade(kAp, "127.0.0.1", "fw/ap-2.5.bin", outcome, sizeof outcome), 0);
  EXPECT_STREQ(outcome, "Success");
  std::vector<Request> reqs = sim.requests(kAp);
  ASSERT_EQ(reqs.size(), 4u);  // probe, parameter SET, probe, trigger SET
  EXPECT_EQ(reqs[1].type, "SET");
  // File name and server address travel together in one SET, so the AP has both before the
  // separate trigger arrives.
  EXPECT_EQ(reqs[1].bindings, (std::vector<std::string>{Oid("1.9.2.0") + "=s:fw/ap-2.5.bin",
                                                        Oid("1.9.5.0") + "=a:127.0.0.1"}));
  EXPECT_EQ(reqs[3].bindings, std::vector<std::string>{Oid("1.9.1.0") + "=i:1"});
}

TEST_F(StationTest, UpgradeFailuresSayWhatHappened) {
  // Gives DevStatusOf a device row to read in the unreachable cases; one row serves the whole
  // table.
  apsnmp::AddDevRow(kAp);
  struct Case {
    const char *name;
    bool agent;  // false: nothing listens at the AP's address
    std::vector<std::string> options;
    const char *server, *file;
    // -1 means an argument was rejected before any request went out, 4 that the AP did not answer,
    // and the agent error values carry the status with which the AP refused a SET.
    int result;
    const char *outcome;
    size_t requests;
    // Needed beside the request count: a refused trigger and an unanswered one both leave 4
    // requests, but only the first includes the trigger SET.
    bool trigger_sent;
  } cases[] = {
      {"parameters refused",
       true,
       {"--refuse-set", "1.9.2.0:3"},
       "127.0.0.1",
       "fw.bin",
       SNMP_STATUS_AGENT_ERROR - 3,
       "AP reports: bad value",
       2,
       false},
      {"trigger refused",
       true,
       {"--refuse-set", "1.9.1.0:5"},
       "127.0.0.1",
       "fw.bin",
       SNMP_STATUS_AGENT_ERROR - 5,
       "AP reports: general error",
       4,
       true},
      // The trigger's probe and its retry go unanswered: no trigger SET.
      {"trigger unanswered",
       true,
       {"--silent-after", "2"},
       "127.0.0.1",
       "fw.bin",
       4,
       "AP unreachable",
       4,
       false},
      {"unreachable", false, {}, "127.0.0.1", "fw.bin", 4, "AP unreachable", 0, false},
      {"server no address",
       true,
       {},
       "127.0.0",
       "fw.bin",
       -1,
       "Invalid upgrade server address",
       0,
       false},
      {"server a name",
       true,
       {},
       "fw.example",
       "fw.bin",
       -1,
       "Invalid upgrade server address",
       0,
       false},
      {"file with shell text",
       true,
       {},
       "127.0.0.1",
       "fw.bin;reboot",
       -1,
       "Invalid upgrade file name",
       0,
       false},
      {"file an option", true, {}, "127.0.0.1", "-rf", -1, "Invalid upgrade file name", 0, false},
      {"file empty", true, {}, "127.0.0.1", "", -1, "Invalid upgrade file name", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without an agent the simulator still runs, but at another address, so kAp stays unanswered
    // and its journal is empty.
    std::vector<std::string> args = {"--ap", c.agent ? kAp : "127.0.0.99"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SimAp sim(args);
    char outcome[250] = "";
    EXPECT_EQ(StartDevUpgrade(kAp, c.server, c.file, outcome, sizeof outcome), c.result);
    EXPECT_STREQ(outcome, c.outcome);
    std::vector<Request> reqs = sim.requests(kAp);
    EXPECT_EQ(reqs.size(), c.requests);
    bool trigger = false;
    for (const Request &r : reqs)
      if (r.type == "SET" && r.bindings[0] == Oid("1.9.1.0") + "=i:1") trigger = true;
    EXPECT_EQ(trigger, c.trigger_sent);
    if (c.result == 4) {
      EXPECT_EQ(apsnmp::DevStatusOf(kAp), "0");
    }
  }
  // A null outcome buffer of size 0 is accepted, even on the path that has an error to report.
  EXPECT_EQ(StartDevUpgrade("300.1.1.1", "127.0.0.1", "fw.bin", nullptr, 0), -1);
}

TEST(UpgradeFileName, Forms) {
  // Slashes, dots, underscores, plus signs and inner hyphens are allowed; the list below shows
  // that a hyphen in front is not.
  for (const char *ok : {"fw.bin", "dir/ap_2.5-rc1+b.img", "/srv/tftp/fw.bin"})
    EXPECT_TRUE(ValidUpgradeFileName(ok)) << ok;
  for (const char *bad : {"", "-x", "a b", "a'b", "a$(reboot)", "a`x`", "a|b", "a\nb"})
    EXPECT_FALSE(ValidUpgradeFileName(bad)) << bad;
  // 127 characters is the longest accepted name.
  EXPECT_TRUE(ValidUpgradeFileName(std::string(127, 'a').c_str()));
  EXPECT_FALSE(ValidUpgradeFileName(std::string(128, 'a').c_str()));
  EXPECT_FALSE(ValidUpgradeFileName(nullptr));
}

}  // namespace
