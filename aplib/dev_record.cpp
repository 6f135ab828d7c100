#include "dev_record.h"

#include <cstdio>
#include <cstdlib>

const char kKeyMask[] = "********";

// Length of the longest prefix of text[0..limit) that does not end inside a
// UTF-8 character: when the bytes just before the cut are the start of a
// multibyte character that the cut would split, the cut moves in front of it.
// Texts that are not UTF-8 (GB2312 straight from an AP) are cut by bytes.
static size_t CharSafeCut(const char *text, size_t limit) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t back = 0;
  while (back < 3 && back < limit && (s[limit - 1 - back] & 0xC0) == 0x80) back++;
  if (back >= limit) return limit;
  unsigned char lead = s[limit - 1 - back];
  if (lead < 0xC2 || lead > 0xF4) return limit;
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // A complete character ends right at the cut: keep it.
  if (back + 1 >= need) return limit;
  // Only step back when the split bytes really continue as that character.
  for (size_t i = limit; i < limit - 1 - back + need; i++)
    if ((s[i] & 0xC0) != 0x80) return limit;
  return limit - 1 - back;
}

void SetRecordFieldN(char *field, size_t width, const char *text) {
  if (width == 0) return;
  if (!text) {
    field[0] = '\0';
    return;
  }
  size_t len = strnlen(text, width);
  if (len >= width) len = CharSafeCut(text, width - 1);
  memmove(field, text, len);
  field[len] = '\0';
}

int VapCount(const DevRecord &rec) {
  int n = atoi(rec.m_wlan_radio_num);
  if (n < 0) return 0;
  return n > kMaxVaps ? kMaxVaps : n;
}

void DumpDevInfo(DevRecord rec) {
  printf("**********************INFO DUMP***************************\n");
  printf("info.m_sn=%d\n", static_cast<int>(rec.m_sn));
#define DUMP(f) printf("info." #f "=%s\n", rec.f)
  DUMP(m_TimeRebootEnable);
  DUMP(m_RebootTime);
  DUMP(m_CurrentTime);
  DUMP(m_group_name);
  DUMP(m_dev_name);
  DUMP(m_dev_Manufacture);
  DUMP(m_dev_modelname);
  DUMP(m_dev_ip_assign);
  DUMP(m_dev_ip);
  DUMP(m_dev_configip);
  DUMP(m_dev_subnet);
  DUMP(m_dev_gw);
  DUMP(m_dev_trap_addr);
  DUMP(m_dev_mac);
  DUMP(m_onlinetime);
  DUMP(m_sw_name);
  DUMP(m_sw_ver);
  DUMP(m_wlan_group_id);
  DUMP(m_wlan_group_name);
  DUMP(m_wlan_radio_num);
  DUMP(m_wirelessmode);
  DUMP(m_wlan_beacon_interval);
  DUMP(m_wlan_rts);
  DUMP(m_wlan_frag);
  DUMP(m_wlan_shortGI);
  DUMP(m_wlan_txpower);
  DUMP(m_channel);
  DUMP(m_coverage_threshold);
  DUMP(m_current_channel);
  DUMP(m_stanum);
  DUMP(m_MaxStanum);
  int vaps = VapCount(rec);
  for (int i = 0; i < vaps; i++) {
    const VapRecord &v = rec.m_vapinfo[i];
#define DUMPVAP(f, text) printf("info.m_vapinfo[%d]." #f "=%s\n", i, text)
    DUMPVAP(m_wlan_enable, v.m_wlan_enable);
    DUMPVAP(m_wlan_hide_ssid, v.m_wlan_hide_ssid);
    DUMPVAP(m_ssid, v.m_ssid);
    DUMPVAP(m_bssid, v.m_bssid);
    DUMPVAP(m_security, v.m_security);
    DUMPVAP(m_securitycipher, v.m_securitycipher);
    DUMPVAP(m_authmode, v.m_authmode);
    DUMPVAP(m_wep_keytype, v.m_wep_keytype);
    DUMPVAP(m_wep_keystr, kKeyMask);  // keys never leave the process in clear
    DUMPVAP(m_psk_keytype, v.m_psk_keytype);
    DUMPVAP(m_psk_keystr, kKeyMask);
#undef DUMPVAP
  }
  // The second radio only for a count of exactly 8 (a count of 12 shows 8
  // VAPs but no second radio).
  if (atoi(rec.m_wlan_radio_num) == 8) {
    DUMP(m_wirelessmode_sec);
    DUMP(m_wlan_beacon_interval_sec);
    DUMP(m_wlan_rts_sec);
    DUMP(m_wlan_frag_sec);
    DUMP(m_wlan_shortGI_sec);
    DUMP(m_wlan_txpower_sec);
    DUMP(m_channel_sec);
    DUMP(m_coverage_threshold_sec);
    DUMP(m_current_channel_sec);
    DUMP(m_stanum_sec);
    DUMP(m_MaxStanum_sec);
  }
#undef DUMP
  printf("**********************INFO DUMP END************************\n");
}

int PrintHex(const unsigned char *bytes, unsigned int length, const char *title) {
  int rc = printf("%s\n", title);
  for (unsigned int i = 0; i < length; i++) {
    if (i % 16 == 0) rc = printf("\n");
    rc = printf("%02x  ", bytes[i]);
  }
  rc = printf("\n*********************************************************************\n");
  return rc;
}

void IncLastChar(char *text) {
  size_t len = strlen(text);
  if (len > 0) text[len - 1] = static_cast<char>(text[len - 1] + 1);
}
