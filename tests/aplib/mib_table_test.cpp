/*
 * Checks the translation between info codes and dotted OID text, in both directions, over
 * g_InfoTable. GetInfoOid and GetInfoOidList go from code to text, ParseInfoOid and
 * ParseInfoOidIndexed go back, and both ways also hand out the syntax value of the row. The first
 * test proves the codes are dense, then sends each one to text and back. The later ones pin
 * literal OIDs, unknown codes, list limits and malformed or oversized input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "mib_table.h"

namespace {

const std::string kPrefix = "1.3.6.1.4.1.32473.100.";

std::string Oid(InfoCode code, uint32_t *syntax = nullptr) {
  char buf[kOidTextSize];
  uint32_t s = 99;
  if (GetInfoOid(code, g_InfoTable, buf, &s) != 0) return "<none>";
  if (syntax) *syntax = s;
  return buf;
}

TEST(MibTable, EveryCodeOccursOnceAndRoundTripsThroughItsOid) {
  std::set<uint32_t> codes;
  for (const InfoEntry &row : g_InfoTable) {
    EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code << " twice";
    EXPECT_TRUE(row.arc_count == 3 || row.arc_count == 4 || row.arc_count == 6);
  }
  // 92 distinct unsigned codes with lowest 0 and highest 91 leave no gap, which is what lets the
  // loop below walk 0 to 91 and expect every lookup to succeed.
  EXPECT_EQ(codes.size(), 92u);
  EXPECT_EQ(*codes.begin(), 0u);
  EXPECT_EQ(*codes.rbegin(), 91u);

  for (InfoCode code = 0; code < 92; code++) {
    uint32_t syntax = 99;
    std::string oid = Oid(code, &syntax);
    ASSERT_EQ(oid.compare(0, kPrefix.size(), kPrefix), 0) << oid;
    InfoCode back = 999;
    uint32_t back_syntax = 99;
    ASSERT_EQ(ParseInfoOid(&back, g_InfoTable, oid.c_str(), &back_syntax), 1) << oid;
    // Two OIDs are shared: the first row of the table wins.
    InfoCode expected = code == 13 ? 7 : code == 27 ? 26 : code;
    // Code 13 yields the OID ending in 13.1, which parses to 7, and code 27 yields the one ending
    // in 62.1, which parses to 26. Reordering those rows in the table would change the winner.
    EXPECT_EQ(back, expected) << oid;
    EXPECT_EQ(Oid(back, &back_syntax), oid);
    if (expected == code) {
      EXPECT_EQ(back_syntax, syntax) << oid;
    }

    InfoCode indexed = 999;
    int instance = -1;
    ASSERT_EQ(ParseInfoOidIndexed(&indexed, g_InfoTable, oid.c_str(), &back_syntax, &instance), 1);
    EXPECT_EQ(indexed, expected);
    // The text GetInfoOid produces stands for the first instance, number 0, whether it ends in .1,
    // .0 or a plain arc such as .15.
    EXPECT_EQ(instance, 0);
  }
}

TEST(MibTable, OidTextOfKnownCodes) {
  struct Case {
    InfoCode code;
    const char *oid;
    uint32_t syntax;
  } cases[] = {
      {6, "1.3.6.1.4.1.32473.100.1.1.1.1.18.1", 3}, {28, "1.3.6.1.4.1.32473.100.1.3.1.0", 4},
      {81, "1.3.6.1.4.1.32473.100.3.1.15", 7},      {13, "1.3.6.1.4.1.32473.100.1.1.1.1.13.1", 5},
      {7, "1.3.6.1.4.1.32473.100.1.1.1.1.13.1", 5}, {27, "1.3.6.1.4.1.32473.100.1.1.1.1.62.1", 4},
      {88, "1.3.6.1.4.1.32473.100.3.1.20", 7},      {79, "1.3.6.1.4.1.32473.100.1.9.1.0", 4},
  };
  for (const Case &c : cases) {
    uint32_t syntax = 99;
    EXPECT_EQ(Oid(c.code, &syntax), c.oid) << c.code;
    EXPECT_EQ(syntax, c.syntax) << c.code;
  }
}

TEST(MibTable, UnknownCodeLeavesBufferAndSyntaxUntouched) {
  // 92 is the first value past the highest code, and 0xFFFFFFFF is what -1 becomes as an unsigned
  // code.
  for (InfoCode code : {92u, 200u, 0xFFFFFFFFu}) {
    char buf[kOidTextSize] = "keep";
    uint32_t syntax = 42;
    EXPECT_EQ(GetInfoOid(code, g_InfoTable, buf, &syntax), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(syntax, 42u);
    OidText list[2] = {"keep", "keep"};
    EXPECT_EQ(GetInfoOidList(code, g_InfoTable, list, &syntax, 5, 2), -1);
    EXPECT_STREQ(list[0], "keep");
  }
}

TEST(MibTable, OidListRaisesTheInstanceArc) {
  // The spare slots past the capacity make a write beyond the limit visible.
  OidText list[kOidListSlots + 2];
  for (auto &slot : list) strcpy(slot, "untouched");
  uint32_t syntax = 99;
  // The last arc counts up from the first instance: three entries end in .1, .2 and .3, and the
  // fourth slot is not touched.
  ASSERT_EQ(GetInfoOidList(29, g_InfoTable, list, &syntax, 5, 3), 0);
  EXPECT_STREQ(list[0], "1.3.6.1.4.1.32473.100.1.3.3.1.3.1");
  EXPECT_STREQ(list[1], "1.3.6.1.4.1.32473.100.1.3.3.1.3.2");
  EXPECT_STREQ(list[2], "1.3.6.1.4.1.32473.100.1.3.3.1.3.3");
  EXPECT_STREQ(list[3], "untouched");
  EXPECT_EQ(syntax, 4u);

  strcpy(list[0], "untouched");
  // A count of 0 is a success that writes nothing. The slot was reset just above because the
  // previous call had filled it.
  EXPECT_EQ(GetInfoOidList(29, g_InfoTable, list, &syntax, 5, 0), 0);
  EXPECT_STREQ(list[0], "untouched");

  // A count above the list's capacity is cut to it.
  ASSERT_EQ(GetInfoOidList(42, g_InfoTable, list, &syntax, 5, 500), 0);
  // Entry 127 ends in .128 since the arc is one more than the slot index.
  EXPECT_STREQ(list[127], "1.3.6.1.4.1.32473.100.2.5.1.1.1.128");
  EXPECT_STREQ(list[128], "untouched");
}

// The plain parser takes an OID only as the table spells it, so the one ending in 13.2 fails
// there, while the indexed parser accepts it as instance 1. An instance is the last arc less one:
// .5 gives 4 and .300 gives 299.
TEST(MibTable, ReverseLookups) {
  struct Case {
    const char *oid;
    bool indexed;
    int result;
    InfoCode code;
    uint32_t syntax;
    int instance;
  } cases[] = {
      {"1.3.6.1.4.1.32473.100.1.3.3.1.2.5", true, 1, 31, 0, 4},
      {"1.3.6.1.4.1.32473.100.1.2.3.1.13.2", true, 1, 49, 4, 1},
      {"1.3.6.1.4.1.32473.100.1.2.3.1.13.2", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.3.1.0", false, 1, 28, 4, 0},
      {"1.3.1.0", false, 0, 0, 0, 0},
      {"1.3.3.1.2.1", true, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"", true, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.1.1.1.62.1", false, 1, 26, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.1.1.1.13.1", true, 1, 7, 5, 0},
      {"1.3.6.1.4.1.32473.100.3.1.21", false, 1, 89, 7, 0},
      // The prefix is not compared: another enterprise's OID with the same tail.
      {"1.3.6.1.4.1.9999.1.1.1.1.18.1", false, 1, 6, 3, 0},
      // Arcs are whole numbers: 257 is not 1 (nor 1 modulo 256).
      {"1.3.6.1.4.1.32473.100.1.1.1.1.18.257", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.1.1.1.274.1", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.3.1.256", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.3.3.1.4294967298.1", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.3.3.1.18446744073709551618.1", false, 0, 0, 0, 0},
      {"1.3.6.1.4.1.32473.100.1.3.3.1.3.300", true, 1, 29, 4, 299},
  };
  // The oversized arcs are chosen to wrap onto valid ones: 274 is 256 + 18, 4294967298 is 2^32 +
  // 2, and 18446744073709551618 is 2^64 + 2. A parser that narrowed or overflowed would wrongly
  // match them.
  for (const Case &c : cases) {
    InfoCode code = 0;
    uint32_t syntax = 0;
    int instance = 0;
    int got = c.indexed ? ParseInfoOidIndexed(&code, g_InfoTable, c.oid, &syntax, &instance)
                        : ParseInfoOid(&code, g_InfoTable, c.oid, &syntax);
    EXPECT_EQ(got, c.result) << c.oid;
    // Outputs are compared only after a match. The zeros in the failing rows are fillers, not
    // promised values.
    if (got != 1 || c.result != 1) continue;
    EXPECT_EQ(code, c.code) << c.oid;
    EXPECT_EQ(syntax, c.syntax) << c.oid;
    if (c.indexed) {
      EXPECT_EQ(instance, c.instance) << c.oid;
    }
  }
}

TEST(MibTable, TooManyArcsMatchNothing) {
  std::string oid;
  // 123 arcs plus the four of the tail make 127. The longer text ends in the same tail, so only
  // its arc count can make it fail.
  for (int i = 0; i < 123; i++) oid += "1.";
  oid += "1.3.1.0";  // 127 arcs: still recognised
  InfoCode code = 0;
  uint32_t syntax = 0;
  EXPECT_EQ(ParseInfoOid(&code, g_InfoTable, oid.c_str(), &syntax), 1);
  EXPECT_EQ(ParseInfoOid(&code, g_InfoTable, ("1.1." + oid).c_str(), &syntax), 0);  // 129
}

}  // namespace
