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

void trace_line(const char *line) {
  static const int fd = open_trace();
  if (fd < 0) return;
  std::string text;
  for (const char *p = line; *p; p++) {
    if (*p == '\n')
      text += "\\n";
    else
      text += *p;
  }
  text += '\n';
  // One write per line on an O_APPEND descriptor: the lines of several
  // processes that trace at once stay whole.
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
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
  std::string line;    // as run alone
  std::string args;    // as the batch reads it
  bool quiet = false;  // its error output goes to /dev/null
};

struct Batches {
  int depth = 0;
  pid_t owner = 0;
  bool exit_hook = false;
  std::vector<QueuedLine> queue[QUEUE_COUNT];
  std::vector<int> order;  // queues in the order of their first line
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

// -1 when lines [from, to) of the table went in, the index of the line the
// restore refused, or -2 when it could not tell (or could not run).
long restore_lines(int table, const std::vector<QueuedLine> &lines, size_t from, size_t to) {
  std::string input = std::string("*") + kTables[table] + "\n";
  for (size_t i = from; i < to; i++) input += lines[i].args + "\n";
  input += "COMMIT\n";
  std::string output;
  int status =
      run_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &output);
  if (status == -1) return -2;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return -1;
  // Line 1 is the table's header.
  unsigned n = restore_failed_line(output);
  if (n >= 2 && n - 2 < to - from) return static_cast<long>(from + n - 2);
  return -2;
}

void run_each_alone(const std::vector<QueuedLine> &lines, size_t from) {
  for (size_t i = from; i < lines.size(); i++) run_line_alone(lines[i].line.c_str());
}

void flush_table(int table, const std::vector<QueuedLine> &lines) {
  size_t start = 0;
  bool one_by_one = false;
  while (start < lines.size()) {
    if (one_by_one) {
      one_by_one = run_line_alone(lines[start++].line.c_str()) != 0;
      continue;
    }
    long failed = restore_lines(table, lines, start, lines.size());
    if (failed == -1) return;
    if (failed < 0) {
      run_each_alone(lines, start);
      return;
    }
    size_t bad = static_cast<size_t>(failed);
    // A refused restore changes nothing: the lines before the refused one
    // go in again, then that line on its own shows the shell's message.
    if (bad > start && restore_lines(table, lines, start, bad) != -1) {
      for (size_t i = start; i < bad; i++) run_line_alone(lines[i].line.c_str());
    }
    run_line_alone(lines[bad].line.c_str());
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
    run_each_alone(lines, 0);
    return;
  }
  std::string shown, pending;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string text = output.substr(pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (sscanf(text.c_str(), "Command failed -:%u", &n) == 1) {
      if (n < 1 || n > lines.size() || !lines[n - 1].quiet) shown += pending;
      pending.clear();
    } else {
      pending += text;
    }
  }
  shown += pending;
  if (!shown.empty() && write(2, shown.data(), shown.size()) < 0) {
  }
}

void flush_batches() {
  std::vector<int> order;
  order.swap(g_batches.order);
  for (int q : order) {
    std::vector<QueuedLine> lines;
    lines.swap(g_batches.queue[q]);
    if (lines.empty()) continue;
    if (q == TC_QUEUE)
      flush_tc(lines);
    else
      flush_table(q, lines);
  }
}

// A process that ends inside a scope still runs what it queued; a child
// that inherited the queues does not run them a second time.
void flush_at_exit() {
  if (getpid() == g_batches.owner) flush_batches();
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
  trace_line(line);
  PlainLine plain;
  bool is_plain = parse_plain_line(line, &plain);
  if (g_batches.depth > 0 && getpid() == g_batches.owner) {
    std::string args;
    bool quiet = false;
    int q = is_plain ? queue_of(plain, &args, &quiet) : -1;
    if (q >= 0) {
      if (g_batches.queue[q].empty()) g_batches.order.push_back(q);
      g_batches.queue[q].push_back(QueuedLine{line, args, quiet});
      return 0;
    }
    // Writing a switch file is no program whose order counts.
    if (!(is_plain && is_echo_to_file(plain))) flush_batches();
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
    if (g_batches.owner != getpid()) {
      // Queues inherited from a parent are the parent's.
      for (auto &q : g_batches.queue) q.clear();
      g_batches.order.clear();
      g_batches.owner = getpid();
    }
    if (!g_batches.exit_hook) g_batches.exit_hook = atexit(flush_at_exit) == 0;
  }
  g_batches.depth++;
}

CmdBatch::~CmdBatch() {
  if (!open_) return;
  if (--g_batches.depth == 0 && getpid() == g_batches.owner) flush_batches();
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
  if (g_batches.depth > 0 && getpid() == g_batches.owner) flush_batches();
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
