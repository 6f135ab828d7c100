// The one command runner and the one lock helper of the gateway.
//
//   run_cmd(fmt, ...)        format a shell command line (at most 4095
//                            characters) and run it as system() would; returns
//                            system()'s status (exit code * 256), or -1 when
//                            no process could start, its end cannot be learnt
//                            (as system() then) or the line does not fit (a
//                            line that does not fit is never run cut).
//                            The line is appended to the trace file that the
//                            setting CMD_TRACE names, if any. A line of plain
//                            words (quotes without $, ` or \, trailing
//                            > f, >> f, 2> f, 2>&1) starts its program without
//                            a shell, and "echo WORDS > FILE" is written by
//                            the process itself; the status, messages and
//                            effect are the shell's, a descriptor 0-2
//                            the caller has closed stays closed for the
//                            program as for the shell's, and the program
//                            gets the signals a program of the shell gets:
//                            none blocked, those the process ignores
//                            ignored, the rest at their default. A line
//                            that begins with - or +, redirects to a name of
//                            a descriptor (/dev/stdout, /dev/fd/N) or copies
//                            a closed 1 (2>&1) goes through sh -c, and so
//                            does a program that PATH finds but that fails
//                            to start.
//                            CMD_DIRECT_START="0"
//                            sends every line through sh -c. Any thread may
//                            start programs at any time: no lock is taken,
//                            no signal handling of the process changes for
//                            good, and a child inherits no descriptor above
//                            2. What the runner writes itself (the shell's
//                            words for a line, kept messages,
//                            write_in_order) never raises SIGPIPE in the
//                            process: the calling thread blocks it while it
//                            writes, and takes back only the one its own
//                            writes raised. Where a reader has gone, the
//                            text is dropped and the lines after it still
//                            run; a line's own program meets the broken pipe
//                            as from the shell, and a status the shell would
//                            have got by dying of SIGPIPE at its own message
//                            is that status here too (the shell dies so
//                            unless the caller ignores SIGPIPE or, for words
//                            it writes before it starts a program, the
//                            calling thread blocks it).
//   CmdBatch                 a batch scope (see below).
//   kill_by_name(name)       "killall -9 <name>"; -1 and nothing run when the
//                            name is not a plain program name.
//   kill_by_pid(text)        "kill -9 <pid>" for the text of a pid file's first
//                            line ("1234" or "1234\n"); only a decimal number
//                            above 1 is used (the newline is not passed on),
//                            anything else kills nothing and returns -1.
//   kill_pid_file(path, program)
//                            kill_by_pid of the pid in a daemon's pid file, only
//                            when /proc shows that process is `program`: a stale
//                            file must not kill whatever reused the number.
//   lock_file_region(...)    one fcntl record lock; F_SETLKW interrupted by a
//                            signal is retried.
//   open_lock_file(path, log) / close_lock_file(fd)
//                            the whole-file lock convention on /var/filelock,
//                            /var/databaselock and /var/wifidoglock: open the
//                            existing file (never created), wait for the
//                            write lock on the whole file; release and close.
#ifndef GW_CMD_RUNNER_H
#define GW_CMD_RUNNER_H

#include <stddef.h>
#include <sys/types.h>

// Longest command line, terminator included.
enum { CMD_LINE_MAX = 4096 };

int run_cmd(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A CmdBatch scope sends lines of the calling thread together, with the
// result of the lines one by one (statuses aside). Scopes nest;
// CMD_BATCH="0" turns them off; other threads' lines run at once.
//  - Queued, run_cmd giving 0: plain "iptables" lines that change a table
//    (per table) and "tc qdisc|class|filter" lines; not a line iptables
//    would warn about, or would read otherwise than the batch (an option
//    cut short or written with "=", an address that is a name or a list).
//  - Sent before any other line runs and before an iptables line whose
//    answer is read (-C, -L, -S), when the outermost scope ends and at
//    exit() inside it: the tables as one "iptables-restore --noflush", the
//    tc lines as one "tc -force -batch". Not before an "echo ... > FILE"
//    the process writes itself: that is written at once, so a file whose
//    effect depends on queued lines (a /sys value such as tx_queue_len
//    that a queued "tc qdisc add" reads) sees the state before them.
//  - A refused line runs alone, with its own message and effect; what went
//    in before it is never sent again, the rest is batched again (tc goes
//    on past it). A delete that the rules in place show to find nothing
//    runs alone ahead.
//  - A restore that fails without naming a line: the marks its sections
//    commit (empty chains "gwmark-PID-N", there only while a batch is
//    sent) tell which went in, and the rest is sent again. Where the marks
//    cannot be read, no line is, and each is named on standard error:
//    "iptables-restore did not tell which lines went in; not sent again:
//    LINE". A tc that stops (a line it cannot read, killed) is followed up
//    from its markers (see finish_tc).
//  - In order: what the lines print and write_in_order's messages come out
//    in the order of the lines; a standard stream the process does not pass
//    on takes none of it. Descriptors 0-2 are never moved.
class CmdBatch {
 public:
  CmdBatch();
  ~CmdBatch();
  CmdBatch(const CmdBatch &) = delete;
  CmdBatch &operator=(const CmdBatch &) = delete;

 private:
  bool open_;
};
// Writes a message of this program's own (printf format) on standard output
// (fd 1) or error (fd 2). While the calling thread's batch holds lines whose
// messages are not out yet, the message waits and comes out after theirs,
// as it would have line by line; but where stdio holds text for that
// stream, the queued lines are sent first, and stdio's text and the message
// follow at once. Otherwise it is written at once (after what stdio holds).
// A message that meets a reader that has gone is dropped.
void write_in_order(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// run_cmd for a command whose output is wanted: the first line of its
// standard output, newline removed, cut to size - 1 bytes, goes to `out`
// (empty when the command could not run or printed nothing). Returns the
// shell's status as run_cmd does.
int run_cmd_read_line(char *out, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int kill_by_name(const char *name);
int kill_by_pid(const char *pid_text);
// -1 and nothing killed when the file holds no valid pid or the process is
// not `program` (compared with its command name and with the base name of
// its argv[0], so applets started through a link match too).
int kill_pid_file(const char *path, const char *program);

int lock_file_region(int fd, int cmd, short type, off_t start, short whence, off_t len);

// Opens `path` (close-on-exec, never created) and blocks until this process
// holds the write lock on the whole file. Returns the descriptor, or -1 when
// the file cannot be opened; then "cannot open <path>!" has been printed on
// standard output and, when `log_failure` is true, logged at LOG_ERR.
int open_lock_file(const char *path, bool log_failure);
// Releases the lock explicitly, then closes the descriptor (a negative one is
// ignored).
void close_lock_file(int fd);

#endif
