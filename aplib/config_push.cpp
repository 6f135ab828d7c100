/*
 * Drives one AP from a stored record by walking three tables, each pairing an info code with the
 * failure text to report. PushDevConfig first probes the address and reads a count from the AP;
 * that count sets how many VAP instances are addressed and which radio form is used. Each code is
 * then resolved to OIDs through the info table and sent by the Push object, which also writes the
 * caller's failure text. Control returns at the first non-zero status, so the commit at the end is
 * reached only when every SET before it succeeded.
 */
#include "config_push.h"

#include <stdio.h>
#include <string.h>

#include "device_read.h"
#include "mib_table.h"
#include "number_text.h"
#include "snmp_access.h"
#include "snmp_session.h"
#include "text_conv.h"

namespace {

// When a per-VAP setting is sent at all.
enum Condition { ALWAYS, WEP, PSK };

// The failure format must take the VAP number before the status text, because Fill passes them to
// snprintf in that order.
struct VapSetting {
  InfoCode code;
  Condition condition;
  const char *failure;  // %d the VAP number, %s the status text
};

// The order in which the AP receives them; the PSK itself goes before its
// type.
const VapSetting kVapSettings[] = {
    {INFO_TYPE_WLAN_ENABLE, ALWAYS, "Set wlan%d enable %s"},
    {INFO_TYPE_WLAN_HIDE_SSID, ALWAYS, "Set wlan%d hide ssid %s"},
    {INFO_TYPE_WLAN_SSID, ALWAYS, "Set wlan%d ssid %s"},
    {INFO_TYPE_WLAN_VLANID, ALWAYS, "Set wlan%d vlanid %s"},
    {INFO_TYPE_WLAN_SECURITY, ALWAYS, "Set wlan%d security %s"},
    {INFO_TYPE_WLAN_AUTHMODE, ALWAYS, "Set wlan%d authmode %s"},
    {INFO_TYPE_WLAN_SECURITYCIPHER, ALWAYS, "Set wlan%d securitycipher %s"},
    {INFO_TYPE_WLAN_WEP_KEYTYPE, WEP, "Set wlan%d wep key type %s"},
    {INFO_TYPE_WLAN_WEP_KEY, WEP, "Set wlan%d wep key val %s"},
    {INFO_TYPE_WLAN_PSK_KEY, PSK, "Set wlan%d psk val %s"},
    {INFO_TYPE_WLAN_PSK_KEYTYPE, PSK, "Set wlan%d psk type %s"},
};

// Both formats take the status text alone: radio SETs pass vap 0, so a %d here would have no
// matching argument.
struct RadioSetting {
  InfoCode code;
  const char *failure_one_radio;  // %s the status text
  const char *failure_two_radios;
};

// Each code has its two record fields in the read's radio table
// (FindRadioFields).
const RadioSetting kRadioSettings[] = {
    {INFO_TYPE_WLAN_ISOLATE, "Set INFO_TYPE_WLAN_ISOLATE %s", "Set INFO_TYPE_WLAN_ISOLATE %s"},
    {INFO_TYPE_WLAN_RTS_THRESHOLD, "Set INFO_TYPE_WLAN_RTS_THRESHOLD %s",
     "Set INFO_TYPE_WLAN_RTS_THRESHOLD %s"},
    {INFO_TYPE_WLAN_FRAG_THRESHOLD, "Set INFO_TYPE_WLAN_FRAG_THRESHOLD %s",
     "Set INFO_TYPE_WLAN_FRAG_THRESHOLD %s"},
    {INFO_TYPE_WLAN_AMPDU, "Set INFO_TYPE_WLAN_AMPDU %s", "Set INFO_TYPE_WLAN_AMPDU %s"},
    {INFO_TYPE_WLAN_CHANNEL, "Set channel %s", "Set channel %s"},
    {INFO_TYPE_WLAN_BW, "Set INFO_TYPE_WLAN_BW %s", "Set INFO_TYPE_WLAN_BW %s"},
    {INFO_TYPE_WLAN_MODE, "Set INFO_TYPE_WLAN_MODE %s", "Set INFO_TYPE_WLAN_MODE %s"},
    {INFO_TYPE_WLAN_SHORTGI, "Set INFO_TYPE_WLAN_SHORTGI %s", "Set INFO_TYPE_WLAN_SHORTGI %s"},
    {INFO_TYPE_WLAN_TXPOWER, "Set m_wlan_txpower %s", "Set txpower %s"},
    {INFO_TYPE_WLAN_RXOPTION, "Set rev option %s", "Set rev option %s"},
    {INFO_TYPE_WLAN_COVERAGE_THRESHOLD, "Set m_coverage_threshold %s",
     "Set m_coverage_threshold %s"},
    {INFO_TYPE_WLAN_MAXSTANUM, "Set m_MaxStanum %s", "Set m_MaxStanum %s"},
    {INFO_TYPE_WLAN_BEACON_INTERVAL, "Set beacon interval %s", "Set beacon interval %s"},
};

// Judges by the record's own text fields, not by what the AP holds. For example, security "2" with
// authmode "1" sends the PSK pair, while security "2" with authmode "0" leaves it out; the WEP
// pair depends on the cipher alone.
bool ConditionHolds(const VapRecord &v, Condition c) {
  switch (c) {
    case WEP: {
      int cipher = parse_int32(v.m_securitycipher);
      return cipher == 1 || cipher == 2;
    }
    case PSK: {
      int security = parse_int32(v.m_security);
      return security >= 1 && security <= 3 && parse_int32(v.m_authmode) == 1;
    }
    default:
      return true;
  }
}

// Carries the caller's failure text through the push.
class Push {
 public:
  // Keeps the pointers without copying, so the address and the failure buffer must outlive the
  // object.
  Push(const char *address, char *failure, size_t size)
      : address_(address), failure_(failure), size_(size) {}

  // One SET; on failure prints the status and fills the failure text from
  // fmt (with the VAP number first when vap > 0).
  int Set(const char *oid, uint32_t syntax, const char *value, const char *fmt, int vap,
          bool print_oid = false) {
    int status = SnmpSetValue(address_, oid, syntax, value);
    if (status == 0) return 0;
    const char *text = SnmpErrorMsg(status);
    if (print_oid)
      printf("SNMP GET ERR:%s %s\n", text, oid);
    else
      printf("SNMP GET ERR:%s\n", text);
    // VAP numbers start at 1, which leaves 0 free to mark system, radio and commit SETs, whose
    // formats have no %d.
    if (vap > 0)
      Fill(fmt, vap, text);
    else
      Fill(fmt, text);
    return status;
  }

  template <typename... Args>
  void Fill(const char *fmt, Args... args) {
    // A null buffer or a size of 0 means the caller wants no text; the status is still returned.
    if (failure_ && size_) snprintf(failure_, size_, fmt, args...);
  }

  int MissingCode(InfoCode code) {
    Fill("Info code %u is not in the info table", (unsigned)code);
    return 1;
  }

 private:
  const char *address_;
  char *failure_;
  size_t size_;
};

}  // namespace

int PushDevConfig(const char *address, const DevRecord &rec, char *failure, size_t failure_size,
                  int commit_flag) {
  Push push(address, failure, failure_size);
  const InfoCode commit = commit_flag == 0 ? INFO_TYPE_SYS_COMMIT : INFO_TYPE_SYS_COMMIT_ALT;

  int status = ProbeDevAndSetStatus(address);
  if (status == SNMP_STATUS_INVALID_ADDRESS) {
    push.Fill("Invalid address %s", address);
    return -1;
  }
  if (status != 0) {
    push.Fill("AP does not answer the probe: %s", SnmpErrorMsg(status));
    return 4;
  }

  int n = 0;
  status = SnmpGetIntByCode(address, INFO_TYPE_WLAN_RADIO_NUM, &n);
  // Status 1 is kept apart because it stands for a code the info table lacks, not for an answer
  // from the AP.
  if (status == 1) return push.MissingCode(INFO_TYPE_WLAN_RADIO_NUM);
  if (status != 0) {
    push.Fill("Get VAP count: %s", SnmpErrorMsg(status));
    return 2;
  }
  // Bounds the loops below to the kMaxVaps entries of the OID array: a count of -1 gives 0 VAPs.
  // The raw n is kept for the radio choice further down.
  const int vaps = n < 0 ? 0 : (n > kMaxVaps ? kMaxVaps : n);

  char oid[kOidTextSize];
  uint32_t syntax;
  for (const VapSetting &s : kVapSettings) {
    OidText oids[kMaxVaps];
    // Resolves the OIDs of this setting for the whole VAP range at once, so the push goes setting
    // by setting: with two VAPs, enable goes to VAP 1 and VAP 2 before hide ssid goes to either.
    if (GetInfoOidList(s.code, g_InfoTable, oids, &syntax, kInstanceArcPos, vaps) != 0)
      return push.MissingCode(s.code);
    for (int i = 1; i <= vaps; i++) {
      const VapRecord &vap = rec.m_vapinfo[i - 1];
      // A setting skipped here is no failure; nothing is sent for it to this VAP.
      if (!ConditionHolds(vap, s.condition)) continue;
      const char *value = VapField(vap, s.code);
      // The APs keep SSIDs in GB2312, except those of VAPs 1 and 5.
      char converted[kSsidGb2312Max + 1];
      // SsidIsConverted takes the index from 0, hence i - 1. The value then points into the local
      // buffer, which lives until the SET below has returned.
      if (s.code == INFO_TYPE_WLAN_SSID && SsidIsConverted(i - 1)) {
        Utf8ToGb2312(value, strlen(value), converted, kSsidGb2312Max);
        value = converted;
      }
      status =
          push.Set(oids[i - 1], syntax, value, s.failure, i, s.code == INFO_TYPE_WLAN_SECURITY);
      if (status != 0) return status;
    }
  }

  const struct {
    InfoCode code;
    const char *value;
    const char *failure;
  } system_settings[] = {
      {INFO_TYPE_SYS_IP_ASSIGN, rec.m_dev_ip_assign, "Set INFO_TYPE_SYS_IP_ASSIGN  %s"},
      {INFO_TYPE_SYS_IPADDRESS, rec.m_dev_configip, "Set INFO_TYPE_SYS_IPADDRESS  %s"},
      {INFO_TYPE_SYS_SUBNET, rec.m_dev_subnet, "Set INFO_TYPE_SYS_SUBNET  %s"},
      {INFO_TYPE_SYS_TIMEREBOOT_ENABLE, rec.m_TimeRebootEnable,
       "Set INFO_TYPE_SYS_TIMEREBOOT_ENABLE  %s"},
      {INFO_TYPE_SYS_TIMEREBOOT, rec.m_RebootTime, "Set INFO_TYPE_SYS_TIMEREBOOT  %s"},
  };
  for (const auto &s : system_settings) {
    if (GetInfoOid(s.code, g_InfoTable, oid, &syntax) != 0) return push.MissingCode(s.code);
    status = push.Set(oid, syntax, s.value, s.failure, 0);
    if (status != 0) return status;
  }

  // Tests the AP's raw count, not the bounded one. Exactly 4 selects the single-radio form; 0 or
  // 8, for example, selects the two-radio form.
  const bool one_radio = n == 4;
  for (const RadioSetting &s : kRadioSettings) {
    const RadioFields *fields = FindRadioFields(s.code);
    // The fields are pointers to members, which lets one loop read a different pair of record
    // texts for each code. With one radio the second text is not sent.
    const char *first = rec.*(fields->first), *second = rec.*(fields->second);
    if (one_radio) {
      if (GetInfoOid(s.code, g_InfoTable, oid, &syntax) != 0) return push.MissingCode(s.code);
      status = push.Set(oid, syntax, first, s.failure_one_radio, 0);
      if (status != 0) return status;
      continue;
    }
    OidText oids[2];
    if (GetInfoOidList(s.code, g_InfoTable, oids, &syntax, kInstanceArcPos, 2) != 0)
      return push.MissingCode(s.code);
    status = push.Set(oids[0], syntax, first, s.failure_two_radios, 0);
    // The second radio is tried only after the first accepted the value, so the status returned
    // belongs to the SET that failed.
    if (status == 0) status = push.Set(oids[1], syntax, second, s.failure_two_radios, 0);
    if (status != 0) return status;
  }

  if (GetInfoOid(commit, g_InfoTable, oid, &syntax) != 0) return push.MissingCode(commit);
  // The commit's own status is the result, so 0 also means that the trigger was accepted.
  return push.Set(oid, syntax, "1", "Set commit trigger %s", 0);
}
