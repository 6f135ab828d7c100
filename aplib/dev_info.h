// The DevInfo table: one row per managed AP, keyed by Dev_Sn (the AP's IPv4
// address as an unsigned number). Every operation uses its own connections
// (db_access.h); nothing is locked here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev_record.h"

// The failure value of the serial functions: the number of 255.255.255.255,
// which is therefore never stored.
const uint32_t kDevSnInvalid = 0xFFFFFFFFu;

// The serial of a dotted IPv4 address (first octet highest), or kDevSnInvalid
// for a text that is not four decimal numbers 0..255.
uint32_t DevSnOfAddress(const char *address);

// Loads the row of `sn` into `rec` (zero-filled first; stays zero when no row
// has it). 0 when the query ran, non-zero when it failed.
int LoadDevInfo(DevRecord &rec, uint32_t sn);

// Stores the AP's whole record as read from the AP: a new row is inserted
// (refused once DevInfo holds 300 rows), then every column is rewritten.
// SSIDs other than VAP 1 and 5 are converted from GB2312 to UTF-8. Starts the
// event program with "add". Returns the stored Dev_Sn or kDevSnInvalid.
uint32_t SaveDevInfo(DevRecord rec);

// Rewrites the row of `sn` from a record whose texts are already in database
// form (after a group or zero configuration was applied). No event.
void UpdateDevInfoWithGroup(DevRecord &rec, uint32_t sn);

// Status setters by MAC: they start the event program with "mod" and the
// row's serial (0 when no row has the MAC) and return the status of starting
// it. An empty MAC is refused with -1 and changes nothing.
int SetDevStatusByMac(const char *mac, const char *status);
// The UPDATE of SetDevStatusByMac alone, without the event: 0, or -1 when
// the statement failed or the MAC is empty.
int UpdateDevStatusByMac(const char *mac, const char *status);
int SetDevUpgradeStatus(const char *mac, const char *status);
void SetDevStatusByIp(const char *address, const char *status);

// Dev_Status of the row with this MAC for a caller that must tell the
// outcomes apart: 1 and the status in `buf`, 0 when no row has the MAC (or
// it is empty), -1 when the query failed; `buf` is changed only on 1.
int ReadDevStatus(const char *mac, char *buf, size_t size);
// The serial of the row with this MAC; *sn keeps its content when no row
// matches.
void GetDevSnByMac(const char *mac, uint32_t *sn);

// Row count of DevInfo, WlanGroupInfo or WlanZeroCfgGroupInfo; -1 on failure.
int CountRows(const char *table);
int CountDevInfo();

// 0, or -1 when the statement failed or the MAC is empty.
int DeleteDevInfoByMac(const char *mac);

// Writes the WLAN group id of the row of `sn` (one UPDATE, no event): a
// moved AP's new row takes the group its old row had. 0, or -1 when the
// statement failed.
int SetDevGroupId(uint32_t sn, const char *group_id);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are.
// Stores the serial of rec.m_dev_ip in *sn and tells whether its row exists
// (1) or not (0). Waits one second before it looks.
int DevExists(DevRecord rec, uint32_t *sn);

// Dev_Status by MAC; `buf` keeps its content when no row matches.
int GetDevStatus(const char *mac, char *buf, size_t size);

// Row count of WlanGroupInfo; -1 on failure.
int CountWlanGroupInfo();
