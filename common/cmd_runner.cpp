#include "cmd_runner.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "settings.h"

extern char **environ;

namespace {

// ---- Settings of the runner, read once per process

bool setting_on(const char *key) { return setting_long(key, 1) != 0; }

bool direct_start_on() {
  static const bool on = setting_on(SET_CMD_DIRECT_START);
  return on;
}

bool batching_on() {
  static const bool on = setting_on(SET_CMD_BATCH);
  return on;
}

// ---- Trace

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

void trace_flush_locked() {
  static const int fd = open_trace();
  if (fd < 0 || g_trace_pending.empty()) return;
  // One write on an O_APPEND descriptor: the lines of several processes
  // that trace at once stay whole and in order.
  size_t done = 0;
  while (done < g_trace_pending.size()) {
    ssize_t n = write(fd, g_trace_pending.data() + done, g_trace_pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  g_trace_pending.clear();
}

void trace_flush() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  trace_flush_locked();
}

// Adds a line to the trace; it is written now unless `hold` is true and
// fewer than 64 KiB are waiting.
void trace_line(const char *line, bool hold = false) {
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

// ---- Lines the runner can start without a shell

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One word at p with its quotes removed; stops at a blank, the end or an
// unquoted '>'. False when the shell would do more than remove quotes:
// expansions, globbing, tilde, comments, operators, escapes.
bool read_word(const char *&p, std::string *word, bool *quoted) {
  word->clear();
  *quoted = false;
  if (*p == '~' || *p == '#') return false;
  while (*p && !is_blank(*p) && *p != '>') {
    char c = *p;
    if (c == '\'' || c == '"') {
      const char *end = strchr(p + 1, c);
      if (!end) return false;
      for (const char *q = p + 1; q < end; q++)
        if (*q == '$' || *q == '`' || *q == '\\') return false;
      word->append(p + 1, end);
      *quoted = true;
      p = end + 1;
      continue;
    }
    if (strchr("|&;<()$`\\*?[\n", c)) return false;
    *word += c;
    p++;
  }
  return true;
}

bool parse_plain_line(const char *line, PlainLine *out) {
  const char *p = line;
  std::string word;
  bool quoted = false;
  for (;;) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    int fd = 1;
    if (*p != '>') {
      if (!read_word(p, &word, &quoted)) return false;
      if (*p != '>') {
        if (!out->redirects.empty()) return false;  // only trailing redirections
        out->argv.push_back(word);
        continue;
      }
      // Unquoted digits before '>' name a descriptor ("2>f"); anything else
      // is a word followed by a redirection ("\"0\">f").
      bool digits = !quoted && word.find_first_not_of("0123456789") == std::string::npos;
      if (digits && word != "1" && word != "2") return false;
      if (digits) {
        fd = word[0] - '0';
      } else {
        if (!out->redirects.empty()) return false;
        out->argv.push_back(word);
      }
    }
    p++;  // '>'
    Redirect r{fd, false, false, {}};
    if (*p == '>') {
      r.append = true;
      p++;
    }
    if (*p == '&') {
      if (fd != 2 || r.append || p[1] != '1' || (p[2] && !is_blank(p[2]))) return false;
      r.to_stdout = true;
      p += 2;
    } else {
      if (*p == '|') return false;
      while (is_blank(*p)) p++;
      if (!*p || *p == '>') return false;
      if (!read_word(p, &r.path, &quoted) || *p == '>' || r.path.empty()) return false;
    }
    out->redirects.push_back(r);
  }
  return !out->argv.empty() && !out->argv[0].empty();
}

// Command words the shell handles itself (dash's keywords and built-ins):
// they keep going through it, except echo into a file.
const char *const kShellWords[] = {
    "if",      "then",     "else",   "elif",  "fi",      "do",    "done",   "case",
    "esac",    "while",    "until",  "for",   "in",      "{",     "}",      "!",
    ".",       ":",        "[",      "alias", "bg",      "break", "cd",     "chdir",
    "command", "continue", "echo",   "eval",  "exec",    "exit",  "export", "false",
    "fg",      "getopts",  "hash",   "jobs",  "kill",    "local", "printf", "pwd",
    "read",    "readonly", "return", "set",   "shift",   "test",  "times",  "trap",
    "true",    "type",     "ulimit", "umask", "unalias", "unset", "wait",
};

bool is_shell_word(const std::string &word) {
  if (word.find('=') != std::string::npos) return true;  // an assignment
  for (const char *w : kShellWords)
    if (word == w) return true;
  return false;
}

bool is_echo_to_file(const PlainLine &l) {
  if (l.argv[0] != "echo") return false;
  for (const Redirect &r : l.redirects)
    if (r.fd == 1 && !r.to_stdout) return true;
  return false;
}

// While set, the shell's own messages for standard output (1) or error (2)
// are kept here instead of written: see run_line.
std::string *g_message_sink[3] = {};

// The shell's own messages, as system()'s "sh -c" prints them.
void shell_message(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void shell_message(int fd, const char *fmt, ...) {
  char text[CMD_LINE_MAX + 128];
  int n = snprintf(text, sizeof text, "sh: 1: ");
  va_list ap;
  va_start(ap, fmt);
  n += vsnprintf(text + n, sizeof text - n - 1, fmt, ap);
  va_end(ap);
  if (n > static_cast<int>(sizeof text) - 2) n = sizeof text - 2;
  text[n++] = '\n';
  if ((fd == 1 || fd == 2) && g_message_sink[fd]) {
    g_message_sink[fd]->append(text, n);
    return;
  }
  ssize_t w;
  do {
    w = write(fd, text, n);
  } while (w < 0 && errno == EINTR);
}

// Where standard output and error of a line go, and the files opened for it.
struct LineFds {
  int out = 1;
  int err = 2;
  std::vector<int> opened;
  ~LineFds() {
    for (int fd : opened) close(fd);
  }
};

// Opens the redirections in order, as the shell does before it runs the
// command. 0, or the shell's status for a file it cannot create.
int open_redirects(const std::vector<Redirect> &redirects, LineFds *fds) {
  for (const Redirect &r : redirects) {
    if (r.to_stdout) {
      fds->err = fds->out;
      continue;
    }
    int fd = open(r.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC),
                  0666);
    if (fd < 0) {
      int e = errno;
      shell_message(fds->err, "cannot create %s: %s", r.path.c_str(),
                    e == ENOENT || e == ENOTDIR ? "Directory nonexistent" : strerror(e));
      return 2 << 8;
    }
    fds->opened.push_back(fd);
    (r.fd == 1 ? fds->out : fds->err) = fd;
  }
  return 0;
}

int echo_to_file(const PlainLine &l) {
  LineFds fds;
  int status = open_redirects(l.redirects, &fds);
  if (status) return status;
  // dash's echo: one leading -n drops the newline; no other option.
  size_t first = l.argv.size() > 1 && l.argv[1] == "-n" ? 2 : 1;
  std::string text;
  for (size_t i = first; i < l.argv.size(); i++) {
    if (i > first) text += ' ';
    text += l.argv[i];
  }
  if (first == 1) text += '\n';
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fds.out, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      shell_message(fds.err, "echo: echo: I/O error");
      return 1 << 8;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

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

// The wait status of a started child, or -1.
int wait_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return status;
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
    if (status != -1) {
      if (!WIFSIGNALED(status)) return status;
      // The shell reports a command killed by a signal and ends with 128
      // plus its number.
      int sig = WTERMSIG(status);
      if (sig != SIGINT && sig != SIGPIPE) {
        char text[80];
        int n = snprintf(text, sizeof text, "%s%s\n", strsignal(sig),
                         WCOREDUMP(status) ? " (core dumped)" : "");
        if (write(fds.err, text, n) < 0) {
        }
      }
      return (128 + sig) << 8;
    }
    // A script without "#!" is run by the shell; so is everything when the
    // start itself failed for want of memory or processes.
    if (errno != ENOENT && errno != EACCES) return run_shell(line);
    err = errno;
  }
  shell_message(fds.err, "%s: %s", l.argv[0].c_str(),
                err == EACCES ? "Permission denied" : "not found");
  return (err == EACCES ? 126 : 127) << 8;
}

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

// ---- Batches

// Queues: the iptables tables, then tc.
const char *const kTables[] = {"filter", "nat", "mangle", "raw", "security"};
enum { TABLE_COUNT = sizeof kTables / sizeof kTables[0], TC_QUEUE = TABLE_COUNT, QUEUE_COUNT };

struct QueuedLine {
  std::string line;       // as run alone
  std::string args;       // as the batch reads it
  bool quiet = false;     // its error output goes to /dev/null
  unsigned long seq = 0;  // its place among the lines of the batch
};

// What a line of a batch wrote on standard output and error while the
// batch was sent: written out in the order of the lines once it is sent,
// as line by line they would have been.
struct Deferred {
  unsigned long seq;
  std::string out, err;
};

struct Batches {
  int depth = 0;
  pid_t owner = 0;
  bool exit_hook = false;
  std::vector<QueuedLine> queue[QUEUE_COUNT];
  std::vector<int> order;  // queues in the order of their first line
  unsigned long next_seq = 0;
  std::vector<Deferred> deferred;
};

Batches g_batches;

// An argument both batch readers take as one word as it stands.
bool is_batch_word(const std::string &a) {
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == 0x7f) return false;
  return true;
}

// The queue of a line, or -1 when it runs on its own. Only redirections to
// /dev/null go with a batch: opening any other file is an effect of its own.
int queue_of(const PlainLine &l, std::string *args, bool *quiet) {
  std::string out = "1", err = "2";
  for (const Redirect &r : l.redirects) {
    if (r.to_stdout) {
      err = out;
      continue;
    }
    if (r.path != "/dev/null") return -1;
    (r.fd == 1 ? out : err) = r.path;
  }
  *quiet = err == "/dev/null";
  const std::vector<std::string> &v = l.argv;
  for (size_t i = 1; i < v.size(); i++)
    if (!is_batch_word(v[i])) return -1;
  args->clear();

  if (v[0] == "tc") {
    static const char *const kObjects[] = {"qdisc", "class", "filter"};
    static const char *const kVerbs[] = {"add", "del", "delete", "change", "replace", "link"};
    if (v.size() < 3) return -1;
    bool object = false, verb = false;
    for (const char *o : kObjects) object |= v[1] == o;
    for (const char *w : kVerbs) verb |= v[2] == w;
    if (!object || !verb) return -1;
    for (size_t i = 1; i < v.size(); i++) *args += (i > 1 ? " " : "") + v[i];
    return TC_QUEUE;
  }

  if (v[0] != "iptables") return -1;
  static const char *const kChanges[] = {"-A", "-I", "-D", "-F", "-N",
                                         "-X", "-Z", "-P", "-R", "-E"};
  // Whatever reads or reports (-C, -L, -S, -v ...) or names the table in
  // another spelling runs alone.
  static const char *const kAlone[] = {"-C",
                                       "-L",
                                       "-S",
                                       "-n",
                                       "-v",
                                       "-x",
                                       "-h",
                                       "-V",
                                       "-w",
                                       "-W",
                                       "-4",
                                       "-6",
                                       "--check",
                                       "--list",
                                       "--list-rules",
                                       "--verbose",
                                       "--numeric",
                                       "--exact",
                                       "--help",
                                       "--version",
                                       "--wait",
                                       "--wait-interval",
                                       "--line-numbers",
                                       "--table",
                                       "--append",
                                       "--insert",
                                       "--delete",
                                       "--flush",
                                       "--new-chain",
                                       "--delete-chain",
                                       "--zero",
                                       "--policy",
                                       "--replace",
                                       "--rename-chain",
                                       "--modprobe"};
  int table = 0, tables = 0, changes = 0;
  for (size_t i = 1; i < v.size(); i++) {
    const std::string &a = v[i];
    if (a == "-t") {
      if (++tables > 1 || i + 1 >= v.size()) return -1;
      const std::string &name = v[++i];
      table = -1;
      for (int t = 0; t < TABLE_COUNT; t++)
        if (name == kTables[t]) table = t;
      if (table < 0) return -1;
      continue;
    }
    if (a.compare(0, 2, "-t") == 0 || a.compare(0, 8, "--table=") == 0) return -1;
    for (const char *c : kAlone)
      if (a == c) return -1;
    for (const char *c : kChanges)
      if (a == c) changes++;
    *args += (args->empty() ? "" : " ") + a;
  }
  return changes == 1 ? table : -1;
}

// An unlinked temporary file holding `text` (read from its start), or -1.
int temp_file(const std::string &text) {
  char path[] = "/tmp/.gw-batch-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Runs a batch program with `input` on its standard input; its output and
// error are collected in `output`. The wait status, or -1 when it could not
// run.
int run_batch_program(const char *name, const std::vector<std::string> &args,
                      const std::string &input, std::string *output) {
  std::string path;
  if (find_program(name, &path) != 0) return -1;
  int in = temp_file(input);
  if (in < 0) return -1;
  int out = temp_file("");
  if (out < 0) {
    close(in);
    return -1;
  }
  LineFds fds;
  fds.out = fds.err = out;
  fds.opened = {in, out};
  int status = spawn_and_wait(path, args, in, fds);
  *output = read_all(out);
  return status;
}

// The first line number in an iptables-restore complaint, 0 when none.
unsigned restore_failed_line(const std::string &output) {
  for (const char *marker : {"line ", "Error occurred at line: "}) {
    for (size_t pos = output.find(marker); pos != std::string::npos;
         pos = output.find(marker, pos + 1)) {
      const char *p = output.c_str() + pos + strlen(marker);
      char *end = nullptr;
      unsigned long n = strtoul(p, &end, 10);
      if (end == p) continue;
      if (strcmp(marker, "line ") == 0 && strncmp(end, " failed", 7) != 0) continue;
      return static_cast<unsigned>(n);
    }
  }
  return 0;
}

// Runs a queued line alone while its batch is sent; what it writes on
// standard output and error is kept for its place (see Deferred). Returns
// its status.
int run_queued_alone(const QueuedLine &q) {
  int out = memfd_create("gw-line-out", MFD_CLOEXEC);
  int err = out < 0 ? -1 : memfd_create("gw-line-err", MFD_CLOEXEC);
  int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || err < 0 || saved_out < 0 || saved_err < 0) {
    for (int fd : {out, err, saved_out, saved_err})
      if (fd >= 0) close(fd);
    return run_line_alone(q.line.c_str());
  }
  dup2(out, 1);
  dup2(err, 2);
  int status = run_line_alone(q.line.c_str());
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  Deferred d{q.seq, read_all(out), read_all(err)};
  close(out);
  close(err);
  if (!d.out.empty() || !d.err.empty()) g_batches.deferred.push_back(std::move(d));
  return status;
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

// Writes what the lines of the batch wrote, in the order of the lines.
void write_deferred() {
  std::vector<Deferred> deferred;
  deferred.swap(g_batches.deferred);
  std::stable_sort(deferred.begin(), deferred.end(),
                   [](const Deferred &a, const Deferred &b) { return a.seq < b.seq; });
  for (const Deferred &d : deferred) {
    write_all(1, d.out);
    write_all(2, d.err);
  }
}

// A queued iptables line and its table, in the order the restore gets them.
struct TableLine {
  int table;
  const QueuedLine *q;
};

// A delete removes a rule only when one that equals it is there: it may be
// refused where the lines before it went in.
bool is_delete(const QueuedLine &q) {
  return q.args.compare(0, 3, "-D ") == 0 || q.args.find(" -D ") != std::string::npos;
}

void run_each_alone(const std::vector<TableLine> &lines, size_t from, size_t to) {
  for (size_t i = from; i < to; i++) run_queued_alone(*lines[i].q);
}

// What one restore of lines [from, to) did.
struct RestoreOutcome {
  enum Kind {
    DONE,            // every line went in
    LINE_REFUSED,    // `at` was refused; the sections before its own stand
    SECTION_FAILED,  // the section that starts at `at` failed as a whole;
                     // the sections before it stand
    NOT_STARTED,     // nothing ran, nothing changed
    UNKNOWN,         // it ran and failed without naming a line
  } kind;
  size_t at = 0;
};

// Each table's lines go into "*table ... COMMIT" sections, and a delete
// starts a section of its own: every COMMIT commits its section, so a
// refused line leaves the sections before its own in place and nothing of
// them is ever sent twice. `section_start[i]` is the first line of the
// section that holds line i (same indexing as `lines`).
RestoreOutcome restore_lines(const std::vector<TableLine> &lines, size_t from, size_t to,
                             std::vector<size_t> *section_start) {
  std::string input;
  // The input's line numbers (from 1) to indexes of `lines`; headers and
  // COMMITs map to the first line of their section, marked as such.
  struct At {
    size_t index;
    bool whole_section;
  };
  std::vector<At> at_input = {{0, true}};  // line 0 is never named
  size_t sections = 0;
  for (size_t i = from; i < to; i++) {
    bool new_table = i == from || lines[i].table != lines[i - 1].table;
    if (new_table || is_delete(*lines[i].q)) {
      if (i > from) {
        input += "COMMIT\n";
        at_input.push_back({(*section_start)[i - 1], true});
      }
      input += std::string("*") + kTables[lines[i].table] + "\n";
      at_input.push_back({i, true});
      sections++;
    }
    (*section_start)[i] =
        at_input.back().whole_section ? at_input.back().index : (*section_start)[i - 1];
    input += lines[i].q->args + "\n";
    at_input.push_back({i, false});
  }
  input += "COMMIT\n";
  at_input.push_back({(*section_start)[to - 1], true});

  std::string output;
  int status =
      run_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &output);
  if (status == -1) return {RestoreOutcome::NOT_STARTED};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {RestoreOutcome::DONE};
  unsigned n = restore_failed_line(output);
  if (n == 0 || n >= at_input.size()) return {RestoreOutcome::UNKNOWN};
  const At &failed = at_input[n];
  return {failed.whole_section ? RestoreOutcome::SECTION_FAILED : RestoreOutcome::LINE_REFUSED,
          failed.index};
}

// Sends the queued lines of every table in one restore. A refused line runs
// alone, with its own message and effect, and the rest goes in again from
// the line after it: what was committed is never sent twice.
// ---- Deletes that can go first
//
// A delete that no earlier line of its table can affect may run before
// those lines. When the rules in place show that such a delete finds
// nothing to remove, it runs alone ahead of the restore, with its own
// message, and the restore is not refused at it. Only the rule forms this
// program writes are read; any other line keeps its place and holds back
// the deletes of its chain behind it. A wrong guess about the rules in
// place costs a refused restore, never a different result.

// What a queued (or saved) iptables line says about its rule.
struct RuleForm {
  char command = 0;       // A I D F N X E R Z P
  std::string chain;      // empty: none named
  bool numbered = false;  // names a rule by its number
  bool own = false;       // only options this program writes
  bool has_in = false, not_in = false, has_out = false, not_out = false;
  std::string in, out;
  int protocol = 0;  // 0 any, -1 one not known here
  std::string target;
};

std::vector<std::string> words_of(const std::string &text) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

int protocol_number(std::string name) {
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char *name;
    int number;
  } kProtocols[] = {{"all", 0},  {"0", 0},    {"icmp", 1}, {"1", 1},    {"tcp", 6},
                    {"6", 6},    {"udp", 17}, {"17", 17},  {"gre", 47}, {"47", 47},
                    {"esp", 50}, {"50", 50},  {"ah", 51},  {"51", 51}};
  for (const auto &p : kProtocols)
    if (name == p.name) return p.number;
  return -1;
}

RuleForm rule_form(const std::string &args) {
  // Options this program's rules use: those taking one value, two values,
  // none.
  static const char *const kOne[] = {"-s",           "-d",
                                     "-p",           "-m",
                                     "--state",      "--sport",
                                     "--dport",      "--dports",
                                     "--src-range",  "--dst-range",
                                     "--set-mark",   "--set-xmark",
                                     "--to",         "--to-destination",
                                     "--timestart",  "--timestop",
                                     "--weekdays",   "--mac-source",
                                     "--string",     "--algo",
                                     "--reject-with"};
  static const char *const kTwo[] = {"--tcp-flags", "--match-set"};
  static const char *const kTargets[] = {"ACCEPT", "DROP", "RETURN", "MARK",  "MASQUERADE",
                                         "DNAT",   "SNAT", "TCPMSS", "REJECT"};
  RuleForm f;
  std::vector<std::string> w = words_of(args);
  bool own = true, negate = false;
  for (size_t i = 0; i < w.size(); i++) {
    const std::string &a = w[i];
    if (a.size() == 2 && a[0] == '-' && strchr("AIDFNXERZP", a[1])) {
      f.command = a[1];
      if (i + 1 < w.size() && w[i + 1][0] != '-' && w[i + 1] != "!") f.chain = w[++i];
      if (i + 1 < w.size() && strchr("IDR", f.command) &&
          w[i + 1].find_first_not_of("0123456789") == std::string::npos)
        f.numbered = true;
      continue;
    }
    bool negated = negate;
    negate = false;
    if (a == "!") {
      negate = true;
      continue;
    }
    if (i + 1 >= w.size()) {
      own = own && a == "--clamp-mss-to-pmtu" && !negated;
      continue;
    }
    if (a == "-i" || a == "-o") {
      bool in = a == "-i";
      (in ? f.has_in : f.has_out) = true;
      (in ? f.not_in : f.not_out) = negated;
      (in ? f.in : f.out) = w[++i];
      continue;
    }
    if (a == "-j") {
      f.target = w[++i];
      bool known = false;
      for (const char *t : kTargets) known |= f.target == t;
      own = own && known && !negated;
      continue;
    }
    if (a == "-p") {
      f.protocol = protocol_number(w[++i]);
      own = own && f.protocol >= 0 && !negated;
      continue;
    }
    bool one = false, two = false;
    for (const char *o : kOne) one |= a == o;
    for (const char *o : kTwo) two |= a == o;
    if (one || (two && i + 2 < w.size())) {
      i += two ? 2 : 1;
      continue;
    }
    own = own && a == "--clamp-mss-to-pmtu" && !negated;
  }
  f.own = own && !negate;
  return f;
}

// True when the two rules are certainly not equal: they differ in an
// interface, the protocol or a target that has no other name.
bool certainly_differ(const RuleForm &a, const RuleForm &b) {
  auto iface_differs = [](bool has_a, bool not_a, const std::string &a_name, bool has_b, bool not_b,
                          const std::string &b_name) {
    if (has_a != has_b) return (has_a ? a_name : b_name) != "+";
    if (!has_a) return false;
    if (not_a != not_b) return true;
    return a_name != b_name && a_name.find('+') == std::string::npos &&
           b_name.find('+') == std::string::npos;
  };
  if (iface_differs(a.has_in, a.not_in, a.in, b.has_in, b.not_in, b.in)) return true;
  if (iface_differs(a.has_out, a.not_out, a.out, b.has_out, b.not_out, b.out)) return true;
  if (a.protocol >= 0 && b.protocol >= 0 && a.protocol != b.protocol) return true;
  return a.target != b.target;
}

// Whether delete `i` of `lines` may run before the pending lines of its
// table ahead of it (those not yet `done`), where `forms` holds each line's
// form.
bool may_go_first(const std::vector<TableLine> &lines, const std::vector<RuleForm> &forms,
                  const std::vector<bool> &done, size_t i) {
  const RuleForm &d = forms[i];
  if (d.command != 'D' || !d.own || d.numbered || d.chain.empty()) return false;
  for (size_t j = i; j-- > 0 && lines[j].table == lines[i].table;) {
    if (done[j]) continue;
    const RuleForm &e = forms[j];
    switch (e.command) {
      case 'F':
        if (e.chain.empty() || e.chain == d.chain) return false;
        break;
      case 'A':
      case 'I':
      case 'D':
        if (e.chain != d.chain) break;
        if (e.numbered || !e.own || !certainly_differ(d, e)) return false;
        break;
      default:  // chains made, removed, renamed; rules replaced; counters
        return false;
    }
  }
  return true;
}

// Runs alone, ahead of the rest, each delete that may go first and that
// finds no rule it could equal among those in place (read once). Marks
// what it ran in `done`.
void run_refused_deletes_first(const std::vector<TableLine> &lines, std::vector<bool> *done) {
  std::vector<RuleForm> forms;
  forms.reserve(lines.size());
  std::vector<size_t> movable;
  for (const TableLine &l : lines) forms.push_back(rule_form(l.q->args));
  for (size_t i = 0; i < lines.size(); i++)
    if (forms[i].command == 'D' && may_go_first(lines, forms, *done, i)) movable.push_back(i);
  if (movable.empty()) return;
  std::string saved;
  int status = run_batch_program("iptables-save", {"iptables-save"}, "", &saved);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
  // The rules in place, by table and chain.
  std::vector<std::pair<std::string, RuleForm>> in_place;  // "table chain" and form
  std::string table;
  size_t pos = 0;
  while (pos < saved.size()) {
    size_t end = saved.find('\n', pos);
    if (end == std::string::npos) end = saved.size();
    std::string l = saved.substr(pos, end - pos);
    pos = end + 1;
    if (l.compare(0, 1, "*") == 0) table = l.substr(1);
    if (l.compare(0, 3, "-A ") != 0) continue;
    RuleForm f = rule_form(l);
    in_place.emplace_back(table + " " + f.chain, f);
  }
  for (size_t i : movable) {
    const RuleForm &d = forms[i];
    std::string key = std::string(kTables[lines[i].table]) + " " + d.chain;
    bool could_match = false;
    for (const auto &r : in_place)
      if (r.first == key && !certainly_differ(d, r.second)) could_match = true;
    if (could_match) continue;
    run_queued_alone(*lines[i].q);
    (*done)[i] = true;
  }
}

void flush_tables(const std::vector<TableLine> &all) {
  std::vector<bool> done(all.size());
  run_refused_deletes_first(all, &done);
  std::vector<TableLine> lines;
  for (size_t i = 0; i < all.size(); i++)
    if (!done[i]) lines.push_back(all[i]);
  std::vector<size_t> section_start(lines.size());
  size_t start = 0;
  bool one_by_one = false;
  while (start < lines.size()) {
    if (one_by_one) {
      one_by_one = run_queued_alone(*lines[start++].q) != 0;
      continue;
    }
    RestoreOutcome r = restore_lines(lines, start, lines.size(), &section_start);
    switch (r.kind) {
      case RestoreOutcome::DONE:
        return;
      case RestoreOutcome::NOT_STARTED:
        run_each_alone(lines, start, lines.size());
        return;
      case RestoreOutcome::UNKNOWN:
        // Some sections may stand and others not: sending any of them again
        // could add a rule twice.
        syslog(LOG_ERR, "iptables-restore failed without naming a line; %zu lines not sent again",
               lines.size() - start);
        return;
      case RestoreOutcome::SECTION_FAILED: {
        // Nothing of the section went in; its lines run alone.
        size_t end = r.at + 1;
        while (end < lines.size() && section_start[end] == r.at) end++;
        run_each_alone(lines, r.at, end);
        start = end;
        continue;
      }
      case RestoreOutcome::LINE_REFUSED:
        break;
    }
    size_t bad = r.at, first = section_start[bad];
    // The lines of the refused line's own section before it did not go in
    // (at most those since the last delete): once more, or alone.
    if (bad > first) {
      std::vector<size_t> inner(lines.size());
      RestoreOutcome again = restore_lines(lines, first, bad, &inner);
      if (again.kind == RestoreOutcome::UNKNOWN) {
        syslog(LOG_ERR, "iptables-restore failed without naming a line; %zu lines not sent again",
               lines.size() - first);
        return;
      }
      if (again.kind != RestoreOutcome::DONE) run_each_alone(lines, first, bad);
    }
    run_queued_alone(*lines[bad].q);
    // Refused at once: the lines after it are often refused too (a match
    // this kernel lacks, one per row). They run on their own until one goes
    // in, then the rest is batched again.
    one_by_one = bad == start;
    start = bad + 1;
  }
}

// tc goes on past a failing line (-force) and tells which one failed after
// its messages; the messages of a line whose errors went to /dev/null are
// dropped, the others shown on standard error.
void flush_tc(const std::vector<QueuedLine> &lines) {
  std::string input;
  for (const QueuedLine &q : lines) input += q.args + "\n";
  std::string output;
  int status = run_batch_program("tc", {"tc", "-force", "-batch", "-"}, input, &output);
  if (status == -1) {
    for (const QueuedLine &q : lines) run_queued_alone(q);
    return;
  }
  std::string pending;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string text = output.substr(pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (sscanf(text.c_str(), "Command failed -:%u", &n) == 1) {
      bool known = n >= 1 && n <= lines.size();
      if (!known || !lines[n - 1].quiet)
        g_batches.deferred.push_back({known ? lines[n - 1].seq : lines.back().seq, "", pending});
      pending.clear();
    } else {
      pending += text;
    }
  }
  if (!pending.empty()) g_batches.deferred.push_back({lines.back().seq, "", pending});
}

void flush_batches() {
  trace_flush();
  std::vector<int> order;
  order.swap(g_batches.order);
  std::vector<QueuedLine> queues[QUEUE_COUNT];
  for (int q = 0; q < QUEUE_COUNT; q++) queues[q].swap(g_batches.queue[q]);
  // The tables go together, where the first of them was queued; each
  // table's lines keep their order.
  bool tables_sent = false;
  for (int q : order) {
    if (queues[q].empty()) continue;
    if (q == TC_QUEUE) {
      flush_tc(queues[q]);
      continue;
    }
    if (tables_sent) continue;
    tables_sent = true;
    std::vector<TableLine> lines;
    for (int t : order)
      if (t != TC_QUEUE)
        for (const QueuedLine &l : queues[t]) lines.push_back({t, &l});
    flush_tables(lines);
  }
  write_deferred();
}

// A process that ends inside a scope still runs what it queued; a child
// that inherited the queues does not run them a second time.
void flush_at_exit() {
  if (my_pid() == g_batches.owner) flush_batches();
}

// A cut command line could do something else than intended (a rule without
// its target, a path without its end). The text itself may carry secrets, so
// only its length is logged.
bool format_line(char (&line)[CMD_LINE_MAX], const char *fmt, va_list ap) {
  int n = vsnprintf(line, sizeof line, fmt, ap);
  if (n >= 0 && n < static_cast<int>(sizeof line)) return true;
  syslog(LOG_ERR, "command line of %d characters exceeds %d; not run", n, CMD_LINE_MAX - 1);
  return false;
}

int run_line(const char *line) {
  PlainLine plain;
  bool is_plain = parse_plain_line(line, &plain);
  if (g_batches.depth > 0 && my_pid() == g_batches.owner) {
    std::string args;
    bool quiet = false;
    int q = is_plain ? queue_of(plain, &args, &quiet) : -1;
    // Queued lines and switch-file writes start nothing: their trace lines
    // wait for the batch.
    bool echo = is_plain && is_echo_to_file(plain) && direct_start_on();
    trace_line(line, q >= 0 || echo);
    if (q >= 0) {
      if (g_batches.queue[q].empty()) g_batches.order.push_back(q);
      g_batches.queue[q].push_back(QueuedLine{line, args, quiet, g_batches.next_seq++});
      return 0;
    }
    // Writing a switch file is no program whose order counts; its message,
    // if any, takes its place among those of the queued lines.
    if (echo && !g_batches.order.empty()) {
      Deferred d{g_batches.next_seq++, {}, {}};
      g_message_sink[1] = &d.out;
      g_message_sink[2] = &d.err;
      int status = echo_to_file(plain);
      g_message_sink[1] = g_message_sink[2] = nullptr;
      if (!d.out.empty() || !d.err.empty()) g_batches.deferred.push_back(std::move(d));
      return status;
    }
    flush_batches();
  } else {
    trace_line(line);
  }
  return run_now(line, is_plain ? &plain : nullptr);
}

}  // namespace

int run_cmd(const char *fmt, ...) {
  char line[CMD_LINE_MAX];
  va_list ap;
  va_start(ap, fmt);
  bool fits = format_line(line, fmt, ap);
  va_end(ap);
  return fits ? run_line(line) : -1;
}

CmdBatch::CmdBatch() : open_(batching_on()) {
  if (!open_) return;
  if (g_batches.depth == 0) {
    if (g_batches.owner != my_pid()) {
      // Queues inherited from a parent are the parent's.
      for (auto &q : g_batches.queue) q.clear();
      g_batches.order.clear();
      g_batches.owner = my_pid();
    }
    if (!g_batches.exit_hook) {
      g_batches.exit_hook = atexit(flush_at_exit) == 0;
      pthread_atfork(nullptr, nullptr, forget_parent_state);
    }
  }
  g_batches.depth++;
}

CmdBatch::~CmdBatch() {
  if (!open_) return;
  if (--g_batches.depth == 0 && my_pid() == g_batches.owner) flush_batches();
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
  if (g_batches.depth > 0 && my_pid() == g_batches.owner) flush_batches();
  // The shell's standard output is a pipe whose reading end only this
  // process holds.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  int rc = start_child("/bin/sh", {"sh", "-c", line}, -1, pipefd[1], 2, &pid);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return -1;
  }
  FILE *f = fdopen(pipefd[0], "r");
  if (!f) {
    close(pipefd[0]);
    return wait_child(pid);
  }
  char buf[512];
  if (fgets(buf, sizeof buf, f) && size) {
    buf[strcspn(buf, "\n")] = '\0';
    snprintf(out, size, "%s", buf);
  }
  // Whatever follows the first line is read away so the command never
  // blocks on a full pipe.
  while (fgets(buf, sizeof buf, f)) {
  }
  fclose(f);
  return wait_child(pid);
}

namespace {

// A program name as killall takes it: no option, no shell syntax.
bool is_program_name(const char *name) {
  if (!name || !name[0] || name[0] == '-') return false;
  size_t len = 0;
  for (const char *p = name; *p; p++, len++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok || len >= 64) return false;
  }
  return true;
}

}  // namespace

int kill_by_name(const char *name) {
  if (!is_program_name(name)) return -1;
  return run_cmd("killall -9 %s", name);
}

int kill_by_pid(const char *pid_text) {
  // The text comes from a pid file that anybody who can write /var could
  // have filled: "0", "-1" or "1" would hit whole process groups or init.
  if (!pid_text) return -1;
  const char *p = pid_text;
  long pid = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (digits == 0 && *p == '0' && p[1] >= '0' && p[1] <= '9') return -1;  // no leading zero
    if (++digits > 10) return -1;
    pid = pid * 10 + (*p - '0');
  }
  if (*p == '\n') p++;  // pid files end their line
  if (digits == 0 || *p != '\0' || pid <= 1 || pid > 0x7fffffffL) return -1;
  return run_cmd("kill -9 %ld", pid);
}

namespace {

// The program a pid belongs to, as /proc shows it: the command name (cut by
// the kernel at 15 characters) or the base name of argv[0].
bool pid_runs_program(long pid, const char *program) {
  char path[40], text[256];
  snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  FILE *f = fopen(path, "re");
  if (!f) return false;
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  if (n && text[n - 1] == '\n') text[n - 1] = '\0';
  if (strncmp(text, program, 15) == 0 && (strlen(program) > 15 ? strlen(text) == 15 : true))
    return true;
  snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
  f = fopen(path, "re");
  if (!f) return false;
  n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';  // argv[0] ends at its own NUL
  const char *base = strrchr(text, '/');
  return strcmp(base ? base + 1 : text, program) == 0;
}

}  // namespace

int kill_pid_file(const char *path, const char *program) {
  if (!path || !program || !*program) return -1;
  char text[32] = {0};
  FILE *f = fopen(path, "re");
  if (!f) return -1;
  bool got = fgets(text, sizeof text, f) != nullptr;
  fclose(f);
  if (!got) return -1;
  char *end = nullptr;
  errno = 0;
  long pid = strtol(text, &end, 10);
  if (end == text || errno || pid <= 1 || pid > 0x7fffffffL) return -1;
  if (!pid_runs_program(pid, program)) return -1;
  return kill_by_pid(text);
}

int lock_file_region(int fd, int cmd, short type, off_t start, short whence, off_t len) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = whence;
  fl.l_start = start;
  fl.l_len = len;
  int r;
  do {
    r = fcntl(fd, cmd, &fl);
  } while (r == -1 && errno == EINTR && cmd == F_SETLKW);
  return r;
}

int open_lock_file(const char *path, bool log_failure) {
  int fd = open(path, O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    printf("cannot open %s!\n", path);
    fflush(stdout);
    if (log_failure) syslog(LOG_ERR, "cannot open %s!\n", path);
    return -1;
  }
  // The holders go on even if the lock cannot be had: the lock only orders
  // concurrent runs, the work itself must still happen.
  lock_file_region(fd, F_SETLKW, F_WRLCK, 0, SEEK_SET, 0);
  return fd;
}

void close_lock_file(int fd) {
  if (fd < 0) return;
  lock_file_region(fd, F_SETLK, F_UNLCK, 0, SEEK_SET, 0);
  close(fd);
}
