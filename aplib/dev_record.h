// The in-memory form of one access point (DevRecord), its virtual APs
// (VapRecord) and its station table (StaList). The same DevRecord shape also
// holds a WLAN group or the zero configuration.
//
// Every field except m_sn and m_sta_count is a fixed-size NUL-terminated text;
// the array size includes the terminator. Write fields only through
// SetRecordField, which cuts the text to the field's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct VapRecord {
  char m_wlan_enable[5];
  char m_wlan_hide_ssid[5];
  char m_ssid[100];  // UTF-8 in the database, GB2312 on the AP
  char m_vlanid[5];
  char m_bssid[20];
  char m_security[20];
  char m_securitycipher[20];  // cipher (code 36) comes before authmode (35)
  char m_authmode[20];
  char m_wep_keytype[20];
  char m_wep_keystr[200];
  char m_psk_keytype[20];
  char m_psk_keystr[200];
};

// Eight VAP blocks at most, whatever count an AP reports.
enum { kMaxVaps = 8 };

struct DevRecord {
  uint32_t m_sn;
  char m_group_name[200];
  char m_dev_name[200];
  char m_dev_Manufacture[100];
  char m_dev_modelname[100];
  char m_dev_ip_assign[5];
  char m_dev_ip[20];
  char m_dev_status[5];
  char m_dev_upgrade_status[5];
  char m_dev_configip[20];
  char m_dev_subnet[20];
  char m_dev_gw[20];
  char m_dev_dns1[20];
  char m_dev_dns2[20];
  char m_dev_trap_addr[20];
  char m_dev_mac[20];
  char m_onlinetime[50];
  char m_sw_name[200];
  char m_sw_ver[200];
  char m_wlan_group_id[5];
  char m_wlan_group_name[100];
  char m_wlan_radio_num[5];
  VapRecord m_vapinfo[kMaxVaps];

  // first radio
  char m_wirelessmode[5];
  char m_wlan_bw[5];
  char m_wlan_ampdu[5];
  char m_wlan_isolate[5];
  char m_wlan_rate[5];
  char m_wlan_beacon_interval[5];
  char m_wlan_rts[5];
  char m_wlan_frag[5];  // stored in column Dev_Wlan_Cts
  char m_wlan_shortGI[5];
  char m_wlan_txpower[5];
  char m_wlan_maxtxpower[5];
  char m_channel[5];
  char m_wlan_rxoption[5];
  char m_coverage_threshold[5];
  char m_current_channel[5];
  char m_stanum[5];
  char m_MaxStanum[5];

  char m_TimeRebootEnable[5];
  char m_RebootTime[50];
  char m_CurrentTime[50];

  // second radio
  char m_wirelessmode_sec[5];
  char m_wlan_bw_sec[5];
  char m_wlan_ampdu_sec[5];
  char m_wlan_isolate_sec[5];
  char m_wlan_rate_sec[5];
  char m_wlan_beacon_interval_sec[5];
  char m_wlan_rts_sec[5];
  char m_wlan_frag_sec[5];
  char m_wlan_shortGI_sec[5];
  char m_wlan_txpower_sec[5];
  char m_wlan_maxtxpower_sec[5];
  char m_channel_sec[5];
  char m_wlan_rxoption_sec[5];
  char m_coverage_threshold_sec[5];
  char m_current_channel_sec[5];
  char m_stanum_sec[5];
  char m_MaxStanum_sec[5];

  char m_extra1[20];
  char m_extra2[20];
  char m_extra3[20];
};

struct StaRecord {
  char m_sta_mac[20];
  char m_sta_ip[20];
  char m_sta_onlinetime[50];
  char m_sta_text[20];
  char m_sta_counter1[20];
  char m_sta_counter2[20];
};

enum { kMaxStations = 128 };

struct StaList {
  int32_t m_sta_count;
  StaRecord m_sta_list[kMaxStations];
};

// Copies text into a fixed-size field, cut to width - 1 bytes and always
// terminated. A cut never splits a UTF-8 character (a partial character
// would turn the row into invalid text for the database). A null text
// empties the field.
void SetRecordFieldN(char *field, size_t width, const char *text);

template <size_t N>
inline void SetRecordField(char (&field)[N], const char *text) {
  SetRecordFieldN(field, N, text);
}

// The VAP count of a record: the decimal value of m_wlan_radio_num, 0 when it
// is empty or not a number, at most kMaxVaps.
int VapCount(const DevRecord &rec);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are. Diagnostics: the dump never shows the WEP
// or PSK key, only kKeyMask.
extern const char kKeyMask[];
void DumpDevInfo(DevRecord rec);
int PrintHex(const unsigned char *bytes, unsigned int length, const char *title);
void IncLastChar(char *text);
