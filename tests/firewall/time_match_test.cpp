// The time match shared by the filters, shaping and behaviour control:
// which texts a rule's window gives, and which windows give no rule.
#include <string.h>

#include <gtest/gtest.h>

#include "filters.h"

namespace {

TimeGroup group(const char *start, const char *end, int has_time, std::initializer_list<int> days) {
  TimeGroup g;
  memset(&g, 0, sizeof g);
  snprintf(g.start_time, sizeof g.start_time, "%s", start);
  snprintf(g.end_time, sizeof g.end_time, "%s", end);
  g.has_time = has_time;
  int i = 0;
  for (int d : days) g.day[i++] = d;
  return g;
}

TEST(TimeMatch, TextsOfAWindow) {
  const struct {
    TimeGroup g;
    const char *format;
    int result;
    const char *time_part, *prefix, *days;
  } cases[] = {
      // Monday and Sunday: the list starts with Sunday.
      {group("08:00", "18:00", 1, {1, 0, 0, 0, 0, 0, 1}), URL_MAC_TIME_FORMAT, 0,
       "-m time  --timestart  08:00  --timestop 18:00 ", "--weekdays ", "Sun,Mon"},
      {group("8:05", "23:59:59", 1, {1, 1, 1, 1, 1, 1, 1}), IP_TIME_FORMAT, 0,
       "-m time --timestart\t8:05\t--timestop 23:59:59 ", "--weekdays ",
       "Sun,Mon,Tue,Wed,Thu,Fri,Sat"},
      {group("0:00", "1:00", 1, {0, 0, 0, 0, 0, 1, 0}), URL_MAC_TIME_FORMAT, 0,
       "-m time  --timestart  0:00  --timestop 1:00 ", "--weekdays ", "Sat"},
      // No day chosen: the hours on every day. Only a flag of exactly 1 counts.
      {group("08:00", "18:00", 1, {0, 2, -1, 0, 11, 0, 0}), URL_MAC_TIME_FORMAT, 0,
       "-m time  --timestart  08:00  --timestop 18:00 ", "", ""},
      // No window at all.
      {group("08:00", "18:00", 0, {1, 1, 1, 1, 1, 1, 1}), URL_MAC_TIME_FORMAT, 0, "", "", ""},
      {group("", "", 0, {}), URL_MAC_TIME_FORMAT, 0, "", "", ""},
      {group("08:00", "18:00", 2, {1}), URL_MAC_TIME_FORMAT, 0, "", "", ""},
      // A window whose times are not times of day gives no rule.
      {group("", "", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
      {group("25:00", "18:00", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
      {group("08:00", "18:60", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
      {group("08:00;id", "18:00", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
      {group("08:00", "$(id)", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
      {group("08:00 ", "18:00", 1, {1}), URL_MAC_TIME_FORMAT, -1, "", "", ""},
  };
  for (const auto &c : cases) {
    TimeMatch m;
    memset(&m, 'x', sizeof m);  // every text must be written
    EXPECT_EQ(build_time_match(&c.g, c.format, &m), c.result) << c.g.start_time;
    EXPECT_STREQ(m.time_part, c.time_part) << c.g.start_time;
    EXPECT_STREQ(m.weekday_prefix, c.prefix) << c.g.start_time;
    EXPECT_STREQ(m.day_list, c.days) << c.g.start_time;
  }
}

// Each flag on its own names its own day: Day_1 is Monday, Day_7 Sunday.
TEST(TimeMatch, EachDayFlagNamesItsDay) {
  const char *const names[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  for (int d = 0; d < 7; d++) {
    TimeGroup g = group("08:00", "18:00", 1, {});
    g.day[d] = 1;
    TimeMatch m;
    ASSERT_EQ(build_time_match(&g, URL_MAC_TIME_FORMAT, &m), 0);
    EXPECT_STREQ(m.day_list, names[d]) << "Day_" << d + 1;
    EXPECT_STREQ(m.weekday_prefix, "--weekdays ") << "Day_" << d + 1;
  }
  // Every day but Sunday and Wednesday, to see the commas between gaps.
  TimeGroup g = group("08:00", "18:00", 1, {1, 1, 0, 1, 1, 1, 0});
  TimeMatch m;
  ASSERT_EQ(build_time_match(&g, URL_MAC_TIME_FORMAT, &m), 0);
  EXPECT_STREQ(m.day_list, "Mon,Tue,Thu,Fri,Sat");
}

}  // namespace
