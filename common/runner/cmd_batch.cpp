// The batch queues of CmdBatch: inside a scope, iptables lines that change a
// table and tc qdisc/class/filter lines are queued instead of started one
// process each, then sent as one "iptables-restore --noflush" with a section
// per table (a delete starts a section of its own, cmd_batch_restore.cpp)
// and, at the same time, one "tc -force -batch" (cmd_batch_tc.cpp). Deletes
// that the rules in place show to find nothing run alone ahead of the
// restore (cmd_batch_ahead.cpp), and what the lines write comes out in
// their order (write_deferred, write_in_order). CMD_BATCH "0" turns it off.
// A scope is its thread's: g_scope, like the ahead state, is per thread.
#include <ctype.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_runner.h"
#include "cmd_batch_internal.h"
#include "settings.h"
#include "value_checks.h"

namespace cmd_runner_parts {

thread_local BatchScope g_scope;

namespace {

bool batching_on() {
  static const bool on = setting_on(SET_CMD_BATCH);
  return on;
}

// An argument both batch readers take as one word as it stands.
bool is_batch_word(const std::string &a) {
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == '#' || c == 0x7f) return false;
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
      if (dash == std::string::npos ||
          !is_ipv4_range(range.substr(0, dash).c_str(), range.substr(dash + 1).c_str()))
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

// The queue of a line, or -1 when it runs on its own (`*command`: the
// command of an iptables line). Only redirections to /dev/null go with a
// batch: opening any other file is an effect of its own.
int queue_of(const PlainLine &l, std::string *args, int *err_to, char *command) {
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
  int table = 0, tables = 0, changes = 0;
  for (size_t i = 1; i < v.size(); i++) {
    const std::string &a = v[i];
    if (a == "-t") {
      if (++tables > 1 || i + 1 >= v.size()) return -1;
      table = table_index(v[++i]);
      if (table < 0) return -1;
      continue;
    }
    if (a.compare(0, 2, "-t") == 0 || a.compare(0, 8, "--table=") == 0) return -1;
    // Whatever reads or reports (-C, -L, -S, -v ...) or names the table or
    // a command in another spelling runs alone.
    OptionRole role = option_role(a);
    if (role == OptionRole::ALONE) return -1;
    if (role == OptionRole::CHANGE) changes++;
    if (!args->empty()) *args += ' ';
    *args += a;
  }
  // A line the batch's model of the rules would read otherwise than
  // iptables does (see RuleForm::readable).
  if (changes != 1) return -1;
  RuleForm form = rule_form(*args);
  *command = form.command;
  return form.readable ? table : -1;
}

}  // namespace

namespace {

// Writes what the lines of the batch wrote, in the order of the lines.
// What a stream whose reader has gone cannot take is dropped.
void write_deferred() {
  std::vector<Deferred> deferred;
  deferred.swap(g_scope.deferred);
  if (deferred.empty()) return;
  std::stable_sort(deferred.begin(), deferred.end(),
                   [](const Deferred &a, const Deferred &b) { return a.seq < b.seq; });
  // Consecutive texts for one stream go out in one write; a text for the
  // other stream first writes what is pending, so the two keep their
  // interleaving when they share a file.
  OwnWrites writes;
  std::string pending[3];
  auto add = [&pending, &writes](int fd, const std::string &text) {
    if (text.empty()) return;
    int other = 3 - fd;
    writes.write(other, pending[other]);
    pending[other].clear();
    pending[fd] += text;
  };
  for (const Deferred &d : deferred) {
    add(1, d.out);
    add(2, d.err);
  }
  writes.write(1, pending[1]);
  writes.write(2, pending[2]);
}

}  // namespace

void flush_batches() {
  trace_flush();
  // tc and the tables share nothing: tc's batch runs while the deletes that
  // go first end and the tables are sent.
  BatchRun tc;
  if (!g_scope.queue[TC_QUEUE].empty()) start_tc(g_scope.queue[TC_QUEUE], 0, &tc);
  InPlace in_place;
  finish_ahead(&in_place);
  std::vector<int> order;
  order.swap(g_scope.order);
  std::vector<QueuedLine> queues[QUEUE_COUNT];
  for (int q = 0; q < QUEUE_COUNT; q++) queues[q].swap(g_scope.queue[q]);
  // The tables go together, in the order of their first lines; each
  // table's lines keep their order.
  std::vector<TableLine> lines;
  for (int t : order)
    if (t != TC_QUEUE)
      for (const QueuedLine &l : queues[t]) lines.push_back({t, &l});
  if (!lines.empty() || !in_place.made.empty()) flush_tables(lines, in_place);
  if (!queues[TC_QUEUE].empty()) finish_tc(queues[TC_QUEUE], &tc);
  write_deferred();
}

namespace {

// A process that ends (exit) inside a scope still runs what the thread that
// ends it queued; a child that inherited the queues does not run them a
// second time. exit() destroys the calling thread's thread_local objects
// before it runs the atexit handlers, so the flush is such an object's
// destructor: armed once the thread queued a line, after g_scope and the
// ahead state (cmd_batch_ahead.cpp) were made, it is destroyed before them.
struct FlushAtExit {
  ~FlushAtExit() {
    if (batch_open()) flush_batches();
  }
};

void arm_flush_at_exit() {
  static thread_local FlushAtExit armed;
  (void)armed;
}

}  // namespace

bool batch_open() { return g_scope.depth > 0 && my_pid() == g_scope.owner; }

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
  FILE *stream = fd == 1 ? stdout : stderr;
  // Queued lines have not printed yet: the message waits for theirs. What
  // stdio holds for the stream cannot wait with it (it goes out when stdio
  // flushes, or at exit, where no OwnWrites guards it): then the queued
  // lines are sent first, and stdio's text and the message follow them.
  if (batch_open() && (!g_scope.order.empty() || !g_scope.deferred.empty())) {
    if (__fpending(stream) == 0) {
      Deferred d{g_scope.next_seq++, {}, {}};
      (fd == 1 ? d.out : d.err) = std::move(text);
      g_scope.deferred.push_back(std::move(d));
      return;
    }
    flush_batches();
  }
  OwnWrites writes;
  fflush(stream);
  writes.write(fd, text);
}

}  // namespace

int run_line(const char *line) {
  PlainLine plain;
  bool is_plain = parse_plain_line(line, &plain);
  if (batch_open()) {
    std::string args;
    int err_to = 2;
    char command = 0;
    int q = is_plain ? queue_of(plain, &args, &err_to, &command) : -1;
    // Queued lines and switch-file writes start nothing: their trace lines
    // wait for the batch.
    bool echo = is_plain && is_echo_to_file(plain) && starts_directly(plain);
    trace_line(line, q >= 0 || echo);
    if (q >= 0) {
      if (g_scope.queue[q].empty()) g_scope.order.push_back(q);
      g_scope.queue[q].push_back(QueuedLine{line, args, command, err_to, g_scope.next_seq++});
      if (q != TC_QUEUE) note_table_line(q);
      // The deletes ahead move on while the rest is queued.
      poll_ahead_while_queuing();
      arm_flush_at_exit();
      return 0;
    }
    // Writing a switch file is no program whose order counts; its message,
    // if any, takes its place among those of the queued lines.
    if (echo && !g_scope.order.empty()) {
      Deferred d{g_scope.next_seq++, {}, {}};
      g_message_sink[1] = &d.out;
      g_message_sink[2] = &d.err;
      LineFds fds;
      int status = echo_to_file(plain, &fds);
      g_message_sink[1] = g_message_sink[2] = nullptr;
      if (!d.out.empty() || !d.err.empty()) g_scope.deferred.push_back(std::move(d));
      return status;
    }
    flush_batches();
  } else {
    trace_line(line);
  }
  const LineFds own;
  return run_now(line, is_plain ? &plain : nullptr, own.out, own.err);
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
  if (g_scope.depth == 0) {
    if (g_scope.owner != my_pid()) {
      // Queues inherited from a parent are the parent's, and so are its
      // read of the rules in place and the deletes it started.
      for (auto &q : g_scope.queue) q.clear();
      g_scope.order.clear();
      g_scope.deferred.clear();
      forget_inherited_ahead();
      g_scope.owner = my_pid();
    }
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, forget_parent_state); });
  }
  g_scope.depth++;
}

CmdBatch::~CmdBatch() {
  if (!open_) return;
  if (--g_scope.depth == 0 && my_pid() == g_scope.owner) flush_batches();
}
