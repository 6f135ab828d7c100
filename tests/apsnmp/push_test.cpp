// The configuration push against simulated APs: the whole SET sequence, its
// conditions, failures, and a read-back of what was pushed.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_push.h"
#include "device_read.h"
#include "devbox.h"
#include "simap_peer.h"
#include "snmp_session.h"

using apsnmp::Oid;
using apsnmp::SimAp;

namespace {

// A loopback address on which simap listens at port 161, so nothing leaves the machine. A second
// AP that runs beside it needs an address of its own.
const char kAp[] = "127.0.0.4";
const char kChinese[] = "\xE4\xB8\xAD\xE6\x96\x87";                // the SSID text in UTF-8
// The doubled backslashes make this the literal text that simap's Escape writes, 24 characters,
// where kChinese holds the 6 raw bytes. The two are not interchangeable.
const char kChineseUtf8Sent[] = "\\xE4\\xB8\\xAD\\xE6\\x96\\x87";  // as the journal shows it
// The same two characters as four GB2312 bytes in the journal's escaped form, which is what VAP 2
// must receive.
const char kChineseGb2312Sent[] = "\\xD6\\xD0\\xCE\\xC4";

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override { APSNMP_SETUP(); }
};

// Security, authentication mode and cipher per VAP, chosen to cover the
// WEP condition (cipher 1 or 2) and the PSK condition (security 1 to 3 with
// authentication mode 1).
struct VapSecurity {
  // Kept as text because the record fields are text. The "x" entries stand for a value that is no
  // number, which must reach the AP as 0.
  const char *security, *authmode, *cipher;
  // The expected outcome of the two conditions, written out by hand: whether the WEP or the PSK
  // key and key type are sent for this VAP.
  bool wep, psk;
};
// Row 4 meets both conditions, so VAP 4 gets both pairs of key SETs. Row 6 fails PSK on security
// 4, rows 3 and 7 on the authentication mode. A 4-VAP AP sees just the first four rows.
const VapSecurity kSecurity[8] = {
    {"0", "0", "0", false, false}, {"2", "1", "0", false, true},  {"2", "0", "1", true, false},
    {"3", "1", "2", true, true},   {"1", "1", "3", false, true},  {"4", "1", "0", false, false},
    {"1", "2", "1", true, false},  {"x", "1", "x", false, false},
};

// Most values carry their VAP number or list position, so one that lands in the wrong place shows.
// ExpectedSets repeats these values by hand, so a change here needs the same change there.
DevRecord PushRecord() {
  DevRecord r;
  // Text fields that are not set below are left as empty strings.
  memset(&r, 0, sizeof r);
  for (int i = 0; i < 8; i++) {
    VapRecord &v = r.m_vapinfo[i];
    std::string n = std::to_string(i + 1);
    // i counts from 0, so VAPs 1, 3, 5 and 7 are enabled; the next line hides the SSID of VAPs 1,
    // 4 and 7.
    SetRecordField(v.m_wlan_enable, i % 2 ? "0" : "1");
    SetRecordField(v.m_wlan_hide_ssid, i % 3 ? "0" : "1");
    // VAPs 1 and 5 must be sent this text in UTF-8 and VAP 2 in GB2312, so both encodings are
    // covered.
    SetRecordField(v.m_ssid, (i == 0 || i == 1 || i == 4) ? kChinese : ("net-" + n).c_str());
    SetRecordField(v.m_vlanid, ("1" + n).c_str());
    SetRecordField(v.m_bssid, "02:00:00:00:00:01");
    SetRecordField(v.m_security, kSecurity[i].security);
    SetRecordField(v.m_authmode, kSecurity[i].authmode);
    SetRecordField(v.m_securitycipher, kSecurity[i].cipher);
    // Differs from the PSK key type "2" below, so swapped key types would be noticed.
    SetRecordField(v.m_wep_keytype, "1");
    SetRecordField(v.m_wep_keystr, ("wk-" + n).c_str());
    SetRecordField(v.m_psk_keytype, "2");
    SetRecordField(v.m_psk_keystr, ("pk-" + n).c_str());
  }
  SetRecordField(r.m_dev_ip_assign, "0");
  // The address to configure has its own field; a later read returns it in m_dev_ip.
  SetRecordField(r.m_dev_configip, "10.0.0.4");
  SetRecordField(r.m_dev_subnet, "255.255.255.0");
  SetRecordField(r.m_dev_gw, "10.0.0.1");  // not pushed
  SetRecordField(r.m_dev_name, "never");   // not pushed
  SetRecordField(r.m_TimeRebootEnable, "1");
  SetRecordField(r.m_RebootTime, "1440");
  // The order matters: entry k here, entry k of second and entry k of radio in ExpectedSets are
  // the same setting. Entry 1, for example, is m_wlan_rts, sent to 1.2.3.1.28.
  char *first[] = {r.m_wlan_isolate,
                   r.m_wlan_rts,
                   r.m_wlan_frag,
                   r.m_wlan_ampdu,
                   r.m_channel,
                   r.m_wlan_bw,
                   r.m_wirelessmode,
                   r.m_wlan_shortGI,
                   r.m_wlan_txpower,
                   r.m_wlan_rxoption,
                   r.m_coverage_threshold,
                   r.m_MaxStanum,
                   r.m_wlan_beacon_interval};
  char *second[] = {r.m_wlan_isolate_sec,
                    r.m_wlan_rts_sec,
                    r.m_wlan_frag_sec,
                    r.m_wlan_ampdu_sec,
                    r.m_channel_sec,
                    r.m_wlan_bw_sec,
                    r.m_wirelessmode_sec,
                    r.m_wlan_shortGI_sec,
                    r.m_wlan_txpower_sec,
                    r.m_wlan_rxoption_sec,
                    r.m_coverage_threshold_sec,
                    r.m_MaxStanum_sec,
                    r.m_wlan_beacon_interval_sec};
  // Radio 1 gets 11 to 23 and radio 2 gets 31 to 43. The ranges do not overlap, so a value sent to
  // the wrong radio or column is recognisable.
  for (int k = 0; k < 13; k++) {
    // The list holds plain pointers, which no longer carry the size of their array, so the size is
    // passed explicitly.
    SetRecordFieldN(first[k], 5, std::to_string(11 + k).c_str());
    SetRecordFieldN(second[k], 5, std::to_string(31 + k).c_str());
  }
  return r;
}

// The SETs an AP reporting `vaps` VAPs must receive, in order, for
// PushRecord(): "<oid>=<value as the AP got it>".
std::vector<std::string> ExpectedSets(int vaps, const char *commit) {
  // The order is column by column: one setting for all VAPs, then the next setting, not one VAP
  // after another.
  std::vector<std::string> want;
  auto add = [&](const std::string &suffix, const std::string &value) {
    want.push_back(Oid(suffix) + "=" + value);
  };
  // The record has room for eight VAPs, so an AP that reports 12 is still sent settings for VAPs 1
  // to 8 only.
  int n = vaps > 8 ? 8 : vaps;
  // i counts from 1 here, as the OID instances do, hence i - 1 to match the index in PushRecord.
  for (int i = 1; i <= n; i++) add("1.3.3.1.3." + std::to_string(i), (i - 1) % 2 ? "i:0" : "i:1");
  for (int i = 1; i <= n; i++) add("1.3.3.1.4." + std::to_string(i), (i - 1) % 3 ? "i:0" : "i:1");
  for (int i = 1; i <= n; i++) {
    std::string s = i == 2               ? kChineseGb2312Sent
                    : (i == 1 || i == 5) ? kChineseUtf8Sent
                                         : "net-" + std::to_string(i);
    add("1.3.3.1.2." + std::to_string(i), "s:" + s);
  }
  // Text is joined, not added: VAP 3 gives "i:13".
  for (int i = 1; i <= n; i++) add("1.3.3.1.10." + std::to_string(i), "i:1" + std::to_string(i));
  auto num = [](const char *t) { return std::string("i:") + (t[0] == 'x' ? "0" : t); };
  for (int i = 1; i <= n; i++)
    add("1.3.3.1.7." + std::to_string(i), num(kSecurity[i - 1].security));
  for (int i = 1; i <= n; i++)
    add("1.3.3.1.8." + std::to_string(i), num(kSecurity[i - 1].authmode));
  for (int i = 1; i <= n; i++) add("1.3.3.1.9." + std::to_string(i), num(kSecurity[i - 1].cipher));
  // For WEP the key type goes out before the key; for PSK, further down, the key goes before its
  // type.
  for (int i = 1; i <= n; i++)
    if (kSecurity[i - 1].wep) add("1.4.1.1.3." + std::to_string(i), "i:1");
  for (int i = 1; i <= n; i++)
    if (kSecurity[i - 1].wep) add("1.4.1.1.2." + std::to_string(i), "s:wk-" + std::to_string(i));
  for (int i = 1; i <= n; i++)
    if (kSecurity[i - 1].psk) add("1.4.2.1.2." + std::to_string(i), "s:pk-" + std::to_string(i));
  for (int i = 1; i <= n; i++)
    if (kSecurity[i - 1].psk) add("1.4.2.1.3." + std::to_string(i), "i:2");
  add("1.1.1.1.40.1", "i:0");
  add("1.1.1.1.15.1", "a:10.0.0.4");
  add("1.1.1.1.16.1", "a:255.255.255.0");
  add("1.1.1.1.59.1", "i:1");
  add("1.1.1.1.60.1", "i:1440");
  const char *radio[] = {"1.3.3.1.5",  "1.2.3.1.28", "1.2.3.1.29", "1.2.3.1.22", "1.2.3.1.10",
                         "1.2.3.1.23", "1.2.3.1.13", "1.2.3.1.24", "1.2.3.1.36", "1.2.3.1.40",
                         "1.2.3.1.41", "1.2.3.1.21", "1.2.3.1.26"};
  // The radios alternate within each setting: instance 1, then instance 2, then the next column.
  for (int k = 0; k < 13; k++) {
    add(std::string(radio[k]) + ".1", "i:" + std::to_string(11 + k));
    // Four VAPs mean one radio and any other count means two, the same rule simap uses to build
    // its MIB.
    if (vaps != 4) add(std::string(radio[k]) + ".2", "i:" + std::to_string(31 + k));
  }
  // The commit must come last, because simap only stages the settings before it and applies them
  // when this code is set to 1.
  add(commit, "i:1");
  return want;
}

TEST_F(PushTest, WholeSequenceForOneAndTwoRadios) {
  struct {
    int vaps, flag;
    const char *commit;
  } cases[] = {{4, 0, "1.1.1.1.53.1"}, {8, 1, "1.1.1.1.54.1"}, {12, 7, "1.1.1.1.54.1"}};
  // Flag 0 commits with object 53, while 1 and 7 both commit with 54, so any non-zero flag tried
  // here selects the second code.
  for (const auto &c : cases) {
    SCOPED_TRACE("vaps " + std::to_string(c.vaps));
    SimAp sim({"--ap", kAp, "--vaps", std::to_string(c.vaps)});
    char failure[200] = "";
    EXPECT_EQ(PushDevConfig(kAp, PushRecord(), failure, sizeof failure, c.flag), 0);
    EXPECT_STREQ(failure, "");
    std::vector<std::string> want = ExpectedSets(c.vaps, c.commit);
    // Comparing whole lists also catches extra, missing or reordered SETs. For 4 VAPs there are
    // 55, which makes 112 requests in the count below.
    EXPECT_EQ(sim.sets(kAp), want);
    // Every SET is preceded by a probe; the VAP count read comes after the
    // first probe: 2 + 2 per SET exchanges.
    EXPECT_EQ(sim.requests(kAp).size(), 2 + 2 * want.size());
    EXPECT_EQ(sim.lines_with(std::string("APPLY ") + kAp).size(), 1u);
  }
}

TEST_F(PushTest, PushedSettingsReadBackTheSame) {
  SimAp sim({"--ap", kAp, "--vaps", "8"});
  DevRecord pushed = PushRecord();
  char failure[200] = "";
  // Flag 0 is used with two radios here; simap applies the staged values for either commit code.
  ASSERT_EQ(PushDevConfig(kAp, pushed, failure, sizeof failure, 0), 0);
  DevRecord back;
  ASSERT_EQ(GetDevInfo(kAp, back), 0);
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE("VAP " + std::to_string(i + 1));
    const VapRecord &p = pushed.m_vapinfo[i], &b = back.m_vapinfo[i];
    EXPECT_STREQ(b.m_wlan_enable, p.m_wlan_enable);
    EXPECT_STREQ(b.m_wlan_hide_ssid, p.m_wlan_hide_ssid);
    EXPECT_STREQ(b.m_vlanid, p.m_vlanid);
    // The AP keeps GB2312 for every VAP but 1 and 5; the read does not convert.
    EXPECT_STREQ(b.m_ssid, i == 1 ? "\xD6\xD0\xCE\xC4" : p.m_ssid);
    // A key is compared only if it was sent. For the other VAPs the AP still holds the key it
    // started with.
    if (kSecurity[i].psk) {
      EXPECT_STREQ(b.m_psk_keystr, p.m_psk_keystr);
    }
    if (kSecurity[i].wep) {
      EXPECT_STREQ(b.m_wep_keystr, p.m_wep_keystr);
    }
  }
  EXPECT_STREQ(back.m_dev_ip, "10.0.0.4");
  EXPECT_STREQ(back.m_RebootTime, "1440");
  // Entries 1 and 12 of the radio lists are sampled: 11 + 1, 31 + 1 and 31 + 12.
  EXPECT_STREQ(back.m_wlan_rts, "12");
  EXPECT_STREQ(back.m_wlan_rts_sec, "32");
  EXPECT_STREQ(back.m_wlan_beacon_interval_sec, "43");
  // The AP must keep its own gateway and name, although the record held others.
  EXPECT_STRNE(back.m_dev_gw, "10.0.0.1");
  EXPECT_STRNE(back.m_dev_name, "never");
}

TEST_F(PushTest, RefusedSetStopsWithItsStatusAndNoCommit) {
  // VLAN of VAP 3 refused with badValue.
  SimAp sim({"--ap", kAp, "--vaps", "4", "--refuse-set", "1.3.3.1.10.3:3"});
  char failure[200] = "";
  testing::internal::CaptureStdout();
  EXPECT_EQ(PushDevConfig(kAp, PushRecord(), failure, sizeof failure, 0),
            SNMP_STATUS_AGENT_ERROR - 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SNMP GET ERR:AP reports: bad value\n");
  EXPECT_STREQ(failure, "Set wlan3 vlanid AP reports: bad value");
  std::vector<std::string> sets = sim.sets(kAp);
  ASSERT_FALSE(sets.empty());
  // The journal's SET lines cover only SETs that were carried out, so the last one is VAP 2's VLAN
  // and not the refused one.
  EXPECT_EQ(sets.back(), Oid("1.3.3.1.10.2") + "=i:12");
  // The SETs accepted earlier stay staged in the AP and never take effect, because no commit
  // follows.
  EXPECT_TRUE(sim.lines_with(std::string("APPLY ") + kAp).empty());
  // Nothing is asked after the refused SET.
  std::vector<apsnmp::Request> reqs = sim.requests(kAp);
  ASSERT_FALSE(reqs.empty());
  // Requests are journaled on arrival, before the refusal, so the refused SET does appear in this
  // list, as its last entry.
  EXPECT_EQ(reqs.back().bindings, std::vector<std::string>{Oid("1.3.3.1.10.3") + "=i:13"});

  // The security step also prints the OID of the failing instance.
  SimAp sim2({"--ap", "127.0.0.5", "--vaps", "4", "--refuse-set", "1.3.3.1.7.1:5"});
  testing::internal::CaptureStdout();
  // A caller may pass no failure buffer at all; the status is still returned.
  EXPECT_EQ(PushDevConfig("127.0.0.5", PushRecord(), nullptr, 0, 0), SNMP_STATUS_AGENT_ERROR - 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SNMP GET ERR:AP reports: general error " + Oid("1.3.3.1.7.1") + "\n");
}

TEST_F(PushTest, FailuresBeforeAndDuringThePushLeaveATextAndAResult) {
  // The row must exist before the pushes, since DevStatusOf is checked for this address below.
  apsnmp::AddDevRow(kAp);
  struct Case {
    const char *name;
    std::vector<std::string> options;  // empty: no agent at all
    int result;
    const char *failure;
    size_t sets;
  } cases[] = {
      {"unreachable", {}, 4, "AP does not answer the probe: No response from the AP", 0},
      {"no VAP count", {"--omit", "1.3.1.0"}, 2, "Get VAP count: No such object on the AP", 0},
      // Probe, count, then four probe+SET pairs are answered; the fifth
      // SET's probe is not: its SET never goes out.
      {"silent mid-push", {"--silent-after", "10"}, 4, "Set wlan1 hide ssid AP unreachable", 4},
      {"silent SETs",
       {"--silent-sets"},
       SNMP_STATUS_TIMEOUT,
       "Set wlan1 enable No response from the AP",
       0},
  };
  // Result 4 means a probe went unanswered. With --silent-sets the probes are still answered and
  // only the SET times out, so that case ends with the timeout status instead.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without options the simulator runs on another address, so nothing answers at kAp while its
    // journal can still be queried.
    std::vector<std::string> args = {"--ap", c.options.empty() ? "127.0.0.99" : kAp};
    args.insert(args.end(), c.options.begin(), c.options.end());
    SimAp sim(args);
    char failure[200] = "";
    EXPECT_EQ(PushDevConfig(kAp, PushRecord(), failure, sizeof failure, 0), c.result);
    EXPECT_STREQ(failure, c.failure);
    EXPECT_EQ(sim.sets(kAp).size(), c.sets);
    if (c.result == 4) {
      EXPECT_EQ(apsnmp::DevStatusOf(kAp), "0");
    }
  }
  char failure[200] = "";
  // An address with three parts is rejected with -1, and the text names the address.
  EXPECT_EQ(PushDevConfig("10.0.0", PushRecord(), failure, sizeof failure, 0), -1);
  EXPECT_STREQ(failure, "Invalid address 10.0.0");
}

TEST_F(PushTest, FailureTextIsCutToItsBuffer) {
  SimAp sim({"--ap", kAp, "--refuse-set", "1.3.3.1.3.1:5"});
  char failure[12];
  // Filling the buffer first means a missing terminator would show as trailing z characters.
  memset(failure, 'z', sizeof failure);
  EXPECT_EQ(PushDevConfig(kAp, PushRecord(), failure, sizeof failure, 0),
            SNMP_STATUS_AGENT_ERROR - 5);
  // Eleven characters and the terminator fill the 12 bytes exactly, cutting "enable" after its
  // first letter.
  EXPECT_STREQ(failure, "Set wlan1 e");
}

}  // namespace
