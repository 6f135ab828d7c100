// The batch queues of CmdBatch: inside a scope, iptables lines that change a
// table and tc qdisc/class/filter lines are queued instead of started one
// process each, then sent as one "iptables-restore --noflush" with a section
// per table (a delete starts a section of its own) and, at the same time,
// one "tc -force -batch". Deletes that the rules in place (read while the
// batch is still being queued) show to find nothing run alone ahead of the
// restore, side by side where the backend allows; a line a restore refuses
// runs alone so that its message and effect are exactly those of the line
// run by itself, a restore that fails without naming a line is followed up
// from the rules in place, and what the lines write comes out in their
// order. CMD_BATCH "0" turns it off.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cmd_runner.h"
#include "cmd_runner_internal.h"
#include "settings.h"

namespace cmd_runner_parts {

namespace {

bool batching_on() {
  static const bool on = setting_on(SET_CMD_BATCH);
  return on;
}

// Queues: the iptables tables, then tc.
const char *const kTables[] = {"filter", "nat", "mangle", "raw", "security"};
enum { TABLE_COUNT = sizeof kTables / sizeof kTables[0], TC_QUEUE = TABLE_COUNT, QUEUE_COUNT };

struct QueuedLine {
  std::string line;            // as run alone
  std::string args;            // as the batch reads it
  int err_to = 2;              // where its error output goes: 2, 1 (2>&1) or 0 (/dev/null)
  unsigned long seq = 0;       // its place among the lines of the batch
  unsigned char in_place = 0;  // NOT_COMPARED (below) unless a delete that may go first
};

// What a delete that may go first found among the rules in place
// (QueuedLine::in_place); any other line stays NOT_COMPARED.
enum : unsigned char { NOT_COMPARED, COULD_MATCH, FINDS_NOTHING };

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

// A fixed set of option or target words; a lookup costs one hash, however
// long the list (every word of every queued line is looked up).
class WordSet {
 public:
  WordSet(std::initializer_list<const char *> words) : words_(words.begin(), words.end()) {}
  bool contains(std::string_view word) const { return words_.count(word) != 0; }

 private:
  std::unordered_set<std::string_view> words_;  // views of string literals
};

// An argument both batch readers take as one word as it stands.
bool is_batch_word(const std::string &a) {
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == 0x7f) return false;
  return true;
}

// A dotted quad of four decimal numbers up to 255, as this program writes
// addresses; false for any other spelling.
bool plain_ipv4(const std::string &text, unsigned char (&bytes)[4]) {
  const char *p = text.c_str();
  for (int i = 0; i < 4; i++) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned value = 0;
    for (int digits = 0; isdigit(static_cast<unsigned char>(*p)); digits++, p++) {
      if (digits == 3) return false;
      value = value * 10 + (*p - '0');
    }
    if (value > 255 || *p != (i < 3 ? '.' : '\0')) return false;
    bytes[i] = static_cast<unsigned char>(value);
    if (i < 3) p++;
  }
  return true;
}

// Whether iptables may print something while it reads this line and still
// take it: a range that will never match, an interface name the kernel
// cannot have, a negation in the old place, an option it calls deprecated.
// A restore prints such warnings with no hint of the line they belong to,
// so such a line runs alone, where its warning keeps its place. Any range
// not spelled as two plain addresses counts.
bool warns_while_read(const std::vector<std::string> &v) {
  for (size_t i = 1; i < v.size(); i++) {
    const std::string &a = v[i];
    bool has_value = i + 1 < v.size();
    if ((a == "--src-range" || a == "--dst-range") && has_value) {
      const std::string &range = v[i + 1];
      size_t dash = range.find('-');
      unsigned char from[4], to[4];
      if (dash == std::string::npos || !plain_ipv4(range.substr(0, dash), from) ||
          !plain_ipv4(range.substr(dash + 1), to) || memcmp(from, to, 4) > 0)
        return true;
    }
    if ((a == "-i" || a == "-o" || a == "--in-interface" || a == "--out-interface") && has_value &&
        v[i + 1].find('/') != std::string::npos)
      return true;
    if (a == "!" && has_value && v[i + 1][0] != '-') return true;
    if (a == "--set" || a == "--localtz") return true;
  }
  return false;
}

// The queue of a line, or -1 when it runs on its own. Only redirections to
// /dev/null go with a batch: opening any other file is an effect of its own.
int queue_of(const PlainLine &l, std::string *args, int *err_to) {
  std::string out = "1", err = "2";
  for (const Redirect &r : l.redirects) {
    if (r.to_stdout) {
      err = out;
      continue;
    }
    if (r.path != "/dev/null") return -1;
    (r.fd == 1 ? out : err) = r.path;
  }
  *err_to = err == "/dev/null" ? 0 : err == "1" ? 1 : 2;
  const std::vector<std::string> &v = l.argv;
  for (size_t i = 1; i < v.size(); i++)
    if (!is_batch_word(v[i])) return -1;
  args->clear();

  if (v[0] == "tc") {
    static const WordSet kObjects{"qdisc", "class", "filter"};
    static const WordSet kVerbs{"add", "del", "delete", "change", "replace", "link"};
    if (v.size() < 3 || !kObjects.contains(v[1]) || !kVerbs.contains(v[2])) return -1;
    for (size_t i = 1; i < v.size(); i++) {
      if (i > 1) *args += ' ';
      *args += v[i];
    }
    return TC_QUEUE;
  }

  if (v[0] != "iptables" || warns_while_read(v)) return -1;
  static const WordSet kChanges{"-A", "-I", "-D", "-F", "-N", "-X", "-Z", "-P", "-R", "-E"};
  // Whatever reads or reports (-C, -L, -S, -v ...) or names the table in
  // another spelling runs alone.
  static const WordSet kAlone{"-C",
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
    if (a[0] == '-') {
      if (kAlone.contains(a)) return -1;
      if (kChanges.contains(a)) changes++;
    }
    if (!args->empty()) *args += ' ';
    *args += a;
  }
  return changes == 1 ? table : -1;
}

// An unlinked temporary file holding `text` (read from its start), or -1.
int temp_file(const std::string &text) {
  char path[] = "/tmp/.gw-batch-XXXXXX";
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(path);
  // Not on a standard descriptor the caller closed: output meant for it
  // would land in the file.
  fd = above_std(fd);
  if (fd < 0) return -1;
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

// A file that keeps what a line writes until its place comes: a memory
// file, or on a kernel without them (before 3.17) an unlinked temporary
// file. -1 when neither can be made.
int capture_file() {
  int fd = above_std(memfd_create("gw-line", MFD_CLOEXEC));
  return fd >= 0 ? fd : temp_file("");
}

// The whole of a temporary file, read from its start in as few reads as
// its size allows.
std::string read_all(int fd) {
  std::string text;
  struct stat st;
  size_t size = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  text.resize(size + 1);  // one more: a read of 0 ends it
  size_t done = 0;
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    if (done == text.size()) text.resize(text.size() + 4096);
    ssize_t n = read(fd, &text[done], text.size() - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

// A batch program started and not yet waited for.
struct BatchRun {
  pid_t pid = 0;  // 0: none started
  int in = -1;    // its input, a temporary file
  int out = -1;   // its output, a temporary file
  int err = -1;   // its error, a temporary file of its own; -1: with its output
};

// Starts a batch program with `input` on its standard input, its output and
// error going to a temporary file (with `split`, one for each); false when
// it could not start.
bool start_batch_program(const char *name, const std::vector<std::string> &args,
                         const std::string &input, BatchRun *run, bool split = false) {
  std::string path;
  if (find_program(name, &path) != 0) return false;
  run->in = temp_file(input);
  run->out = run->in < 0 ? -1 : temp_file("");
  run->err = run->out < 0 || !split ? -1 : temp_file("");
  if (run->out >= 0 && (!split || run->err >= 0) &&
      start_child(path, args, run->in, run->out, split ? run->err : run->out, &run->pid) == 0)
    return true;
  for (int fd : {run->in, run->out, run->err})
    if (fd >= 0) close(fd);
  *run = BatchRun();
  return false;
}

// Waits for a started batch program (with `block` false: only if it has
// ended); `output` and `error` (when wanted) get what it wrote (all of it in
// `output` when the two went to one file). The wait status, -1 when none
// was started, -2 when it still runs.
int finish_batch_program(BatchRun *run, std::string *output, bool block = true,
                         std::string *error = nullptr) {
  if (run->pid <= 0) return -1;
  int status = wait_child(run->pid, block);
  if (status == -2) return -2;
  if (output) *output = read_all(run->out);
  if (error && run->err >= 0) *error = read_all(run->err);
  for (int fd : {run->in, run->out, run->err})
    if (fd >= 0) close(fd);
  *run = BatchRun();
  return status;
}

// The line an iptables-restore complaint names, 0 when none does: "line N
// failed" (a line refused while read), "Error occurred at line: N" (a line
// it could not parse) and, from the nf_tables backend, "line N: RULE_APPEND
// failed (Invalid argument): ..." (a change the kernel refused at COMMIT).
unsigned restore_failed_line(const std::string &output) {
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view l(output.data() + pos, end - pos);
    pos = end + 1;
    for (const char *marker : {"line ", "Error occurred at line: "}) {
      for (size_t at = l.find(marker); at != std::string_view::npos; at = l.find(marker, at + 1)) {
        size_t digits = at + strlen(marker), stop = digits;
        while (stop < l.size() && isdigit(static_cast<unsigned char>(l[stop]))) stop++;
        if (stop == digits || stop - digits > 9) continue;
        std::string_view after = l.substr(stop);
        bool named = marker[0] == 'E' || after.compare(0, 7, " failed") == 0 ||
                     (at == 0 && after.compare(0, 2, ": ") == 0 &&
                      after.find(" failed") != std::string_view::npos);
        if (named) return static_cast<unsigned>(strtoul(l.data() + digits, nullptr, 10));
      }
    }
  }
  return 0;
}

// Keeps what the line of place `seq` wrote to files `out` and `err` for
// that place (see Deferred).
void keep_output(unsigned long seq, int out, int err) {
  Deferred d{seq, read_all(out), read_all(err)};
  if (!d.out.empty() || !d.err.empty()) g_batches.deferred.push_back(std::move(d));
}

// Runs a queued line alone while its batch is sent; what it writes on
// standard output and error is kept for its place (see Deferred). Returns
// its status.
int run_queued_alone(const QueuedLine &q) {
  int out = capture_file();
  int err = out < 0 ? -1 : capture_file();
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
  keep_output(q.seq, out, err);
  close(out);
  close(err);
  return status;
}

// A queued line started alone and not yet waited for; what it writes goes
// to two memory files, kept for its place as with run_queued_alone.
struct AloneRun {
  QueuedLine q;  // a copy: the queue may grow meanwhile
  pid_t pid = 0;
  int out = -1, err = -1;
  LineFds fds;  // where its output and error go, after its redirections
  AloneRun() = default;
  AloneRun(const AloneRun &) = delete;
  AloneRun &operator=(const AloneRun &) = delete;
  ~AloneRun() {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

// Starts queued line `q` alone without waiting; false when it cannot start
// that way (nothing ran: run_queued_alone runs it).
bool start_queued_alone(const QueuedLine &q, AloneRun *run) {
  PlainLine plain;
  std::string path;
  if (!direct_start_on() || !parse_plain_line(q.line.c_str(), &plain) ||
      is_shell_word(plain.argv[0]) || find_program(plain.argv[0], &path) != 0)
    return false;
  run->q = q;
  run->out = capture_file();
  run->err = capture_file();
  if (run->out < 0 || run->err < 0) return false;
  run->fds.out = run->out;
  run->fds.err = run->err;
  return open_redirects(plain.redirects, &run->fds) == 0 &&
         start_child(path, plain.argv, -1, run->fds.out, run->fds.err, &run->pid) == 0;
}

// Keeps what a line started alone wrote, once it ended with wait status
// `status`. A resource problem (status 4: another holder of the xtables
// lock, a busy kernel) says nothing of the line itself: the line then runs
// again alone.
// Returns the line's status as run_queued_alone does.
int finish_queued_alone(AloneRun *run, int status) {
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 4)
    return run_queued_alone(run->q);
  if (status != -1) status = as_shell_status(status, run->fds.err);
  keep_output(run->q.seq, run->out, run->err);
  return status;
}

// Writes what the lines of the batch wrote, in the order of the lines.
void write_deferred() {
  std::vector<Deferred> deferred;
  deferred.swap(g_batches.deferred);
  std::stable_sort(deferred.begin(), deferred.end(),
                   [](const Deferred &a, const Deferred &b) { return a.seq < b.seq; });
  // Consecutive texts for one stream go out in one write; a text for the
  // other stream first writes what is pending, so the two keep their
  // interleaving when they share a file.
  std::string pending[3];
  auto add = [&pending](int fd, const std::string &text) {
    if (text.empty()) return;
    int other = 3 - fd;
    write_all(other, pending[other]);
    pending[other].clear();
    pending[fd] += text;
  };
  for (const Deferred &d : deferred) {
    add(1, d.out);
    add(2, d.err);
  }
  write_all(1, pending[1]);
  write_all(2, pending[2]);
}

// A queued iptables line and its table, in the order the restore gets them.
struct TableLine {
  int table;
  const QueuedLine *q;
};

// A delete moved to the head of its table's lines: it may go first and a
// rule in place could be the one it takes.
bool is_ahead(const TableLine &l) { return l.q->in_place == COULD_MATCH; }

// A delete removes a rule only when one that equals it is there: it may be
// refused where the lines before it went in.
bool is_delete(const QueuedLine &q) {
  return q.args.compare(0, 3, "-D ") == 0 || q.args.find(" -D ") != std::string::npos;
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
    // The deletes moved to the head of a table share one section.
    bool after_ahead = !new_table && is_ahead(lines[i]) && is_ahead(lines[i - 1]);
    if (new_table || (is_delete(*lines[i].q) && !after_ahead)) {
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

  BatchRun run;
  std::string output, error;
  if (!start_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &run,
                           true))
    return {RestoreOutcome::NOT_STARTED};
  int status = finish_batch_program(&run, &output, true, &error);
  if (status == -1) return {RestoreOutcome::NOT_STARTED};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The lines that would print while read run alone (see queue_of): this
    // is what no one foresaw. It goes out in the place of the restore's last
    // line, on the stream it was written to.
    if (!output.empty() || !error.empty())
      g_batches.deferred.push_back({lines[to - 1].q->seq, std::move(output), std::move(error)});
    return {RestoreOutcome::DONE};
  }
  // A refused line runs again alone and prints its own complaint.
  unsigned n = restore_failed_line(error + output);
  if (n == 0 || n >= at_input.size()) return {RestoreOutcome::UNKNOWN};
  const At &failed = at_input[n];
  return {failed.whole_section ? RestoreOutcome::SECTION_FAILED : RestoreOutcome::LINE_REFUSED,
          failed.index};
}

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
  size_t number = 0;      // that number (from 1)
  bool own = false;       // only options this program writes
  bool has_in = false, not_in = false, has_out = false, not_out = false;
  std::string in, out;
  int protocol = 0;  // 0 any, -1 one not known here
  std::string target;
};

// The words of a line, as views into it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

int protocol_number(std::string_view word) {
  std::string name(word);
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

RuleForm rule_form(std::string_view args) {
  // Options this program's rules use: those taking one value, two values,
  // none.
  static const WordSet kOne{"-s",           "-d",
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
  static const WordSet kTwo{"--tcp-flags", "--match-set"};
  static const WordSet kTargets{"ACCEPT", "DROP", "RETURN", "MARK",  "MASQUERADE",
                                "DNAT",   "SNAT", "TCPMSS", "REJECT"};
  RuleForm f;
  std::vector<std::string_view> w = words_of(args);
  bool own = true, negate = false;
  for (size_t i = 0; i < w.size(); i++) {
    std::string_view a = w[i];
    if (a.size() == 2 && a[0] == '-' && strchr("AIDFNXERZP", a[1])) {
      f.command = a[1];
      if (i + 1 < w.size() && w[i + 1][0] != '-' && w[i + 1] != "!") f.chain = w[++i];
      if (i + 1 < w.size() && strchr("IDR", f.command) &&
          w[i + 1].find_first_not_of("0123456789") == std::string_view::npos) {
        f.numbered = true;
        f.number = strtoul(std::string(w[i + 1]).c_str(), nullptr, 10);
      }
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
      own = own && kTargets.contains(f.target) && !negated;
      continue;
    }
    if (a == "-p") {
      f.protocol = protocol_number(w[++i]);
      own = own && f.protocol >= 0 && !negated;
      continue;
    }
    bool one = kOne.contains(a), two = kTwo.contains(a);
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

// Whether delete `i` of a table's queued lines may run before the lines of
// that table ahead of it, where `forms` holds the forms of lines 0..i.
bool may_go_first(const std::vector<RuleForm> &forms, size_t i) {
  const RuleForm &d = forms[i];
  if (d.command != 'D' || !d.own || d.numbered || d.chain.empty()) return false;
  for (size_t j = i; j-- > 0;) {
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

// The rules of each chain by "table chain", as their forms; a chain not
// there does not exist.
using ChainRules = std::map<std::string, std::vector<RuleForm>>;

bool is_builtin_chain(std::string_view chain) {
  static const WordSet kBuiltin{"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"};
  return kBuiltin.contains(chain);
}

// The chains and rules of an iptables-save listing.
ChainRules chain_rules(const std::string &saved) {
  ChainRules rules;
  std::string table;
  for (size_t pos = 0; pos < saved.size();) {
    size_t end = saved.find('\n', pos);
    if (end == std::string::npos) end = saved.size();
    std::string_view l(saved.data() + pos, end - pos);
    pos = end + 1;
    if (l.empty()) continue;
    if (l[0] == '*') {
      table = std::string(l.substr(1));
    } else if (l[0] == ':') {
      std::string_view chain = l.substr(1, l.find(' ') - 1);
      rules[table + ' ' + std::string(chain)];
    } else if (l.compare(0, 3, "-A ") == 0) {
      RuleForm f = rule_form(l);
      rules[table + ' ' + f.chain].push_back(std::move(f));
    }
  }
  return rules;
}

// Moves `rules` on by a line that went in.
void apply_line(ChainRules *rules, int table, const std::string &args) {
  RuleForm f = rule_form(args);
  const std::string prefix = std::string(kTables[table]) + ' ';
  const std::string key = prefix + f.chain;
  const bool no_chain = f.chain.empty();
  const size_t number = f.number;
  auto each_chain = [&](auto f) {
    for (auto it = rules->lower_bound(prefix);
         it != rules->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = f(it);
  };
  std::vector<RuleForm> &chain = (*rules)[key];
  switch (f.command) {
    case 'A':
      chain.push_back(std::move(f));
      break;
    case 'I':
      chain.insert(chain.begin() + std::min(number ? number - 1 : 0, chain.size()), std::move(f));
      break;
    case 'R':
      if (number && number <= chain.size()) chain[number - 1] = std::move(f);
      break;
    case 'D':
      if (number) {
        if (number <= chain.size()) chain.erase(chain.begin() + (number - 1));
        break;
      }
      for (auto it = chain.begin(); it != chain.end(); ++it)
        if (!certainly_differ(*it, f)) {
          chain.erase(it);
          break;
        }
      break;
    case 'F':
      if (no_chain)
        each_chain([](ChainRules::iterator it) {
          it->second.clear();
          return ++it;
        });
      else
        chain.clear();
      break;
    case 'X':
      if (no_chain)
        each_chain([&](ChainRules::iterator it) {
          return is_builtin_chain(std::string_view(it->first).substr(prefix.size()))
                     ? ++it
                     : rules->erase(it);
        });
      else
        rules->erase(key);
      break;
    case 'E': {
      std::vector<std::string_view> w = words_of(args);
      for (size_t i = 0; i + 2 < w.size(); i++)
        if (w[i] == "-E" && w[i + 1] == f.chain) {
          std::vector<RuleForm> moved = std::move(chain);
          rules->erase(key);
          (*rules)[prefix + std::string(w[i + 2])] = std::move(moved);
          break;
        }
      break;
    }
    default:  // -N made an empty chain above; counters and policies change no rule
      break;
  }
  if (no_chain) rules->erase(key);
}

// The rules in place are read once per batch, by iptables-save, for the
// deletes that may go first. The read starts when the first of them is
// queued, and each such delete is compared with the rules in place as soon
// as the read is over, while the rest of the batch is still being queued; a
// delete that finds nothing to take then starts at once. Nothing this
// process runs before the flush changes a table: a line that runs flushes
// the batch first. Another process that changes a rule meanwhile only makes
// a guess wrong, which costs time.
//
// Deletes that cannot both take one rule run side by side where each
// change is safe from the others: iptables-nft ("(nf_tables)" in the read's
// header) commits each in a checked transaction, and the legacy iptables
// from 1.8.9 waits for the xtables lock around its own. Older legacy ones
// give up at a held lock (status 4: the delete then runs again alone) or,
// before 1.4.20, have none, so there they run one after another.

// A delete that finds nothing, started or waiting for its turn.
struct RefusedDelete {
  int table;
  size_t index;  // in its table's queue
  RuleForm form;
  std::unique_ptr<AloneRun> run;  // null until it starts
  bool over = false;
};

struct RulesAhead {
  // Each table queue's rule forms, as far as a delete needed them.
  std::vector<RuleForm> forms[TABLE_COUNT];
  BatchRun read;  // the iptables-save, while it runs
  bool read_over = false, read_ok = false, side_by_side = false;
  // What it showed, moved on by the deletes run ahead that did take a rule
  // (the read was out of date).
  ChainRules in_place;
  std::vector<std::pair<int, size_t>> unsure;  // deletes not yet compared: table, index
  std::vector<RefusedDelete> refused;          // not over yet, in queue order
  unsigned lines_since_poll = 0;
};

RulesAhead g_ahead;

const size_t kSideBySideMax = 8;  // processes (and their descriptors) at once

// Whether the iptables that printed `saved` keeps changes made side by side
// from one another (see above), by the header iptables-save writes first:
// "# Generated by iptables-save v1.8.9 (nf_tables) on ...".
bool changes_safe_side_by_side(const std::string &saved) {
  std::string_view head(saved.data(), std::min(saved.find('\n'), saved.size()));
  if (head.compare(0, 2, "# ") != 0) return false;
  if (head.find(" (nf_tables) ") != std::string_view::npos) return true;
  size_t at = head.find(" v");
  unsigned major = 0, minor = 0, patch = 0;
  if (at == std::string_view::npos ||
      sscanf(std::string(head.substr(at + 2)).c_str(), "%u.%u.%u", &major, &minor, &patch) != 3)
    return false;
  return major > 1 || (major == 1 && (minor > 8 || (minor == 8 && patch >= 9)));
}

// Whether a rule in place in the delete's chain could be the one it takes.
bool could_match_in_place(const ChainRules &in_place, int table, const RuleForm &d) {
  auto chain = in_place.find(std::string(kTables[table]) + ' ' + d.chain);
  return chain != in_place.end() &&
         std::any_of(chain->second.begin(), chain->second.end(),
                     [&d](const RuleForm &r) { return !certainly_differ(d, r); });
}

// Whether deletes `a` and `b` could take one rule.
bool could_share(const RefusedDelete &a, const RefusedDelete &b) {
  return a.table == b.table && a.form.chain == b.form.chain && !certainly_differ(a.form, b.form);
}

// Waits for the deletes started (with `block` false: reaps those that
// ended), keeps what they wrote and forgets them.
void reap_refused(bool block) {
  for (RefusedDelete &r : g_ahead.refused) {
    if (!r.run || r.over) continue;
    int status = wait_child(r.run->pid, block);
    if (status == -2) continue;
    if (finish_queued_alone(r.run.get(), status) == 0)
      apply_line(&g_ahead.in_place, r.table, r.run->q.args);
    r.over = true;
  }
  auto &refused = g_ahead.refused;
  refused.erase(
      std::remove_if(refused.begin(), refused.end(), [](const RefusedDelete &r) { return r.over; }),
      refused.end());
}

// Starts the waiting deletes whose turn it is.
void start_refused() {
  auto &refused = g_ahead.refused;
  const size_t at_once = g_ahead.side_by_side ? kSideBySideMax : 1;
  for (size_t i = 0; i < refused.size() && i < at_once; i++) {
    RefusedDelete &r = refused[i];
    if (r.run || std::any_of(refused.begin(), refused.begin() + i,
                             [&r](const RefusedDelete &o) { return could_share(o, r); }))
      continue;
    const QueuedLine &q = g_batches.queue[r.table][r.index];
    r.run = std::make_unique<AloneRun>();
    if (!start_queued_alone(q, r.run.get())) {
      if (run_queued_alone(q) == 0) apply_line(&g_ahead.in_place, r.table, q.args);
      r.over = true;
    }
  }
}

// Takes the read of the rules in place when it is over (waits for it with
// `block`), compares the deletes queued since with the rules it shows, and
// moves the deletes that find nothing on; with `block` until all of them
// ran.
void poll_ahead(bool block) {
  RulesAhead &a = g_ahead;
  if (a.read.pid > 0) {
    std::string saved;
    int status = finish_batch_program(&a.read, &saved, block);
    if (status == -2) return;
    a.read_over = true;
    a.read_ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    a.side_by_side = changes_safe_side_by_side(saved);
    if (a.read_ok) a.in_place = chain_rules(saved);
  }
  if (!a.read_over) return;
  for (const auto &u : a.unsure) {
    QueuedLine &q = g_batches.queue[u.first][u.second];
    if (!a.read_ok) continue;  // nothing known: the delete keeps its place
    RuleForm d = rule_form(q.args);
    q.in_place = could_match_in_place(a.in_place, u.first, d) ? COULD_MATCH : FINDS_NOTHING;
    if (q.in_place == FINDS_NOTHING)
      a.refused.push_back({u.first, u.second, std::move(d), nullptr});
  }
  a.unsure.clear();
  reap_refused(false);
  start_refused();
  while (block && !a.refused.empty()) {
    reap_refused(true);
    start_refused();
  }
}

bool ahead_busy() {
  return (g_ahead.read.pid > 0 && !g_ahead.unsure.empty()) || !g_ahead.refused.empty();
}

// Called once line `queue.back()` joined table queue `t`: the rules in place
// are read for the first line of the batch, and a delete that may go first
// is compared with them.
void note_table_line(int t) {
  // The read also shows what a restore that fails without naming a line
  // started from (see find_what_went_in).
  if (g_ahead.read.pid == 0 && !g_ahead.read_over &&
      !start_batch_program("iptables-save", {"iptables-save"}, "", &g_ahead.read))
    g_ahead.read_over = true;  // not read: read_ok stays false
  std::vector<QueuedLine> &queue = g_batches.queue[t];
  if (!is_delete(queue.back())) return;
  std::vector<RuleForm> &forms = g_ahead.forms[t];
  while (forms.size() < queue.size()) forms.push_back(rule_form(queue[forms.size()].args));
  if (!may_go_first(forms, queue.size() - 1)) return;
  g_ahead.unsure.emplace_back(t, queue.size() - 1);
  poll_ahead(false);
}

// ---- What a restore that failed without naming a line left
//
// Each "*table ... COMMIT" section goes in whole or not at all, and in
// order: both backends commit at each COMMIT. A restore that fails leaves
// the sections before one in place, and that one and those after it not.
// When it does not say where (it was killed, or complained in a form not
// known here), the rules in place tell: the rules read before the batch,
// moved on by every line that went in since, equal those read now after
// the right number of sections. Rules are compared by their forms (chain,
// order, interfaces, protocol, target), which tells apart what this
// program's sections do; where two places still look alike, the earlier
// is taken.

// Whether two sets of rules look alike; a built-in chain is there in every
// table that is, with no rules until one is added.
bool same_rules(const ChainRules &a, const ChainRules &b) {
  auto covered = [](const ChainRules &x, const ChainRules &y) {
    for (const auto &kv : x) {
      auto it = y.find(kv.first);
      if (it == y.end()) {
        if (kv.second.empty() && is_builtin_chain(kv.first.substr(kv.first.find(' ') + 1)))
          continue;
        return false;
      }
      if (it->second.size() != kv.second.size()) return false;
      for (size_t i = 0; i < kv.second.size(); i++)
        if (certainly_differ(kv.second[i], it->second[i])) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

// Where the sections in place end, for a restore of lines [from, to) that
// failed without naming a line: `before` holds the rules before it. `to`
// when all went in; SIZE_MAX when no place agrees with the rules in place.
size_t find_what_went_in(const std::vector<TableLine> &lines, size_t from, size_t to,
                         const std::vector<size_t> &section_start, ChainRules before) {
  BatchRun read;
  std::string saved;
  if (!start_batch_program("iptables-save", {"iptables-save"}, "", &read)) return SIZE_MAX;
  int status = finish_batch_program(&read, &saved);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return SIZE_MAX;
  const ChainRules now = chain_rules(saved);
  for (size_t i = from;; i++) {
    if ((i == to || section_start[i] == i) && same_rules(before, now)) return i;
    if (i == to) return SIZE_MAX;
    apply_line(&before, lines[i].table, lines[i].q->args);
  }
}

// Sends the queued lines of every table in one restore. A refused line runs
// alone, with its own message and effect, and the rest goes in again from
// the line after it: what was committed is never sent twice. `in_place`
// holds the rules in place before the restore, null when they were not
// read.
void flush_tables(const std::vector<TableLine> &all, const ChainRules *in_place) {
  // Each table's lines are one run of `all`. The deletes that found
  // nothing already ran; those that could match open their table's lines,
  // in their order.
  std::vector<TableLine> lines;
  for (size_t from = 0, to; from < all.size(); from = to) {
    to = from;
    while (to < all.size() && all[to].table == all[from].table) to++;
    for (size_t i = from; i < to; i++)
      if (is_ahead(all[i])) lines.push_back(all[i]);
    for (size_t i = from; i < to; i++)
      if (all[i].q->in_place == NOT_COMPARED) lines.push_back(all[i]);
  }
  // Which of `lines` went in, for a restore that fails without naming a
  // line.
  std::vector<bool> went_in(lines.size());
  auto mark = [&went_in](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) went_in[i] = true;
  };
  auto alone = [&](size_t i) {
    bool ok = run_queued_alone(*lines[i].q) == 0;
    went_in[i] = ok;
    return ok;
  };
  auto each_alone = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) alone(i);
  };
  auto rules_before = [&](size_t upto) {
    ChainRules rules = *in_place;
    for (size_t i = 0; i < upto; i++)
      if (went_in[i]) apply_line(&rules, lines[i].table, lines[i].q->args);
    return rules;
  };
  // A restore of [from, to) failed without naming a line: the sections in
  // place are found, the first one not in place runs alone. The place to
  // go on from, or SIZE_MAX when nothing tells.
  auto after_unknown = [&](size_t from, size_t to, const std::vector<size_t> &section_start) {
    size_t went = !in_place ? SIZE_MAX
                            : find_what_went_in(lines, from, to, section_start, rules_before(from));
    if (went == SIZE_MAX) {
      syslog(LOG_ERR, "iptables-restore failed without naming a line; %zu lines not sent again",
             lines.size() - from);
      return went;
    }
    mark(from, went);
    size_t end = went;
    while (end < to && (end == went || section_start[end] != end)) end++;
    each_alone(went, end);
    return end;
  };
  std::vector<size_t> section_start(lines.size());
  size_t start = 0;
  bool one_by_one = false;
  while (start < lines.size()) {
    if (one_by_one) {
      one_by_one = !alone(start++);
      continue;
    }
    RestoreOutcome r = restore_lines(lines, start, lines.size(), &section_start);
    switch (r.kind) {
      case RestoreOutcome::DONE:
        return;
      case RestoreOutcome::NOT_STARTED:
        each_alone(start, lines.size());
        return;
      case RestoreOutcome::UNKNOWN:
        start = after_unknown(start, lines.size(), section_start);
        if (start == SIZE_MAX) return;
        continue;
      case RestoreOutcome::SECTION_FAILED: {
        // Nothing of the section went in; its lines run alone.
        mark(start, r.at);
        size_t end = r.at + 1;
        while (end < lines.size() && section_start[end] == r.at) end++;
        each_alone(r.at, end);
        start = end;
        continue;
      }
      case RestoreOutcome::LINE_REFUSED:
        break;
    }
    size_t bad = r.at, first = section_start[bad];
    mark(start, first);
    // The lines of the refused line's own section before it did not go in
    // (at most those since the last delete): once more, or alone.
    if (bad > first) {
      std::vector<size_t> inner(lines.size());
      RestoreOutcome again = restore_lines(lines, first, bad, &inner);
      if (again.kind == RestoreOutcome::DONE) {
        mark(first, bad);
      } else if (again.kind == RestoreOutcome::UNKNOWN) {
        // One section: it went in whole or not at all.
        if (after_unknown(first, bad, inner) == SIZE_MAX) return;
      } else {
        each_alone(first, bad);
      }
    }
    alone(bad);
    // Refused at once: the lines after it are often refused too (a match
    // this kernel lacks, one per row). They run on their own until one goes
    // in, then the rest is batched again.
    one_by_one = bad == start;
    start = bad + 1;
  }
}

// tc goes on past a failing line (-force) and tells which one failed after
// its messages, but prints the warnings of lines that go in (the kernel's
// "quantum of class ... is big") with no hint of their line. So a marker
// line, which tc refuses with a message known here, follows each line: what
// comes before a marker's message belongs to the line before it. The
// messages of a line go where its error output goes.
const char kTcMarker[] = "x";
const char kTcMarkerMessage[] = "Object \"x\" is unknown, try \"tc help\".\n";

void start_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  std::string input;
  for (const QueuedLine &q : lines) input += q.args + "\n" + kTcMarker + "\n";
  start_batch_program("tc", {"tc", "-force", "-batch", "-"}, input, run);
}

void finish_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  std::string output;
  if (finish_batch_program(run, &output) == -1) {
    for (const QueuedLine &q : lines) run_queued_alone(q);
    return;
  }
  auto keep = [&lines](size_t i, std::string *text) {
    const QueuedLine &q = lines[std::min(i, lines.size() - 1)];
    if (!text->empty() && q.err_to != 0)
      g_batches.deferred.push_back(q.err_to == 1 ? Deferred{q.seq, std::move(*text), ""}
                                                 : Deferred{q.seq, "", std::move(*text)});
    text->clear();
  };
  std::string pending;
  size_t line = 0;  // the line whose messages come now
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view text(output.data() + pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (text == kTcMarkerMessage) {
      keep(line, &pending);
    } else if (sscanf(std::string(text).c_str(), "Command failed -:%u", &n) == 1) {
      if (n % 2 == 0) line++;  // after a marker; a line's own failure is told by its message
    } else {
      pending += text;
    }
  }
  keep(line, &pending);
}

}  // namespace

void flush_batches() {
  trace_flush();
  // tc and the tables share nothing: tc's batch runs while the deletes that
  // go first end and the tables are sent.
  BatchRun tc;
  if (!g_batches.queue[TC_QUEUE].empty()) start_tc(g_batches.queue[TC_QUEUE], &tc);
  poll_ahead(true);
  std::vector<int> order;
  order.swap(g_batches.order);
  std::vector<QueuedLine> queues[QUEUE_COUNT];
  for (int q = 0; q < QUEUE_COUNT; q++) queues[q].swap(g_batches.queue[q]);
  const bool read = g_ahead.read_ok;
  ChainRules in_place = std::move(g_ahead.in_place);
  g_ahead = RulesAhead();
  // The tables go together, in the order of their first lines; each
  // table's lines keep their order.
  std::vector<TableLine> lines;
  for (int t : order)
    if (t != TC_QUEUE)
      for (const QueuedLine &l : queues[t]) lines.push_back({t, &l});
  if (!lines.empty()) flush_tables(lines, read ? &in_place : nullptr);
  if (!queues[TC_QUEUE].empty()) finish_tc(queues[TC_QUEUE], &tc);
  write_deferred();
}

namespace {

// A process that ends inside a scope still runs what it queued; a child
// that inherited the queues does not run them a second time.
void flush_at_exit() {
  if (my_pid() == g_batches.owner) flush_batches();
}

}  // namespace

bool batch_open() { return g_batches.depth > 0 && my_pid() == g_batches.owner; }

namespace {

void write_in_order_v(int fd, const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  std::string text;
  if (n >= static_cast<int>(sizeof small)) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), fmt, again);
    text.resize(static_cast<size_t>(n));
  } else if (n > 0) {
    text.assign(small, static_cast<size_t>(n));
  }
  va_end(again);
  if (text.empty() || (fd != 1 && fd != 2)) return;
  // Queued lines have not printed yet: the message waits for theirs.
  if (batch_open() && (!g_batches.order.empty() || !g_batches.deferred.empty())) {
    Deferred d{g_batches.next_seq++, {}, {}};
    (fd == 1 ? d.out : d.err) = std::move(text);
    g_batches.deferred.push_back(std::move(d));
    return;
  }
  fflush(fd == 1 ? stdout : stderr);
  write_all(fd, text);
}

}  // namespace

int run_line(const char *line) {
  PlainLine plain;
  bool is_plain = parse_plain_line(line, &plain);
  if (g_batches.depth > 0 && my_pid() == g_batches.owner) {
    std::string args;
    int err_to = 2;
    int q = is_plain ? queue_of(plain, &args, &err_to) : -1;
    // Queued lines and switch-file writes start nothing: their trace lines
    // wait for the batch.
    bool echo = is_plain && is_echo_to_file(plain) && direct_start_on();
    trace_line(line, q >= 0 || echo);
    if (q >= 0) {
      if (g_batches.queue[q].empty()) g_batches.order.push_back(q);
      g_batches.queue[q].push_back(QueuedLine{line, args, err_to, g_batches.next_seq++});
      if (q != TC_QUEUE) note_table_line(q);
      // The deletes ahead move on while the rest is queued.
      if (ahead_busy() && ++g_ahead.lines_since_poll % 32 == 0) poll_ahead(false);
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

}  // namespace cmd_runner_parts

using namespace cmd_runner_parts;

void write_in_order(int fd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_in_order_v(fd, fmt, ap);
  va_end(ap);
}

CmdBatch::CmdBatch() : open_(batching_on()) {
  if (!open_) return;
  if (g_batches.depth == 0) {
    if (g_batches.owner != my_pid()) {
      // Queues inherited from a parent are the parent's, and so are its
      // read of the rules in place and the deletes it started.
      for (auto &q : g_batches.queue) q.clear();
      g_batches.order.clear();
      for (int fd : {g_ahead.read.in, g_ahead.read.out})
        if (fd >= 0) close(fd);
      g_ahead = RulesAhead();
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
