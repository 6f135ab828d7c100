/*
 * Reads an AP's station table into a caller's list and starts a firmware upgrade, with OIDs looked
 * up by info code in g_InfoTable. The read sizes its one bulk GET from the station counts, then
 * files each returned value by the OID it came with. The upgrade checks its inputs, probes the AP,
 * sets the parameters and only then the trigger. No state is kept here between calls.
 */
#include "station_upgrade.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "mib_table.h"
#include "snmp_access.h"
#include "snmp_session.h"

namespace {

// The macro's comma expression takes sizeof while the member is still an array, then yields it as
// a pointer. For any other code the result is null and *width stays unset, so test the pointer
// first.
char *StationField(StaRecord &s, InfoCode code, size_t *width) {
#define FIELD(f) (*width = sizeof s.f, s.f)
  switch (code) {
    case INFO_TYPE_STA_MAC:
      return FIELD(m_sta_mac);
    case INFO_TYPE_STA_IP:
      return FIELD(m_sta_ip);
    case INFO_TYPE_STA_ONLINETIME:
      return FIELD(m_sta_onlinetime);
    case INFO_TYPE_STA_TEXT:
      return FIELD(m_sta_text);
    case 46:
      return FIELD(m_sta_counter1);
    case 47:
      return FIELD(m_sta_counter2);
    default:
      return nullptr;
  }
#undef FIELD
}

void Outcome(char *outcome, size_t size, const char *text) {
  if (outcome && size) snprintf(outcome, size, "%s", text);
}

}  // namespace

int GetDevStaList(const char *address, StaList &list) {
  int vap_count = 0;
  int status = SnmpGetIntByCode(address, INFO_TYPE_WLAN_RADIO_NUM, &vap_count);
  // Only 1 passes through; a time-out (-101), for instance, becomes 2.
  if (status != 0) return status == 1 ? 1 : 2;

  // One count per radio; the first failure ends the counting.
  uint32_t syntax;
  OidText count_oids[2];
  // Any count but 4, even 0, asks two radios; count_oids has room for no more.
  int radios = vap_count == 4 ? 1 : 2;
  if (GetInfoOidList(INFO_TYPE_WLAN_STANUM, g_InfoTable, count_oids, &syntax, kInstanceArcPos,
                     radios) != 0)
    return 1;
  long long total = 0;
  for (int r = 0; r < radios && status == 0; r++) {
    int count = 0;
    status = SnmpGetInt(address, count_oids[r], syntax, &count);
    if (status == 0) total += count;
  }
  // The counts come from the AP, so the sum is 64-bit and clamped before it sizes the OID array
  // and the request.
  if (total < 0) total = 0;
  if (total > kMaxStations) total = kMaxStations;
  // Stored before the status check: if the first radio reports 5 and the second fails, the list
  // says 5 but no row was read.
  list.m_sta_count = (int32_t)total;
  if (status != 0) return status;
  if (total == 0) return 0;

  SnmpRequest req(SnmpRequest::Get);
  const InfoCode codes[] = {INFO_TYPE_STA_MAC, INFO_TYPE_STA_ONLINETIME, INFO_TYPE_STA_TEXT};
  std::unique_ptr<OidText[]> oids(new OidText[total]);  // up to 16 KiB: kept off the stack
  for (InfoCode code : codes) {
    if (GetInfoOidList(code, g_InfoTable, oids.get(), &syntax, kInstanceArcPos, (int)total) != 0)
      return 1;
    for (int i = 0; i < total; i++) req.AddNull(oids[i]);
  }
  SnmpReply reply;
  status = SnmpExchange(address, SnmpVersion::V1, SnmpBulkTimeoutMs(), req, &reply);
  if (status != 0) {
    syslog(LOG_INFO, "SNMP GET ERR:%s\n", SnmpErrorMsg(status));
    return status;
  }

  SnmpReplyBinding b;
  char text[64];
  for (size_t i = 0; reply.binding(i, &b); i++) {
    InfoCode code;
    int index;
    // Rows are found by OID, not by position in the reply; syntax is refilled for each binding and
    // steers its text conversion below.
    if (!ParseInfoOidIndexed(&code, g_InfoTable, b.oid, &syntax, &index)) continue;
    // The index comes from the reply, so it is bounded before it selects a row.
    if (index < 0 || index >= kMaxStations) continue;
    size_t width;
    char *field = StationField(list.m_sta_list[index], code, &width);
    if (!field) continue;
    SnmpReplyText(b, syntax, text, sizeof text);
    SetRecordFieldN(field, width, text);
  }
  return 0;
}

bool ValidUpgradeFileName(const char *file) {
  if (!file || !file[0] || file[0] == '-') return false;
  size_t n = 0;
  for (const char *p = file; *p; p++, n++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '+' || c == '/';
    // n counts the characters already accepted: the 127th sees 126 and passes, the 128th sees 127
    // and fails.
    if (!ok || n >= 127) return false;
  }
  return true;
}

int StartDevUpgrade(const char *address, const char *server, const char *file, char *outcome,
                    size_t outcome_size) {
  // Checked before anything is sent: the AP hands both values on to its own
  // download, so neither may carry anything but an address and a plain name.
  unsigned char server_addr[4];
  if (!SnmpParseIpv4(address, nullptr)) {
    Outcome(outcome, outcome_size, SnmpErrorMsg(-1));
    return -1;
  }
  if (!SnmpParseIpv4(server, server_addr)) {
    Outcome(outcome, outcome_size, "Invalid upgrade server address");
    return -1;
  }
  if (!ValidUpgradeFileName(file)) {
    Outcome(outcome, outcome_size, "Invalid upgrade file name");
    return -1;
  }

  if (ProbeDevAndSetStatus(address) != 0) {
    Outcome(outcome, outcome_size, SnmpErrorMsg(4));
    return 4;
  }
  char file_oid[kOidTextSize], server_oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(INFO_TYPE_UPGRADE_FILE, g_InfoTable, file_oid, &syntax) != 0 ||
      GetInfoOid(INFO_TYPE_UPGRADE_SERVER, g_InfoTable, server_oid, &syntax) != 0) {
    Outcome(outcome, outcome_size, SnmpErrorMsg(1));
    return 1;
  }
  SnmpRequest req(SnmpRequest::Set);
  req.AddOctets(file_oid, file, strlen(file));
  req.AddIpAddress(server_oid, server_addr);
  int status = SnmpExchange(address, SnmpVersion::V1, SnmpBulkTimeoutMs(), req, nullptr);
  // The trigger goes out only after the AP accepted both parameters; otherwise their SET's status
  // is what gets reported.
  if (status == 0) status = SnmpSetByCode(address, INFO_TYPE_UPGRADE_TRIGGER, "1");
  Outcome(outcome, outcome_size, SnmpErrorMsg(status));
  return status;
}
