// The full parameter read of one AP against simulated APs.
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device_read.h"
#include "devbox.h"
#include "mib_table.h"
#include "simap_peer.h"
#include "snmp_session.h"

using apsnmp::Oid;
using apsnmp::Request;
using apsnmp::SimAp;

namespace {

const char kAp[] = "127.0.0.3";

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override { APSNMP_SETUP(); }
};

// The exchanges of a healthy read: four single version-2c GETs, then the two
// bulk version-1 GETs with their binding counts.
void ExpectSixExchanges(const std::vector<Request> &reqs, size_t system, size_t vaps) {
  ASSERT_EQ(reqs.size(), 6u);
  const char *singles[] = {"1.3.1.0", "1.1.1.1.59.1", "1.1.1.1.60.1", "1.1.1.1.61.1"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(reqs[i].version, "v2c");
    EXPECT_EQ(reqs[i].type, "GET");
    EXPECT_EQ(reqs[i].bindings, std::vector<std::string>{Oid(singles[i]) + "=null"});
  }
  for (int i = 4; i < 6; i++) {
    EXPECT_EQ(reqs[i].version, "v1");
    EXPECT_EQ(reqs[i].type, "GET");
    EXPECT_EQ(reqs[i].community, "ok");
  }
  EXPECT_EQ(reqs[4].bindings.size(), system);
  EXPECT_EQ(reqs[5].bindings.size(), vaps);
}

TEST_F(ReadTest, OneRadioApInSixExchanges) {
  SimAp sim({"--ap", kAp, "--vaps", "4", "--clock", "2026-12-17 09:41:07"});
  DevRecord rec;
  memset(&rec, 0x55, sizeof rec);  // the read zero-fills first
  ASSERT_EQ(GetDevInfo(kAp, rec), 0);
  ExpectSixExchanges(sim.requests(kAp), 33, 48);
  // The system bulk GET asks in the fixed order, radio codes once each.
  std::vector<Request> reqs = sim.requests(kAp);
  EXPECT_EQ(reqs[4].bindings[0], Oid("1.1.1.1.40.1") + "=null");
  EXPECT_EQ(reqs[4].bindings[16], Oid("1.2.3.1.4.1") + "=null");
  EXPECT_EQ(reqs[5].bindings[0], Oid("1.3.3.1.3.1") + "=null");
  EXPECT_EQ(reqs[5].bindings[47], Oid("1.4.2.1.2.4") + "=null");

  struct {
    const char *name, *got, *want;
  } fields[] = {
      {"ip_assign", rec.m_dev_ip_assign, "1"},
      {"ip", rec.m_dev_ip, kAp},
      {"subnet", rec.m_dev_subnet, "255.0.0.0"},
      {"gw", rec.m_dev_gw, "127.0.0.1"},
      {"dns1", rec.m_dev_dns1, "127.0.0.53"},
      {"dns2", rec.m_dev_dns2, "127.0.0.54"},
      {"mac", rec.m_dev_mac, "00:1A:2B:00:00:03"},
      {"onlinetime", rec.m_onlinetime, "1Day 1:00:00"},
      {"sw_ver", rec.m_sw_ver, "V2.4.1"},
      {"sw_name", rec.m_sw_name, "simfw"},
      {"manufacture", rec.m_dev_Manufacture, "SimAP Lab"},
      {"model", rec.m_dev_modelname, "SIM-AP-1R"},
      {"trap", rec.m_dev_trap_addr, "127.0.0.1"},
      {"group", rec.m_group_name, "default"},
      {"name", rec.m_dev_name, "AP-127.0.0.3"},
      {"radio_num", rec.m_wlan_radio_num, "4"},
      {"reboot enable", rec.m_TimeRebootEnable, "1"},
      {"reboot time", rec.m_RebootTime, "300"},
      {"clock", rec.m_CurrentTime, "2026-12-17 09:41:07"},
      {"mode", rec.m_wirelessmode, "9"},
      {"rate", rec.m_wlan_rate, "54"},
      {"maxtxpower (text)", rec.m_wlan_maxtxpower, "20dB"},
      {"stanum", rec.m_stanum, "0"},
      {"mode_sec", rec.m_wirelessmode_sec, ""},
      {"channel_sec", rec.m_channel_sec, ""},
      {"vap1 ssid", rec.m_vapinfo[0].m_ssid, "SimAP-1"},
      {"vap4 vlan", rec.m_vapinfo[3].m_vlanid, "4"},
      {"vap4 bssid", rec.m_vapinfo[3].m_bssid, "02:1A:2B:03:00:04"},
      {"vap2 psk", rec.m_vapinfo[1].m_psk_keystr, "pskkey-2"},
      {"vap3 cipher", rec.m_vapinfo[2].m_securitycipher, "0"},
      {"vap5 ssid", rec.m_vapinfo[4].m_ssid, ""},
      {"group id (not read)", rec.m_wlan_group_id, ""},
      {"extra1", rec.m_extra1, ""},
  };
  for (const auto &f : fields) EXPECT_STREQ(f.got, f.want) << f.name;
  EXPECT_EQ(rec.m_sn, 0u);
}

TEST_F(ReadTest, TwoRadioApFillsTheSecondRadioFields) {
  SimAp sim({"--ap", kAp, "--vaps", "8", "--stations", "2,5"});
  DevRecord rec;
  ASSERT_EQ(GetDevInfo(kAp, rec), 0);
  ExpectSixExchanges(sim.requests(kAp), 50, 96);
  std::vector<Request> reqs = sim.requests(kAp);
  // Radio codes twice each, instance 1 before instance 2.
  EXPECT_EQ(reqs[4].bindings[16], Oid("1.2.3.1.4.1") + "=null");
  EXPECT_EQ(reqs[4].bindings[17], Oid("1.2.3.1.4.2") + "=null");

  struct {
    const char *name, *got, *want;
  } fields[] = {
      {"mode", rec.m_wirelessmode, "9"},
      {"mode_sec", rec.m_wirelessmode_sec, "109"},
      {"bw_sec", rec.m_wlan_bw_sec, "102"},
      {"isolate_sec", rec.m_wlan_isolate_sec, "100"},
      {"channel", rec.m_channel, "6"},
      {"channel_sec", rec.m_channel_sec, "106"},
      {"maxtx_sec", rec.m_wlan_maxtxpower_sec, "23dB"},
      {"stanum", rec.m_stanum, "2"},
      {"stanum_sec", rec.m_stanum_sec, "5"},
      {"radio_num", rec.m_wlan_radio_num, "8"},
      {"vap8 ssid", rec.m_vapinfo[7].m_ssid, "SimAP-8"},
      {"vap8 vlan", rec.m_vapinfo[7].m_vlanid, "8"},
  };
  for (const auto &f : fields) EXPECT_STREQ(f.got, f.want) << f.name;
}

TEST_F(ReadTest, TwelveVapsAskForEight) {
  SimAp sim({"--ap", kAp, "--vaps", "12"});
  DevRecord rec;
  ASSERT_EQ(GetDevInfo(kAp, rec), 0);
  ExpectSixExchanges(sim.requests(kAp), 50, 96);
  EXPECT_STREQ(rec.m_wlan_radio_num, "12");
  EXPECT_STREQ(rec.m_vapinfo[7].m_ssid, "SimAP-8");
}

// Replies whose type or size is not what the row says.
TEST_F(ReadTest, OddRepliesBecomeEmptyOrCutTexts) {
  std::string long_name(250, 'd');
  SimAp sim({"--ap", kAp, "--value", "1.1.1.1.18.1=x:001a2b3c4d", "--value",
             "1.1.1.1.57.1=s:" + long_name,
             // A UTF-8 character across the cut of the 200-byte group name.
             "--value", "1.1.1.1.56.1=s:" + std::string(198, 'g') + "\xE4\xB8\xAD", "--wrong-type",
             "1.2.3.1.13.1", "--value", "1.3.3.1.2.2=x:D6D0CEC4", "--value",
             "1.1.1.1.13.1=t:8639999",
             // One radio: an answer for instance 2 is no radio code at all.
             "--answer-as", "1.2.3.1.23.1=1.2.3.1.23.2"});
  DevRecord rec;
  ASSERT_EQ(GetDevInfo(kAp, rec), 0);
  EXPECT_STREQ(rec.m_dev_mac, "");  // 5 bytes: no MAC text
  EXPECT_EQ(std::string(rec.m_dev_name), long_name.substr(0, 199));
  EXPECT_EQ(std::string(rec.m_group_name), std::string(198, 'g'));  // no half character
  EXPECT_STREQ(rec.m_wirelessmode, "");                             // octets for an integer
  EXPECT_STREQ(rec.m_vapinfo[1].m_ssid, "\xD6\xD0\xCE\xC4");        // kept as the AP sends it
  EXPECT_STREQ(rec.m_onlinetime, "23:59:59");
  EXPECT_STREQ(rec.m_wlan_bw, "");
  EXPECT_STREQ(rec.m_wlan_bw_sec, "");
  EXPECT_STREQ(rec.m_wlan_ampdu, "1");  // its neighbour still lands
}

TEST_F(ReadTest, FailuresStopTheRead) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    int result;
    size_t exchanges;  // requests the AP received
  } cases[] = {
      // VAP count: v2c says no such object; the read stops with 2.
      {"no VAP count", {"--omit", "1.3.1.0"}, 2, 1},
      // One OID missing from the system GET fails the whole version-1 GET.
      {"missing system OID", {"--omit", "1.1.1.1.30.1"}, SNMP_STATUS_AGENT_ERROR - 2, 5},
      {"missing VAP OID", {"--omit", "1.4.1.1.2.3"}, SNMP_STATUS_AGENT_ERROR - 2, 6},
      // Answers the four single GETs, then nothing (request and retry).
      {"silent bulk", {"--silent-after", "4"}, SNMP_STATUS_TIMEOUT, 6},
      {"wrong community", {"--community", "nope"}, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--ap", kAp};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SimAp sim(args);
    DevRecord rec;
    EXPECT_EQ(GetDevInfo(kAp, rec), c.result);
    EXPECT_EQ(sim.requests(kAp).size(), c.exchanges);
    // What was stored before the failure stays: only a failed VAP GET
    // leaves the system values.
    EXPECT_STREQ(rec.m_dev_name,
                 c.exchanges == 6 && c.result != SNMP_STATUS_TIMEOUT ? "AP-127.0.0.3" : "");
    EXPECT_STREQ(rec.m_vapinfo[0].m_ssid, "");
    if (c.exchanges >= 4) {
      // The single GETs were stored before the bulk GET failed.
      EXPECT_STREQ(rec.m_TimeRebootEnable, "1");
      EXPECT_STREQ(rec.m_RebootTime, "300");
      EXPECT_STRNE(rec.m_CurrentTime, "");
    }
  }
}

TEST_F(ReadTest, RebootEnableUnreadableSkipsRebootTimeAndClock) {
  SimAp sim({"--ap", kAp, "--omit", "1.1.1.1.59.1"});
  DevRecord rec;
  // The system GET does not ask for 59.1, so the read still succeeds.
  EXPECT_EQ(GetDevInfo(kAp, rec), 0);
  EXPECT_STREQ(rec.m_TimeRebootEnable, "0");
  EXPECT_STREQ(rec.m_RebootTime, "");
  EXPECT_STREQ(rec.m_CurrentTime, "");
  EXPECT_EQ(sim.requests(kAp).size(), 4u);
}

TEST_F(ReadTest, SilentApGivesTwoQuickly) {
  DevRecord rec;
  // Only the VAP-count GET and its retry wait for an answer.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetDevInfo("127.0.0.9", rec), 2);
  EXPECT_EQ(GetDevInfo("300.1.1.1", rec), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
