// The AP MIB info table: 92 constant rows mapping an info code (0..91) to its
// OID below the enterprise prefix 1.3.6.1.4.1.32473.100, its value syntax and
// its access, plus the four lookups on it. Constant data, no state: safe on
// every thread.
#pragma once

#include <cstdint>

typedef uint32_t InfoCode;

// Info codes the system names. The other codes (e.g. 17, 18, 22, 26, 27) are
// used by number.
enum : InfoCode {
  INFO_TYPE_SYS_IP_ASSIGN = 0,
  INFO_TYPE_SYS_IPADDRESS = 1,
  INFO_TYPE_SYS_SUBNET = 2,
  INFO_TYPE_SYS_GATEWAY = 3,
  INFO_TYPE_SYS_DNS1 = 4,
  INFO_TYPE_SYS_DNS2 = 5,
  INFO_TYPE_SYS_MAC = 6,
  INFO_TYPE_SYS_ONLINETIME_ALIAS = 7,
  INFO_TYPE_SYS_MANUFACTURE = 8,
  INFO_TYPE_SYS_MODELNAME = 9,
  INFO_TYPE_SYS_COMMIT = 11,
  INFO_TYPE_SYS_COMMIT_ALT = 12,
  INFO_TYPE_SYS_ONLINETIME = 13,
  INFO_TYPE_SYS_SWNAME = 14,
  INFO_TYPE_SYS_SWVER = 15,
  INFO_TYPE_SYS_TRAPIP = 19,
  INFO_TYPE_SYS_GROUPNAME = 20,
  INFO_TYPE_SYS_DEVNAME = 21,
  INFO_TYPE_SYS_TIMEREBOOT_ENABLE = 23,
  INFO_TYPE_SYS_TIMEREBOOT = 24,
  INFO_TYPE_SYS_CURRENTTIME = 25,
  INFO_TYPE_WLAN_RADIO_NUM = 28,
  INFO_TYPE_WLAN_ENABLE = 29,
  INFO_TYPE_WLAN_HIDE_SSID = 30,
  INFO_TYPE_WLAN_SSID = 31,
  INFO_TYPE_WLAN_VLANID = 32,
  INFO_TYPE_WLAN_BSSID = 33,
  INFO_TYPE_WLAN_SECURITY = 34,
  INFO_TYPE_WLAN_AUTHMODE = 35,
  INFO_TYPE_WLAN_SECURITYCIPHER = 36,
  INFO_TYPE_WLAN_WEP_KEYTYPE = 37,
  INFO_TYPE_WLAN_WEP_KEY = 38,
  INFO_TYPE_WLAN_PSK_KEYTYPE = 39,
  INFO_TYPE_WLAN_PSK_KEY = 40,
  INFO_TYPE_WLAN_ISOLATE = 41,
  INFO_TYPE_STA_MAC = 42,
  INFO_TYPE_STA_IP = 43,
  INFO_TYPE_STA_ONLINETIME = 44,
  INFO_TYPE_STA_TEXT = 45,
  INFO_TYPE_WLAN_RATE = 48,
  INFO_TYPE_WLAN_MODE = 49,
  INFO_TYPE_WLAN_BW = 50,
  INFO_TYPE_WLAN_AMPDU = 51,
  INFO_TYPE_WLAN_BEACON_INTERVAL = 52,
  INFO_TYPE_WLAN_RTS_THRESHOLD = 53,
  INFO_TYPE_WLAN_FRAG_THRESHOLD = 54,
  INFO_TYPE_WLAN_SHORTGI = 55,
  INFO_TYPE_WLAN_RXOPTION = 56,
  INFO_TYPE_WLAN_COVERAGE_THRESHOLD = 57,
  INFO_TYPE_WLAN_TXPOWER = 58,
  INFO_TYPE_WLAN_MAXTXPOWER = 59,
  INFO_TYPE_WLAN_CHANNEL = 60,
  INFO_TYPE_WLAN_CURRENT_CHANNEL = 61,
  INFO_TYPE_WLAN_STANUM = 62,
  INFO_TYPE_WLAN_MAXSTANUM = 63,
  INFO_TYPE_UPGRADE_FILE = 71,
  INFO_TYPE_UPGRADE_SERVER = 74,
  INFO_TYPE_UPGRADE_TRIGGER = 79,
  INFO_TYPE_TRAP_HEARTBEAT = 81,
  INFO_TYPE_TRAP_UPGRADE_START = 88,
  INFO_TYPE_TRAP_UPGRADE_RESULT = 89,
};

// Value syntaxes: how a SET sends a value and how a reply becomes text.
enum : uint32_t {
  SYNTAX_TEXT = 0,
  SYNTAX_TEXT_ALT = 1,
  SYNTAX_IPADDRESS = 2,
  SYNTAX_MAC = 3,
  SYNTAX_INTEGER = 4,
  SYNTAX_TIMETICKS = 5,
  SYNTAX_COUNTER = 6,
  SYNTAX_NOTIFICATION = 7,
};

enum : uint8_t { ACCESS_READ_ONLY = 1, ACCESS_READ_WRITE = 2 };

struct InfoEntry {
  uint32_t code;
  uint32_t syntax;
  uint8_t access;
  uint8_t arc_count;  // arcs below the prefix: 3, 4 or 6
  uint8_t arcs[9];    // unused places are 0
};

enum {
  kInfoTableRows = 92,
  kOidTextSize = 128,   // one OID text buffer
  kOidListSlots = 128,  // largest OID list
  kInstanceArcPos = 5,  // the instance arc of a 6-arc (table column) row
};

typedef char OidText[kOidTextSize];

// The one info table (92 rows, no terminating row).
extern const InfoEntry g_InfoTable[kInfoTableRows];

// Dotted OID text of the first row with this code and its syntax; 0, or -1
// when no row has the code (buffer and syntax untouched).
int GetInfoOid(InfoCode code, const InfoEntry *table, char *oid, uint32_t *syntax);

// count OID texts of the row (at most kOidListSlots): slot j gets the row's
// arc at `position` raised by j. 0, or -1 when no row has the code.
int GetInfoOidList(InfoCode code, const InfoEntry *table, OidText *oids, uint32_t *syntax,
                   int position, int count);

// Recognise a received OID with the instance arc (position 5) free: 1 with
// code, syntax and 0-based instance set, else 0. Arcs are compared from the
// end; the prefix is not compared.
int ParseInfoOidIndexed(InfoCode *code, const InfoEntry *table, const char *oid, uint32_t *syntax,
                        int *instance);

// The same with every arc compared.
int ParseInfoOid(InfoCode *code, const InfoEntry *table, const char *oid, uint32_t *syntax);
