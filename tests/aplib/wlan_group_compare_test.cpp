/*
 * Checks when a device record counts as different from its group or from the zero configuration,
 * and what applying either one copies into it. Each comparison case starts from an agreeing pair,
 * changes a field or two and runs both comparers on the same records. The group comparison looks
 * at the group id but not at TX power or timed reboot; the zero comparison does the reverse. The
 * apply test then shows that a record just updated compares as equal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "dev_record.h"
#include "wlan_group.h"

namespace {

// A device and a group that agree on everything a group governs.
void MakePair(DevRecord *dev, DevRecord *grp, const char *radio_num) {
  // Zeroing both records first makes the fields that are not set below equal as empty text.
  memset(dev, 0, sizeof *dev);
  memset(grp, 0, sizeof *grp);
  // Only the device gets a radio count. The group's stays empty, so the count that steers the
  // comparison has to come from the device.
  SetRecordField(dev->m_wlan_radio_num, radio_num);
  for (DevRecord *r : {dev, grp}) {
    SetRecordField(r->m_wlan_group_id, "3");
    for (int i = 0; i < kMaxVaps; i++) {
      VapRecord &v = r->m_vapinfo[i];
      // VAPs are numbered from 1 in the text, so index 6 holds "ssid7". Distinct names would
      // reveal a copy into the wrong slot.
      std::string n = std::to_string(i + 1);
      SetRecordField(v.m_wlan_enable, "1");
      SetRecordField(v.m_ssid, ("ssid" + n).c_str());
      SetRecordField(v.m_security, "2");
      // Cipher 0 and authmode 0 switch the key comparisons off. A case about keys has to raise
      // these values itself.
      SetRecordField(v.m_securitycipher, "0");
      SetRecordField(v.m_authmode, "0");
      SetRecordField(v.m_wep_keystr, "wep");
      SetRecordField(v.m_psk_keystr, "psk");
    }
    SetRecordField(r->m_wlan_rts, "2347");
    SetRecordField(r->m_wlan_rts_sec, "2347");
    SetRecordField(r->m_TimeRebootEnable, "1");
  }
}

// In both expected results 1 means the records differ and 0 means they agree.
struct Case {
  const char *name;
  const char *radio_num;
  std::function<void(DevRecord &dev, DevRecord &grp)> change;
  int vs_group;
  int vs_zero;
};

TEST(WlanGroupCompare, EdgeCases) {
  // Index 5 is the sixth VAP: it is ignored at count 4 but compared at 8 and also at 2, so the
  // count is not used as a plain loop limit. The second radio is compared at 8 and ignored at both
  // 4 and 2. Group ids are compared as numbers, so "03" equals "3".
  const Case cases[] = {
      {"identical", "8", [](DevRecord &, DevRecord &) {}, 0, 0},
      {"VAP 6 differs, count 4", "4",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_vapinfo[5].m_ssid, "other"); }, 0, 0},
      {"VAP 6 differs, count 8", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_vapinfo[5].m_ssid, "other"); }, 1, 1},
      {"VAP 6 differs, count 2", "2",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_vapinfo[5].m_ssid, "other"); }, 1, 1},
      {"radio 2 differs, count 4", "4",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_rts_sec, "1"); }, 0, 0},
      {"radio 2 differs, count 8", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_rts_sec, "1"); }, 1, 1},
      {"radio 2 differs, count 2", "2",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_rts_sec, "1"); }, 0, 0},
      {"radio 1 frag differs", "4",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_frag, "256"); }, 1, 1},
      {"group id differs", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_group_id, "0"); }, 1, 0},
      {"group id same number", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_group_id, "03"); }, 0, 0},
      {"WEP key, cipher 0", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_vapinfo[0].m_wep_keystr, "x"); }, 0, 0},
      {"WEP key, cipher 1", "8",
       [](DevRecord &d, DevRecord &g) {
         // The cipher is raised on both sides so that the key remains the only difference. With
         // cipher 0 the same key change goes unnoticed.
         SetRecordField(d.m_vapinfo[0].m_securitycipher, "1");
         SetRecordField(g.m_vapinfo[0].m_securitycipher, "1");
         SetRecordField(d.m_vapinfo[0].m_wep_keystr, "x");
       },
       1, 1},
      {"WEP type, cipher 2", "8",
       [](DevRecord &d, DevRecord &g) {
         // The WEP key type counts too, here with cipher 2 and on another VAP.
         SetRecordField(d.m_vapinfo[1].m_securitycipher, "2");
         SetRecordField(g.m_vapinfo[1].m_securitycipher, "2");
         SetRecordField(d.m_vapinfo[1].m_wep_keytype, "1");
       },
       1, 1},
      {"PSK, authmode 0", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_vapinfo[0].m_psk_keystr, "x"); }, 0, 0},
      {"PSK, authmode 1", "8",
       [](DevRecord &d, DevRecord &g) {
         // Authmode 1 brings the PSK fields into the comparison, and the key type alone is enough
         // to make the records differ.
         SetRecordField(d.m_vapinfo[0].m_authmode, "1");
         SetRecordField(g.m_vapinfo[0].m_authmode, "1");
         SetRecordField(d.m_vapinfo[0].m_psk_keytype, "2");
       },
       1, 1},
      {"BSSID differs", "8",
       [](DevRecord &d, DevRecord &) {
         // The BSSID belongs to the device: neither comparer looks at it, and neither apply
         // function overwrites it.
         SetRecordField(d.m_vapinfo[0].m_bssid, "02:00:00:00:00:01");
       },
       0, 0},
      {"channel differs", "8",
       [](DevRecord &d, DevRecord &) {
         // A different channel alone is no mismatch for either comparer, although
         // ApplyZeroCfgToDevInfo does copy the channels.
         SetRecordField(d.m_channel, "6");
         SetRecordField(d.m_channel_sec, "36");
       },
       0, 0},
      {"TX power differs", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_txpower, "20"); }, 0, 1},
      {"radio 2 TX power differs", "8",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_wlan_txpower_sec, "20"); }, 0, 1},
      {"rate, mode, bw, rxoption, max stations differ", "8",
       [](DevRecord &d, DevRecord &) {
         // All five fields change at once because none of them may count. If one began to matter,
         // this case would fail without telling which.
         SetRecordField(d.m_wlan_rate, "1");
         SetRecordField(d.m_wirelessmode, "1");
         SetRecordField(d.m_wlan_bw, "1");
         SetRecordField(d.m_wlan_rxoption, "1");
         SetRecordField(d.m_MaxStanum, "1");
       },
       0, 0},
      {"timed reboot differs, count 4", "4",
       [](DevRecord &d, DevRecord &) { SetRecordField(d.m_RebootTime, "3"); }, 0, 1},
  };
  for (const Case &c : cases) {
    // A fresh pair per case keeps one change from leaking into the next.
    DevRecord dev, grp;
    MakePair(&dev, &grp, c.radio_num);
    c.change(dev, grp);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CompareDevInfoWithGroupInfo(dev, grp), c.vs_group) << c.name;
    std::string printed = testing::internal::GetCapturedStdout();
    // The trace line is expected only when the device's group id is the text "0", which the "group
    // id differs" case sets. The other cases must print nothing.
    EXPECT_EQ(printed,
              strcmp(dev.m_wlan_group_id, "0") == 0 ? "CompareDevInfoWithGroupInfo 227\n" : "")
        << c.name;
    EXPECT_EQ(CompareDevInfoWithZeroCfg(dev, grp), c.vs_zero) << c.name;
  }
}

TEST(WlanGroupApply, GroupKeepsDeviceOwnRadioSettings) {
  DevRecord dev, grp;
  MakePair(&dev, &grp, "8");
  SetRecordField(dev.m_wlan_group_id, "0");
  SetRecordField(dev.m_vapinfo[0].m_bssid, "02:00:00:00:00:01");
  SetRecordField(dev.m_vapinfo[6].m_ssid, "old");
  SetRecordField(dev.m_channel, "6");
  SetRecordField(dev.m_channel_sec, "36");
  SetRecordField(dev.m_wlan_txpower, "20");
  SetRecordField(dev.m_wlan_txpower_sec, "17");
  SetRecordField(dev.m_RebootTime, "4");
  // These values differ from the device's own, so the checks below can tell a kept field from a
  // copied one.
  SetRecordField(grp.m_channel, "11");
  SetRecordField(grp.m_channel_sec, "44");
  SetRecordField(grp.m_wlan_txpower, "5");
  SetRecordField(grp.m_wlan_txpower_sec, "6");
  SetRecordField(grp.m_wlan_rate, "54");
  SetRecordField(grp.m_wlan_rxoption_sec, "2");
  SetRecordField(grp.m_extra2, "spare");
  SetRecordField(grp.m_RebootTime, "7");

  // Both applications work on copies of the same device, so the second does not see the effects of
  // the first.
  DevRecord byGroup = dev;
  ApplyGroupToDevInfo(byGroup, grp);
  // The device joins the group by taking its id, and takes the SSIDs, rate and spare field along
  // with it. Its BSSID, channels, TX power and reboot time stay its own.
  EXPECT_STREQ(byGroup.m_wlan_group_id, "3");
  EXPECT_STREQ(byGroup.m_vapinfo[0].m_bssid, "02:00:00:00:00:01");
  EXPECT_STREQ(byGroup.m_vapinfo[6].m_ssid, "ssid7");
  EXPECT_STREQ(byGroup.m_channel, "6");
  EXPECT_STREQ(byGroup.m_channel_sec, "36");
  EXPECT_STREQ(byGroup.m_wlan_txpower, "20");
  EXPECT_STREQ(byGroup.m_wlan_txpower_sec, "17");
  EXPECT_STREQ(byGroup.m_RebootTime, "4");
  EXPECT_STREQ(byGroup.m_wlan_rate, "54");
  EXPECT_STREQ(byGroup.m_wlan_rxoption_sec, "2");
  EXPECT_STREQ(byGroup.m_extra2, "spare");
  testing::internal::CaptureStdout();
  // Applying must settle the comparison. If a compared field were not copied, the device would
  // look different again after every update.
  EXPECT_EQ(CompareDevInfoWithGroupInfo(byGroup, grp), 0);
  testing::internal::GetCapturedStdout();

  DevRecord byZero = dev;
  ApplyZeroCfgToDevInfo(byZero, grp);
  // The id ends as "0" although the source record says "3". Channels, TX power and reboot time now
  // come from the source, unlike in the group case.
  EXPECT_STREQ(byZero.m_wlan_group_id, "0");
  EXPECT_STREQ(byZero.m_vapinfo[0].m_bssid, "02:00:00:00:00:01");
  EXPECT_STREQ(byZero.m_channel, "11");
  EXPECT_STREQ(byZero.m_channel_sec, "44");
  EXPECT_STREQ(byZero.m_wlan_txpower, "5");
  EXPECT_STREQ(byZero.m_wlan_txpower_sec, "6");
  EXPECT_STREQ(byZero.m_RebootTime, "7");
  EXPECT_EQ(CompareDevInfoWithZeroCfg(byZero, grp), 0);
}

}  // namespace
