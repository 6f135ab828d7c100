// The tc batch: the queued tc lines as one "tc -force -batch", and each
// line's messages in its place.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

// tc goes on past a failing line (-force) and tells which one failed after
// its messages, but prints the warnings of lines that go in (the kernel's
// "quantum of class ... is big") with no hint of their line. So a marker
// line, which tc refuses with a message known here, follows each line: what
// comes before a marker's message belongs to the line before it, and the
// markers whose message came tell how far tc got. The messages of a line go
// where its error output goes.
const char kTcMarker[] = "x";
const char kTcMarkerMessage[] = "Object \"x\" is unknown, try \"tc help\".\n";

}  // namespace

void start_tc(const std::vector<QueuedLine> &lines, size_t from, BatchRun *run) {
  std::string input;
  for (size_t i = from; i < lines.size(); i++) input += lines[i].args + "\n" + kTcMarker + "\n";
  start_batch_program("tc", {"tc", "-force", "-batch", "-"}, input, run);
}

namespace {

// Lines left after a stop that run alone rather than as one more batch.
const size_t kAloneAtMost = 2;

// Keeps a tc line's messages for its place, where its error output goes.
void keep_messages(const QueuedLine &q, std::string *text) {
  if (q.err_to == 1)
    keep_for_place(q.seq, std::move(*text), "");
  else if (q.err_to == 2)
    keep_for_place(q.seq, "", std::move(*text));
  text->clear();
}

// How far a tc batch got: the lines whose marker's message came, and what
// it printed after the last of them, for the line it was on.
struct TcProgress {
  size_t done = 0;
  std::string tail;
  bool tail_failed = false;  // tc told that the line it was on failed
};

// Keeps the messages of a tc batch started at line `from` for the places
// of their lines, marks in `went_in` which of the lines it finished went in
// (tc told of no failure) and tells how far it got.
TcProgress take_tc_output(const std::vector<QueuedLine> &lines, size_t from,
                          const std::string &output, std::vector<bool> *went_in) {
  TcProgress p;
  size_t line = from;  // the line whose messages come now
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    end = end == std::string::npos ? output.size() : end + 1;
    std::string_view text(output.data() + pos, end - pos);
    pos = end;
    unsigned n = 0;
    if (text == kTcMarkerMessage) {
      if (line < lines.size()) {
        (*went_in)[line] = !p.tail_failed;
        keep_messages(lines[line++], &p.tail);
      }
      p.tail_failed = false;
    } else if (sscanf(std::string(text).c_str(), "Command failed -:%u", &n) == 1) {
      // A line's own failure is told by its message; "Command failed" is
      // the batch's own word. Odd input lines are the batch's lines, even
      // ones its markers.
      if (n % 2 == 1) p.tail_failed = true;
    } else {
      p.tail += text;
    }
  }
  // All done: whatever tc printed after the last marker is the last line's.
  if (line == lines.size() && !p.tail.empty()) keep_messages(lines.back(), &p.tail);
  p.done = line - from;
  return p;
}

// What a tc line adds or deletes, named so that the kernel can be asked
// whether it is there: a qdisc by its handle, the root qdisc that "qdisc
// del ... root" removes, a class by its classid, a filter by its parent,
// protocol, priority, handle and kind. Lines of other forms, and those of
// an ingress or clsact qdisc, name nothing.
struct TcObject {
  enum Kind { NONE, QDISC, ROOT, CLASS, FILTER } kind = NONE;
  bool adds = false;      // there after the line (else gone)
  bool new_root = false;  // a qdisc added or deleted at the root: nothing under it is left
  std::string dev;
  unsigned long id = 0;             // QDISC: the major number; CLASS: major << 16 | minor
  std::vector<std::string> filter;  // FILTER: its words up to its kind
  bool names(const TcObject &o) const {
    return kind == o.kind && dev == o.dev && id == o.id && filter == o.filter;
  }
};

// A handle as tc reads it, "MAJOR:MINOR" in hex (a qdisc's minor is 0 or
// left out); false for any other spelling.
bool tc_handle(std::string_view text, bool qdisc, unsigned long *id) {
  std::string t(text);
  char *end;
  unsigned long major = strtoul(t.c_str(), &end, 16);
  if (end == t.c_str() || *end != ':' || major > 0xffff) return false;
  const char *minor_text = end + 1;
  unsigned long minor = strtoul(minor_text, &end, 16);
  if (*end || minor > 0xffff || (qdisc && minor != 0) || (!qdisc && end == minor_text))
    return false;
  *id = qdisc ? major : major << 16 | minor;
  return true;
}

TcObject tc_object(const QueuedLine &q) {
  static const WordSet kFilterValues{"dev",  "parent",   "protocol", "prio",
                                     "pref", "priority", "handle",   "chain"};
  static const WordSet kValues{"dev", "parent", "handle", "classid", "estimator"};
  TcObject o;
  std::vector<std::string_view> w = words_of(q.args);
  if (w.size() < 3) return o;
  const bool qdisc = w[0] == "qdisc", filter = w[0] == "filter";
  const bool adds = w[1] == "add", dels = w[1] == "del" || w[1] == "delete";
  if (!adds && !dels) return o;
  std::string_view handle, prio;
  bool root = false;
  size_t i = 2;
  for (; i < w.size(); i++) {
    std::string_view a = w[i];
    if (a == "ingress" || a == "clsact" || a == "egress" || a == "stab" || a == "block") return o;
    if (a == "root") {
      root = true;
      continue;
    }
    if (!(filter ? kFilterValues : kValues).contains(std::string(a))) break;  // the kind
    if (i + 1 >= w.size()) return o;
    std::string_view value = w[++i];
    if (a == "dev") o.dev = value;
    if (a == "handle" || a == "classid") handle = value;
    if (a == "prio" || a == "pref" || a == "priority") prio = value;
    if (a == "parent" && value.compare(0, 5, "ffff:") == 0) return o;
    if (a == "estimator") i++;
  }
  if (o.dev.empty()) return o;
  o.adds = adds;
  o.new_root = qdisc && root;
  if (filter) {
    if (handle.empty() || prio.empty() || i >= w.size()) return o;
    for (size_t k = 2; k <= i; k++) o.filter.emplace_back(w[k]);
    o.kind = TcObject::FILTER;
  } else if (!handle.empty()) {
    if (tc_handle(handle, qdisc, &o.id)) o.kind = qdisc ? TcObject::QDISC : TcObject::CLASS;
  } else if (qdisc && root && dels) {
    o.kind = TcObject::ROOT;
  }
  return o;
}

// Whether `o` is there now: 1, 0, or -1 when tc does not tell. One tc
// process.
int tc_object_there(const TcObject &o) {
  std::vector<std::string> args = {"tc", o.kind == TcObject::CLASS ? "class" : "qdisc", "show",
                                   "dev", o.dev};
  if (o.kind == TcObject::FILTER) {
    args = {"tc", "filter", "get"};
    args.insert(args.end(), o.filter.begin(), o.filter.end());
  }
  BatchRun run;
  std::string output;
  if (!start_batch_program("tc", args, "", &run)) return -1;
  int status = finish_batch_program(&run, &output);
  if (status == -1 || !WIFEXITED(status)) return -1;
  if (o.kind == TcObject::FILTER)
    return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 2 ? 0 : -1;
  if (WEXITSTATUS(status) != 0) return -1;
  // "qdisc htb 13: root ...", "class htb 13:1 parent 13: ..."
  for (size_t pos = 0; pos < output.size();) {
    size_t end = output.find('\n', pos);
    if (end == std::string::npos) end = output.size();
    std::vector<std::string_view> w = words_of(std::string_view(output).substr(pos, end - pos));
    pos = end + 1;
    unsigned long id;
    if (w.size() < 4 || w[0] != args[1] || !tc_handle(w[2], o.kind != TcObject::CLASS, &id))
      continue;
    // The root qdisc the kernel gives a device has handle 0.
    if (o.kind == TcObject::ROOT ? w[3] == "root" && id != 0 : id == o.id) return 1;
  }
  return 0;
}

// What the lines before `at` that went in tell of `o` just before line
// `at`: 1 there, 0 gone, -1 nothing. The latest that names it tells, or a
// root qdisc added or deleted on its device since, as nothing under the
// root outlives that.
int there_before(const std::vector<QueuedLine> &lines, const std::vector<bool> &went_in, size_t at,
                 const TcObject &o) {
  for (size_t i = at; i-- > 0;) {
    if (!went_in[i]) continue;
    TcObject e = tc_object(lines[i]);
    if (e.dev != o.dev) continue;
    if (e.kind != TcObject::NONE && e.names(o)) return e.adds ? 1 : 0;
    if (e.new_root) return o.kind == TcObject::ROOT && e.adds ? 1 : 0;
  }
  return -1;
}

// Whether line `at`, the one tc was on when it stopped with no word of it,
// went in (see finish_tc). A killed tc most likely died in the kernel's
// work on a line, which the kernel ends first: so where the lines before
// do not tell, an object as the line leaves it counts as its doing.
bool went_in_unseen(const std::vector<QueuedLine> &lines, const std::vector<bool> &went_in,
                    size_t at) {
  TcObject o = tc_object(lines[at]);
  if (o.kind == TcObject::NONE) return false;
  const int after = o.adds ? 1 : 0;
  return there_before(lines, went_in, at, o) != after && tc_object_there(o) == after;
}

}  // namespace

// tc's status is not needed: its markers tell how far it got. What was
// left after a stop runs alone when only a few lines are left, else as one
// more batch.
void finish_tc(const std::vector<QueuedLine> &lines, BatchRun *run) {
  std::vector<bool> went_in(lines.size());
  size_t from = 0;
  for (;;) {
    bool started = run->pid > 0;
    std::string output;
    finish_batch_program(run, &output);
    if (!started) break;
    TcProgress p = take_tc_output(lines, from, output, &went_in);
    from += p.done;
    if (from == lines.size()) return;
    if (!p.tail_failed && went_in_unseen(lines, went_in, from)) {
      keep_messages(lines[from], &p.tail);  // a warning it printed as it went in
      went_in[from++] = true;
    } else {
      went_in[from] = run_queued_alone(lines[from]) == 0;
      from++;
    }
    if (lines.size() - from <= kAloneAtMost) break;
    start_tc(lines, from, run);
  }
  for (; from < lines.size(); from++) run_queued_alone(lines[from]);
}

}  // namespace cmd_runner_parts
