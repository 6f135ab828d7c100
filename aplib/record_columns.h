// Positional reading of a `select *` row into a DevRecord: which column
// position fills which text field. Shared by the DevInfo and group loaders.
#pragma once

#include <cstddef>
#include <vector>

#include "dev_record.h"

struct RecordColumn {
  unsigned position;
  size_t offset;  // of the field inside DevRecord
  size_t width;
};

#define REC_COLUMN(pos, field) \
  RecordColumn { pos, offsetof(DevRecord, field), sizeof(static_cast<DevRecord *>(nullptr)->field) }
#define VAP_COLUMN(pos, vap, field)                                                               \
  RecordColumn {                                                                                  \
    pos, offsetof(DevRecord, m_vapinfo) + (vap) * sizeof(VapRecord) + offsetof(VapRecord, field), \
        sizeof(static_cast<VapRecord *>(nullptr)->field)                                          \
  }

// Both radio blocks of a DevRecord have the same layout, so a radio-2 field
// lies this many bytes behind its radio-1 twin.
constexpr size_t kSecondRadioShift =
    offsetof(DevRecord, m_wirelessmode_sec) - offsetof(DevRecord, m_wirelessmode);
static_assert(offsetof(DevRecord, m_MaxStanum_sec) - offsetof(DevRecord, m_wirelessmode_sec) ==
                  offsetof(DevRecord, m_MaxStanum) - offsetof(DevRecord, m_wirelessmode),
              "the two radio blocks must have the same layout");

// Appends a radio-1 map and its radio-2 twin, whose columns stand
// `radio2_distance` positions further on in the same order.
inline void AddRadioColumns(std::vector<RecordColumn> *columns,
                            const std::vector<RecordColumn> &radio1, unsigned radio2_distance) {
  columns->insert(columns->end(), radio1.begin(), radio1.end());
  for (const RecordColumn &c : radio1)
    columns->push_back(
        RecordColumn{c.position + radio2_distance, c.offset + kSecondRadioShift, c.width});
}

// Copies each mapped column into its field, cut to the field's width.
inline void ReadRecordColumns(DevRecord *rec, const char *const *values,
                              const std::vector<RecordColumn> &columns) {
  char *base = reinterpret_cast<char *>(rec);
  for (const RecordColumn &c : columns)
    SetRecordFieldN(base + c.offset, c.width, values[c.position]);
}

// The highest position a map reads, plus one: the columns a row must have.
inline unsigned ColumnsNeeded(const std::vector<RecordColumn> &columns) {
  unsigned n = 0;
  for (const RecordColumn &c : columns)
    if (c.position + 1 > n) n = c.position + 1;
  return n;
}
