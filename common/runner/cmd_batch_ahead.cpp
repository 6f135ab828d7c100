// The read of the rules in place and the deletes that go first.
//
// A delete that no earlier line of its table can affect may run before
// those lines. When the rules in place show that such a delete finds
// nothing to remove, it runs alone ahead of the restore, with its own
// message, and the restore is not refused at it. Only the rule forms this
// program writes are read; any other line keeps its place and holds back
// the deletes of its chain behind it. A wrong guess about the rules in
// place costs a refused restore, never a different result.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd_batch_internal.h"

namespace cmd_runner_parts {

namespace {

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

// The rules in place are read once per batch, when its first table line is
// queued, for the deletes that may go first: each such delete is compared
// with them as soon as the read is over, while the rest of the batch is
// still being queued, and a delete that finds nothing to take then starts
// at once. Nothing this process runs before the flush changes a table: a
// line that runs flushes the batch first. Another process that changes a
// rule meanwhile only makes a guess wrong, which costs time.
//
// The read is an "iptables-restore --noflush" whose sections list their
// tables ("-S") and make the batch's first marks, so that the restore
// starts from marks known to be in place (see cmd_batch_restore.cpp): one
// process, as a plain read would be. It lists the tables iptables-save
// would: on the legacy backend those the kernel has set up (listing another
// would set it up), on nf_tables all of them (listing one that is not there
// changes nothing). It makes a mark in the first line's table, and on the
// legacy backend in every table it lists: there a commit rewrites the whole
// table, and a table with a mark in place before the restore needs no
// section of its own to remove its last one. (On nf_tables a mark would
// make a table that is not there, and a commit costs little.)
//
// Deletes that cannot both take one rule run side by side where each
// change is safe from the others: iptables-nft commits each in a checked
// transaction, and a legacy iptables from 1.8.0 holds the xtables lock
// around its own (one that gives up at a held lock, status 4, runs again
// alone). One before 1.4.20 has no lock, so they run one after another
// where the program is not known to be a newer one.

// A delete that the rules in place show to find nothing: it runs alone
// ahead of the restore. Started, or waiting for its turn.
struct DeleteAhead {
  int table;
  size_t index;  // in its table's queue
  RuleForm form;
  std::unique_ptr<AloneRun> run;  // null until it starts
  bool over = false;
};

struct RulesAhead {
  // Each table queue's rule forms, as far as a delete needed them.
  std::vector<RuleForm> forms[TABLE_COUNT];
  BatchRun read;            // while it runs
  std::vector<int> listed;  // the tables it lists, in order
  std::vector<Mark> made;   // the marks it makes
  bool read_over = false, read_ok = false, side_by_side = false;
  std::vector<Mark> stale;  // marks of processes that no longer run
  // What it showed, moved on by the deletes run ahead that did take a rule
  // (the read was out of date).
  ChainRules rules;
  std::vector<std::pair<int, size_t>> unsure;  // deletes not yet compared: table, index
  std::vector<DeleteAhead> deletes_ahead;      // not over yet, in queue order
  unsigned lines_since_poll = 0;
};

thread_local RulesAhead g_ahead;

const size_t kSideBySideMax = 8;  // processes (and their descriptors) at once

// The iptables the shell finds, by the multi-call program its names lead
// to: "xtables-nft-multi" (nf_tables), "xtables-legacy-multi" (legacy, from
// 1.8.0), or another (an older legacy one). The first of its programs that
// leads to one of the two tells: a wrapper put in front of one of them
// leaves it known.
enum class Iptables { NF_TABLES, LEGACY, OLD_LEGACY };

Iptables iptables_kind() {
  static const Iptables kind = [] {
    for (const char *name : {"iptables-restore", "iptables-save", "iptables"}) {
      std::string path;
      char real[PATH_MAX];
      if (find_program(name, &path) != 0 || !realpath(path.c_str(), real)) continue;
      const char *base = strrchr(real, '/');
      base = base ? base + 1 : real;
      if (strstr(base, "nft")) return Iptables::NF_TABLES;
      if (strstr(base, "legacy")) return Iptables::LEGACY;
    }
    return Iptables::OLD_LEGACY;
  }();
  return kind;
}

bool nf_tables_backend() { return iptables_kind() == Iptables::NF_TABLES; }

// The tables to list, in the order of kTables, `first` among them.
std::vector<int> tables_to_list(int first) {
  std::vector<int> tables;
  std::string names;
  if (!nf_tables_backend()) {
    FILE *f = fopen("/proc/net/ip_tables_names", "re");
    char line[64];
    while (f && fgets(line, sizeof line, f)) names += " " + std::string(line, strcspn(line, "\n"));
    if (f) fclose(f);
    names += ' ';
  }
  for (int t = 0; t < TABLE_COUNT; t++)
    if (t == first || nf_tables_backend() ||
        names.find(' ' + std::string(kTables[t]) + ' ') != std::string::npos)
      tables.push_back(t);
  return tables;
}

// Starts the read of the rules in place, the first line's table being `t`.
void start_read(int t) {
  RulesAhead &a = g_ahead;
  a.listed = tables_to_list(t);
  std::string input;
  for (int l : a.listed) {
    input += std::string("*") + kTables[l] + "\n-S\n";
    if (l == t || !nf_tables_backend()) {
      a.made.push_back({l, new_mark_name()});
      input += "-N " + a.made.back().name + "\n";
    }
    input += "COMMIT\n";
  }
  if (!start_batch_program("iptables-restore", {"iptables-restore", "--noflush"}, input, &a.read)) {
    a.read_over = true;  // nothing read, no mark made
    a.made.clear();
  }
}

// Takes the listing of a read that went in whole: the rules, and the marks
// of other runners apart.
void take_listing(const std::string &listing) {
  RulesAhead &a = g_ahead;
  a.side_by_side = iptables_kind() != Iptables::OLD_LEGACY;
  if (!listed_rules(listing, a.listed, &a.rules)) return;
  a.read_ok = true;
  for (auto it = a.rules.begin(); it != a.rules.end();) {
    size_t space = it->first.find(' ');
    std::string chain = it->first.substr(space + 1);
    if (!is_mark(chain)) {
      ++it;
      continue;
    }
    if (is_stale_mark(chain)) a.stale.push_back({table_index(it->first.substr(0, space)), chain});
    it = a.rules.erase(it);
  }
}

// Whether a rule in place in the delete's chain could be the one it takes.
bool could_find_a_rule(const ChainRules &rules, int table, const RuleForm &d) {
  auto chain = rules.find(std::string(kTables[table]) + ' ' + d.chain);
  return chain != rules.end() &&
         std::any_of(chain->second.begin(), chain->second.end(),
                     [&d](const RuleForm &r) { return !certainly_differ(d, r); });
}

// Whether deletes `a` and `b` could take one rule.
bool could_share(const DeleteAhead &a, const DeleteAhead &b) {
  return a.table == b.table && a.form.chain == b.form.chain && !certainly_differ(a.form, b.form);
}

// Waits for the deletes started (with `block` false: reaps those that
// ended), keeps what they wrote and forgets them.
void reap_deletes_ahead(bool block) {
  for (DeleteAhead &r : g_ahead.deletes_ahead) {
    if (!r.run || r.over) continue;
    int status = wait_child(r.run->pid, block);
    if (status == -2) continue;
    if (finish_queued_alone(r.run.get(), status) == 0)
      apply_line(&g_ahead.rules, r.table, r.run->q.args);
    r.over = true;
  }
  auto &deletes = g_ahead.deletes_ahead;
  deletes.erase(
      std::remove_if(deletes.begin(), deletes.end(), [](const DeleteAhead &r) { return r.over; }),
      deletes.end());
}

// Starts the waiting deletes whose turn it is.
void start_deletes_ahead() {
  auto &deletes = g_ahead.deletes_ahead;
  const size_t at_once = g_ahead.side_by_side ? kSideBySideMax : 1;
  for (size_t i = 0; i < deletes.size() && i < at_once; i++) {
    DeleteAhead &r = deletes[i];
    if (r.run || std::any_of(deletes.begin(), deletes.begin() + i,
                             [&r](const DeleteAhead &o) { return could_share(o, r); }))
      continue;
    const QueuedLine &q = g_scope.queue[r.table][r.index];
    r.run = std::make_unique<AloneRun>();
    if (!start_queued_alone(q, r.run.get())) {
      if (run_queued_alone(q) == 0) apply_line(&g_ahead.rules, r.table, q.args);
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
    std::string listing;
    int status = finish_batch_program(&a.read, &listing, block);
    if (status == -2) return;
    a.read_over = true;
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      take_listing(listing);
    } else {
      // Which marks went in is not known: those that did are removed, and
      // the restore starts from none.
      for (const Mark &m : a.made) {
        BatchRun remove;
        if (start_batch_program("iptables", {"iptables", "-t", kTables[m.table], "-X", m.name}, "",
                                &remove))
          finish_batch_program(&remove, nullptr);
      }
      a.made.clear();
    }
  }
  if (!a.read_over) return;
  for (const auto &u : a.unsure) {
    QueuedLine &q = g_scope.queue[u.first][u.second];
    if (!a.read_ok) continue;  // nothing known: the delete keeps its place
    RuleForm d = rule_form(q.args);
    q.delete_check = could_find_a_rule(a.rules, u.first, d) ? DeleteCheck::MAY_FIND_A_RULE
                                                            : DeleteCheck::FINDS_NOTHING;
    if (q.delete_check == DeleteCheck::FINDS_NOTHING)
      a.deletes_ahead.push_back({u.first, u.second, std::move(d), nullptr});
  }
  a.unsure.clear();
  reap_deletes_ahead(false);
  start_deletes_ahead();
  while (block && !a.deletes_ahead.empty()) {
    reap_deletes_ahead(true);
    start_deletes_ahead();
  }
}

bool ahead_busy() {
  return (g_ahead.read.pid > 0 && !g_ahead.unsure.empty()) || !g_ahead.deletes_ahead.empty();
}

}  // namespace

void note_table_line(int t) {
  if (g_ahead.read.pid == 0 && !g_ahead.read_over) start_read(t);
  std::vector<QueuedLine> &queue = g_scope.queue[t];
  if (!is_delete(queue.back())) return;
  std::vector<RuleForm> &forms = g_ahead.forms[t];
  while (forms.size() < queue.size()) forms.push_back(rule_form(queue[forms.size()].args));
  if (!may_go_first(forms, queue.size() - 1)) return;
  g_ahead.unsure.emplace_back(t, queue.size() - 1);
  poll_ahead(false);
}

void poll_ahead_while_queuing() {
  if (ahead_busy() && ++g_ahead.lines_since_poll % 32 == 0) poll_ahead(false);
}

void finish_ahead(InPlace *in_place) {
  poll_ahead(true);
  in_place->read = g_ahead.read_ok;
  in_place->rules = std::move(g_ahead.rules);
  in_place->stale = std::move(g_ahead.stale);
  in_place->made = std::move(g_ahead.made);
  g_ahead = RulesAhead();
}

void forget_inherited_ahead() {
  for (int fd : {g_ahead.read.in, g_ahead.read.out})
    if (fd >= 0) close(fd);
  g_ahead = RulesAhead();
}

}  // namespace cmd_runner_parts
