// What the parts of the command runner share among themselves; callers use
// cmd_runner.h. The runner is split by concern:
//   cmd_line_reader.cpp  what sh would do with a line: words, redirections,
//                        the echo it writes itself and the shell's messages
//   cmd_runner.cpp       the trace and its pending lines, the pid, finding and
//                        starting a program, waiting for it, and run_cmd /
//                        run_cmd_read_line
//   cmd_batch*.cpp       the iptables-restore and tc -batch queues of CmdBatch
//                        (cmd_batch_internal.h tells which file does what)
//   rule_forms.cpp       the batch's model of the rules in place
//   cmd_kill_lock.cpp    the kill helpers and the file locks
#ifndef GW_CMD_RUNNER_INTERNAL_H
#define GW_CMD_RUNNER_INTERNAL_H

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings.h"

namespace cmd_runner_parts {

// ---- Settings of the runner, read once per process ("0" turns one off)

inline bool setting_on(const char *key) { return setting_long(key) != 0; }
bool direct_start_on();

// ---- Descriptors

// Whether this process's descriptor `fd` reaches a program it starts: open
// and not close-on-exec. What the caller has closed stays closed for the
// shell's programs too.
bool passed_on(int fd);
// `fd` itself, or when it took one of 0-2 (free because the caller closed
// it) a close-on-exec copy above 2 in its place; -1 when there is none. The
// caller's 0-2 keep naming what the caller left there.
int above_std(int fd);

// ---- The line reader

struct Redirect {
  int fd;          // 1 or 2
  bool append;     // >> instead of >
  bool to_stdout;  // 2>&1
  std::string path;
};

struct PlainLine {
  std::vector<std::string> argv;
  std::vector<Redirect> redirects;
};

// Where standard output and error of a line go (the descriptors its program
// gets as 1 and 2; -1: none, as the caller has none to pass on), and the
// files opened for it.
struct LineFds {
  int out;
  int err;
  std::vector<int> opened;
  LineFds() : out(passed_on(1) ? 1 : -1), err(passed_on(2) ? 2 : -1) {}
  ~LineFds() {
    for (int fd : opened) close(fd);
  }
};

// The words and trailing redirections of a line the shell would only split
// and unquote; false for anything more, and for a line whose meaning
// depends on the shell's own process: one it reads as its options (a first
// character - or +), a redirection to a name of a descriptor (/dev/stdout,
// /dev/fd/N), and "2>&1" where there is no 1 to copy.
bool parse_plain_line(const char *line, PlainLine *out);
// Command words the shell handles itself: they keep going through it, except
// echo into a file.
bool is_shell_word(const std::string &word);
bool is_echo_to_file(const PlainLine &l);
// While set, the shell's own messages for standard output (1) or error (2)
// are kept here instead of written: see run_line.
extern std::string *g_message_sink[3];
// The shell's own messages, as system()'s "sh -c" prints them.
void shell_message(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Opens the redirections in order, as the shell does before it runs the
// command. 0, or the shell's status for a file it cannot create.
int open_redirects(const std::vector<Redirect> &redirects, LineFds *fds);
int echo_to_file(const PlainLine &l);

// ---- Start and trace

// This process's id, taken once; a child made by fork() takes its own.
pid_t my_pid();
// Runs in the child of a fork: forgets the parent's pid and pending trace.
void forget_parent_state();
// Writes the trace lines still pending.
void trace_flush();
// Writes the whole of `text` to `fd` (in as few writes as the descriptor
// takes), retrying after a signal; stops at the first error.
void write_all(int fd, const std::string &text);
// Adds a line to the trace; it is written now unless `hold` is true and
// fewer than 64 KiB are waiting.
void trace_line(const char *line, bool hold = false);
// The program the shell would run for `name`: 0 and its path (a name with
// a slash is the path, whose start tells), or why the shell's search of
// PATH fails: ENOENT when nothing is there, else the reason of the last
// entry in the way (EACCES: not a file that may be executed; ELOOP,
// ENAMETOOLONG ...: the lookup of that entry failed).
int find_program(const std::string &name, std::string *path);
// Starts `path` with `args`, giving it `in`, `out` and `err` as 0, 1 and 2
// (-1: that number as this process has it, so closed or close-on-exec ends
// closed), and no descriptor above 2. 0 and *pid, or the start's error
// number.
int start_child(const std::string &path, const std::vector<std::string> &args, int in, int out,
                int err, pid_t *pid);
// The wait status of a started child, or -1; with `block` false, -2 while
// it still runs.
int wait_child(pid_t pid, bool block = true);
// Starts `path` with `args`, standard input from `in` (-1: as the process
// has it) and output and error to the descriptors of `fds`, and waits for
// it. Returns
// the wait status, or -1 with errno set when it could not start.
int spawn_and_wait(const std::string &path, const std::vector<std::string> &args, int in,
                   const LineFds &fds);
// The status the shell gives for a command it started: a command killed
// by a signal is reported on `err` and ends with 128 plus its number.
int as_shell_status(int status, int err);
// Runs one line now, without a shell when it is plain.
int run_now(const char *line, const PlainLine *plain);
// Runs one line now, outside any batch.
int run_line_alone(const char *line);

// ---- Batches

// True while the calling thread of this process (not a child that inherited
// its scope) has a CmdBatch scope open.
bool batch_open();
// Sends what the open scope has queued.
void flush_batches();
// Traces and runs one line: queued when it goes with an open batch, else
// now, after what is queued.
int run_line(const char *line);

}  // namespace cmd_runner_parts

#endif
