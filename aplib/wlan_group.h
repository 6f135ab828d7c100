// WLAN groups (WlanGroupInfo) and the zero configuration
// (WlanZeroCfgGroupInfo, its row with WlanGroup_Id 1): loading one into a
// DevRecord, comparing it with an AP's record and copying it in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dev_record.h"

// 0 when the query ran (the record stays zero when no row has the id),
// non-zero when it failed.
int LoadWlanGroupInfo(DevRecord &rec, int32_t group_id);
// The zero configuration: 1 read, 0 there is none, -1 a statement failed
// (the record is then all zero).
int ReadWlanZeroCfg(DevRecord &rec);

// 1 when the AP's record differs from the group in a setting the group
// governs, 0 when they agree.
int CompareDevInfoWithGroupInfo(DevRecord dev, DevRecord group);
int CompareDevInfoWithZeroCfg(DevRecord dev, DevRecord zero);

void ApplyGroupToDevInfo(DevRecord &dev, const DevRecord &group);
void ApplyZeroCfgToDevInfo(DevRecord &dev, const DevRecord &zero);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are.
// 1 when the zero configuration was read, 0 when there is none or it did not
// arrive (so a database failure never becomes an empty configuration).
int LoadWlanZeroCfgGroupInfo(DevRecord &rec);

// The device's group id when a WlanGroupInfo row has it, else 0.
int FindDevGroupId(DevRecord dev);
// 1 and the group's name when a row has the id, else 0.
int GetWlanGroupNameById(int32_t group_id, char *name, size_t size);
