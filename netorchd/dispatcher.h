// netorchd's command word and what it runs. One run handles one command:
// the start-up lines, a lookup in the command table, the command's action.
//
// A feature joins the program with one row of the table in dispatcher.cpp,
// naming its word, how many arguments must follow the word and its action.
// Most actions are one of the shapes below (call an operation once, or once
// for every WAN that is up), so the row is all a feature adds; a command with
// more steps gets its own action function next to its feature. A word
// without a row is not a command: it runs nothing.
#ifndef NETORCHD_DISPATCHER_H
#define NETORCHD_DISPATCHER_H

#define NETORCHD_NAME "netorchd"
#define NETORCHD_VERSION "0.1"

// What an action gets: the whole argument vector (argv[1] is the command
// word) and the cloud setting read at start-up.
struct CommandContext {
  int argc;
  char **argv;
  int cloud;  // 1 when CLOUD_ENABLE of wan.conf is 1
};

using CommandAction = void (*)(CommandContext &ctx);

struct Command {
  const char *word;  // matched exactly, case-sensitively
  int args_needed;   // arguments that must follow the word; fewer: nothing runs
  CommandAction action;
};

// The table of this build; it ends with a row whose word is null.
extern const Command kNetorchdCommands[];

// One run of netorchd with the given table (tests pass their own). Exit
// status: 0 when a command ran, 1 when none did (no word, a word the table
// does not hold, or too few arguments); no caller of netorchd reads it.
int run_netorchd(int argc, char **argv, const Command *table);

// A progress line: on standard output with a newline, and to the system log
// at LOG_INFO with the same text.
void log_progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same at LOG_WARNING: the one way a feature reports a row, value or step
// it left out, and why ("IpQoS row 3: time window is not valid; no shaping
// class"), or a file it could not write.
void log_warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// 1 when CLOUD_ENABLE of /var/config/wan.conf reads 1, else 0.
int read_cloud_setting();

// Calls op(ifname, n) for n = 1 to 4 for every WAN whose status file names
// an interface; returns how many WANs that was.
int for_each_wan_up(void (*op)(const char *ifname, int n));

// After the IP or MAC filter was rebuilt: every WAN that is up ends with one
// mangle DROP rule for traffic leaving through it when the filter runs as a
// whitelist (whitelist > 0), and with none otherwise.
void apply_whitelist_drop_rules(signed char whitelist);

// Action shapes for table rows.
template <void (*Op)()>
void call_action(CommandContext &) {
  Op();
}
template <void (*Op)(const char *ifname, int n)>
void per_wan_action(CommandContext &) {
  for_each_wan_up(Op);
}

#endif
