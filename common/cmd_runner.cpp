// The start and the trace: every command line is traced (the pending trace
// lines under a lock, as many threads run lines at once), then started
// without a shell when the line reader finds it plain (the program found on
// PATH as sh finds it, started with posix_spawn and waited for as system()
// does), else handed to "sh -c"; the batch queues take the lines they can
// send together. run_cmd and run_cmd_read_line, the runner's entry points,
// live here.
#include "cmd_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cmd_runner_internal.h"
#include "settings.h"

extern char **environ;

namespace cmd_runner_parts {

bool direct_start_on() {
  static const bool on = setting_on(SET_CMD_DIRECT_START);
  return on;
}

// ---- Trace

namespace {

int open_trace() {
  const char *path = setting_text(SET_CMD_TRACE);
  return path[0] ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
}

// Trace lines not yet written. A process writes them before it starts
// anything (a program it starts may trace lines of its own) and whenever a
// batch is sent; in between, lines that only go into a batch collect here.
// The AP programs run lines from many threads at once: the pending text is
// only touched under its lock.
std::string g_trace_pending;
std::mutex g_trace_mutex;

// This process's id, taken once; a child made by fork() takes its own.
std::atomic<pid_t> g_pid{0};

}  // namespace

pid_t my_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (!pid) {
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// Runs in the child of a fork; only the single-threaded gateway program
// forks, so the lock is free there.
void forget_parent_state() {
  g_pid.store(0, std::memory_order_relaxed);
  // The parent writes these itself.
  g_trace_pending.clear();
}

void write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

void trace_flush_locked() {
  static const int fd = open_trace();
  if (fd < 0 || g_trace_pending.empty()) return;
  // One write on an O_APPEND descriptor: the lines of several processes
  // that trace at once stay whole and in order.
  write_all(fd, g_trace_pending);
  g_trace_pending.clear();
}

}  // namespace

void trace_flush() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  trace_flush_locked();
}

// Adds a line to the trace; it is written now unless `hold` is true and
// fewer than 64 KiB are waiting.
void trace_line(const char *line, bool hold) {
  static const bool on = setting_text(SET_CMD_TRACE)[0] != '\0';
  if (!on) return;
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  for (const char *p = line; *p; p++) {
    const char *nl = strchr(p, '\n');
    if (!nl) {
      g_trace_pending += p;
      break;
    }
    g_trace_pending.append(p, nl);
    g_trace_pending += "\\n";
    p = nl;
  }
  g_trace_pending += '\n';
  if (!hold || g_trace_pending.size() >= 65536) trace_flush_locked();
}

// ---- Finding and starting programs

// The program the shell would run for `name`: 0 and its path, or ENOENT
// (not found) or EACCES (found but not executable).
int find_program(const std::string &name, std::string *path) {
  struct stat st;
  if (name.find('/') != std::string::npos) {
    *path = name;
    if (stat(name.c_str(), &st) != 0) return ENOENT;
    return S_ISREG(st.st_mode) && access(name.c_str(), X_OK) == 0 ? 0 : EACCES;
  }
  const char *dirs = getenv("PATH");
  if (!dirs) dirs = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  int err = ENOENT;
  for (const char *p = dirs;; p++) {
    const char *end = strchr(p, ':');
    if (!end) end = p + strlen(p);
    std::string candidate = end == p ? std::string(".") : std::string(p, end);
    candidate += '/';
    candidate += name;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) {
        *path = candidate;
        return 0;
      }
      err = EACCES;
    }
    if (!*end) break;
    p = end;
  }
  return err;
}

// Starts `path` with `args`, standard input from `in` (-1: inherited) and
// output and error to `out` and `err`. Nothing of the process's own state
// changes: no signal disposition, no signal mask, no lock, so any thread
// may start programs at any time. The child has the calling thread's mask,
// default handlers (a signal the process ignores stays ignored, as with
// system()) and no descriptor above 2, whatever another thread has opened
// without close-on-exec meanwhile. 0 and *pid, or the start's error number.
int start_child(const std::string &path, const std::vector<std::string> &args, int in, int out,
                int err, pid_t *pid) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  // Error first: "2>&1" without "> f" means the caller's standard output.
  if (err != 2) posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (out != 1) posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawn(pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The wait status of a started child, or -1; with `block` false, -2 while
// it still runs.
int wait_child(pid_t pid, bool block) {
  int status;
  pid_t got;
  while ((got = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0)
    if (errno != EINTR) return -1;
  return got == 0 ? -2 : status;
}

// Starts `path` with `args`, standard input from `in` (-1: inherited) and
// output and error to the descriptors of `fds`, and waits for it. Returns
// the wait status, or -1 with errno set when it could not start.
int spawn_and_wait(const std::string &path, const std::vector<std::string> &args, int in,
                   const LineFds &fds) {
  pid_t pid;
  int rc = start_child(path, args, in, fds.out, fds.err, &pid);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return wait_child(pid);
}

// The status the shell gives for a command it started: a command killed
// by a signal is reported on `err` and ends with 128 plus its number.
int as_shell_status(int status, int err) {
  if (!WIFSIGNALED(status)) return status;
  int sig = WTERMSIG(status);
  if (sig != SIGINT && sig != SIGPIPE) {
    char text[80];
    int n = snprintf(text, sizeof text, "%s%s\n", strsignal(sig),
                     WCOREDUMP(status) ? " (core dumped)" : "");
    if (write(err, text, n) < 0) {
    }
  }
  return (128 + sig) << 8;
}

namespace {

// A line for the shell, as system() runs it ("sh -c LINE", the shell's
// status), started as above. -1 when no shell could start.
int run_shell(const char *line) {
  pid_t pid;
  if (start_child("/bin/sh", {"sh", "-c", line}, -1, 1, 2, &pid) != 0) return -1;
  return wait_child(pid);
}

int start_plain_line(const PlainLine &l, const char *line) {
  LineFds fds;
  int status = open_redirects(l.redirects, &fds);
  if (status) return status;
  std::string path;
  int err = find_program(l.argv[0], &path);
  if (err == 0) {
    status = spawn_and_wait(path, l.argv, -1, fds);
    if (status != -1) return as_shell_status(status, fds.err);
    // A script without "#!" is run by the shell; so is everything when the
    // start itself failed for want of memory or processes.
    if (errno != ENOENT && errno != EACCES) return run_shell(line);
    err = errno;
  }
  shell_message(fds.err, "%s: %s", l.argv[0].c_str(),
                err == EACCES ? "Permission denied" : "not found");
  return (err == EACCES ? 126 : 127) << 8;
}

}  // namespace

// Runs one line now, without a shell when it is plain.
int run_now(const char *line, const PlainLine *plain) {
  if (plain && direct_start_on()) {
    if (is_echo_to_file(*plain)) return echo_to_file(*plain);
    if (!is_shell_word(plain->argv[0])) return start_plain_line(*plain, line);
  }
  return run_shell(line);
}

int run_line_alone(const char *line) {
  PlainLine plain;
  bool ok = parse_plain_line(line, &plain);
  return run_now(line, ok ? &plain : nullptr);
}

namespace {

// A cut command line could do something else than intended (a rule without
// its target, a path without its end). The text itself may carry secrets, so
// only its length is logged.
bool format_line(char (&line)[CMD_LINE_MAX], const char *fmt, va_list ap) {
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n >= 0 && n < static_cast<int>(sizeof line)) return true;
  syslog(LOG_ERR, "command line of %d characters exceeds %d; not run", n, CMD_LINE_MAX - 1);
  return false;
}

}  // namespace

}  // namespace cmd_runner_parts

using namespace cmd_runner_parts;

int run_cmd(const char *fmt, ...) {
  char line[CMD_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  bool fits = format_line(line, fmt, ap);
  va_end(ap);
  return fits ? run_line(line) : -1;
}

int run_cmd_read_line(char *out, size_t size, const char *fmt, ...) {
  if (size) out[0] = '\0';
  char line[CMD_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  bool fits = format_line(line, fmt, ap);
  va_end(ap);
  if (!fits) return -1;
  trace_line(line);
  // Its output may depend on what is still queued.
  if (batch_open()) flush_batches();
  // The command's standard output is a pipe whose reading end only this
  // process holds. A plain line (a program and its words, nothing for the
  // shell to do) starts without a shell, as run_cmd starts it; anything
  // else, and a program that cannot be started directly, goes through the
  // shell, which also gives its own messages.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  PlainLine plain;
  std::string path;
  bool direct = direct_start_on() && parse_plain_line(line, &plain) && plain.redirects.empty() &&
                !is_shell_word(plain.argv[0]) && find_program(plain.argv[0], &path) == 0;
  pid_t pid;
  int rc = direct ? start_child(path, plain.argv, -1, pipefd[1], 2, &pid) : -1;
  if (rc != 0) {
    direct = false;
    rc = start_child("/bin/sh", {"sh", "-c", line}, -1, pipefd[1], 2, &pid);
  }
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  // The first line (at most 511 characters of it) is kept; whatever
  // follows is read away so the command never blocks on a full pipe.
  char first[512], buf[512];
  size_t kept = 0;
  bool line_done = false;
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !line_done; i++) {
      if (buf[i] == '\n' || kept == sizeof first - 1)
        line_done = true;
      else
        first[kept++] = buf[i];
    }
  }
  close(pipefd[0]);
  first[kept] = '\0';
  if (size) snprintf(out, size, "%s", first);
  int status = wait_child(pid);
  return direct && status != -1 ? as_shell_status(status, 2) : status;
}
