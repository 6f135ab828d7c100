#include "query_args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct CommandOption {
  char letter;
  QueryCommand command;
};

const CommandOption kCommandOptions[] = {
    {'g', QueryCommand::kReadAndStore},   {'s', QueryCommand::kPushCommit},
    {'b', QueryCommand::kPushNoCommit},   {'r', QueryCommand::kSetCode17},
    {'e', QueryCommand::kSetCode18},      {'u', QueryCommand::kUpgrade},
    {'l', QueryCommand::kSetNames},       {'c', QueryCommand::kListStations},
    {'p', QueryCommand::kNothing},        {'w', QueryCommand::kAssignGroup},
    {'t', QueryCommand::kSetTimedReboot}, {'W', QueryCommand::kSetCode26},
};

// The longest value of each text option: the tool's fixed buffer for it
// (as the management side knows it) less the terminating NUL. A longer
// value refuses the run, except for a value nothing uses, which is cut.
struct TextOption {
  char letter;
  size_t max_length;
  std::string QueryArgs::*value;
  bool used = true;
};

const TextOption kTextOptions[] = {
    {'a', 19, &QueryArgs::address},        {'m', 19, &QueryArgs::model, false},
    {'C', 19, &QueryArgs::config_ip},      {'S', 19, &QueryArgs::upgrade_server},
    {'N', 254, &QueryArgs::upgrade_file},  {'G', 254, &QueryArgs::group_name},
    {'D', 254, &QueryArgs::dev_name},      {'I', 4, &QueryArgs::wlan_group_id},
    {'E', 254, &QueryArgs::reboot_enable}, {'T', 254, &QueryArgs::reboot_time},
    {'P', 254, &QueryArgs::code26_value},
};

// strtoul alone would take a sign, wrap what does not fit (differently with
// a 32- and a 64-bit long) and stop quietly at the first stray character.
bool ParseSerial(const std::string &text, uint32_t *serial) {
  if (text.empty()) {
    *serial = 0;
    return true;
  }
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull) return false;
  *serial = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool ParseQueryArgs(int argc, const char *const *argv, QueryArgs *args, std::string *refusal) {
  *args = QueryArgs();
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (arg[0] != '-' || arg[1] == '\0') continue;
    char letter = arg[1];
    const char *rest = arg + 2;
    std::string value(rest, std::strcspn(rest, " \t\n\v\f\r"));

    bool done = false;
    for (const CommandOption &c : kCommandOptions)
      if (c.letter == letter) {
        args->command = c.command;
        done = true;
      }
    if (done) continue;

    if (letter == 'n') {
      if (!ParseSerial(value, &args->serial)) {
        *refusal = "-n: not a serial number; nothing done";
        return false;
      }
      continue;
    }
    for (const TextOption &t : kTextOptions) {
      if (t.letter != letter) continue;
      if (value.size() > t.max_length && !t.used) value.resize(t.max_length);
      if (value.size() > t.max_length) {
        *refusal = std::string("-") + letter + ": value longer than " +
                   std::to_string(t.max_length) + " characters; nothing done";
        return false;
      }
      if (!value.empty()) args->*t.value = value;
    }
  }
  // A group number with anything behind its digits would assign the group
  // of its digits.
  const std::string &id = args->wlan_group_id;
  if (args->command == QueryCommand::kAssignGroup &&
      id.find_first_not_of("0123456789") != std::string::npos) {
    *refusal = "-I: not a WLAN group number; nothing done";
    return false;
  }
  return true;
}
