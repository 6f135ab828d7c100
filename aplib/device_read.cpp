/*
 * Reads an AP's settings over SNMP into a DevRecord. GetDevInfo clears the record, asks for the
 * VAP count and the reboot settings one at a time, and then lets two bulk GETs, one for system and
 * radio values and one for VAP values, fill in the rest. The VAP count shapes both bulk requests,
 * so it has to be known first. Bulk answers are placed by the code and instance found in their
 * OID, not by their position in the reply, and are cut to the width of their field.
 */
#include "device_read.h"

#include <stdio.h>
#include <string.h>

#include "mib_table.h"
#include "snmp_access.h"
#include "text_conv.h"

namespace {

// The radio settings with their two fields.
const RadioFields kRadioFields[] = {
    {INFO_TYPE_WLAN_RATE, &DevRecord::m_wlan_rate, &DevRecord::m_wlan_rate_sec},
    {INFO_TYPE_WLAN_ISOLATE, &DevRecord::m_wlan_isolate, &DevRecord::m_wlan_isolate_sec},
    {INFO_TYPE_WLAN_BEACON_INTERVAL, &DevRecord::m_wlan_beacon_interval,
     &DevRecord::m_wlan_beacon_interval_sec},
    {INFO_TYPE_WLAN_RTS_THRESHOLD, &DevRecord::m_wlan_rts, &DevRecord::m_wlan_rts_sec},
    {INFO_TYPE_WLAN_FRAG_THRESHOLD, &DevRecord::m_wlan_frag, &DevRecord::m_wlan_frag_sec},
    {INFO_TYPE_WLAN_AMPDU, &DevRecord::m_wlan_ampdu, &DevRecord::m_wlan_ampdu_sec},
    {INFO_TYPE_WLAN_MODE, &DevRecord::m_wirelessmode, &DevRecord::m_wirelessmode_sec},
    {INFO_TYPE_WLAN_BW, &DevRecord::m_wlan_bw, &DevRecord::m_wlan_bw_sec},
    {INFO_TYPE_WLAN_SHORTGI, &DevRecord::m_wlan_shortGI, &DevRecord::m_wlan_shortGI_sec},
    {INFO_TYPE_WLAN_TXPOWER, &DevRecord::m_wlan_txpower, &DevRecord::m_wlan_txpower_sec},
    {INFO_TYPE_WLAN_MAXTXPOWER, &DevRecord::m_wlan_maxtxpower, &DevRecord::m_wlan_maxtxpower_sec},
    {INFO_TYPE_WLAN_RXOPTION, &DevRecord::m_wlan_rxoption, &DevRecord::m_wlan_rxoption_sec},
    {INFO_TYPE_WLAN_COVERAGE_THRESHOLD, &DevRecord::m_coverage_threshold,
     &DevRecord::m_coverage_threshold_sec},
    {INFO_TYPE_WLAN_MAXSTANUM, &DevRecord::m_MaxStanum, &DevRecord::m_MaxStanum_sec},
    {INFO_TYPE_WLAN_CHANNEL, &DevRecord::m_channel, &DevRecord::m_channel_sec},
    {INFO_TYPE_WLAN_CURRENT_CHANNEL, &DevRecord::m_current_channel,
     &DevRecord::m_current_channel_sec},
    {INFO_TYPE_WLAN_STANUM, &DevRecord::m_stanum, &DevRecord::m_stanum_sec},
};

// The system codes of the first bulk GET, in the order the AP receives them;
// the radio codes follow in the order of kRadioFields.
const InfoCode kSystemCodes[] = {0, 1, 2, 3, 4, 5, 6, 13, 15, 28, 14, 8, 9, 19, 20, 21};

// The VAP codes of the second bulk GET, in order.
const InfoCode kVapCodes[] = {29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};

// Returns the field for a system code and puts its size in *width, so the caller can cut the text
// to fit. Codes 7 and 13 share the online time, though the bulk GET asks only for 13. A null
// result leaves *width unset and tells the caller to try the radio table.
char *SystemField(DevRecord &rec, InfoCode code, size_t *width) {
#define FIELD(f) (*width = sizeof rec.f, rec.f)
  switch (code) {
    case 0:
      return FIELD(m_dev_ip_assign);
    case 1:
      return FIELD(m_dev_ip);
    case 2:
      return FIELD(m_dev_subnet);
    case 3:
      return FIELD(m_dev_gw);
    case 4:
      return FIELD(m_dev_dns1);
    case 5:
      return FIELD(m_dev_dns2);
    case 6:
      return FIELD(m_dev_mac);
    case 7:
    case 13:
      return FIELD(m_onlinetime);
    case 8:
      return FIELD(m_dev_Manufacture);
    case 9:
      return FIELD(m_dev_modelname);
    case 14:
      return FIELD(m_sw_name);
    case 15:
      return FIELD(m_sw_ver);
    case 19:
      return FIELD(m_dev_trap_addr);
    case 20:
      return FIELD(m_group_name);
    case 21:
      return FIELD(m_dev_name);
    case 28:
      return FIELD(m_wlan_radio_num);
    default:
      return nullptr;
  }
#undef FIELD
}

// Adds one binding per instance 1..count (1 or 2) of a code; instance 1
// alone is the row's own OID.
bool AddInstances(SnmpRequest &req, InfoCode code, int count) {
  uint32_t syntax;
  if (count == 1) {
    char oid[kOidTextSize];
    if (GetInfoOid(code, g_InfoTable, oid, &syntax) != 0) return false;
    req.AddNull(oid);
    return true;
  }
  OidText oids[2];
  if (GetInfoOidList(code, g_InfoTable, oids, &syntax, kInstanceArcPos, 2) != 0) return false;
  for (const OidText &o : oids) req.AddNull(o);
  return true;
}

}  // namespace

// Works like SystemField for one VAP: field and size for a known code, null for any other.
char *VapField(VapRecord &vap, InfoCode code, size_t *width) {
#define FIELD(f) (*width = sizeof vap.f, vap.f)
  switch (code) {
    case INFO_TYPE_WLAN_ENABLE:
      return FIELD(m_wlan_enable);
    case INFO_TYPE_WLAN_HIDE_SSID:
      return FIELD(m_wlan_hide_ssid);
    case INFO_TYPE_WLAN_SSID:
      return FIELD(m_ssid);
    case INFO_TYPE_WLAN_VLANID:
      return FIELD(m_vlanid);
    case INFO_TYPE_WLAN_BSSID:
      return FIELD(m_bssid);
    case INFO_TYPE_WLAN_SECURITY:
      return FIELD(m_security);
    case INFO_TYPE_WLAN_AUTHMODE:
      return FIELD(m_authmode);
    case INFO_TYPE_WLAN_SECURITYCIPHER:
      return FIELD(m_securitycipher);
    case INFO_TYPE_WLAN_WEP_KEYTYPE:
      return FIELD(m_wep_keytype);
    case INFO_TYPE_WLAN_WEP_KEY:
      return FIELD(m_wep_keystr);
    case INFO_TYPE_WLAN_PSK_KEYTYPE:
      return FIELD(m_psk_keytype);
    case INFO_TYPE_WLAN_PSK_KEY:
      return FIELD(m_psk_keystr);
    default:
      return nullptr;
  }
#undef FIELD
}

// The result points into the constant table, so it stays valid; null means the code is no radio
// setting.
const RadioFields *FindRadioFields(InfoCode code) {
  for (const RadioFields &r : kRadioFields)
    if (r.code == code) return &r;
  return nullptr;
}

int SnmpGetDevInfo(const char *address, DevRecord &rec, int vap_count) {
  // Exactly 4 VAPs means one radio; 8, 0 or 12 all ask for two. The request then holds 16 system
  // and 17 radio bindings, 33 in all, or 50 with two radios.
  const bool one_radio = vap_count == 4;
  SnmpRequest req(SnmpRequest::Get);
  for (InfoCode code : kSystemCodes)
    if (!AddInstances(req, code, 1)) return 1;
  for (const RadioFields &r : kRadioFields)
    if (!AddInstances(req, r.code, one_radio ? 1 : 2)) return 1;

  SnmpReply reply;
  int status = SnmpExchange(address, SnmpVersion::V1, SnmpBulkTimeoutMs(), req, &reply);
  if (status != 0) return status;

  SnmpReplyBinding b;
  char text[256];
  for (size_t i = 0; reply.binding(i, &b); i++) {
    InfoCode code;
    uint32_t syntax;
    int instance = 0;
    // The parser has to match the way the OIDs were built: plain row OIDs for one radio, where
    // instance stays 0, and indexed ones for two.
    int known = one_radio ? ParseInfoOid(&code, g_InfoTable, b.oid, &syntax)
                          : ParseInfoOidIndexed(&code, g_InfoTable, b.oid, &syntax, &instance);
    if (!known) continue;
    SnmpReplyText(b, syntax, text, sizeof text);
    size_t width;
    if (char *field = SystemField(rec, code, &width)) {
      SetRecordFieldN(field, width, text);
    } else if (const RadioFields *radio = FindRadioFields(code)) {
      // Instance 0 is the first radio and any other instance the second. Both are reached through
      // member pointers to 5-byte fields, so SetRecordField keeps at most 4 characters.
      RadioField &f = (!one_radio && instance != 0) ? rec.*(radio->second) : rec.*(radio->first);
      SetRecordField(f, text);
    } else {
      printf("Value=%s\n", text);
    }
  }
  return 0;
}

int SnmpGetVapInfo(const char *address, DevRecord &rec, int vap_count) {
  // Caps the count at the size of oids and m_vapinfo. Twelve codes give 48 bindings for 4 VAPs and
  // 96 for 8; a reported 12 also gives 96.
  int count = vap_count > kMaxVaps ? kMaxVaps : vap_count;
  SnmpRequest req(SnmpRequest::Get);
  for (InfoCode code : kVapCodes) {
    uint32_t syntax;
    OidText oids[kMaxVaps];
    if (GetInfoOidList(code, g_InfoTable, oids, &syntax, kInstanceArcPos, count > 0 ? count : 0) !=
        0)
      return 1;
    for (int i = 0; i < count; i++) req.AddNull(oids[i]);
  }

  SnmpReply reply;
  int status = SnmpExchange(address, SnmpVersion::V1, SnmpBulkTimeoutMs(), req, &reply);
  if (status != 0) return status;

  SnmpReplyBinding b;
  char text[256];
  for (size_t i = 0; reply.binding(i, &b); i++) {
    InfoCode code;
    uint32_t syntax;
    int index;
    if (!ParseInfoOidIndexed(&code, g_InfoTable, b.oid, &syntax, &index)) continue;
    // The index comes from the AP's reply, so it is checked before it selects an array element.
    if (index < 0 || index >= kMaxVaps) continue;
    SnmpReplyText(b, syntax, text, sizeof text);
    size_t width;
    if (char *field = VapField(rec.m_vapinfo[index], code, &width))
      SetRecordFieldN(field, width, text);
    else
      printf("Value=%s\n", text);
  }
  return 0;
}

int GetDevInfo(const char *address, DevRecord &rec) {
  memset(&rec, 0, sizeof rec);
  int vap_count = 0;
  int status = SnmpGetIntByCode(address, INFO_TYPE_WLAN_RADIO_NUM, &vap_count);
  // Status 1 is passed on and any other failure becomes 2.
  if (status != 0) return status == 1 ? 1 : 2;

  int value = 0;
  status = SnmpGetIntByCode(address, INFO_TYPE_SYS_TIMEREBOOT_ENABLE, &value);
  // Only status 1 ends the read here. Another failure still writes the flag, skips the reboot time
  // and the clock, which stay empty, and goes on to the bulk GETs.
  if (status == 1) return 1;
  snprintf(rec.m_TimeRebootEnable, sizeof rec.m_TimeRebootEnable, "%d", value);
  if (status == 0) {
    value = 0;
    if (SnmpGetIntByCode(address, INFO_TYPE_SYS_TIMEREBOOT, &value) == 1) return 1;
    snprintf(rec.m_RebootTime, sizeof rec.m_RebootTime, "%d", value);
    if (SnmpGetStringByCode(address, INFO_TYPE_SYS_CURRENTTIME, rec.m_CurrentTime,
                            sizeof rec.m_CurrentTime) == 1)
      return 1;
  }

  status = SnmpGetDevInfo(address, rec, vap_count);
  // The VAP GET runs only after the first one succeeded, and a failure here returns with the
  // system and radio fields already filled.
  if (status == 0) status = SnmpGetVapInfo(address, rec, vap_count);
  return status;
}
