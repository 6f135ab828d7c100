/*
 * Holds the constant table that ties info codes to MIB OIDs and translates in both directions. The
 * forward lookups find a row by its code and write the prefix and the row's arcs as dotted text;
 * the reverse lookups split a received OID into numbers and compare its tail with one row after
 * another. Both directions also hand out the row's syntax, which tells the caller how to encode or
 * print the value. Two OIDs belong to two codes each, so the reverse direction cannot yield 13 or
 * 27, although the forward one accepts them.
 */
#include "mib_table.h"

#include "number_text.h"

#define RO ACCESS_READ_ONLY
#define RW ACCESS_READ_WRITE

// Row order matters: the reverse lookups take the first matching row, so
// 1.1.1.1.13.1 is code 7 (not 13) and 1.1.1.1.62.1 is code 26 (not 27).
const InfoEntry g_InfoTable[kInfoTableRows] = {
    {17, 4, RW, 6, {1, 1, 1, 1, 7, 1}},  {18, 4, RW, 6, {1, 1, 1, 1, 8, 1}},
    {0, 4, RW, 6, {1, 1, 1, 1, 40, 1}},  {1, 2, RW, 6, {1, 1, 1, 1, 15, 1}},
    {2, 2, RW, 6, {1, 1, 1, 1, 16, 1}},  {3, 2, RW, 6, {1, 1, 1, 1, 17, 1}},
    {4, 2, RW, 6, {1, 1, 1, 1, 29, 1}},  {5, 2, RW, 6, {1, 1, 1, 1, 30, 1}},
    {6, 3, RO, 6, {1, 1, 1, 1, 18, 1}},  {7, 5, RO, 6, {1, 1, 1, 1, 13, 1}},
    {13, 5, RO, 6, {1, 1, 1, 1, 13, 1}}, {15, 0, RO, 6, {1, 1, 1, 1, 20, 1}},
    {16, 0, RO, 6, {1, 1, 1, 1, 22, 1}}, {14, 0, RO, 6, {1, 1, 1, 1, 19, 1}},
    {8, 0, RO, 6, {1, 1, 1, 1, 10, 1}},  {9, 0, RO, 6, {1, 1, 1, 1, 12, 1}},
    {10, 4, RW, 6, {1, 1, 1, 1, 52, 1}}, {11, 4, RW, 6, {1, 1, 1, 1, 53, 1}},
    {12, 4, RW, 6, {1, 1, 1, 1, 54, 1}}, {19, 2, RW, 6, {1, 1, 1, 1, 55, 1}},
    {20, 0, RW, 6, {1, 1, 1, 1, 56, 1}}, {21, 0, RW, 6, {1, 1, 1, 1, 57, 1}},
    {22, 4, RW, 6, {1, 1, 1, 1, 58, 1}}, {23, 4, RW, 6, {1, 1, 1, 1, 59, 1}},
    {24, 4, RW, 6, {1, 1, 1, 1, 60, 1}}, {25, 0, RW, 6, {1, 1, 1, 1, 61, 1}},
    {26, 0, RW, 6, {1, 1, 1, 1, 62, 1}}, {27, 4, RW, 6, {1, 1, 1, 1, 62, 1}},
    {28, 4, RO, 4, {1, 3, 1, 0}},        {29, 4, RW, 6, {1, 3, 3, 1, 3, 1}},
    {30, 4, RW, 6, {1, 3, 3, 1, 4, 1}},  {31, 0, RW, 6, {1, 3, 3, 1, 2, 1}},
    {33, 3, RO, 6, {1, 3, 2, 1, 3, 1}},  {34, 4, RW, 6, {1, 3, 3, 1, 7, 1}},
    {35, 4, RW, 6, {1, 3, 3, 1, 8, 1}},  {36, 4, RW, 6, {1, 3, 3, 1, 9, 1}},
    {32, 4, RW, 6, {1, 3, 3, 1, 10, 1}}, {37, 4, RW, 6, {1, 4, 1, 1, 3, 1}},
    {38, 0, RW, 6, {1, 4, 1, 1, 2, 1}},  {39, 4, RW, 6, {1, 4, 2, 1, 3, 1}},
    {40, 0, RW, 6, {1, 4, 2, 1, 2, 1}},  {41, 4, RW, 6, {1, 3, 3, 1, 5, 1}},
    {49, 4, RW, 6, {1, 2, 3, 1, 13, 1}}, {50, 4, RW, 6, {1, 2, 3, 1, 23, 1}},
    {51, 4, RW, 6, {1, 2, 3, 1, 22, 1}}, {48, 4, RW, 6, {1, 2, 3, 1, 4, 1}},
    {52, 4, RW, 6, {1, 2, 3, 1, 26, 1}}, {53, 4, RW, 6, {1, 2, 3, 1, 28, 1}},
    {54, 4, RW, 6, {1, 2, 3, 1, 29, 1}}, {55, 4, RW, 6, {1, 2, 3, 1, 24, 1}},
    {59, 0, RO, 6, {1, 2, 3, 1, 15, 1}}, {58, 4, RW, 6, {1, 2, 3, 1, 36, 1}},
    {56, 4, RW, 6, {1, 2, 3, 1, 40, 1}}, {57, 4, RW, 6, {1, 2, 3, 1, 41, 1}},
    {63, 4, RO, 6, {1, 2, 3, 1, 21, 1}}, {60, 4, RW, 6, {1, 2, 3, 1, 10, 1}},
    {61, 4, RO, 6, {1, 2, 3, 1, 11, 1}}, {62, 4, RO, 6, {1, 2, 3, 1, 31, 1}},
    {42, 3, RO, 6, {2, 5, 1, 1, 1, 1}},  {43, 2, RO, 6, {2, 5, 1, 1, 10, 1}},
    {44, 5, RO, 6, {2, 5, 1, 1, 2, 1}},  {45, 0, RO, 6, {2, 5, 1, 1, 3, 1}},
    {46, 6, RO, 6, {2, 5, 1, 1, 5, 1}},  {47, 6, RO, 6, {2, 5, 1, 1, 7, 1}},
    {64, 2, RW, 6, {1, 4, 4, 1, 2, 1}},  {65, 4, RW, 6, {1, 4, 4, 1, 3, 1}},
    {66, 0, RW, 6, {1, 4, 4, 1, 4, 1}},  {67, 6, RO, 6, {2, 3, 1, 1, 23, 1}},
    {68, 6, RO, 6, {2, 3, 1, 1, 22, 1}}, {69, 6, RO, 6, {2, 3, 2, 1, 5, 1}},
    {70, 6, RO, 6, {2, 3, 2, 1, 6, 1}},  {79, 4, RW, 4, {1, 9, 1, 0}},
    {71, 0, RW, 4, {1, 9, 2, 0}},        {72, 4, RW, 4, {1, 9, 3, 0}},
    {73, 4, RW, 4, {1, 9, 4, 0}},        {74, 2, RW, 4, {1, 9, 5, 0}},
    {75, 4, RW, 4, {1, 9, 6, 0}},        {76, 0, RW, 4, {1, 9, 7, 0}},
    {77, 0, RW, 4, {1, 9, 8, 0}},        {78, 4, RO, 4, {1, 9, 9, 0}},
    {80, 0, RO, 4, {1, 9, 10, 0}},       {81, 7, RO, 3, {3, 1, 15}},
    {82, 7, RO, 3, {3, 1, 16}},          {83, 7, RO, 3, {3, 1, 17}},
    {84, 7, RO, 3, {3, 1, 18}},          {85, 7, RO, 3, {3, 1, 19}},
    {88, 7, RO, 3, {3, 1, 20}},          {89, 7, RO, 3, {3, 1, 21}},
    {86, 7, RO, 3, {3, 1, 22}},          {87, 7, RO, 3, {3, 1, 23}},
    {90, 7, RO, 3, {3, 1, 24}},          {91, 7, RO, 3, {3, 1, 25}},
};

#undef RO
#undef RW

namespace {

// FormatOid writes kPrefixLen of these arcs, so the array and the length must change together.
// ParseOid never looks at them.
const unsigned kPrefix[] = {1, 3, 6, 1, 4, 1, 32473, 100};
const int kPrefixLen = 8;
// SNMP allows an OID at most 128 sub-identifiers, so no valid OID is turned away by this limit.
const int kMaxParsedArcs = 128;

// A plain scan, as the rows are not sorted by code. It reads kInfoTableRows rows without looking
// for an end mark, so a table passed in must have that many.
const InfoEntry *FindRow(InfoCode code, const InfoEntry *table) {
  for (int i = 0; i < kInfoTableRows; i++)
    if (table[i].code == code) return &table[i];
  return nullptr;
}

// Prefix and row arcs as dotted text; the row arc at `raise_pos` (if any) is
// raised by `raise_by`. Arcs are written as unsigned numbers (the same
// digits as signed ones for every arc the table can hold).
void FormatOid(const InfoEntry &row, int raise_pos, unsigned raise_by, char *out) {
  DottedText text(out, kOidTextSize);
  for (int i = 0; i < kPrefixLen; i++) text.Add(kPrefix[i]);
  // Code 31 with raise_pos 5 and raise_by 2 turns the row arcs 1.3.3.1.2.1 into 1.3.3.1.2.3. A
  // raise_pos of -1 equals no index and leaves the row as it stands.
  for (int i = 0; i < row.arc_count; i++) text.Add(row.arcs[i] + (i == raise_pos ? raise_by : 0u));
}

// Splits a dotted OID into unsigned arcs, each read from its leading digits
// (a part without digits is 0). Returns the arc count, or -1 when the text
// has more than kMaxParsedArcs arcs or is empty. Arcs are held in 64 bits
// whatever the width of long on the target, so a saturated value stays above
// every 32-bit arc.
int SplitOid(const char *oid, uint64_t *arcs) {
  if (!oid || !oid[0]) return -1;
  int n = 0;
  const char *p = oid;
  for (;;) {
    // Tested before the store, so exactly 128 arcs fit and a 129th ends the parse.
    if (n == kMaxParsedArcs) return -1;
    uint64_t v = 0;
    // Arcs are compared as full numbers: 257 must never equal 1.
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Clamping after each digit holds v at 2^32 or below, so the next v * 10 + 9 cannot overflow
      // 64 bits however long the run of digits is.
      if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;  // saturate above any arc
      p++;
    }
    arcs[n++] = v;
    while (*p && *p != '.') p++;
    // Only the terminator ends the list. After a trailing dot the loop runs once more, so "1.3."
    // gives the three arcs 1, 3 and 0.
    if (!*p) break;
    p++;
  }
  return n;
}

// Lines up the end of the OID with the end of each row. For 1.3.6.1.4.1.32473.100.1.3.3.1.2.3, n
// is 14, so a 6-arc row is compared with arcs[8] to arcs[13]; with the instance free, the row of
// code 31 matches and the instance is 3 - 1 = 2. Without a match the outputs keep their old
// values.
int ParseOid(InfoCode *code, const InfoEntry *table, const char *oid, uint32_t *syntax,
             int *instance, bool instance_free) {
  uint64_t arcs[kMaxParsedArcs];
  int n = SplitOid(oid, arcs);
  if (n < 0) return 0;
  for (int r = 0; r < kInfoTableRows; r++) {
    const InfoEntry &row = table[r];
    // The OID must be longer than the row by at least one arc, which also keeps the index n -
    // row.arc_count + i from going negative.
    if (n <= row.arc_count) continue;
    bool match = true;
    int64_t inst = 0;
    for (int i = row.arc_count - 1; i >= 0 && match; i--) {
      uint64_t got = arcs[n - row.arc_count + i];
      // Index 5 exists only in 6-arc rows. The 3-arc and 4-arc rows are therefore compared in full
      // and report instance 0.
      if (instance_free && i == kInstanceArcPos) {
        // The 6-arc rows carry 1 here, so instance arc 1 becomes 0. Arc 0 becomes -1, and nothing
        // here limits the upper end: a caller must check the range before using the result as an
        // index.
        inst = static_cast<int64_t>(got) - row.arcs[i];
        continue;
      }
      match = got == row.arcs[i];
    }
    if (!match) continue;
    *code = row.code;
    *syntax = row.syntax;
    if (instance) *instance = static_cast<int>(inst);
    return 1;
  }
  return 0;
}

}  // namespace

// Code 28 gives 1.3.6.1.4.1.32473.100.1.3.1.0 and syntax 4. The oid buffer must hold kOidTextSize
// bytes, because FormatOid takes that size for granted.
int GetInfoOid(InfoCode code, const InfoEntry *table, char *oid, uint32_t *syntax) {
  const InfoEntry *row = FindRow(code, table);
  if (!row) return -1;
  FormatOid(*row, -1, 0, oid);
  *syntax = row->syntax;
  return 0;
}

int GetInfoOidList(InfoCode code, const InfoEntry *table, OidText *oids, uint32_t *syntax,
                   int position, int count) {
  const InfoEntry *row = FindRow(code, table);
  if (!row) return -1;
  // The cap is silent, as the result stays 0; oids needs room for the smaller of count and
  // kOidListSlots. A count of 0 or less writes no text but still sets the syntax.
  if (count > kOidListSlots) count = kOidListSlots;
  for (int j = 0; j < count; j++) FormatOid(*row, position, static_cast<unsigned>(j), oids[j]);
  *syntax = row->syntax;
  return 0;
}

int ParseInfoOidIndexed(InfoCode *code, const InfoEntry *table, const char *oid, uint32_t *syntax,
                        int *instance) {
  return ParseOid(code, table, oid, syntax, instance, true);
}

// Here the last arc must equal the row's as well, so a table column is recognised only at instance
// 1; the OID ending in 1.3.3.1.2.3 gives 0.
int ParseInfoOid(InfoCode *code, const InfoEntry *table, const char *oid, uint32_t *syntax) {
  return ParseOid(code, table, oid, syntax, nullptr, false);
}
