// Group and zero-configuration rows read by position from the private MariaDB.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ap_db_support.h"
#include "db_access.h"
#include "dev_info.h"
#include "wlan_group.h"

using aptest::Zero;

namespace {

// Tables are loaded again before each test, because the tests add rows and even drop or reshape
// tables.
class WlanGroupDb : public testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    aptest::LoadApTables();
  }
};

// A row whose column at position p holds "c<p>" (the id column its number).
std::string RowValues(int id, int columns) {
  // RowValues(3, 4) gives 3,'c1','c2','c3'. The inserts name no columns, so the count must equal
  // the table's width or the statement fails.
  std::string v = std::to_string(id);
  for (int p = 1; p < columns; p++) v += ",'c" + std::to_string(p) + "'";
  return v;
}

TEST_F(WlanGroupDb, GroupColumnsLandInTheirFields) {
  ASSERT_TRUE(testdb::exec("insert into WlanGroupInfo values (" + RowValues(3, 122) + ")"))
      << testdb::last_error();
  DevRecord g;
  ASSERT_EQ(LoadWlanGroupInfo(g, 3), 0);
  // Each text names the position it was read from. VAP blocks are 11 columns wide from position 2,
  // so VAP 8 starts at 2 + 7 * 11 = 79 and the first radio at 90. The second radio starts 16
  // columns later, at 106. BSSID, TX power and timed reboot have no column here and stay empty.
  struct Case {
    const char *field;
    const char *got;
    const char *want;
  } cases[] = {
      {"group id", g.m_wlan_group_id, "3"},
      {"name", g.m_wlan_group_name, "c1"},
      {"VAP1 enable", g.m_vapinfo[0].m_wlan_enable, "c2"},
      {"VAP1 ssid", g.m_vapinfo[0].m_ssid, "c4"},
      {"VAP1 authmode", g.m_vapinfo[0].m_authmode, "c7"},
      {"VAP1 cipher", g.m_vapinfo[0].m_securitycipher, "c8"},
      {"VAP1 psk", g.m_vapinfo[0].m_psk_keystr, "c12"},
      {"VAP8 enable", g.m_vapinfo[7].m_wlan_enable, "c79"},
      {"VAP8 psk", g.m_vapinfo[7].m_psk_keystr, "c89"},
      {"VAP1 bssid", g.m_vapinfo[0].m_bssid, ""},
      {"channel", g.m_channel, "c90"},
      {"rate", g.m_wlan_rate, "c92"},
      {"mode", g.m_wirelessmode, "c96"},
      {"frag", g.m_wlan_frag, "c101"},
      {"max stations", g.m_MaxStanum, "c105"},
      {"channel 2", g.m_channel_sec, "c106"},
      {"mode 2", g.m_wirelessmode_sec, "c112"},
      {"max stations 2", g.m_MaxStanum_sec, "c121"},
      {"TX power", g.m_wlan_txpower, ""},
      {"timed reboot", g.m_TimeRebootEnable, ""},
  };
  for (const Case &c : cases) EXPECT_STREQ(c.got, c.want) << c.field;

  // A missing group returns 0 just like a found one, so the return value cannot tell them apart.
  // Only the cleared record does.
  ASSERT_EQ(LoadWlanGroupInfo(g, 4), 0);  // no such group: all zero
  DevRecord zero = Zero();
  EXPECT_EQ(memcmp(&g, &zero, sizeof g), 0);

  // Two bytes hold one character and the terminator, so "c1" is cut to "c" and still counts as
  // found.
  char name[2] = "k";
  EXPECT_EQ(GetWlanGroupNameById(3, name, sizeof name), 1);
  EXPECT_STREQ(name, "c");
  EXPECT_EQ(GetWlanGroupNameById(4, name, sizeof name), 0);
  DevRecord dev = Zero();
  SetRecordField(dev.m_wlan_group_id, "3");
  // The answer is the device's group id when such a group exists, otherwise 0.
  EXPECT_EQ(FindDevGroupId(dev), 3);
  SetRecordField(dev.m_wlan_group_id, "9");
  EXPECT_EQ(FindDevGroupId(dev), 0);

  // With several groups the name comes from the group with that id.
  ASSERT_TRUE(testdb::exec("insert into WlanGroupInfo values (" + RowValues(7, 122) + ")"));
  // RowValues names both groups "c1", so one needs a name of its own before a lookup that took the
  // wrong row could be noticed.
  ASSERT_TRUE(testdb::exec("update WlanGroupInfo set WlanGroup_Name='seven' where WlanGroup_Id=7"));
  char seven[16] = "";
  EXPECT_EQ(GetWlanGroupNameById(7, seven, sizeof seven), 1);
  EXPECT_STREQ(seven, "seven");
  SetRecordField(dev.m_wlan_group_id, "7");
  EXPECT_EQ(FindDevGroupId(dev), 7);
}

TEST_F(WlanGroupDb, ZeroConfigurationOnlyFromItsRowOne) {
  DevRecord z;
  EXPECT_EQ(LoadWlanZeroCfgGroupInfo(z), 0);  // empty table
  ASSERT_TRUE(testdb::exec("insert into WlanZeroCfgGroupInfo values (" + RowValues(2, 126) + ")"));
  EXPECT_EQ(LoadWlanZeroCfgGroupInfo(z), 0);  // rows, but none with id 1
  // The row with id 1 is added after the one with id 2, so it has to be picked by id and not by
  // being first.
  ASSERT_TRUE(testdb::exec("insert into WlanZeroCfgGroupInfo values (" + RowValues(1, 126) + ")"));
  ASSERT_EQ(LoadWlanZeroCfgGroupInfo(z), 1);
  EXPECT_STREQ(z.m_wlan_group_id, "1");
  // The fourth VAP starts at 2 + 3 * 11 = 35 and its SSID is two columns on, at 37, the same
  // layout as in the group table.
  EXPECT_STREQ(z.m_vapinfo[3].m_ssid, "c37");
  EXPECT_STREQ(z.m_coverage_threshold_sec, "c120");
  // Positions 122 to 125 exist only in this table and follow the 122 columns it shares with the
  // groups.
  EXPECT_STREQ(z.m_TimeRebootEnable, "c122");
  EXPECT_STREQ(z.m_RebootTime, "c123");
  EXPECT_STREQ(z.m_wlan_txpower, "c124");
  EXPECT_STREQ(z.m_wlan_txpower_sec, "c125");
}

// "There is none" settles an AP's configuration check, "it could not be
// read" does not: the two are told apart.
TEST_F(WlanGroupDb, ZeroConfigurationNoneOrNotRead) {
  const struct {
    const char *name;
    std::vector<std::string> setup;
    // The value is 1 for a row that was read, 0 for no row with id 1, and -1 when the table could
    // not be read.
    int read;
  } cases[] = {
      {"empty table", {}, 0},
      {"rows, none with id 1",
       {"insert into WlanZeroCfgGroupInfo values (" + RowValues(2, 126) + ")"},
       0},
      {"row 1", {"insert into WlanZeroCfgGroupInfo values (" + RowValues(1, 126) + ")"}, 1},
      {"no table", {"DROP TABLE WlanZeroCfgGroupInfo"}, -1},
      {"row 1 in a table of another shape",
       {"DROP TABLE WlanZeroCfgGroupInfo", "CREATE TABLE WlanZeroCfgGroupInfo (WlanGroup_Id INT)",
        "insert into WlanZeroCfgGroupInfo values (1)"},
       -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases drop the table, so each one starts from freshly loaded tables.
    aptest::LoadApTables();
    for (const std::string &sql : c.setup) ASSERT_TRUE(testdb::exec(sql)) << testdb::last_error();
    DevRecord z;
    // The record is filled with junk so that the empty SSID expected below proves it was cleared,
    // also when the read failed.
    memset(&z, 0x5a, sizeof z);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadWlanZeroCfg(z), c.read);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.read == 1 ? std::string("c37") : std::string(""), z.m_vapinfo[3].m_ssid);
    // LoadWlanZeroCfgGroupInfo folds -1 into 0, so a caller that must tell an absent row from a
    // failed read needs ReadWlanZeroCfg.
    EXPECT_EQ(LoadWlanZeroCfgGroupInfo(z), c.read == 1 ? 1 : 0);
  }
}

TEST_F(WlanGroupDb, GroupIdListAndTablesOfAnotherShape) {
  std::string rows = "insert into WlanGroupInfo (WlanGroup_Id) values (1)";
  for (int i = 2; i <= 305; i++) rows += ",(" + std::to_string(i) + ")";
  ASSERT_TRUE(testdb::exec(rows));
  WlanGroupIdList ids;
  GetWlanGroupIdList(&ids);
  // The id list stops at 300 entries while the count still reports all 305 rows, so the two
  // numbers may disagree.
  EXPECT_EQ(ids.count, 300);
  EXPECT_EQ(CountWlanGroupInfo(), 305);

  // A zero-configuration table without the four zero-only columns is not
  // read: no half-filled configuration is ever pushed.
  ASSERT_TRUE(testdb::exec("DROP TABLE WlanZeroCfgGroupInfo"));
  // The copied table does contain a row with id 1, so the refusal below comes from its 122 columns
  // and not from a missing row.
  ASSERT_TRUE(testdb::exec("CREATE TABLE WlanZeroCfgGroupInfo AS SELECT * FROM WlanGroupInfo"));
  DevRecord z;
  testing::internal::CaptureStderr();
  EXPECT_EQ(LoadWlanZeroCfgGroupInfo(z), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("122 columns, 126 needed"),
            std::string::npos);

  // A listed group that cannot be loaded is no match, not a group with id 0.
  ASSERT_TRUE(testdb::exec("DROP TABLE WlanGroupInfo"));
  // A single column is enough for listing ids but too few for loading a whole group row.
  ASSERT_TRUE(testdb::exec("CREATE TABLE WlanGroupInfo (WlanGroup_Id INT NOT NULL)"));
  ASSERT_TRUE(testdb::exec("insert into WlanGroupInfo values (5)"));
  DevRecord dev = Zero();
  // A failed load that left a zeroed record would carry id 0 and could seem to match this device,
  // or the lookup of name 0 below.
  SetRecordField(dev.m_wlan_group_id, "0");
  char name[8] = "keep";
  testing::internal::CaptureStderr();
  EXPECT_EQ(FindDevGroupId(dev), 0);
  EXPECT_EQ(GetWlanGroupNameById(0, name, sizeof name), 0);
  SetRecordField(dev.m_wlan_group_id, "5");  // listed, but its row cannot be read
  EXPECT_EQ(FindDevGroupId(dev), 0);
  EXPECT_EQ(GetWlanGroupNameById(5, name, sizeof name), 0);
  // The message shows that the row was refused for its width, and not that the group was simply
  // not found.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1 columns, 122 needed"),
            std::string::npos);
  // A failed lookup leaves the caller's buffer as it was.
  EXPECT_STREQ(name, "keep");
}

}  // namespace
