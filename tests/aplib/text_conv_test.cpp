/*
 * Checks three kinds of conversion: time ticks to readable text, GB2312 to UTF-8 and back within a
 * limited space, and notification codes to event types. The character conversions share one table
 * and one loop, which compares the return code, the text, the printed message and the terminator
 * of each call. The common rule is that output stays made of whole characters even when the call
 * reports failure.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "text_conv.h"

namespace {

// Ticks are hundredths of a second and the fraction is dropped: 6100 is 61 s, so 0:01:01. The
// largest value is 42949672 s, which is 497 days and 8872 s, or 2:27:52. The day part is left out
// when it is zero and is singular for one.
TEST(TextConv, TimeTicksText) {
  struct Case {
    uint32_t ticks;
    const char *text;
  } cases[] = {
      {0, "0:00:00"},
      {99, "0:00:00"},
      {6100, "0:01:01"},
      {8639999, "23:59:59"},
      {8640000, "1Day 0:00:00"},
      {9000000, "1Day 1:00:00"},
      {17280000, "2Days 0:00:00"},
      {4294967295u, "497Days 2:27:52"},
      {36000000, "4Days 4:00:00"},
  };
  for (const Case &c : cases) {
    char buf[50];
    EXPECT_STREQ(FormatTimeTicks(c.ticks, true, buf, sizeof buf), c.text) << c.ticks;
  }
  char buf[50] = "old";
  // With the flag false the result is empty text, and the old buffer content must not show
  // through.
  EXPECT_STREQ(FormatTimeTicks(6100, false, buf, sizeof buf), "");
}

// The capacity leaves out the terminator, so the buffer needs one byte more. A result of -1 still
// comes with usable text in the output.
struct ConvCase {
  const char *name;
  bool to_utf8;
  std::string in;
  size_t capacity;
  int result;
  std::string out;
  const char *message;  // printed by Gb2312ToUtf8 on failure
};

TEST(TextConv, ConversionsNeverSplitACharacter) {
  // The same character takes two bytes in GB2312 and three in UTF-8, so "ab" plus it needs 5 bytes
  // and is cut to "ab" at capacity 4.
  const std::string zhong_gb = "\xd6\xd0", zhong_utf8 = "\xe4\xb8\xad";
  const std::string ascii40(40, 'a');
  // Some literals are split after a hex escape because a following 'b' is itself a hex digit and
  // would be read into the escape.
  ConvCase cases[] = {
      {"gb d6d0", true, zhong_gb, 64, 0, zhong_utf8, ""},
      // An invalid sequence becomes '?' so the text stays whole and storable.
      {"gb incomplete", true, "\xd6", 64, -1, "?", "error:Invalid argument\n"},
      {"gb invalid", true, "ab\xff\xff", 64, -1, "ab??",
       "error:Invalid or incomplete multibyte or wide character\n"},
      {"gb invalid in the middle", true, zhong_gb + "\x80x" + zhong_gb, 64, -1,
       zhong_utf8 + "?x" + zhong_utf8, "error:Invalid or incomplete multibyte or wide character\n"},
      {"gb unassigned pair", true,
       "a\xaa\xa1"
       "b",
       64, -1, "a?b", "error:Invalid or incomplete multibyte or wide character\n"},
      {"gb no room for the '?'", true, "ab\xff", 2, -1, "ab",
       "error:Invalid or incomplete multibyte or wide character\n"},
      {"gb no room for a whole char", true, "ab" + zhong_gb, 4, -1, "ab",
       "error:Argument list too long\n"},
      {"utf8 40 ascii into 32", false, ascii40, 32, -1, std::string(32, 'a'), ""},
      {"utf8 empty", false, "", 32, 0, "", ""},
      {"utf8 zhong", false, zhong_utf8, 32, 0, zhong_gb, ""},
      {"utf8 cut before a char", false, std::string(31, 'a') + zhong_utf8, 32, -1,
       std::string(31, 'a'), ""},
      {"utf8 incomplete", false, "a\xe4", 32, -1, "a?", ""},
      {"utf8 invalid in the middle", false,
       "a\xff\xc3"
       "b",
       32, -1, "a?\?b", ""},
      {"utf8 without a GB2312 form", false, "x\xf0\x9f\x98\x80y", 32, -1, "x?y", ""},
  };
  for (const ConvCase &c : cases) {
    char out[80];
    // The 'x' filling makes a missing terminator show up as trailing garbage in the comparisons
    // below.
    memset(out, 'x', sizeof out);
    testing::internal::CaptureStdout();
    int rc = c.to_utf8 ? Gb2312ToUtf8(c.in.data(), c.in.size(), out, c.capacity)
                       : Utf8ToGb2312(c.in.data(), c.in.size(), out, c.capacity);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result) << c.name;
    EXPECT_EQ(std::string(out), c.out) << c.name;
    // The messages are glibc's own error texts, so another C library may word them differently.
    // The UTF-8 to GB2312 direction prints nothing even on failure.
    EXPECT_EQ(printed, c.message) << c.name;
    EXPECT_EQ(out[c.capacity], '\0') << c.name;  // zero-filled up to capacity + 1
  }
}

TEST(TextConv, NotificationEventTypes) {
  struct Case {
    uint32_t code;
    int result;
    int type;
  } cases[] = {{82, 0, 3},  {83, 0, 4},  {84, 0, 5},  {86, 0, 6},  {85, 0, 7},
               {87, 0, 8},  {90, 0, 9},  {91, 0, 10}, {88, 0, 11}, {89, 0, 12},
               {89, 7, 19}, {89, 8, -1}, {81, 0, -1}};
  // The types do not follow the order of the codes: 86 gives 6 but 85 gives 7. For code 89 the
  // result decides as well: 0 gives 12, 7 gives 19 and 8 gives -1, the value for no event type.
  for (const Case &c : cases)
    EXPECT_EQ(ApEventTypeOfNotification(c.code, c.result), c.type) << c.code << "/" << c.result;
}

}  // namespace
