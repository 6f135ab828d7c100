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
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// ---- Descriptors

bool passed_on(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && !(flags & FD_CLOEXEC);
}

int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return high;
}

// A pipe's writing end shows POLLERR once no reader is left; a socket whose
// peer has closed shows POLLHUP.
bool reader_gone(int fd) {
  struct pollfd p = {fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}

// ---- The runner's own writes

namespace {

// Whether SIGPIPE is pending for the calling thread itself, apart from the
// process's set that sigpending() merges in; true when /proc cannot tell.
bool pipe_pending_for_thread() {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/status", static_cast<long>(syscall(SYS_gettid)));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[4096];
  ssize_t n;
  while ((n = read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  close(fd);
  text[n > 0 ? n : 0] = '\0';
  const char *field = strstr(text, "\nSigPnd:");
  if (!field) return true;
  unsigned long long bits = strtoull(field + 9, nullptr, 16);
  return (bits >> (SIGPIPE - 1)) & 1;
}

}  // namespace

OwnWrites::OwnWrites() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask_);
  // One pending for the thread before (raised while the caller blocked it)
  // is not this runner's to take; one pending for the process only (sent
  // by another) is not taken either, as sigtimedwait takes the thread's
  // own first. Telling the two apart costs a read of /proc: only when one
  // is pending at all.
  sigset_t pending;
  pending_before_ =
      sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 && pipe_pending_for_thread();
}

OwnWrites::~OwnWrites() {
  int saved_errno = errno;
  if (raised_ && !pending_before_) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved_errno;
}

int OwnWrites::write(int fd, const char *text, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      if (err == EPIPE) raised_ = true;
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool OwnWrites::pipe_ends_shell(bool started) const {
  struct sigaction now;
  if (sigaction(SIGPIPE, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
      now.sa_handler == SIG_IGN)
    return false;
  return started || sigismember(&old_mask_, SIGPIPE) != 1;
}

// ---- Trace

namespace {

int open_trace() {
  const char *path = setting_text(SET_CMD_TRACE);
  // Never on a standard number the caller closed: its own output would
  // land in the trace.
  return path[0] ? above_std(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) : -1;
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

namespace {

// One write of the runner's own.
void write_all(int fd, const std::string &text) {
  if (!text.empty()) OwnWrites().write(fd, text);
}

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

int find_program(const std::string &name, std::string *path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return 0;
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
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) {
      // A name that is simply not there keeps the reason found before.
      if (errno != ENOENT && errno != ENOTDIR) err = errno;
    } else if (S_ISREG(st.st_mode) &&
               faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      *path = candidate;
      return 0;
    } else {
      err = EACCES;  // a directory, or a file that may not be executed
    }
    if (!*end) break;
    p = end;
  }
  return err;
}

// Nothing of the process's own state changes: no signal disposition, no
// signal mask, no lock, so any thread may start programs at any time. The
// child's mask is set by posix_spawn in the child; its handlers are reset
// by exec (and by posix_spawn before it, as the child shares the parent's
// memory until then). No descriptor above 2 reaches it, whatever another
// thread has opened without close-on-exec meanwhile.
int start_child(const std::string &path, const std::vector<std::string> &args, int in, int out,
                int err, pid_t *pid, bool as_shell) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A descriptor to give may itself be one of 0-2: the process's own 1 for
  // "2>&1", or a close-on-exec file that took a number the caller had
  // closed. The child gets a copy from above 2 then: no dup2 overwrites
  // the source of another, and each lands without close-on-exec.
  const int given[3] = {in, out, err};
  int copies[3] = {-1, -1, -1};
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; target++) {
    int fd = given[target];
    if (fd < 0 || (fd == target && passed_on(fd))) continue;
    if (fd < 3) fd = copies[target] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
      rc = errno;
    else
      posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The shell clears its mask for the programs it starts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (!as_shell) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) rc = posix_spawn(pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int fd : copies)
    if (fd >= 0) close(fd);
  return rc;
}

int wait_child(pid_t pid, bool block) {
  int status;
  pid_t got;
  while ((got = waitpid(pid, &status, block ? 0 : WNOHANG)) < 0)
    if (errno != EINTR) return -1;
  return got == 0 ? -2 : status;
}

int as_shell_status(int status, int err) {
  if (!WIFSIGNALED(status)) return status;
  int sig = WTERMSIG(status);
  if (sig != SIGINT && sig != SIGPIPE) {
    char text[80];
    int n = snprintf(text, sizeof text, "%s%s\n", strsignal(sig),
                     WCOREDUMP(status) ? " (core dumped)" : "");
    OwnWrites writes;
    if (writes.write(err, text, static_cast<size_t>(n)) == EPIPE && writes.pipe_ends_shell(true))
      return DIED_OF_SIGPIPE;
  }
  return (128 + sig) << 8;
}

namespace {

// A line for the shell, as system() runs it ("sh -c LINE", the shell's
// status), started as above with `out` and `err` as its 1 and 2. -1 when no
// shell could start.
int run_shell(const char *line, int out, int err) {
  pid_t pid;
  if (start_child("/bin/sh", {"sh", "-c", line}, -1, out, err, &pid, true) != 0) return -1;
  return wait_child(pid);
}

// The shell's words for a program it could not find or start.
const char *start_error_text(int err) {
  return err == ENOENT || err == ENOTDIR ? "not found" : strerror(err);
}

int start_plain_line(const PlainLine &l, const char *line, int out, int err) {
  LineFds fds(out, err);
  int status = open_redirects(l.redirects, &fds);
  if (status) return status;
  const std::string &name = l.argv[0];
  std::string path;
  int e = find_program(name, &path);
  if (e != 0) {
    // The shell's search of PATH failed; that is 127 whatever the reason.
    return shell_message(fds.err, 127 << 8, "%s: %s", name.c_str(), start_error_text(e));
  }
  pid_t pid;
  e = start_child(path, l.argv, -1, fds.out, fds.err, &pid);
  // A program that started and whose end cannot be learnt is not started
  // again: -1, as system() gives then.
  if (e == 0) {
    status = wait_child(pid);
    return status == -1 ? -1 : as_shell_status(status, fds.err);
  }
  // A path that leads nowhere or may not be run ends as the shell's start
  // of it ends. The shell goes on along PATH after a program it found but
  // could not start, runs a script without "#!" itself, and has its own
  // answer to a start that failed for want of memory or processes: those
  // lines go through it.
  bool path_fails = e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG || e == EACCES;
  if (name.find('/') == std::string::npos || !path_fails) return run_shell(line, out, err);
  return child_message(fds.err, (e == EACCES ? 126 : 127) << 8, "%s: %s", name.c_str(),
                       start_error_text(e));
}

}  // namespace

bool starts_directly(const PlainLine &l) {
  return direct_start_on() && (is_echo_to_file(l) || !is_shell_word(l.argv[0]));
}

int run_now(const char *line, const PlainLine *plain, int out, int err) {
  if (!plain || !starts_directly(*plain)) return run_shell(line, out, err);
  if (is_echo_to_file(*plain)) {
    LineFds fds(out, err);
    return echo_to_file(*plain, &fds);
  }
  return start_plain_line(*plain, line, out, err);
}

int run_line_alone(const char *line, int out, int err) {
  PlainLine plain;
  bool ok = parse_plain_line(line, &plain);
  return run_now(line, ok ? &plain : nullptr, out, err);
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
  // The pipe never takes a standard number the caller closed: the program's
  // own 0 or 2 stays closed as the shell's would, and the caller's output
  // does not land in the line.
  for (int &fd : pipefd) fd = above_std(fd);
  if (pipefd[0] < 0 || pipefd[1] < 0) {
    for (int fd : pipefd)
      if (fd >= 0) close(fd);
    return -1;
  }
  PlainLine plain;
  std::string path;
  bool direct = parse_plain_line(line, &plain) && plain.redirects.empty() &&
                starts_directly(plain) && find_program(plain.argv[0], &path) == 0;
  pid_t pid;
  int rc = direct ? start_child(path, plain.argv, -1, pipefd[1], -1, &pid) : -1;
  if (rc != 0) {
    direct = false;
    rc = start_child("/bin/sh", {"sh", "-c", line}, -1, pipefd[1], -1, &pid, true);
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
  return direct && status != -1 ? as_shell_status(status, passed_on(2) ? 2 : -1) : status;
}
