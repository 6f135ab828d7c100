// apquery's command line: two-character options, a command option choosing
// what to do with one AP and value options carrying their value in the same
// argument, directly behind the two characters ("-a10.0.0.5").
#pragma once

#include <cstdint>
#include <string>

enum class QueryCommand {
  kNone,            // no command option given
  kReadAndStore,    // -g
  kPushCommit,      // -s
  kPushNoCommit,    // -b
  kSetCode17,       // -r
  kSetCode18,       // -e
  kUpgrade,         // -u
  kSetNames,        // -l
  kListStations,    // -c
  kNothing,         // -p
  kAssignGroup,     // -w
  kSetTimedReboot,  // -t
  kSetCode26,       // -W
};

struct QueryArgs {
  QueryCommand command = QueryCommand::kNone;
  std::string address;         // -a: the AP, target of every request
  std::string model;           // -m: read, not used
  uint32_t serial = 0;         // -n: the AP's Dev_Sn
  std::string config_ip;       // -C: address to configure on the AP (-s, -b)
  std::string upgrade_server;  // -S (-u)
  std::string upgrade_file;    // -N (-u)
  std::string group_name;      // -G (-l)
  std::string dev_name;        // -D (-l)
  std::string wlan_group_id;   // -I (-w)
  std::string reboot_enable;   // -E (-t)
  std::string reboot_time;     // -T (-t)
  std::string code26_value;    // -P (-W)
};

// Reads the arguments after the program name. An option is the first two
// characters of an argument and nothing else: "-Dlobby-reception" is the
// device name "lobby-reception", never the command -r. The value runs to
// the first white space; an empty one leaves a text unchanged and sets the
// serial to 0; a later occurrence replaces an earlier one; the last command
// wins; an argument that starts with no option is ignored.
//
// False when a value is longer than its option allows (19 characters for
// -a, -C and -S, 4 for -I, 254 for the other texts), -n is not a serial (a
// number below 2^32, decimal, 0x hex or octal with a leading 0, no sign,
// nothing behind it) or, for -w, -I is not all digits: a cut value would
// name another AP, group or value, so the whole run is refused. *refusal
// then holds the line to log and *args is to be ignored. -m, which nothing
// uses, is cut to 19 characters instead.
bool ParseQueryArgs(int argc, const char *const *argv, QueryArgs *args, std::string *refusal);
