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

#include <signal.h>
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
// Whether `fd` is a pipe or socket whose reader has gone: a write there
// fails (EPIPE) and raises SIGPIPE in the writer.
bool reader_gone(int fd);

// ---- The runner's own writes
//
// What the runner writes itself (the messages it keeps for a line's place,
// the program's own messages, the shell's words it prints for a line) must
// not end the process when a reader has gone: as line by line, only a
// line's own program meets the broken pipe. While an OwnWrites lives,
// SIGPIPE is blocked in the calling thread; the one that its writes raised
// in the thread is taken back (unless one was pending for the thread
// already) before the thread's mask is restored, so the process's signal
// handling is never changed for good and a SIGPIPE pending for the process
// (sent by another) stays pending.
class OwnWrites {
 public:
  OwnWrites();
  ~OwnWrites();
  OwnWrites(const OwnWrites &) = delete;
  OwnWrites &operator=(const OwnWrites &) = delete;
  // Writes the whole of `text` to `fd` (in as few writes as the descriptor
  // takes), retrying after a signal. 0, or the error number of the write
  // that stopped it (EPIPE: the reader has gone).
  int write(int fd, const char *text, size_t size);
  int write(int fd, const std::string &text) { return write(fd, text.data(), text.size()); }
  // Whether the shell would die of SIGPIPE had it written what met a
  // reader that has gone. The shell gets the caller's SIGPIPE disposition
  // (ignored stays ignored) and the calling thread's mask as it was before
  // this OwnWrites; once it has started a program (`started`), it has
  // cleared its mask, and so has its child for the program.
  bool pipe_ends_shell(bool started) const;

 private:
  sigset_t old_mask_;
  bool pending_before_ = false;
  bool raised_ = false;
};

// The wait status system() gives for a shell that SIGPIPE ended: the shell
// dies so when its own message meets a reader that has gone.
enum { DIED_OF_SIGPIPE = SIGPIPE };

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
  // Before its redirections the line writes to `out` and `err` instead.
  LineFds(int out_fd, int err_fd) : out(out_fd), err(err_fd) {}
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
// of the calling thread are kept here instead of written (unless the
// reader of that descriptor has gone): see run_line.
extern thread_local std::string *g_message_sink[3];
// Prints one of the shell's own messages, as system()'s "sh -c" prints them
// before it starts a program, for a line whose status is `status`: returns
// `status`, or DIED_OF_SIGPIPE when the shell would have died writing it.
int shell_message(int fd, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a message of the child the shell made for a program it could
// not start (a path with a slash): `status`, or the shell's status for a
// child that SIGPIPE ended.
int child_message(int fd, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Opens the redirections in order, as the shell does before it runs the
// command. 0, or the shell's status for a file it cannot create.
int open_redirects(const std::vector<Redirect> &redirects, LineFds *fds);
// Writes an "echo WORDS > FILE" line, its messages going where `fds` (as
// made for the line, before its redirections) tells.
int echo_to_file(const PlainLine &l, LineFds *fds);

// ---- Start and trace

// This process's id, taken once; a child made by fork() takes its own.
pid_t my_pid();
// Runs in the child of a fork: forgets the parent's pid and pending trace.
void forget_parent_state();
// Writes the trace lines still pending.
void trace_flush();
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
// closed), and no descriptor above 2. It gets the signals a program gets
// from the shell: an empty mask, a signal the process ignores ignored, any
// other at its default. The shell itself (`as_shell`) gets the calling
// thread's mask instead, as from system(). 0 and *pid, or the start's
// error number.
int start_child(const std::string &path, const std::vector<std::string> &args, int in, int out,
                int err, pid_t *pid, bool as_shell = false);
// The wait status of a started child, or -1; with `block` false, -2 while
// it still runs.
int wait_child(pid_t pid, bool block = true);
// The status the shell gives for a command it started: a command killed
// by a signal is reported on `err` and ends with 128 plus its number (or
// DIED_OF_SIGPIPE when the report meets a reader that has gone and
// SIGPIPE would end the shell).
int as_shell_status(int status, int err);
// Whether a plain line starts without a shell (its program, or the echo
// into a file the process writes itself): the one place that decides.
// Direct starts are on and the program is no word of the shell's; a
// program that PATH does not find, or that fails to start, is then each
// caller's to answer as the shell would.
bool starts_directly(const PlainLine &l);
// Runs one line now, without a shell when it is plain. Its standard output
// and error go to `out` and `err` (-1: none, closed for its program) before
// its own redirections; LineFds() tells the process's own.
int run_now(const char *line, const PlainLine *plain, int out, int err);
// Runs one line now, outside any batch, as run_now does.
int run_line_alone(const char *line, int out, int err);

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
