// Test-side helpers for the device sandbox (tests/sandbox/devbox, described
// in tests/README.md). Tests labelled anything but `unit` run inside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace devbox {

// True when this process runs inside the sandbox.
bool in_devbox();

// Lines of /run/devbox/calls.log ("<name> <args...>" per call of an outside
// program's stand-in) and of the command trace /run/devbox/cmd.log (every
// line run_cmd ran, in call order, a newline written as the two characters
// \n; the sandbox's /etc/gateway.conf names it as CMD_TRACE, so a test that
// rewrites that file keeps the line).
std::vector<std::string> calls();
// The lines of a text (a last line without a newline counts).
std::vector<std::string> text_lines(const std::string &text);
// The recording wrapper runs the shell by its path, and the shell names
// itself by it in its messages ("/usr/bin/dash: 1: ..."); on the gateway it
// is "sh". The text with the device's name.
std::string as_device_shell(std::string text);
std::vector<std::string> shell_lines();
// The traced command lines that start with `prefix`, in order.
std::vector<std::string> shell_lines_starting(const std::string &prefix);
// The recording shell's log /run/devbox/sh.log: the CMD of every "sh -c CMD",
// for the few lines that do not go through run_cmd (the factory tool's
// system() calls) and to show which run_cmd lines needed a shell. run_cmd's
// lines that start without a shell are not in it.
std::vector<std::string> recorded_shell_lines();
// Empties the call, shell and syslog records.
void clear_logs();

// Messages sent to /dev/log, one line each, oldest first: "<PRI>ident: text"
// (the sender's time stamp left out, a newline inside written as the two
// characters \n, so "%s\n" at LOG_INFO of the default facility shows as
// "<14>apquery: text\n"). Every message sent before the call is in: it
// first waits until the listener has caught up. A failure is added when no
// listener answers on /dev/log.
std::vector<std::string> syslog_lines();
// Waits until syslog_lines() has a line that starts with `prefix`: for
// messages from a program still running. True when seen in time.
bool wait_for_syslog(const std::string &prefix, int timeout_ms = 3000);

// Asks `ready` every poll_ms until it answers true (true) or timeout_ms have
// passed (false): the one way a test waits for something another process
// does, instead of a fixed pause. `ready` is asked once more at the end.
bool wait_until(const std::function<bool()> &ready, int timeout_ms, int poll_ms = 10);

// Waits (polling) until calls() has the line `call` or a line that starts
// with `call` and a space: for programs the code under test starts in the
// background. True when seen in time.
bool wait_for_call(const std::string &call, int timeout_ms = 3000);

// Runs cmd with the real shell (not recorded in sh.log). Returns its exit
// status (128+N when killed by signal N, -1 when it could not be run) and,
// when output is given, its standard output and error together.
int run(const std::string &cmd, std::string *output = nullptr);
// The same, for the output alone (standard output and error together).
std::string output_of(const std::string &cmd);

// Runs the built netorchd with the given words (split by the shell); returns
// its standard output and error together and, when status is given, its
// exit status as run() gives it.
std::string netorchd(const std::string &words, int *status = nullptr);

// Appends `lines` (KEY="value" lines, each ended by a newline) to the
// sandbox's /etc/gateway.conf, keeping what the sandbox put there (the
// database socket, the command trace) and its mode 0600. Call it before the
// code under test first reads its settings.
bool add_settings(const std::string &lines);

// Switches this sandbox's iptables, iptables-restore and iptables-save to
// one backend of Debian's package, "nft" or "legacy" (its /etc is private).
bool use_iptables_backend(const std::string &backend);

// The pid the sandbox's pid namespace hands out next (taken by a child that
// ends at once): the difference of two is the processes started between.
pid_t next_pid();

// Whole-file read (empty when missing) and write (false on any failure).
std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644);
// Replaces the configuration file /var/config/<name>; fails the test when
// it cannot.
void write_config(const std::string &name, const std::string &text);

// The stand-in for `name` exits with `rc` / prints `text` from now on.
void stub_fail(const std::string &name, int rc);
void stub_output(const std::string &name, const std::string &text);

// Puts a built program at dst inside the sandbox (a symbolic link to src),
// replacing whatever stand-in was there. False on failure.
bool install(const std::string &src, const std::string &dst);
// Puts the real daemon `name` (one of REAL_PROGRAMS of the sandbox script:
// the host's program or busybox's applet, kept in /usr/libexec/devbox/real)
// in place of its stand-in in /usr/sbin. False when the sandbox has none.
bool use_real(const std::string &name);

// The "-A ..." lines of `iptables -t table -S chain`, in the kernel's order.
std::vector<std::string> iptables_rules(const std::string &table, const std::string &chain);
// True when `iptables -t table -C rule` finds the rule (rule: "CHAIN match... -j X").
bool iptables_has(const std::string &table, const std::string &rule);

}  // namespace devbox

// First statement of a test (or SetUp) that needs the sandbox: skips, with
// the reason, when the binary was started outside it.
#define DEVBOX_REQUIRED()                                                         \
  do {                                                                            \
    if (!::devbox::in_devbox())                                                   \
      GTEST_SKIP() << "needs the device sandbox: run it as tests/sandbox/devbox " \
                      "-- <test binary> (ctest does this for non-unit labels)";   \
  } while (0)
