// The command line of apquery, parsed without an AP.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "query_args.h"
#include "query_commands.h"

namespace {

auto Fields(const QueryArgs &a) {
  return std::tie(a.command, a.address, a.model, a.serial, a.config_ip, a.upgrade_server,
                  a.upgrade_file, a.group_name, a.dev_name, a.wlan_group_id, a.reboot_enable,
                  a.reboot_time, a.code26_value);
}

std::string Joined(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// refusal "" means the run is accepted.
struct ParseCase {
  std::vector<std::string> args;
  std::string refusal;
  QueryArgs want;
};

QueryArgs With(void (*fill)(QueryArgs &)) {
  QueryArgs a;
  fill(a);
  return a;
}

bool Parse(const std::vector<std::string> &args, QueryArgs *out, std::string *refusal) {
  std::vector<const char *> argv = {"apquery"};
  for (const std::string &a : args) argv.push_back(a.c_str());
  refusal->clear();
  return ParseQueryArgs(static_cast<int>(argv.size()), argv.data(), out, refusal);
}

TEST(ApqueryArgs, Table) {
  const ParseCase cases[] = {
      {{}, "", QueryArgs()},
      // The last command wins; values may come before or after it.
      {{"-g", "-a10.0.0.5", "-c"}, "", With([](QueryArgs &a) {
         a.command = QueryCommand::kListStations;
         a.address = "10.0.0.5";
       })},
      // The serial in its three bases.
      {{"-n10"}, "", With([](QueryArgs &a) { a.serial = 10; })},
      {{"-n012"}, "", With([](QueryArgs &a) { a.serial = 10; })},
      {{"-n0xA"}, "", With([](QueryArgs &a) { a.serial = 10; })},
      {{"-n4294967295"}, "", With([](QueryArgs &a) { a.serial = 4294967295u; })},
      // An empty -n sets 0; an empty text option keeps the earlier value; a
      // later value replaces an earlier one.
      {{"-n7", "-n", "-Gfirst", "-G", "-Dfirst", "-Dsecond"}, "", With([](QueryArgs &a) {
         a.group_name = "first";
         a.dev_name = "second";
       })},
      {{"-w", "-I0", "-n5"}, "", With([](QueryArgs &a) {
         a.command = QueryCommand::kAssignGroup;
         a.wlan_group_id = "0";
         a.serial = 5;
       })},
      // Options count only as an argument's first two characters: values
      // that hold an option's letters stay values.
      {{"-Dlobby-reception"}, "", With([](QueryArgs &a) { a.dev_name = "lobby-reception"; })},
      {{"-Gsales-team"}, "", With([](QueryArgs &a) { a.group_name = "sales-team"; })},
      {{"-Pmy-pass"}, "", With([](QueryArgs &a) { a.code26_value = "my-pass"; })},
      {{"-Sfw-a.bin"}, "", With([](QueryArgs &a) { a.upgrade_server = "fw-a.bin"; })},
      {{"-Nimage-s.bin"}, "", With([](QueryArgs &a) { a.upgrade_file = "image-s.bin"; })},
      {{"x-g", "--", "-", "g", "-Ereboot -t"}, "", With([](QueryArgs &a) {
         a.reboot_enable = "reboot";
       })},
      // Refused whole: a cut value would be another group, a wrapped number
      // another AP.
      {{"-w", "-a10.0.0.5", "-n1", "-I12345"},
       "-I: value longer than 4 characters; nothing done",
       QueryArgs()},
      // -w takes only a group number that is all digits.
      {{"-w", "-n1", "-I3x"}, "-I: not a WLAN group number; nothing done", QueryArgs()},
      {{"-I3x", "-n1", "-w"}, "-I: not a WLAN group number; nothing done", QueryArgs()},
      {{"-w", "-n1", "-I-3"}, "-I: not a WLAN group number; nothing done", QueryArgs()},
      {{"-w", "-n1", "-I03"}, "", With([](QueryArgs &a) {
         a.command = QueryCommand::kAssignGroup;
         a.serial = 1;
         a.wlan_group_id = "03";
       })},
      {{"-n4294967296"}, "-n: not a serial number; nothing done", QueryArgs()},
      {{"-n-5"}, "-n: not a serial number; nothing done", QueryArgs()},
      {{"-n+5"}, "-n: not a serial number; nothing done", QueryArgs()},
      {{"-n10x"}, "-n: not a serial number; nothing done", QueryArgs()},
      {{"-n08"}, "-n: not a serial number; nothing done", QueryArgs()},
      {{"-nabc"}, "-n: not a serial number; nothing done", QueryArgs()},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(Joined(c.args));
    QueryArgs got;
    std::string refusal;
    bool ok = Parse(c.args, &got, &refusal);
    EXPECT_EQ(ok, c.refusal.empty());
    EXPECT_EQ(refusal, c.refusal);
    if (ok) {
      EXPECT_TRUE(Fields(got) == Fields(c.want));
    }
  }
}

// Every text option takes as many characters as its buffer on the device
// holds, and refuses one more; -m, which nothing uses, is cut instead.
TEST(ApqueryArgs, LongestValueOfEachOption) {
  const struct {
    char letter;
    size_t max;
    std::string QueryArgs::*field;
    bool refused = true;
  } options[] = {
      {'a', 19, &QueryArgs::address},        {'m', 19, &QueryArgs::model, false},
      {'C', 19, &QueryArgs::config_ip},      {'S', 19, &QueryArgs::upgrade_server},
      {'N', 254, &QueryArgs::upgrade_file},  {'G', 254, &QueryArgs::group_name},
      {'D', 254, &QueryArgs::dev_name},      {'I', 4, &QueryArgs::wlan_group_id},
      {'E', 254, &QueryArgs::reboot_enable}, {'T', 254, &QueryArgs::reboot_time},
      {'P', 254, &QueryArgs::code26_value},
  };
  for (const auto &o : options) {
    SCOPED_TRACE(std::string("-") + o.letter);
    std::string option = std::string("-") + o.letter;
    QueryArgs got;
    std::string refusal;
    EXPECT_TRUE(Parse({"-c", option + std::string(o.max, '1')}, &got, &refusal));
    EXPECT_EQ(got.*o.field, std::string(o.max, '1'));
    if (!o.refused) {
      EXPECT_TRUE(Parse({"-c", option + std::string(o.max, '1') + "23"}, &got, &refusal));
      EXPECT_EQ(got.*o.field, std::string(o.max, '1'));
      continue;
    }
    EXPECT_FALSE(Parse({"-c", option + std::string(o.max + 1, '1')}, &got, &refusal));
    EXPECT_EQ(refusal, option + ": value longer than " + std::to_string(o.max) +
                           " characters; nothing done");
  }
}

TEST(ApqueryArgs, StationFieldsStayOnOneLine) {
  EXPECT_EQ(StationLineField("sta\n2\r\t\x1b[0m\x7f"), "sta?2???[0m?");
  // GB2312 and UTF-8 bytes are not control bytes.
  EXPECT_EQ(StationLineField("\xD6\xD0\xE4\xB8\xAD"), "\xD6\xD0\xE4\xB8\xAD");
}

}  // namespace
