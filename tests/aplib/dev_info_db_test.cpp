// DevInfo on the private MariaDB: what a store writes, what a load reads back,
// and the event program lines that follow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap_db_support.h"
#include "db_access.h"
#include "dev_info.h"
#include "dev_record.h"
#include "devbox.h"
#include "testdb.h"

using aptest::Cell;
using aptest::HasShellLine;
using aptest::SimpleAp;

namespace {

// Fresh tables and an emptied log for each test let the tests count rows and herald lines from
// zero. If the fixture fails to load, its fatal failure keeps gtest from running the test body.
class DevInfoDb : public testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    aptest::LoadApTables();
    devbox::clear_logs();
  }
};

// text points into the record passed to Fields(), so a Field is usable only while that record
// lives, and writing through it changes the record. width is the size of the whole array,
// terminator included.
struct Field {
  std::string name;
  char *text;
  size_t width;
};

// Every text field of a record, named, in record order.
std::vector<Field> Fields(DevRecord &r) {
  std::vector<Field> f;
// A macro, because both the member's spelling and the size of its array are needed. The spelling
// matters: the round trip test picks its exceptions by names such as "m_dev_configip".
#define F(x) f.push_back(Field{#x, r.x, sizeof r.x})
  F(m_group_name);
  F(m_dev_name);
  F(m_dev_Manufacture);
  F(m_dev_modelname);
  F(m_dev_ip_assign);
  F(m_dev_ip);
  F(m_dev_status);
  F(m_dev_upgrade_status);
  F(m_dev_configip);
  F(m_dev_subnet);
  F(m_dev_gw);
  F(m_dev_dns1);
  F(m_dev_dns2);
  F(m_dev_trap_addr);
  F(m_dev_mac);
  F(m_onlinetime);
  F(m_sw_name);
  F(m_sw_ver);
  F(m_wlan_group_id);
  F(m_wlan_group_name);
  F(m_wlan_radio_num);
  // VAP fields carry their index from 0, so the SSID of VAP 3 is named "m_vapinfo[2].m_ssid".
  for (int i = 0; i < kMaxVaps; i++) {
    VapRecord &v = r.m_vapinfo[i];
    std::string p = "m_vapinfo[" + std::to_string(i) + "].";
#define V(x) f.push_back(Field{p + #x, v.x, sizeof v.x})
    V(m_wlan_enable);
    V(m_wlan_hide_ssid);
    V(m_ssid);
    V(m_vlanid);
    V(m_bssid);
    V(m_security);
    V(m_securitycipher);
    V(m_authmode);
    V(m_wep_keytype);
    V(m_wep_keystr);
    V(m_psk_keytype);
    V(m_psk_keystr);
#undef V
  }
  F(m_wirelessmode);
  F(m_wlan_bw);
  F(m_wlan_ampdu);
  F(m_wlan_isolate);
  F(m_wlan_rate);
  F(m_wlan_beacon_interval);
  F(m_wlan_rts);
  F(m_wlan_frag);
  F(m_wlan_shortGI);
  F(m_wlan_txpower);
  F(m_wlan_maxtxpower);
  F(m_channel);
  F(m_wlan_rxoption);
  F(m_coverage_threshold);
  F(m_current_channel);
  F(m_stanum);
  F(m_MaxStanum);
  F(m_TimeRebootEnable);
  F(m_RebootTime);
  F(m_CurrentTime);
  F(m_wirelessmode_sec);
  F(m_wlan_bw_sec);
  F(m_wlan_ampdu_sec);
  F(m_wlan_isolate_sec);
  F(m_wlan_rate_sec);
  F(m_wlan_beacon_interval_sec);
  F(m_wlan_rts_sec);
  F(m_wlan_frag_sec);
  F(m_wlan_shortGI_sec);
  F(m_wlan_txpower_sec);
  F(m_wlan_maxtxpower_sec);
  F(m_channel_sec);
  F(m_wlan_rxoption_sec);
  F(m_coverage_threshold_sec);
  F(m_current_channel_sec);
  F(m_stanum_sec);
  F(m_MaxStanum_sec);
  F(m_extra1);
  F(m_extra2);
  F(m_extra3);
#undef F
  return f;
}

// A dual-radio, 8-VAP record with a different value in every field (4
// characters fit the narrowest field), so a value in the wrong column shows.
DevRecord DistinctRecord(const char *ip) {
  DevRecord r = aptest::Zero();
  int n = 1000;
  // Numbers follow the order of Fields(): m_group_name gets 1000, m_dev_mac 1014, and the first
  // VAP starts at 1021 with twelve fields per VAP. VAP 5's VLAN id is thus 1021 + 4 * 12 + 3 =
  // 1072.
  for (Field &f : Fields(r)) SetRecordFieldN(f.text, f.width, std::to_string(n++).c_str());
  // These two must be set after the numbering. The serial is derived from the address, and the
  // radio number decides how many VAPs a store writes; "1005" and "1020" would serve for neither.
  SetRecordField(r.m_dev_ip, ip);
  SetRecordField(r.m_wlan_radio_num, "8");
  return r;
}

TEST_F(DevInfoDb, FullRecordRoundTripsFieldByField) {
  DevRecord stored = DistinctRecord("10.0.0.1");
  ASSERT_EQ(SaveDevInfo(stored), 167772161u);
  DevRecord loaded;
  // The filler makes a field that the load neither reads nor clears show up as junk instead of
  // passing as empty.
  memset(&loaded, 0x55, sizeof loaded);
  ASSERT_EQ(LoadDevInfo(loaded, 167772161u), 0);
  EXPECT_EQ(loaded.m_sn, 167772161u);

  // Both lists come from the same function, so equal indexes mean the same field.
  std::vector<Field> want = Fields(stored), got = Fields(loaded);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); i++) {
    const std::string &name = want[i].name;
    std::string expected = want[i].text;
    // No column: never loaded. Set by every store: status, upgrade state,
    // and the group id of a new row.
    if (name == "m_dev_configip" || name == "m_wlan_group_name" || name.rfind("m_extra", 0) == 0)
      expected = "";
    // The stored record held 1006 here; a store marks the AP as up whatever the record says.
    if (name == "m_dev_status") expected = "1";
    if (name == "m_dev_upgrade_status" || name == "m_wlan_group_id") expected = "0";
    EXPECT_EQ(std::string(got[i].text), expected) << name;
  }
  // The round trip cannot notice two columns exchanged in both the store and the load, so some
  // columns are also read by name. For VAP 3 the cipher is 1051 and the authmode 1052.
  EXPECT_EQ(Cell("select Dev_IPSUM from DevInfo"), "167772161");
  // The swapped pair (cipher/authmode) and the oddly named columns.
  EXPECT_EQ(Cell("select Dev_Wlan3_Securitycipher from DevInfo"),
            stored.m_vapinfo[2].m_securitycipher);
  EXPECT_EQ(Cell("select Dev_Wlan3_Authmode from DevInfo"), stored.m_vapinfo[2].m_authmode);
  // The second radio's fragmentation value, 1144, lives in a column named Cts.
  EXPECT_EQ(Cell("select Dev_Wlan_Cts_sec from DevInfo"), stored.m_wlan_frag_sec);
  EXPECT_EQ(Cell("select Dev_Wlan_Beacon_Inertval from DevInfo"), stored.m_wlan_beacon_interval);
}

TEST_F(DevInfoDb, SerialsAndStartUpOrder) {
  struct Case {
    const char *ip;
    uint32_t sn;
    const char *mac;
  } cases[] = {
      {"200.1.2.3", 3355509251u, "02:00:00:00:00:03"},  // top bit set
      {"192.168.1.10", 3232235786u, "02:00:00:00:00:02"},
      {"10.0.0.1", 167772161u, "02:00:00:00:00:01"},
  };
  // The cases are stored from the highest address to the lowest, so the ascending list below
  // cannot be mere insertion order.
  for (const Case &c : cases) {
    EXPECT_EQ(DevSnOfAddress(c.ip), c.sn);
    EXPECT_EQ(SaveDevInfo(SimpleAp(c.ip, c.mac)), c.sn) << c.ip;
    EXPECT_EQ(Cell("select Dev_IPSUM from DevInfo where Dev_Ipaddress='" + std::string(c.ip) + "'"),
              std::to_string(c.sn));
    // The command ends in "&", so the store returns before herald has run. The wait covers the
    // program's own call; the next check covers the exact shell line.
    EXPECT_TRUE(devbox::wait_for_call("herald 5 4 add#" + std::to_string(c.sn)));
    EXPECT_TRUE(HasShellLine("/bin/herald 5 4 add#" + std::to_string(c.sn) + " >/dev/null 2>&1 &"));
  }
  DevSnList list;
  GetDevSnList(&list);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.values[0], 167772161u);
  EXPECT_EQ(list.values[1], 3232235786u);
  EXPECT_EQ(list.values[2], 3355509251u);

  // The preset differs from the expected serial, so the value must come from the lookup.
  uint32_t sn = 7;
  GetDevSnByMac("02:00:00:00:00:03", &sn);
  EXPECT_EQ(sn, 3355509251u);
  DevRecord exists = SimpleAp("200.1.2.3", "x");
  EXPECT_EQ(DevExists(exists, &sn), 1);
  EXPECT_EQ(DevExists(SimpleAp("200.1.2.4", "x"), &sn), 0);
  EXPECT_EQ(sn, 3355509252u);
}

TEST_F(DevInfoDb, BadAddressesAreRefusedBeforeAnyStatement) {
  for (const char *ip : {"", "300.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "255.255.255.255",
                         "1.2.3.4' or '1'='1"}) {
    EXPECT_EQ(DevSnOfAddress(ip), kDevSnInvalid) << ip;
    EXPECT_EQ(SaveDevInfo(SimpleAp(ip, "02:00:00:00:00:09")), kDevSnInvalid) << ip;
  }
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "0");
  EXPECT_EQ(aptest::CountShellLinesWith("herald"), 0);
}

TEST_F(DevInfoDb, HostileTextsAreStoredIntact) {
  DevRecord r = SimpleAp("10.0.0.2", "02:00:00:00:00:02");
  // Each quote takes two characters once escaped, so 199 become 398 in the statement, yet 199 must
  // come back.
  const std::string quotes199(199, '\'');
  // The last backslash would swallow the closing quote of the SQL text if it were not escaped.
  const std::string mixed = "it's \"x\" \\' ; drop table DevInfo; -- \\";
  SetRecordField(r.m_dev_name, quotes199.c_str());
  SetRecordField(r.m_group_name, mixed.c_str());
  SetRecordField(r.m_vapinfo[0].m_ssid, "caf\xc3\xa9 'n' \\0");  // VAP 1: stored as given
  SetRecordField(r.m_vapinfo[1].m_psk_keystr, std::string(199, '\\').c_str());
  ASSERT_EQ(SaveDevInfo(r), 167772162u);
  DevRecord back;
  ASSERT_EQ(LoadDevInfo(back, 167772162u), 0);
  EXPECT_EQ(std::string(back.m_dev_name), quotes199);
  EXPECT_EQ(std::string(back.m_group_name), mixed);
  EXPECT_STREQ(back.m_vapinfo[0].m_ssid, "caf\xc3\xa9 'n' \\0");
  EXPECT_EQ(std::string(back.m_vapinfo[1].m_psk_keystr), std::string(199, '\\'));
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "1");

  // A hostile MAC selects nothing and changes nothing.
  uint32_t sn = 5;
  // With no matching row the output keeps its preset, so 5 shows that the quote stayed part of the
  // value.
  GetDevSnByMac("' or '1'='1", &sn);
  EXPECT_EQ(sn, 5u);
  SetDevStatusByMac("' or '1'='1", "0");
  EXPECT_EQ(Cell("select Dev_Status from DevInfo"), "1");
  // 0 means the statement ran, not that a row was deleted; the count that follows tells the
  // difference.
  EXPECT_EQ(DeleteDevInfoByMac("x' or '1'='1"), 0);
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "1");

  // A name or group that is no valid UTF-8 (or holds a character the
  // database's three-byte utf8 cannot take) is stored with '?' in place of
  // each bad sequence instead of keeping the AP out of the table.
  const struct {
    const char *name, *group, *stored_name, *stored_group;
  } storable[] = {
      {"AP\xff\xfe-lobby", "grp\xc3",
       "AP?"
       "?-lobby",
       "grp?"},
      {"sig \xf0\x9f\x93\xb6 2F", "caf\xc3\xa9", "sig ? 2F", "caf\xc3\xa9"},
  };
  for (const auto &c : storable) {
    DevRecord odd = SimpleAp("10.0.0.7", "02:00:00:00:00:07");
    SetRecordField(odd.m_dev_name, c.name);
    SetRecordField(odd.m_group_name, c.group);
    ASSERT_EQ(SaveDevInfo(odd), 167772167u) << c.stored_name;
    EXPECT_EQ(Cell("select Dev_Name from DevInfo where Dev_Sn='167772167'"), c.stored_name);
    EXPECT_EQ(Cell("select Dev_Group from DevInfo where Dev_Sn='167772167'"), c.stored_group);
  }
  testdb::exec("delete from DevInfo where Dev_Sn='167772167'");

  // A key the server rejects (not UTF-8; the server runs in its default
  // strict mode) fails the store, and the error line does not quote it.
  SetRecordField(r.m_vapinfo[1].m_psk_keystr, "k3y\xff-secret-tail");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SaveDevInfo(r), kDevSnInvalid);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error 1366: Incorrect string value: '***' for column"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("-secr"), std::string::npos) << err;  // the server quotes 5 bytes
}

TEST_F(DevInfoDb, ThreeHundredRowsRefuseANewApButUpdateAnExistingOne) {
  ASSERT_EQ(SaveDevInfo(SimpleAp("10.0.0.1", "02:00:00:00:00:01")), 167772161u);
  // Row 1 is in the text already and the loop adds 2 to 299. With the AP stored above this makes
  // exactly 300 rows, in one statement.
  std::string fill = "insert into DevInfo (Dev_Sn, Dev_IPSUM) values (1,1)";
  for (int i = 2; i < 300; i++) fill += ",(" + std::to_string(i) + "," + std::to_string(i) + ")";
  ASSERT_TRUE(testdb::exec(fill)) << testdb::last_error();
  ASSERT_EQ(CountDevInfo(), 300);
  devbox::clear_logs();

  // At 300 rows an address without a row is turned away, and since nothing was stored nothing is
  // announced.
  EXPECT_EQ(SaveDevInfo(SimpleAp("10.0.0.2", "02:00:00:00:00:02")), kDevSnInvalid);
  EXPECT_EQ(CountDevInfo(), 300);
  EXPECT_EQ(aptest::CountShellLinesWith("herald"), 0);

  // The limit applies to new rows alone: this address has one, so the store goes through and the
  // count stays at 300.
  DevRecord again = SimpleAp("10.0.0.1", "02:00:00:00:00:01");
  SetRecordField(again.m_dev_name, "renamed");
  EXPECT_EQ(SaveDevInfo(again), 167772161u);
  EXPECT_EQ(Cell("select Dev_Name from DevInfo where Dev_Sn=167772161"), "renamed");

  // The start-up list holds at most 300, in Dev_IPSUM order.
  ASSERT_TRUE(testdb::exec("insert into DevInfo (Dev_Sn, Dev_IPSUM) values (4000000000, 0)"));
  DevSnList list;
  GetDevSnList(&list);
  ASSERT_EQ(list.count, 300);
  EXPECT_EQ(list.values[0], 4000000000u);
  EXPECT_EQ(list.values[1], 1u);
  EXPECT_EQ(list.values[299], 299u);  // 10.0.0.1 has the largest IPSUM: dropped
}

TEST_F(DevInfoDb, FourVapsLeaveVapsFiveToEightAlone) {
  // The first store fills all eight VAPs with distinct values; VLAN ids 1072 and 1108 in VAPs 5
  // and 8 are the ones that must survive.
  DevRecord r = DistinctRecord("10.0.0.3");
  ASSERT_EQ(SaveDevInfo(r), 167772163u);
  DevRecord one_radio = r;
  SetRecordField(one_radio.m_wlan_radio_num, "4");
  // All eight VAPs of the record get "77", so a store that ignored the radio number would
  // overwrite VAPs 5 to 8 too.
  for (int i = 0; i < kMaxVaps; i++) SetRecordField(one_radio.m_vapinfo[i].m_vlanid, "77");
  SetRecordField(one_radio.m_wlan_rts_sec, "9");  // radio 2 is written anyway
  ASSERT_EQ(SaveDevInfo(one_radio), 167772163u);
  EXPECT_EQ(Cell("select Dev_Wlan4_VlanId from DevInfo"), "77");
  EXPECT_EQ(Cell("select Dev_Wlan5_VlanId from DevInfo"), r.m_vapinfo[4].m_vlanid);
  EXPECT_EQ(Cell("select Dev_Wlan8_VlanId from DevInfo"), r.m_vapinfo[7].m_vlanid);
  EXPECT_EQ(Cell("select Dev_Wlan_Rts_sec from DevInfo"), "9");

  DevRecord none = r;
  // An empty radio number writes no VAP at all: "55" never arrives and VAP 1 keeps the "77" of the
  // store before.
  SetRecordField(none.m_wlan_radio_num, "");
  SetRecordField(none.m_vapinfo[0].m_vlanid, "55");
  ASSERT_EQ(SaveDevInfo(none), 167772163u);
  EXPECT_EQ(Cell("select Dev_Wlan1_VlanId from DevInfo"), "77");
}

TEST_F(DevInfoDb, SsidCharsetOnStoreAndGroupUpdate) {
  // The same character in GB2312 and in UTF-8.
  const char *gb = "\xd6\xd0", *utf8 = "\xe4\xb8\xad";
  DevRecord r = SimpleAp("10.0.0.4", "02:00:00:00:00:04");
  for (int i = 0; i < kMaxVaps; i++)
    SetRecordField(r.m_vapinfo[i].m_ssid, i == 0 || i == 4 ? utf8 : gb);
  // VAPs 1 and 5 are given UTF-8 and stored unconverted, while the other six are given GB2312 and
  // converted, so all eight columns end up equal.
  ASSERT_EQ(SaveDevInfo(r), 167772164u);
  for (int n = 1; n <= 8; n++)
    EXPECT_EQ(Cell("select Dev_Wlan" + std::to_string(n) + "_Ssid from DevInfo"), utf8) << n;

  // A record loaded from the database holds UTF-8 already: stored unchanged.
  DevRecord loaded;
  ASSERT_EQ(LoadDevInfo(loaded, 167772164u), 0);
  SetRecordField(loaded.m_vapinfo[1].m_ssid, "\xe4\xb8\xad\xe6\x96\x87");
  // The group update must not convert. Taking these UTF-8 bytes for GB2312 would garble VAP 2,
  // which was just changed, as well as VAP 3, which was converted by the earlier store.
  UpdateDevInfoWithGroup(loaded, 167772164u);
  EXPECT_EQ(Cell("select Dev_Wlan2_Ssid from DevInfo"), "\xe4\xb8\xad\xe6\x96\x87");
  EXPECT_EQ(Cell("select Dev_Wlan3_Ssid from DevInfo"), utf8);
}

TEST_F(DevInfoDb, GroupAssignmentSurvivesLaterStores) {
  DevRecord r = SimpleAp("10.0.0.5", "02:00:00:00:00:05");
  ASSERT_EQ(SaveDevInfo(r), 167772165u);
  // Neither value is one that a store writes ("1" and "0"), so the checks below can tell whether
  // the status columns were rewritten.
  ASSERT_TRUE(testdb::exec("update DevInfo set Dev_Status='0', Dev_Upgrade_Status='2'"));
  devbox::clear_logs();

  DevRecord grouped = r;
  SetRecordField(grouped.m_wlan_group_id, "7");
  SetRecordField(grouped.m_vapinfo[2].m_ssid, "corp");
  UpdateDevInfoWithGroup(grouped, 167772165u);
  EXPECT_EQ(Cell("select Dev_Wlan_GroupId from DevInfo"), "7");
  EXPECT_EQ(Cell("select Dev_Wlan3_Ssid from DevInfo"), "corp");
  // The group update keeps the status columns and announces nothing.
  EXPECT_EQ(Cell("select Dev_Status from DevInfo"), "0");
  EXPECT_EQ(Cell("select Dev_Upgrade_Status from DevInfo"), "2");
  EXPECT_EQ(aptest::CountShellLinesWith("herald"), 0);

  // r has an empty group id. The store leaves the column at "7" but does reset both status
  // columns, the opposite of what the group update did.
  ASSERT_EQ(SaveDevInfo(r), 167772165u);  // the next poll's store, record without group
  EXPECT_EQ(Cell("select Dev_Wlan_GroupId from DevInfo"), "7");
  EXPECT_EQ(Cell("select Dev_Status from DevInfo"), "1");
  EXPECT_EQ(Cell("select Dev_Upgrade_Status from DevInfo"), "0");
}

// A row whose first store was cut after its INSERT (the UPDATE refused, as
// on a full disk) has no group id; the next store gives it 0, and keeps
// one that is set.
TEST_F(DevInfoDb, StoredRowAlwaysHasAGroupId) {
  // The UPDATE of the first store is refused: only it writes this value.
  ASSERT_TRUE(
      testdb::exec("alter table DevInfo add constraint no_refused check "
                   "(Dev_Sys_TrapIP is null or Dev_Sys_TrapIP <> 'refused')"))
      << testdb::last_error();
  const struct {
    const char *name;
    const char *before;  // SQL value of Dev_Wlan_GroupId after the cut store
    const char *after;
  } cases[] = {
      {"left NULL by the cut store", nullptr, "0"},
      {"empty", "''", "0"},
      {"set", "'7'", "7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Without a row, the next store has to insert first, which is what lets the refused UPDATE
    // leave a half-written row behind.
    ASSERT_TRUE(testdb::exec("delete from DevInfo"));
    DevRecord r = SimpleAp("10.0.0.5", "02:00:00:00:00:05");
    SetRecordField(r.m_dev_trap_addr, "refused");
    ASSERT_EQ(SaveDevInfo(r), kDevSnInvalid);
    ASSERT_EQ(Cell("select count(*) from DevInfo where Dev_Wlan_GroupId is null"), "1");
    // A null pointer keeps the NULL that the cut store left; the other cases put in a quoted SQL
    // value.
    if (c.before) {
      ASSERT_TRUE(testdb::exec(std::string("update DevInfo set Dev_Wlan_GroupId=") + c.before));
    }
    // The constraint accepts this address, so the second store completes, this time on a row that
    // already exists.
    SetRecordField(r.m_dev_trap_addr, "10.0.0.1");
    ASSERT_EQ(SaveDevInfo(r), 167772165u);
    EXPECT_EQ(Cell("select Dev_Wlan_GroupId from DevInfo"), c.after);
  }
}

TEST_F(DevInfoDb, StatusSettersAndTheirEventLines) {
  ASSERT_EQ(SaveDevInfo(SimpleAp("200.1.2.3", "02:00:00:00:00:03")), 3355509251u);
  // Non-zero station counts make a reset visible: setting status "0" clears both, while status "1"
  // leaves them at 5 and 6.
  ASSERT_TRUE(testdb::exec("update DevInfo set Dev_Wlan_Sta_Num='5', Dev_Wlan_Sta_Num_sec='6'"));
  ASSERT_TRUE(
      testdb::exec("insert into DevInfo (Dev_Sn, Dev_MAC, Dev_Status) values (1, '', '1')"));
  devbox::clear_logs();

  // The cases share one row and depend on their order. Once "status 0" has cleared the counts
  // nothing raises them again, so the later cases expect "0".
  struct Case {
    const char *what;
    int (*setter)(const char *, const char *);
    const char *mac;
    const char *value;
    const char *column;
    const char *sta, *sta_sec;
    const char *event;  // nullptr: no event
  } cases[] = {
      {"status 1", SetDevStatusByMac, "02:00:00:00:00:03", "1", "Dev_Status", "5", "6",
       "/bin/herald 5 4 mod#3355509251 >/dev/null 2>&1 &"},
      {"status 0", SetDevStatusByMac, "02:00:00:00:00:03", "0", "Dev_Status", "0", "0",
       "/bin/herald 5 4 mod#3355509251 >/dev/null 2>&1 &"},
      {"upgrade 3", SetDevUpgradeStatus, "02:00:00:00:00:03", "3", "Dev_Upgrade_Status", "0", "0",
       "/bin/herald 5 4 mod#3355509251 >/dev/null 2>&1 &"},
      {"unknown MAC", SetDevStatusByMac, "02:00:00:00:00:99", "1", "Dev_Status", "0", "0",
       "/bin/herald 5 4 mod#0 >/dev/null 2>&1 &"},
      {"empty MAC", SetDevStatusByMac, "", "0", "Dev_Status", "0", "0", nullptr},
      {"empty MAC upgrade", SetDevUpgradeStatus, "", "1", "Dev_Upgrade_Status", "0", "0", nullptr},
  };
  // The values expected in the row, starting from what the store wrote. They move only with cases
  // that use the stored MAC.
  std::string status = "1", upgrade = "0";
  for (const Case &c : cases) {
    devbox::clear_logs();
    int rc = c.setter(c.mac, c.value);
    // An unknown MAC still counts as success and is announced as serial 0; an empty MAC returns -1
    // and announces nothing.
    if (c.event) {
      if (strcmp(c.mac, "02:00:00:00:00:03") == 0)
        (c.setter == SetDevStatusByMac ? status : upgrade) = c.value;
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_TRUE(HasShellLine(c.event)) << c.what;
      // The stand-in itself runs in the background.
      std::string call = std::string(c.event).substr(strlen("/bin/"));
      // "/bin/herald 5 4 mod#0 >/dev/null 2>&1 &" is cut down to "herald 5 4 mod#0", the form in
      // which the call is recorded.
      call = call.substr(0, call.find(" >/dev/null"));
      EXPECT_TRUE(devbox::wait_for_call(call)) << c.what;
    } else {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(aptest::CountShellLinesWith("herald"), 0) << c.what;
    }
    EXPECT_EQ(Cell("select Dev_Status from DevInfo where Dev_Sn=3355509251"), status) << c.what;
    EXPECT_EQ(Cell("select Dev_Upgrade_Status from DevInfo where Dev_Sn=3355509251"), upgrade)
        << c.what;
    EXPECT_EQ(Cell("select Dev_Wlan_Sta_Num from DevInfo where Dev_Sn=3355509251"), c.sta)
        << c.what;
    EXPECT_EQ(Cell("select Dev_Wlan_Sta_Num_sec from DevInfo where Dev_Sn=3355509251"), c.sta_sec)
        << c.what;
    // The row with an empty MAC is never touched.
    EXPECT_EQ(Cell("select Dev_Status from DevInfo where Dev_Sn=1"), "1") << c.what;
  }

  // The cases left the status at "0", so "1" must come from this call.
  SetDevStatusByIp("200.1.2.3", "1");
  EXPECT_EQ(Cell("select Dev_Status from DevInfo where Dev_Sn=3355509251"), "1");
  // GetDevStatus returns 0 for a missing row, an empty MAC and a found row alike, so a preset
  // buffer is the way to see that nothing was read.
  char buf[8] = "keep";
  EXPECT_EQ(GetDevStatus("02:00:00:00:00:99", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(GetDevStatus("", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(GetDevStatus("02:00:00:00:00:03", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1");
  // The read that tells "no row" from a status.
  strcpy(buf, "keep");
  EXPECT_EQ(ReadDevStatus("02:00:00:00:00:99", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(ReadDevStatus("02:00:00:00:00:03", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "1");

  // One row really has an empty MAC; running the delete with "" would remove it, so the call is
  // refused and both rows stay.
  EXPECT_EQ(DeleteDevInfoByMac(""), -1);
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "2");
  EXPECT_EQ(DeleteDevInfoByMac("02:00:00:00:00:03"), 0);
  EXPECT_EQ(Cell("select count(*) from DevInfo"), "1");
  // The log was last cleared before a case without an event, so this also covers the status set by
  // address.
  EXPECT_EQ(aptest::CountShellLinesWith("herald"), 0);  // setter events only
}

TEST_F(DevInfoDb, LoadCutsLongValuesAndZeroesAMissingRow) {
  ASSERT_TRUE(
      testdb::exec("insert into DevInfo (Dev_Sn, Dev_Wlan1_Enable, Dev_MAC, Dev_Name) values "
                   "(0x0A000009, 'abcdefgh', '02:00:00:00:00:0a-and-more-text', NULL)"));
  DevRecord r;
  // The row's serial 0x0A000009 is 167772169, the number of 10.0.0.9.
  ASSERT_EQ(LoadDevInfo(r, 167772169u), 0);
  EXPECT_EQ(r.m_sn, 167772169u);
  // Values are cut to the field width less the terminator: four characters here and nineteen for
  // the MAC. A NULL name loads as empty text.
  EXPECT_STREQ(r.m_vapinfo[0].m_wlan_enable, "abcd");
  EXPECT_STREQ(r.m_dev_mac, "02:00:00:00:00:0a-a");
  EXPECT_STREQ(r.m_dev_name, "");

  memset(&r, 0x55, sizeof r);
  // A missing row is not an error: the load returns 0, and the caller recognises it by a serial of
  // 0.
  EXPECT_EQ(LoadDevInfo(r, 42u), 0);
  DevRecord zero = aptest::Zero();
  // The comparison takes in the whole struct, padding included, so the load must clear the record
  // as one block and not field by field.
  EXPECT_EQ(memcmp(&r, &zero, sizeof r), 0);
}

TEST_F(DevInfoDb, PrimitivesKeepPresetsAndConvertNumbers) {
  int32_t i = -1;
  EXPECT_EQ(
      QueryInt(SqlStatement("select Dev_Status from DevInfo where Dev_MAC='%s'", {"none"}), &i), 0);
  // No row matched, so the preset stays although the call reports success.
  EXPECT_EQ(i, -1);
  // Leading blanks are skipped and the number ends at the first character that is not a digit.
  EXPECT_EQ(QueryInt(SqlStatement("select '  42abc'"), &i), 0);
  EXPECT_EQ(i, 42);
  uint32_t u = 0;
  QueryULong(SqlStatement("select '4000000000'"), &u);
  EXPECT_EQ(u, 4000000000u);
  // A 0x prefix is read as hexadecimal: 1 * 16 + 15 = 31.
  QueryULong(SqlStatement("select '0x1F'"), &u);
  EXPECT_EQ(u, 31u);
  char buf[6] = "keep";
  // A NULL in a row that exists empties the buffer, unlike a missing row, which would leave
  // "keep".
  QueryString(SqlStatement("select NULL"), buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  QueryString(SqlStatement("select 'abcdefgh'"), buf, sizeof buf);
  EXPECT_STREQ(buf, "abcde");
  EXPECT_EQ(CountRows("DevInfo"), 0);
  EXPECT_EQ(CountRows("mysql.user"), -1);  // only the AP tables are counted

  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecSql(SqlStatement("update NoSuchTable set x='%s'", {"1"})), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // message begins with the server's error number.
  EXPECT_EQ(err.rfind("Error 1146: ", 0), 0u) << err;
}

// Every connection talks utf8 with the server, as "SET NAMES utf8" makes it:
// the client's, the connection's and the results' character sets.
TEST_F(DevInfoDb, ConnectionsTalkUtf8) {
  MYSQL conn;
  // 1 means that the connection was made and its character set was set; 0 would be a connection
  // without the character set.
  EXPECT_EQ(ConnectDB(&conn, "localhost", "root", "acconfig"), 1);
  ASSERT_EQ(mysql_query(&conn,
                        "select concat_ws(' ', @@character_set_client, @@character_set_connection,"
                        " @@character_set_results, @@collation_connection)"),
            0);
  MYSQL_RES *res = mysql_store_result(&conn);
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  ASSERT_NE(row, nullptr);
  // The server calls its three-byte utf8 utf8mb3. row points into the result, so it is compared
  // before the result is freed.
  EXPECT_STREQ(row[0], "utf8mb3 utf8mb3 utf8mb3 utf8mb3_general_ci");
  mysql_free_result(res);
  mysql_close(&conn);
}

TEST_F(DevInfoDb, PositionalLoadRefusesATableOfAnotherShape) {
  ASSERT_TRUE(testdb::exec("DROP TABLE DevInfo"));
  ASSERT_TRUE(
      testdb::exec("CREATE TABLE DevInfo (Dev_Sn INT UNSIGNED, Dev_Group TEXT, Dev_Name TEXT)"));
  // A row with the wanted serial exists, so the failure below comes from the table's shape and not
  // from a missing row.
  ASSERT_TRUE(testdb::exec("insert into DevInfo values (5, 'g', 'n')"));
  DevRecord r;
  testing::internal::CaptureStderr();
  EXPECT_NE(LoadDevInfo(r, 5u), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("3 columns, 160 needed"), std::string::npos) << err;
  // r was never initialised, so these two checks show that a refused load clears the record too.
  EXPECT_EQ(r.m_sn, 0u);
  EXPECT_STREQ(r.m_group_name, "");
}

}  // namespace

namespace {

std::string Repeat(const std::string &piece, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += piece;
  return s;
}

// Statements rendered on a live connection: values escaped in place, each
// clause's placeholders matched with its own values, and a mismatch refused
// rather than sent.
TEST_F(DevInfoDb, StatementsRenderValuesIntoTheirOwnClauses) {
  MYSQL conn;
  ASSERT_EQ(ConnectDB(&conn, "localhost", "root", "acconfig"), 1);
  const std::string refused = "(refused)";
  const struct {
    const char *name;
    // Each clause is matched on its own. "a%" followed by "s" would form a valid %s if the texts
    // were joined first, yet it is refused, and so is a value handed to a clause that has no
    // placeholder.
    SqlStatement statement;
    std::string text;
  } cases[] = {
      {"text, number and percent",
       SqlStatement("select '%s',%lu,%d,'100%%'", {"a'b\\c", 4000000000ul, -7}),
       "select 'a\\'b\\\\c',4000000000,-7,'100%'"},
      {"clauses in order",
       SqlStatement("update T set")
           .Add(" a='%s',", {"x"})
           .Add(" b=%d", {2})
           .Add(" where c='%s'", {std::string("q\"")}),
       "update T set a='x', b=2 where c='q\\\"'"},
      {"clauses without placeholders", SqlStatement("a").Add("b").Add("%%c"), "ab%c"},
      {"a long value", SqlStatement("'%s'", {std::string(3000, '\'')}),
       "'" + Repeat("\\'", 3000) + "'"},
      {"value missing", SqlStatement("a='%s' b='%s'", {"1"}), refused},
      {"value left over", SqlStatement("a='%s'", {"1", "2"}), refused},
      {"a value cannot serve another clause", SqlStatement("a='%s'").Add(" b='x'", {"1"}), refused},
      {"number for a text", SqlStatement("a='%s'", {5}), refused},
      {"text for a number", SqlStatement("a=%lu", {"5"}), refused},
      {"a percent at the end of a clause", SqlStatement("a%").Add("s", {"1"}), refused},
      {"unknown directive", SqlStatement("a=%x", {5}), refused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    bool ok = c.statement.Render(&conn, &out);
    // The marker stands for a Render that returns false; out is compared only after success.
    EXPECT_EQ(ok, c.text != refused);
    if (ok) {
      EXPECT_EQ(out, c.text);
    }
  }
  mysql_close(&conn);
}

}  // namespace
