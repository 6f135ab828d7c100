/*
 * Reads rows of two WLAN configuration tables into a DevRecord by column position, then compares
 * the settings with an AP's record or copies them into it. Groups and the zero configuration share
 * one path: a column map drives ReadGroupRow, CompareWithConfig looks for a difference and
 * ApplyConfig copies, with zero_cfg switching in the extra settings. Records are zeroed before a
 * query, so an empty id or name marks a row that did not arrive. The column maps are the only
 * state kept between calls, and they do not change once built.
 */
#include "wlan_group.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "db_access.h"
#include "dev_info.h"
#include "record_columns.h"

namespace {

// Group and zero-configuration rows, read by position; 93-95 and 109-111 are
// not read. The zero configuration has four columns more (122-125).
std::vector<RecordColumn> GroupColumns(bool zero_cfg) {
  std::vector<RecordColumn> c = {REC_COLUMN(0, m_wlan_group_id), REC_COLUMN(1, m_wlan_group_name)};
  for (unsigned v = 0; v < kMaxVaps; v++) {
    // Eleven columns per VAP follow the id and the name: v = 0 takes 2-12, v = 1 takes 13-23.
    // Since rows are read by position, the offsets below must keep the order of the table's
    // columns.
    unsigned p = 2 + 11 * v;
    c.push_back(VAP_COLUMN(p + 0, v, m_wlan_enable));
    c.push_back(VAP_COLUMN(p + 1, v, m_wlan_hide_ssid));
    c.push_back(VAP_COLUMN(p + 2, v, m_ssid));
    c.push_back(VAP_COLUMN(p + 3, v, m_vlanid));
    c.push_back(VAP_COLUMN(p + 4, v, m_security));
    c.push_back(VAP_COLUMN(p + 5, v, m_authmode));
    c.push_back(VAP_COLUMN(p + 6, v, m_securitycipher));
    c.push_back(VAP_COLUMN(p + 7, v, m_wep_keytype));
    c.push_back(VAP_COLUMN(p + 8, v, m_wep_keystr));
    c.push_back(VAP_COLUMN(p + 9, v, m_psk_keytype));
    c.push_back(VAP_COLUMN(p + 10, v, m_psk_keystr));
  }
  const std::vector<RecordColumn> radio = {
      REC_COLUMN(90, m_channel),
      REC_COLUMN(91, m_wlan_isolate),
      REC_COLUMN(92, m_wlan_rate),
      REC_COLUMN(96, m_wirelessmode),
      REC_COLUMN(97, m_wlan_bw),
      REC_COLUMN(98, m_wlan_ampdu),
      REC_COLUMN(99, m_wlan_beacon_interval),
      REC_COLUMN(100, m_wlan_rts),
      REC_COLUMN(101, m_wlan_frag),
      REC_COLUMN(102, m_wlan_shortGI),
      REC_COLUMN(103, m_wlan_rxoption),
      REC_COLUMN(104, m_coverage_threshold),
      REC_COLUMN(105, m_MaxStanum),
  };
  // The offset 16 shifts the positions above, so 90 becomes 106 and 105 becomes 121.
  AddRadioColumns(&c, radio, 16);  // radio 2: 106-121
  if (zero_cfg) {
    const std::vector<RecordColumn> extra = {
        REC_COLUMN(122, m_TimeRebootEnable),
        REC_COLUMN(123, m_RebootTime),
        REC_COLUMN(124, m_wlan_txpower),
        REC_COLUMN(125, m_wlan_txpower_sec),
    };
    c.insert(c.end(), extra.begin(), extra.end());
  }
  return c;
}

// Built on the first call and kept until the program ends, so LoadCtx can hold a pointer to it.
const std::vector<RecordColumn> &GroupMap() {
  static const std::vector<RecordColumn> m = GroupColumns(false);
  return m;
}

const std::vector<RecordColumn> &ZeroCfgMap() {
  static const std::vector<RecordColumn> m = GroupColumns(true);
  return m;
}

struct LoadCtx {
  DevRecord *rec;
  const std::vector<RecordColumn> *map;
  // Tells a query that ran without finding a row from one that delivered it; only ReadWlanZeroCfg
  // looks at it.
  bool got_row;
};

// Row callback for QueryRows: p must point to the LoadCtx the loader passed. A second row would be
// read into the same record.
void ReadGroupRow(const char *const *values, void *p) {
  LoadCtx *ctx = static_cast<LoadCtx *>(p);
  ReadRecordColumns(ctx->rec, values, *ctx->map);
  ctx->got_row = true;
}

// Compares text, not numbers: "1" and "01" differ.
bool Same(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The settings of a VAP that a group governs; keys only when the group's
// security uses them.
bool VapDiffers(const VapRecord &d, const VapRecord &g) {
  if (!Same(d.m_wlan_enable, g.m_wlan_enable) || !Same(d.m_wlan_hide_ssid, g.m_wlan_hide_ssid) ||
      !Same(d.m_ssid, g.m_ssid) || !Same(d.m_vlanid, g.m_vlanid) ||
      !Same(d.m_security, g.m_security) || !Same(d.m_securitycipher, g.m_securitycipher) ||
      !Same(d.m_authmode, g.m_authmode))
    return true;
  // The WEP fields count only for cipher 1 or 2, so a leftover key under another cipher is no
  // difference. An empty text gives 0 and skips them.
  int cipher = atoi(g.m_securitycipher);
  if ((cipher == 1 || cipher == 2) &&
      (!Same(d.m_wep_keytype, g.m_wep_keytype) || !Same(d.m_wep_keystr, g.m_wep_keystr)))
    return true;
  if (atoi(g.m_authmode) == 1 &&
      (!Same(d.m_psk_keytype, g.m_psk_keytype) || !Same(d.m_psk_keystr, g.m_psk_keystr)))
    return true;
  return false;
}

// Compares VAPs and radios as a group does; `zero_cfg` adds the TX powers
// and the timed reboot.
int CompareWithConfig(const DevRecord &dev, const DevRecord &cfg, bool zero_cfg) {
  int radio_num = atoi(dev.m_wlan_radio_num);
  // The AP's own radio number decides, not the configuration's: with 4, only the first four VAPs
  // are compared.
  int vaps = radio_num == 4 ? 4 : kMaxVaps;
  for (int i = 0; i < vaps; i++)
    if (VapDiffers(dev.m_vapinfo[i], cfg.m_vapinfo[i])) return 1;

#define DIFF(f) (!Same(dev.f, cfg.f))
  // Rate and rxoption are copied by ApplyConfig but not compared, so a difference in them alone
  // gives 0.
  if (DIFF(m_wlan_ampdu) || DIFF(m_wlan_isolate) || DIFF(m_wlan_beacon_interval) ||
      DIFF(m_wlan_rts) || DIFF(m_wlan_frag) || DIFF(m_wlan_shortGI) || DIFF(m_coverage_threshold) ||
      (zero_cfg && DIFF(m_wlan_txpower)))
    return 1;
  // Second-radio settings count only when the radio number is 8; for other values they may differ
  // without effect.
  if (radio_num == 8 &&
      (DIFF(m_wlan_ampdu_sec) || DIFF(m_wlan_isolate_sec) || DIFF(m_wlan_beacon_interval_sec) ||
       DIFF(m_wlan_rts_sec) || DIFF(m_wlan_frag_sec) || DIFF(m_wlan_shortGI_sec) ||
       DIFF(m_coverage_threshold_sec) || (zero_cfg && DIFF(m_wlan_txpower_sec))))
    return 1;
  if (zero_cfg && (DIFF(m_TimeRebootEnable) || DIFF(m_RebootTime))) return 1;
#undef DIFF
  return 0;
}

void ApplyConfig(DevRecord &dev, const DevRecord &cfg, bool zero_cfg) {
// Copies the whole field, including bytes behind the NUL; dev and cfg are both DevRecords, so the
// sizes agree.
#define COPY(f) memcpy(dev.f, cfg.f, sizeof dev.f)
  for (int i = 0; i < kMaxVaps; i++) {
    VapRecord &d = dev.m_vapinfo[i];
    const VapRecord &g = cfg.m_vapinfo[i];
#define COPYVAP(f) memcpy(d.f, g.f, sizeof d.f)
    COPYVAP(m_wlan_enable);
    COPYVAP(m_wlan_hide_ssid);
    COPYVAP(m_ssid);
    COPYVAP(m_vlanid);
    COPYVAP(m_security);
    COPYVAP(m_securitycipher);
    COPYVAP(m_authmode);
    COPYVAP(m_wep_keytype);
    COPYVAP(m_wep_keystr);
    COPYVAP(m_psk_keytype);
    COPYVAP(m_psk_keystr);
#undef COPYVAP
  }
  COPY(m_wlan_ampdu);
  COPY(m_wlan_isolate);
  COPY(m_wlan_rate);
  COPY(m_wlan_beacon_interval);
  COPY(m_wlan_rts);
  COPY(m_wlan_frag);
  COPY(m_wlan_shortGI);
  COPY(m_wlan_rxoption);
  COPY(m_coverage_threshold);
  // A group leaves the AP's channel as it is; only the zero configuration sets it.
  if (zero_cfg) COPY(m_channel);
  COPY(m_extra1);
  COPY(m_extra2);
  COPY(m_extra3);
  COPY(m_wlan_ampdu_sec);
  COPY(m_wlan_isolate_sec);
  COPY(m_wlan_rate_sec);
  COPY(m_wlan_beacon_interval_sec);
  COPY(m_wlan_rts_sec);
  COPY(m_wlan_frag_sec);
  COPY(m_wlan_shortGI_sec);
  COPY(m_wlan_rxoption_sec);
  COPY(m_coverage_threshold_sec);
  if (zero_cfg) {
    COPY(m_channel_sec);
    COPY(m_TimeRebootEnable);
    COPY(m_RebootTime);
    COPY(m_wlan_txpower);
    COPY(m_wlan_txpower_sec);
  }
#undef COPY
}

}  // namespace

int LoadWlanGroupInfo(DevRecord &rec, int32_t group_id) {
  // The query succeeds even when no row has the id; the zeroed record then lets callers notice, as
  // AssignGroup does by the empty name.
  memset(&rec, 0, sizeof rec);
  LoadCtx ctx{&rec, &GroupMap(), false};
  return QueryRows(SqlStatement("select * from WlanGroupInfo where WlanGroup_Id='%d';",
                                {static_cast<int>(group_id)}),
                   ColumnsNeeded(GroupMap()), ReadGroupRow, &ctx);
}

int ReadWlanZeroCfg(DevRecord &rec) {
  memset(&rec, 0, sizeof rec);
  // Separates an empty table (0) from a failed count (negative) before the row is queried.
  int rows = CountRows("WlanZeroCfgGroupInfo");
  if (rows == 0) return 0;
  if (rows < 0) return -1;
  LoadCtx ctx{&rec, &ZeroCfgMap(), false};
  int status = QueryRows(SqlStatement("select * from WlanZeroCfgGroupInfo where WlanGroup_Id='1';"),
                         ColumnsNeeded(ZeroCfgMap()), ReadGroupRow, &ctx);
  // A row may have been read before the failure, so the record is cleared again.
  if (status != 0) {
    memset(&rec, 0, sizeof rec);
    return -1;
  }
  return ctx.got_row ? 1 : 0;
}

// Folds the failure result -1 into 0; the record is all zero in both cases.
int LoadWlanZeroCfgGroupInfo(DevRecord &rec) { return ReadWlanZeroCfg(rec) == 1 ? 1 : 0; }

int CompareDevInfoWithGroupInfo(DevRecord dev, DevRecord group) {
  // Ids are compared as numbers, so "03" matches "3". Different groups count as a difference
  // without looking at the settings.
  if (atoi(dev.m_wlan_group_id) != atoi(group.m_wlan_group_id)) {
    printf("%s %d\n", "CompareDevInfoWithGroupInfo", 227);
    return 1;
  }
  return CompareWithConfig(dev, group, false);
}

int CompareDevInfoWithZeroCfg(DevRecord dev, DevRecord zero) {
  return CompareWithConfig(dev, zero, true);
}

void ApplyGroupToDevInfo(DevRecord &dev, const DevRecord &group) {
  // Taking over the id makes a later CompareDevInfoWithGroupInfo with this group get past its id
  // check.
  memcpy(dev.m_wlan_group_id, group.m_wlan_group_id, sizeof dev.m_wlan_group_id);
  ApplyConfig(dev, group, false);
}

// The AP's group id stays untouched, unlike in ApplyGroupToDevInfo.
void ApplyZeroCfgToDevInfo(DevRecord &dev, const DevRecord &zero) { ApplyConfig(dev, zero, true); }

// Loads the group with this id when the list of group ids holds it: a loaded
// group's id is the id it was loaded by, so the list itself tells which group
// matches and only that one is read. A group whose load failed or whose row is
// gone since the list was read is no match.
static bool LoadListedGroup(DevRecord &group, int32_t id) {
  WlanGroupIdList ids;
  GetWlanGroupIdList(&ids);
  // A load that returns 0 may still have found no row, which the empty id text reveals.
  for (int i = 0; i < ids.count; i++)
    if (ids.values[i] == id)
      return LoadWlanGroupInfo(group, id) == 0 && group.m_wlan_group_id[0] != '\0';
  // An unlisted id leaves group unwritten, so callers may read it only after true.
  return false;
}

int FindDevGroupId(DevRecord dev) {
  int wanted = atoi(dev.m_wlan_group_id);
  DevRecord group;
  return LoadListedGroup(group, wanted) ? wanted : 0;
}

int GetWlanGroupNameById(int32_t group_id, char *name, size_t size) {
  DevRecord group;
  // On 0 the caller's name buffer is not written.
  if (!LoadListedGroup(group, group_id)) return 0;
  SetRecordFieldN(name, size, group.m_wlan_group_name);
  return 1;
}
