/*
 * Moves DevInfo rows to and from DevRecord structures: a row is read by column position, and a
 * record goes back as one long UPDATE. The row key is the number made from the AP's IPv4 address.
 * A store works out that key, looks for the row, inserts a bare one if needed, rewrites it and
 * then starts the event program. The group update uses the same UPDATE builder with other choices
 * and starts no event.
 */
#include "dev_info.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db_access.h"
#include "outside_programs.h"
#include "record_columns.h"
#include "settings.h"
#include "text_conv.h"
#include "value_checks.h"

namespace {

// DevInfo is read by position; positions 116-118, 136-138 and 155 are not
// read, nor anything after 159 (Dev_IPSUM stands at 160).
const std::vector<RecordColumn> &DevInfoColumns() {
  static const std::vector<RecordColumn> columns = [] {
    std::vector<RecordColumn> c = {
        REC_COLUMN(1, m_group_name),      REC_COLUMN(2, m_dev_name),
        REC_COLUMN(3, m_dev_ip),          REC_COLUMN(4, m_dev_subnet),
        REC_COLUMN(5, m_dev_gw),          REC_COLUMN(6, m_dev_dns1),
        REC_COLUMN(7, m_dev_dns2),        REC_COLUMN(8, m_dev_mac),
        REC_COLUMN(9, m_onlinetime),      REC_COLUMN(10, m_sw_name),
        REC_COLUMN(11, m_sw_ver),         REC_COLUMN(12, m_dev_Manufacture),
        REC_COLUMN(13, m_dev_modelname),  REC_COLUMN(14, m_wlan_group_id),
        REC_COLUMN(15, m_wlan_radio_num),
    };
    for (unsigned v = 0; v < kMaxVaps; v++) {
      // Each VAP takes 12 columns from position 16 on: index 0 fills 16-27 and index 7 fills
      // 100-111, so the radio columns can start at 112.
      unsigned p = 16 + 12 * v;
      // The columns hold authmode before cipher; the record the other way round.
      c.push_back(VAP_COLUMN(p + 0, v, m_wlan_enable));
      c.push_back(VAP_COLUMN(p + 1, v, m_wlan_hide_ssid));
      c.push_back(VAP_COLUMN(p + 2, v, m_ssid));
      c.push_back(VAP_COLUMN(p + 3, v, m_vlanid));
      c.push_back(VAP_COLUMN(p + 4, v, m_bssid));
      c.push_back(VAP_COLUMN(p + 5, v, m_security));
      c.push_back(VAP_COLUMN(p + 6, v, m_authmode));
      c.push_back(VAP_COLUMN(p + 7, v, m_securitycipher));
      c.push_back(VAP_COLUMN(p + 8, v, m_wep_keytype));
      c.push_back(VAP_COLUMN(p + 9, v, m_wep_keystr));
      c.push_back(VAP_COLUMN(p + 10, v, m_psk_keytype));
      c.push_back(VAP_COLUMN(p + 11, v, m_psk_keystr));
    }
    const std::vector<RecordColumn> radio = {
        REC_COLUMN(112, m_channel),         REC_COLUMN(113, m_current_channel),
        REC_COLUMN(114, m_wlan_isolate),    REC_COLUMN(115, m_wlan_rate),
        REC_COLUMN(119, m_wirelessmode),    REC_COLUMN(120, m_wlan_bw),
        REC_COLUMN(121, m_wlan_ampdu),      REC_COLUMN(122, m_wlan_beacon_interval),
        REC_COLUMN(123, m_wlan_rts),        REC_COLUMN(124, m_wlan_frag),
        REC_COLUMN(125, m_wlan_shortGI),    REC_COLUMN(126, m_wlan_txpower),
        REC_COLUMN(127, m_wlan_maxtxpower), REC_COLUMN(128, m_stanum),
        REC_COLUMN(129, m_wlan_rxoption),   REC_COLUMN(130, m_coverage_threshold),
        REC_COLUMN(131, m_MaxStanum),
    };
    // The second radio repeats the layout 20 positions later: m_channel at 112 has its partner at
    // 132, and the unread 116-118 come back as 136-138.
    AddRadioColumns(&c, radio, 20);  // radio 2: 132-151
    const std::vector<RecordColumn> tail = {
        REC_COLUMN(152, m_dev_trap_addr),      REC_COLUMN(153, m_dev_status),
        REC_COLUMN(154, m_dev_ip_assign),      REC_COLUMN(156, m_CurrentTime),
        REC_COLUMN(157, m_TimeRebootEnable),   REC_COLUMN(158, m_RebootTime),
        REC_COLUMN(159, m_dev_upgrade_status),
    };
    c.insert(c.end(), tail.begin(), tail.end());
    return c;
  }();
  return columns;
}

// Decides three things in BuildFullUpdate: how the group id is written, whether SSIDs are
// converted, and whether the two status columns are reset.
enum class UpdateKind {
  kStoreNewRow,       // SaveDevInfo of a row it just inserted
  kStoreExistingRow,  // SaveDevInfo of a row that was there
  kWithGroup,         // UpdateDevInfoWithGroup
};

// The radio clauses of the full UPDATE; suffix "" for radio 1, "_sec" for 2.
struct RadioClause {
  const char *column;
  const char *tail;  // what follows the closing quote
  size_t offset;     // of the radio-1 field
};

#define RADIO(column, tail, field) \
  RadioClause { column, tail, offsetof(DevRecord, field) }
const RadioClause kRadioClauses[] = {
    RADIO("Dev_Wlan_Channel", ",", m_channel),
    RADIO("Dev_Wlan_Current_Channel", ",", m_current_channel),
    RADIO("Dev_Wlan_Isolate", ",", m_wlan_isolate),
    RADIO("Dev_Wlan_Rate", ",", m_wlan_rate),
    RADIO("Dev_Wlan_Mode", ",", m_wirelessmode),
    RADIO("Dev_Wlan_Bw", ",", m_wlan_bw),
    RADIO("Dev_Wlan_Ampdu", ",", m_wlan_ampdu),
    RADIO("Dev_Wlan_Beacon_Inertval", ",", m_wlan_beacon_interval),
    RADIO("Dev_Wlan_Rts", ",", m_wlan_rts),
    RADIO("Dev_Wlan_Cts", ",", m_wlan_frag),
    RADIO("Dev_Wlan_ShortGI", ",", m_wlan_shortGI),
    RADIO("Dev_Wlan_Txpower", ",", m_wlan_txpower),
    RADIO("Dev_Wlan_MaxTxpower", ",", m_wlan_maxtxpower),
    RADIO("Dev_Wlan_Sta_Num", ", ", m_stanum),
    RADIO("Dev_Wlan_RxOption", ", ", m_wlan_rxoption),
    RADIO("Dev_Wlan_MaxStaNum", ", ", m_MaxStanum),
    RADIO("Dev_Wlan_CoverageThreshold", ", ", m_coverage_threshold),
};
#undef RADIO

// Finds the second radio's field by adding a fixed distance to the first one's offset. This holds
// only while both radio blocks in DevRecord list the same fields in the same order and widths: 17
// fields of 5 bytes plus the 105 bytes of time fields between the blocks put each pair 190 bytes
// apart.
const char *RadioField(const DevRecord &rec, size_t radio1_offset, bool second) {
  return reinterpret_cast<const char *>(&rec) + radio1_offset + (second ? kSecondRadioShift : 0);
}

// Builds the UPDATE clause by clause. Each assignment ends in a comma except the trap address, so
// a new clause has to go above that one.
SqlStatement BuildFullUpdate(const DevRecord &rec, uint32_t sn, UpdateKind kind) {
  unsigned long ipsum = DevSnOfAddress(rec.m_dev_ip);
  SqlStatement s("update DevInfo set ");
  // An AP's name and group are stored as it reports them, made storable: a
  // stray byte must not keep the AP from coming under management.
  char group[sizeof rec.m_group_name], name[sizeof rec.m_dev_name];
  ToStorableUtf8(rec.m_group_name, group, sizeof group - 1);
  ToStorableUtf8(rec.m_dev_name, name, sizeof name - 1);
  s.Add(" Dev_Group='%s',", {group});
  s.Add(" Dev_Name='%s',", {name});
  s.Add(" Dev_IP_Assign='%s',", {rec.m_dev_ip_assign});
  s.Add(" Dev_Ipaddress='%s',", {rec.m_dev_ip});
  s.Add(" Dev_IPSUM='%lu',", {ipsum});
  s.Add(" Dev_Subnet='%s',", {rec.m_dev_subnet});
  s.Add(" Dev_Gateway='%s',", {rec.m_dev_gw});
  s.Add(" Dev_Dns1='%s',", {rec.m_dev_dns1});
  s.Add(" Dev_Dns2='%s',", {rec.m_dev_dns2});
  s.Add(" Dev_MAC='%s',", {rec.m_dev_mac});
  s.Add(" Dev_OnlineTime='%s',", {rec.m_onlinetime});
  s.Add(" Dev_SwVer='%s',", {rec.m_sw_ver});
  s.Add(" Dev_SwName='%s',", {rec.m_sw_name});
  s.Add(" Dev_Model_Name='%s',", {rec.m_dev_modelname});
  s.Add(" Dev_CurrentDateTime='%s',", {rec.m_CurrentTime});
  s.Add(" Dev_RebootTime_Enable='%s',", {rec.m_TimeRebootEnable});
  s.Add(" Dev_RebootTime='%s',", {rec.m_RebootTime});
  s.Add(" Dev_Manufacture='%s',", {rec.m_dev_Manufacture});
  // A periodic store must not wipe the group the management pages assigned:
  // the group id is reset only on the row's first store. A row whose first
  // store did not get this far (inserted, then the UPDATE failed) has none
  // yet: it gets 0, a set one stays.
  if (kind == UpdateKind::kStoreNewRow) s.Add(" Dev_Wlan_GroupId='0', ");
  // nullif turns '' into NULL and coalesce turns NULL into '0', so '' and NULL both become '0'
  // while an assigned '3' stays '3'.
  if (kind == UpdateKind::kStoreExistingRow)
    s.Add(" Dev_Wlan_GroupId=coalesce(nullif(Dev_Wlan_GroupId,''),'0'),");
  if (kind == UpdateKind::kWithGroup) s.Add(" Dev_Wlan_GroupId='%s',", {rec.m_wlan_group_id});
  s.Add(" Dev_Wlan_Radio_Num='%s',", {rec.m_wlan_radio_num});

  // Only the VAPs the record counts are written: with a count of 4, the columns of VAPs 5 to 8
  // keep what they held. A larger count is capped at 8 to stay inside m_vapinfo.
  int vaps = VapCount(rec);
  for (int i = 0; i < vaps; i++) {
    const VapRecord &v = rec.m_vapinfo[i];
    int n = i + 1;
    // Texts from the AP are GB2312 except the SSIDs of VAP 1 and 5; a record
    // that had a group applied already holds database (UTF-8) texts.
    char ssid[kSsidUtf8Max + 1];
    const char *ssid_text = v.m_ssid;
    if (kind != UpdateKind::kWithGroup && SsidIsConverted(i)) {
      Gb2312ToUtf8(v.m_ssid, strlen(v.m_ssid), ssid, kSsidUtf8Max);
      ssid_text = ssid;
    }
    s.Add(" Dev_Wlan%d_Enable='%s',", {n, v.m_wlan_enable});
    s.Add(" Dev_Wlan%d_Hide_Ssid='%s',", {n, v.m_wlan_hide_ssid});
    s.Add(" Dev_Wlan%d_Ssid='%s',", {n, ssid_text});
    s.Add(" Dev_Wlan%d_VlanId='%s',", {n, v.m_vlanid});
    s.Add(" Dev_Wlan%d_Bssid='%s',", {n, v.m_bssid});
    s.Add(" Dev_Wlan%d_Security='%s',", {n, v.m_security});
    s.Add(" Dev_Wlan%d_Authmode='%s',", {n, v.m_authmode});
    s.Add(" Dev_Wlan%d_Securitycipher='%s',", {n, v.m_securitycipher});
    s.Add("Dev_Wlan%d_Wep_Type='%s',", {n, v.m_wep_keytype});
    s.Add("Dev_Wlan%d_Wep_Value='%s',", {n, SqlArg::Secret(v.m_wep_keystr)});
    s.Add("Dev_Wlan%d_Psk_Type='%s',", {n, v.m_psk_keytype});
    s.Add("Dev_Wlan%d_Psk_Value='%s',", {n, SqlArg::Secret(v.m_psk_keystr)});
  }
  // Both radios always, also for a single-radio AP.
  for (int radio = 0; radio < 2; radio++) {
    for (const RadioClause &c : kRadioClauses) {
      // The first entry gives Dev_Wlan_Channel for radio 1 and Dev_Wlan_Channel_sec for radio 2.
      // Only constants go into the format; the value is passed as an argument.
      std::string clause = std::string(" ") + c.column + (radio ? "_sec" : "") + "='%s'" + c.tail;
      s.Add(clause.c_str(), {RadioField(rec, c.offset, radio == 1)});
    }
  }
  if (kind != UpdateKind::kWithGroup) {
    s.Add(" Dev_Status='1', ");
    s.Add(" Dev_Upgrade_Status='0', ");
  }
  s.Add(" Dev_Sys_TrapIP='%s' ", {rec.m_dev_trap_addr});
  s.Add("  where Dev_Sn='%lu' ;", {static_cast<unsigned long>(sn)});
  return s;
}

// A status text counts as 0 when it reads as the decimal integer 0 (also an
// empty or non-numeric text).
bool StatusIsZero(const char *status) { return !status || atoi(status) == 0; }

// Guards the statements that select by MAC: an empty text would otherwise match the rows whose
// Dev_MAC is empty and change or delete them all.
bool MacGiven(const char *mac) { return mac && mac[0]; }

// Starts the event program with "mod" and the serial of the row with this
// MAC, 0 when no row has it.
int AnnounceChangeOf(const char *mac) {
  uint32_t sn = 0;
  GetDevSnByMac(mac, &sn);
  return herald_ap_changed(sn);
}

}  // namespace

uint32_t DevSnOfAddress(const char *address) {
  if (!is_ipv4(address)) return kDevSnInvalid;
  uint32_t sn = 0;
  const char *p = address;
  for (int i = 0; i < 4; i++) {
    char *end;
    // strtoul stops at the dot and end + 1 steps over it. After the fourth number p lies beyond
    // the terminator, but it is not read again.
    sn = (sn << 8) | static_cast<uint32_t>(strtoul(p, &end, 10));
    p = end + 1;
  }
  return sn;
}

int LoadDevInfo(DevRecord &rec, uint32_t sn) {
  memset(&rec, 0, sizeof rec);
  const std::vector<RecordColumn> &columns = DevInfoColumns();
  // select * delivers the columns in table order, which the position list depends on: a column
  // added in the middle of the table would shift the fields after it.
  return QueryRows(
      SqlStatement("select * from DevInfo where Dev_Sn='%lu';", {static_cast<unsigned long>(sn)}),
      ColumnsNeeded(columns),
      [](const char *const *values, void *p) {
        DevRecord *r = static_cast<DevRecord *>(p);
        r->m_sn = static_cast<uint32_t>(strtoul(values[0], nullptr, 0));
        ReadRecordColumns(r, values, DevInfoColumns());
      },
      &rec);
}

int DevExists(DevRecord rec, uint32_t *sn) {
  *sn = DevSnOfAddress(rec.m_dev_ip);
  if (*sn == kDevSnInvalid) return 0;
  // Give a store of the same AP on another thread time to land first.
  pause_us(1000000);
  int32_t count = 0;
  QueryInt(SqlStatement("select count(*)  from DevInfo where Dev_Sn='%lu';",
                        {static_cast<unsigned long>(*sn)}),
           &count);
  return count != 0 ? 1 : 0;
}

// The order matters: the row is looked up, counted against the limit, inserted if new, rewritten
// and only then announced. A failed count, insert or rewrite returns before the event. DevExists
// also makes each call with a valid address wait a second.
uint32_t SaveDevInfo(DevRecord rec) {
  // An address that is no IPv4 address has no serial: no row, no event.
  if (DevSnOfAddress(rec.m_dev_ip) == kDevSnInvalid) return kDevSnInvalid;
  uint32_t sn = 0;
  int exists = DevExists(rec, &sn);
  int rows = CountDevInfo();
  if (rows == -1) return kDevSnInvalid;
  if (!exists) {
    // The limit holds for new rows only. With 299 rows another AP gets in and with 300 it is
    // refused, while known APs go on being updated.
    if (rows >= kMaxListValues) return kDevSnInvalid;
    char group[sizeof rec.m_group_name], name[sizeof rec.m_dev_name];
    ToStorableUtf8(rec.m_group_name, group, sizeof group - 1);
    ToStorableUtf8(rec.m_dev_name, name, sizeof name - 1);
    // Inserts just the key, group and name; the UPDATE below fills the rest. If that UPDATE fails,
    // the bare row stays and the next store treats it as existing.
    if (ExecSql(SqlStatement(
            "insert into DevInfo (Dev_Sn,Dev_Group,Dev_Name) values('%lu','%s','%s') ;",
            {static_cast<unsigned long>(sn), group, name})) != 0)
      return kDevSnInvalid;
  }
  UpdateKind kind = exists ? UpdateKind::kStoreExistingRow : UpdateKind::kStoreNewRow;
  if (ExecSql(BuildFullUpdate(rec, sn, kind)) != 0) return kDevSnInvalid;
  // Comes after the UPDATE, so the event program can find the full row. Its result is ignored: the
  // serial is returned even if the program did not start.
  herald_ap_added(sn);
  return sn;
}

void UpdateDevInfoWithGroup(DevRecord &rec, uint32_t sn) {
  ExecSql(BuildFullUpdate(rec, sn, UpdateKind::kWithGroup));
}

// Status 0 also clears the station counts of both radios in the same UPDATE, so the status and the
// counts change together. '0', '00' and 'off' all count as 0, while '1' leaves the counts alone.
int UpdateDevStatusByMac(const char *mac, const char *status) {
  if (!MacGiven(mac)) return -1;
  if (StatusIsZero(status))
    return ExecSql(
        SqlStatement("update DevInfo set Dev_Status='%s',Dev_Wlan_Sta_Num='0',"
                     "Dev_Wlan_Sta_Num_sec='0'  where Dev_MAC='%s';",
                     {status, mac}));
  return ExecSql(
      SqlStatement("update DevInfo set Dev_Status='%s'  where Dev_MAC='%s';", {status, mac}));
}

int SetDevStatusByMac(const char *mac, const char *status) {
  if (!MacGiven(mac)) return -1;
  // The row is changed before the event starts, so that a program reading it then can find the new
  // status.
  UpdateDevStatusByMac(mac, status);
  return AnnounceChangeOf(mac);
}

int SetDevUpgradeStatus(const char *mac, const char *status) {
  if (!MacGiven(mac)) return -1;
  ExecSql(SqlStatement("update DevInfo set Dev_Upgrade_Status='%s'  where Dev_MAC='%s';",
                       {status, mac}));
  return AnnounceChangeOf(mac);
}

// Starts no event and reports no result; the station counts follow the same rule as in
// UpdateDevStatusByMac.
void SetDevStatusByIp(const char *address, const char *status) {
  if (StatusIsZero(status))
    ExecSql(
        SqlStatement("update DevInfo set Dev_Status='%s',Dev_Wlan_Sta_Num='0',"
                     "Dev_Wlan_Sta_Num_sec='0'  where Dev_Ipaddress='%s';",
                     {status, address}));
  else
    ExecSql(SqlStatement("update DevInfo set Dev_Status='%s'  where Dev_Ipaddress='%s';",
                         {status, address}));
}

int ReadDevStatus(const char *mac, char *buf, size_t size) {
  if (!MacGiven(mac)) return 0;
  std::string text;
  // Reads into a string first, so buf is touched only after a row was found; the copy is then cut
  // to size - 1 bytes and terminated.
  int got =
      QueryText(SqlStatement("select Dev_Status from  DevInfo  where Dev_MAC='%s';", {mac}), &text);
  if (got == 1) SetRecordFieldN(buf, size, text.c_str());
  return got;
}

int GetDevStatus(const char *mac, char *buf, size_t size) {
  ReadDevStatus(mac, buf, size);
  return 0;
}

void GetDevSnByMac(const char *mac, uint32_t *sn) {
  // An empty MAC leaves *sn unchanged, just like a MAC without a row, so the caller has to set a
  // default first.
  if (!MacGiven(mac)) return;
  QueryULong(SqlStatement("select Dev_Sn from  DevInfo where Dev_MAC='%s';", {mac}), sn);
}

int CountRows(const char *table) {
  // Table names cannot be escaped as values: only the AP tables are counted.
  static const char *const kTables[] = {"DevInfo", "WlanGroupInfo", "WlanZeroCfgGroupInfo"};
  bool known = false;
  for (const char *t : kTables) known = known || strcmp(t, table) == 0;
  if (!known) return -1;
  // Starts at -1 so that a failed query is told apart from an empty table, which gives 0.
  int32_t count = -1;
  std::string format = std::string("select count(*)  from ") + table + ";";
  QueryInt(SqlStatement(format.c_str()), &count);
  return count;
}

int CountDevInfo() { return CountRows("DevInfo"); }

int CountWlanGroupInfo() { return CountRows("WlanGroupInfo"); }

int DeleteDevInfoByMac(const char *mac) {
  if (!MacGiven(mac)) return -1;
  return ExecSql(SqlStatement("delete from DevInfo where  Dev_MAC='%s' ;", {mac}));
}

// A null group id is stored as an empty text, which the next SaveDevInfo of that row turns into
// '0'.
int SetDevGroupId(uint32_t sn, const char *group_id) {
  return ExecSql(SqlStatement("update DevInfo set Dev_Wlan_GroupId='%s' where Dev_Sn='%lu' ;",
                              {group_id ? group_id : "", static_cast<unsigned long>(sn)}));
}
