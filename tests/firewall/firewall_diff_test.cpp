// The command runner's promise, over seeded random scenes: a run with
// batches and direct starts leaves the same kernel state, prints the same
// messages in the same order (the two streams apart and in one file),
// traces the same command lines and ends with the same statuses as the run
// with every line alone through the shell. A firewall scene runs
// `netorchd behavior` and `netorchd firewall` on both iptables backends,
// from a freshly built layout (fresh) and once more on what that left
// (existing), once with the streams apart and once merged. A line scene
// runs random command lines through run_cmd inside one batch scope of
// cmd_probe in the same ways (first run, second run); its statuses are the
// probe's and those of the lines whose answer is read.
//
// A scene comes from a seed through a generator of our own (fw_scenes.h:
// splitmix64, every choice made in a fixed order), so a seed is the same
// scene on every machine. A firewall scene has random rows in every feature
// table (valid ones, range ends and reversed ranges, missing groups, long
// and empty texts, shell and iptables metacharacters, non-ASCII), sometimes
// a feature table dropped, random modes in firewall.conf, wan.conf and
// dmz.conf, and rules of other programs added after the layout, some equal
// to rules netorchd adds or deletes, some jumps into netorchd's chains from
// where the kernel refuses their rules. A line scene (fw_line_scenes.h) has
// rules in place in chains of its own and lines that add, insert, delete,
// replace a rule by one with another address or port, flush, make and
// remove chains, are refused or warned about, check rules, and print the
// program's own messages in between.
//
// Most scenes of either kind also have a restore fault (fw_faults.h, from
// the seed's own stream of numbers): in the batched runs one call of
// iptables-restore commits only its first sections, then fails without
// naming a line (complaining, or killed), now and then while another
// program adds a rule to a chain no line touches; the line-by-line runs get
// that program's rule at the end of the same run. The runner must follow
// the failure up so that nothing differs. FW_DIFF_FAULTS=0 runs the scenes
// without their faults, FW_DIFF_FAULTS=restore without the other program's
// rule.
//
// Hand-built scenes pin runner faults: those of netorchd scenes, now
// mended, and restores that fail without naming a line, in line scenes and
// in netorchd scenes whose rows change between the runs of a pair.
//
// The hand scenes and the fixed seeds below run in the suite, in about two
// minutes. A seed range runs instead of the fixed seeds with FW_DIFF_SEEDS
// (numbers and ranges, comma separated), and every hand scene with it, for
// hours if need be; every differing seed is reported as it is found and all
// of them at the end, each seed's restore fault as it went:
//
//   scripts/testdb start build/testdb
//   export GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock FW_DIFF_SEEDS=1000-5000
//   tests/sandbox/devbox -- build/tests/firewall/firewall_diff_test --gtest_filter='*Seeded*'
//
// (*SeededLineScenes* for the line scenes alone: they need no database.) A
// difference names its seed (or hand scene), backend, run, stream mode and
// the first differing lines of both sides, and the failure shows the whole
// scene and what its restore fault did; FW_DIFF_SEEDS=<seed> runs that one
// again.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devbox.h"
#include "fw_faults.h"
#include "fw_line_scenes.h"
#include "fw_runs.h"
#include "fw_scenes.h"
#include "scene.h"

namespace {

using fw_line_scenes::LineScene;
using fw_runs::Streams;
using fw_scenes::Scene;
using fw_scenes::set_key;

std::string num(size_t n) { return std::to_string(n); }

// Scenes that pinned runner faults, now mended: each the smallest scene
// that showed its fault. A scene of a fault that another one shows too runs
// in the long mode only (FW_DIFF_SEEDS), for the suite's minute.
struct HandScene {
  const char *name;
  bool in_suite;
  void (*build)(Scene *s);
};

const HandScene kMendedFaultScenes[] = {
    // The kernel refuses a rule of the restore at its commit (a MAC match
    // reached from OUTPUT, DNAT from POSTROUTING): line by line only that
    // rule is missing, with its message, and the lines after it go in.
    {"MAC filter reached from mangle OUTPUT", true,
     [](Scene *s) {
       set_key(&s->firewall, "MACFILTER_ENABLED", "2");
       s->rows.push_back("INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '-1', 1)");
       s->other_rules.push_back("iptables -t mangle -A OUTPUT -j wan_macfilter");
     }},
    {"port forwarding reached from nat POSTROUTING", false,
     [](Scene *s) {
       set_key(&s->firewall, "PORTFW_ENABLED", "1");
       s->rows.push_back(
           "INSERT INTO PortForward VALUES (1, 'web', '192.168.1.10', 0, 8001, 8001, 80, 80, 0, "
           "1)");
       s->other_rules.push_back("iptables -t nat -A POSTROUTING -j wan1_portfw");
     }},
    // iptables warns that the range never matches, and adds the rule.
    {"reversed IP filter range", true,
     [](Scene *s) {
       set_key(&s->firewall, "IPPORTFILTER_ENABLED", "2");
       s->rows.push_back(
           "INSERT INTO IpFilter VALUES (1, '192.168.1.60', '192.168.1.50', '80', '80', 0, '-1', "
           "1)");
     }},
    // The loader's database error comes while the refused NAT delete ahead
    // of it is still queued.
    {"MacFilter table missing", true,
     [](Scene *s) {
       set_key(&s->firewall, "MACFILTER_ENABLED", "2");
       s->missing.push_back("MacFilter");
     }},
    // The row's warning (standard output) comes after the shell's message of
    // the fast NAT switch written for the row (standard error): one file
    // holds both.
    {"IP filter row refused after the fast NAT switch", true,
     [](Scene *s) {
       set_key(&s->firewall, "IPPORTFILTER_ENABLED", "2");
       s->rows.push_back(
           "INSERT INTO IpFilter VALUES (1, '192.168.1.50', '192.168.1.60', '80', '65536', 0, "
           "'-1', 1)");
     }},
};

// Restores that fail without naming a line, each in the smallest scene of
// runner lines that shows a way their follow-up can go wrong. The chains pf
// (filter), nf (nat) and mf (mangle) are there; the restore has the filter
// section first, and each fault fails the first call once its first section
// is in.
struct RestoreFaultScene {
  const char *name;
  std::vector<std::string> in_place, lines;
  fw_faults::RestoreFault fault;
};

const RestoreFaultScene kRestoreFaultScenes[] = {
    // The filter section deletes a rule and adds one that differs only in
    // its address (its port), and goes in before the restore fails: the
    // rules then look as before it, yet it must not be sent again.
    {"a rule replaced by one with another address",
     {"iptables -A pf -s 10.0.0.1 -j DROP"},
     {"iptables -D pf -s 10.0.0.1 -j DROP", "iptables -A pf -s 10.0.0.2 -j DROP",
      "iptables -t nat -A nf -s 10.0.0.3 -j RETURN"},
     {1, 1, false, "", "", ""}},
    {"a rule replaced by one with another port, the restore killed",
     {"iptables -A pf -p tcp --dport 80 -j DROP"},
     {"iptables -D pf -p tcp --dport 80 -j DROP", "iptables -A pf -p tcp --dport 81 -j DROP",
      "iptables -t nat -A nf -s 10.0.0.3 -j RETURN"},
     {1, 1, true, "", "", ""}},
    // Another program adds a rule to a chain no line touches while the
    // restore fails after the filter section: the nat section still has to
    // go in, its refused line with its message.
    {"another program adds to a chain of its own",
     {},
     {"iptables -A pf -s 10.0.0.1 -j DROP", "iptables -t nat -A nf -s 10.0.0.2 -j RETURN",
      "iptables -t nat -A nochain -s 10.0.0.3 -j RETURN"},
     {1, 1, false, "iptables -t filter -A other_prog -s 10.99.0.1 -j RETURN",
      "iptables -t filter -N other_prog", ""}},
    {"another program adds to a built-in chain, the restore killed",
     {},
     {"iptables -A pf -s 10.0.0.1 -j DROP", "iptables -t nat -A nf -s 10.0.0.2 -j RETURN",
      "iptables -t nat -A nochain -s 10.0.0.3 -j RETURN"},
     {1, 1, true, "iptables -t mangle -A PREROUTING -s 10.99.0.1 -j RETURN", "", ""}},
};

// Restores of netorchd's own lines that fail without naming a line, where
// the rules in place cannot tell how far they got. Both lists are
// whitelists (two TCP IP filter rows that differ only in their ranges and
// ports, one MAC filter row) and one port is forwarded. In the existing
// firewall the restore that holds `holding` has four sections: nat; mangle
// (the filters); mangle again (the second whitelist's DROP deleted and
// added, the shaping chains flushed); filter. Its first two go in, then it
// fails, complaining or killed. The mangle sections leave the rules as they
// were, and the forward's DNAT rule then takes the web access's outside
// port (8080): the two DNAT rules differ only in where they send to.
struct NetorchdRestoreFaultScene {
  const char *name;
  const char *port_forward;  // the row
  const char *between;       // its change between the runs
  const char *holding;       // a line of that restore only
};

const NetorchdRestoreFaultScene kNetorchdRestoreFaultScenes[] = {
    // The filter section moves the forward's ACCEPT rule to 192.168.1.51.
    {"whitelists, a forwarded port's inner address moved",
     "INSERT INTO PortForward VALUES (1, 'app', '192.168.1.50', 0, 8080, 8080, 1000, 1000, 0, 1)",
     "UPDATE PortForward SET Inner_Ip = '192.168.1.51' WHERE Id = 1", "-d 192.168.1.51 -p TCP"},
    // Only the DNAT rule moves: the filter section re-adds the rules
    // already there. The rules end the same either way; no line may be
    // named as not sent again.
    {"whitelists, a forwarded port's outside port moved",
     "INSERT INTO PortForward VALUES (1, 'app', '192.168.1.50', 0, 1000, 1000, 1000, 1000, 0, 1)",
     "UPDATE PortForward SET Extren_Port_From = 8080, Extren_Port_To = 8080 WHERE Id = 1",
     "--dport 8080:8080 -j DNAT --to 192.168.1.50"},
};

Scene netorchd_restore_fault_scene(const NetorchdRestoreFaultScene &hand, bool kill) {
  Scene s = fw_scenes::quiet_scene(std::string(hand.name) + (kill ? ", killed" : ""));
  set_key(&s.firewall, "IPPORTFILTER_ENABLED", "1");
  set_key(&s.firewall, "MACFILTER_ENABLED", "1");
  set_key(&s.firewall, "PORTFW_ENABLED", "1");
  s.rows = {
      "INSERT INTO IpFilter VALUES (1, '192.168.1.50', '192.168.1.60', '80', '80', 0, '-1', 1)",
      "INSERT INTO IpFilter VALUES (2, '192.168.1.70', '192.168.1.80', '443', '443', 0, '-1', 1)",
      "INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '-1', 1)", hand.port_forward};
  s.between = {hand.between};
  s.fault.call = 1;
  s.fault.sections = 2;
  s.fault.kill = kill;
  s.fault.holding = hand.holding;
  return s;
}

// ---- Differences

struct Difference {
  std::string where;    // backend, run, stream mode
  std::string what;     // kernel state, stdout, ...
  std::string kind;     // lost rules, lost messages, message order, other: ...
  std::string excerpt;  // the first differing lines of both sides
};

// Whether every line of `part` is in `whole`, as often as there.
bool has_all(std::vector<std::string> whole, std::vector<std::string> part) {
  std::sort(whole.begin(), whole.end());
  std::sort(part.begin(), part.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// What a run's item holds: the kind of a difference depends on it.
enum class Item { kRules, kMessages, kOther };

// Lost: lines of the line-by-line run that the batched one lacks; extra:
// the other way round; neither: the same lines in another order.
std::string kind_of(Item item, const std::vector<std::string> &alone,
                    const std::vector<std::string> &batched) {
  if (item == Item::kOther) return "other";
  const std::string lines = item == Item::kRules ? "rules" : "messages";
  bool lost = !has_all(batched, alone), extra = !has_all(alone, batched);
  if (lost && extra) return "lost " + lines + ", other: extra " + lines;
  if (lost) return "lost " + lines;
  if (extra) return "other: extra " + lines;
  return item == Item::kRules ? "other: rules in another order" : "message order";
}

// One line of an edit script: ' ' in both sides, '-' line by line only,
// '+' batched only.
using Edit = std::pair<char, std::string>;

// The shortest edit script from `alone` to `batched` (longest common
// subsequence over the part between their common start and end; a middle too
// large for that shows as removed, then added).
std::vector<Edit> edits(const std::vector<std::string> &alone,
                        const std::vector<std::string> &batched) {
  size_t head = 0;
  while (head < alone.size() && head < batched.size() && alone[head] == batched[head]) head++;
  size_t tail = 0;
  while (tail < alone.size() - head && tail < batched.size() - head &&
         alone[alone.size() - 1 - tail] == batched[batched.size() - 1 - tail])
    tail++;
  std::vector<Edit> script;
  for (size_t i = 0; i < head; i++) script.emplace_back(' ', alone[i]);
  const size_t n = alone.size() - head - tail, m = batched.size() - head - tail;
  auto a = [&](size_t i) -> const std::string & { return alone[head + i]; };
  auto b = [&](size_t j) -> const std::string & { return batched[head + j]; };
  if (n * m <= 4000000) {
    // common[i][j]: longest common subsequence of a[i..] and b[j..].
    std::vector<uint32_t> common((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t & { return common[i * (m + 1) + j]; };
    for (size_t i = n; i-- > 0;)
      for (size_t j = m; j-- > 0;)
        at(i, j) = a(i) == b(j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && a(i) == b(j)) {
        script.emplace_back(' ', a(i++));
        j++;
      } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
        script.emplace_back('-', a(i++));
      } else {
        script.emplace_back('+', b(j++));
      }
    }
  } else {
    for (size_t i = 0; i < n; i++) script.emplace_back('-', a(i));
    for (size_t j = 0; j < m; j++) script.emplace_back('+', b(j));
  }
  for (size_t i = alone.size() - tail; i < alone.size(); i++) script.emplace_back(' ', alone[i]);
  return script;
}

// Differing lines shown per difference: FW_DIFF_LINES, or a few.
size_t lines_shown() {
  const char *text = getenv("FW_DIFF_LINES");
  int n = text ? atoi(text) : 0;
  return n > 0 ? static_cast<size_t>(n) : 10;
}

// The first differing lines of the two sides with a little context, in the
// manner of a unified diff (line numbers of the line-by-line side).
std::string excerpt(const std::vector<std::string> &alone,
                    const std::vector<std::string> &batched) {
  const size_t kContext = 2, kShown = lines_shown();
  std::vector<Edit> script = edits(alone, batched);
  // The lines within kContext of a change, up to the kShown-th change.
  std::vector<bool> print(script.size(), false);
  size_t changes = 0, shown = 0;
  for (size_t k = 0; k < script.size(); k++) {
    if (script[k].first == ' ') continue;
    if (++changes > kShown) continue;
    shown = k;
    for (size_t c = k > kContext ? k - kContext : 0; c <= k + kContext && c < script.size(); c++)
      print[c] = true;
  }
  std::string text = "    --- line by line\n    +++ batched\n";
  size_t line = 1;
  for (size_t k = 0; k < script.size(); k++) {
    // Context after the last change shown, but no change beyond it.
    bool show = print[k] && (k <= shown || script[k].first == ' ');
    if (show && (k == 0 || !print[k - 1])) text += "    @@ line " + num(line) + " @@\n";
    if (show)
      text += std::string("    ") + script[k].first + " " + fw_scenes::printable(script[k].second) +
              "\n";
    if (script[k].first != '+') line++;
  }
  if (changes > kShown) text += "    ... " + num(changes - kShown) + " more differing lines\n";
  return text;
}

void compare(const std::string &where, const fw_runs::Run &alone, const fw_runs::Run &batched,
             std::vector<Difference> *found) {
  const struct {
    const char *what;
    Item item;
    std::vector<std::string> a, b;
  } items[] = {
      {"kernel state", Item::kRules, devbox::text_lines(alone.state),
       devbox::text_lines(batched.state)},
      {"stdout", Item::kMessages, devbox::text_lines(alone.out), devbox::text_lines(batched.out)},
      {"stderr", Item::kMessages, devbox::text_lines(alone.err), devbox::text_lines(batched.err)},
      {"merged stdout and stderr", Item::kMessages, devbox::text_lines(alone.merged),
       devbox::text_lines(batched.merged)},
      {"statuses", Item::kOther, devbox::text_lines(alone.status),
       devbox::text_lines(batched.status)},
      {"command trace", Item::kOther, alone.trace, batched.trace},
  };
  for (const auto &i : items)
    if (i.a != i.b) found->push_back({where, i.what, kind_of(i.item, i.a, i.b), excerpt(i.a, i.b)});
}

// FW_DIFF_FAULTS=0: the scenes without their faults.
bool faults_off() {
  const char *faults = getenv("FW_DIFF_FAULTS");
  return faults && strcmp(faults, "0") == 0;
}

// How a scene's pair of runs goes (fw_runs), given the runner's way, the
// streams and what happens around the runs.
using PairOfRuns =
    std::function<fw_runs::Outcome(bool batched, Streams streams, const fw_runs::Around &around)>;

struct Compared {
  std::vector<Difference> found;
  // What the restore fault did in each batched pair of runs, where it came
  // or never came.
  std::vector<std::string> faults;
  bool fault_missed = false;  // a fault was chosen and some batched pair never had its call
};

// Runs a scene batched, then line by line, on both backends with the
// streams apart and merged, and compares them (the first and second run of
// each pair named by `run_names`). `before` puts in place what
// other programs add after the reset, `between` (if given) changes what the
// second run of a pair reads; the restore fault fails one restore of each
// batched pair, and another program's change it makes is made in the
// line-by-line pair at the end of the same run.
Compared compare_both_ways(const fw_faults::RestoreFault &scene_fault,
                           const std::function<void()> &before, const PairOfRuns &pair,
                           const std::vector<std::string> &run_names,
                           const std::string &layout_key = "",
                           const std::function<void()> &between = nullptr) {
  // FW_DIFF_FAULTS=restore: the scenes' restores fail, but no other
  // program changes a chain meanwhile.
  const char *faults = getenv("FW_DIFF_FAULTS");
  fw_faults::RestoreFault fault = scene_fault;
  if (faults_off()) fault = fw_faults::RestoreFault();
  if (faults && strcmp(faults, "restore") == 0) fault.change = fault.chain = "";
  Compared c;
  for (const char *backend : {"nft", "legacy"}) {
    if (!devbox::use_iptables_backend(backend)) {
      ADD_FAILURE() << "no iptables backend " << backend;
      continue;
    }
    for (Streams streams : {Streams::kApart, Streams::kMerged}) {
      const std::string how = std::string(", ") + fw_runs::name_of(streams);
      int came_in = -1;  // the run of the pair in which the fault came
      fw_runs::Around batched_around;
      batched_around.layout_key = layout_key;
      batched_around.before = [&] {
        before();
        fw_faults::make_chain(fault);
        fw_faults::arm(fault);
      };
      batched_around.after = [&](int run) {
        if (came_in < 0 && !fw_faults::what_came().empty()) came_in = run;
        if (run == 0 && between) between();
      };
      fw_runs::Outcome batched = pair(true, streams, batched_around);
      const std::string came = fw_faults::what_came();
      const int calls = fw_faults::disarm();
      if (fault.call > 0) {
        c.fault_missed = c.fault_missed || came.empty();
        c.faults.push_back(backend + how + ": " +
                           (came.empty() ? "never came" : came + " in the " + run_names[came_in]) +
                           " (" + num(calls) + " calls in all)");
      }
      fw_runs::Around alone_around;
      alone_around.layout_key = layout_key;
      alone_around.before = [&] {
        before();
        fw_faults::make_chain(fault);
      };
      alone_around.after = [&](int run) {
        if (run == came_in) fw_faults::make_change(fault);
        if (run == 0 && between) between();
      };
      fw_runs::Outcome alone = pair(false, streams, alone_around);
      compare(backend + (", " + run_names[0]) + how, alone.fresh, batched.fresh, &c.found);
      compare(backend + (", " + run_names[1]) + how, alone.existing, batched.existing, &c.found);
    }
  }
  devbox::use_iptables_backend("nft");
  return c;
}

// A netorchd scene: `netorchd behavior` and `netorchd firewall`.
Compared run_both_ways(const Scene &s) {
  if (!fw_scenes::set_scene(s)) return Compared();
  unlink(fw_scenes::kRanMarker);
  const std::vector<std::string> words = {"behavior", "firewall"};
  Compared c = compare_both_ways(
      s.fault, [&s] { fw_scenes::add_other_rules(s); },
      [&words, &s](bool batched, Streams streams, const fw_runs::Around &around) {
        // Each pair starts from the scene's rows, whatever the last one
        // changed between its runs.
        if (!s.between.empty()) fw_scenes::set_scene(s);
        return fw_runs::run_twice(words, batched, streams, around);
      },
      {"fresh firewall", "existing firewall"}, s.name,
      s.between.empty() ? std::function<void()>() : [&s] { fw_scenes::run_between(s); });
  if (access(fw_scenes::kRanMarker, F_OK) == 0)
    c.found.push_back({"any run", "hostile value", "other: a value ran as a command", ""});
  return c;
}

// A scene of runner lines in one batch scope.
Compared run_both_ways(const LineScene &s) {
  return compare_both_ways(
      s.fault, [&s] { fw_line_scenes::put_in_place(s); },
      [&s](bool batched, Streams streams, const fw_runs::Around &around) {
        return fw_runs::run_lines_twice(s.lines, batched, streams, around);
      },
      {"first run", "second run"});
}

std::string joined(const std::set<std::string> &items) {
  std::string text;
  for (const std::string &item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The kinds of the differences with the backends they showed on:
// "lost rules (nft), message order (legacy, nft)".
std::string kinds_of(const std::vector<Difference> &found) {
  std::map<std::string, std::set<std::string>> backends;
  for (const Difference &d : found) {
    std::string backend = d.where.substr(0, d.where.find(','));
    for (size_t pos = 0; pos <= d.kind.size();) {
      size_t end = std::min(d.kind.find(", ", pos), d.kind.size());
      backends[d.kind.substr(pos, end - pos)].insert(backend);
      pos = end + 2;
    }
  }
  std::string text;
  for (const auto &k : backends)
    text += (text.empty() ? "" : ", ") + k.first + " (" + joined(k.second) + ")";
  return text;
}

// The scene (`scene`, as described), what its restore fault did and its
// differences, each with its lines the first time its backend, item and
// kind come up (the other runs mostly repeat them).
std::string report(const std::string &name, const std::string &scene, const Compared &c) {
  std::string text = scene;
  for (const std::string &fault : c.faults) text += "  restore fault, " + fault + "\n";
  text +=
      num(c.found.size()) + " differences (line by line vs batched): " + kinds_of(c.found) + "\n";
  std::set<std::string> shown;
  for (const Difference &d : c.found) {
    text += "  " + name + ", " + d.where + ": " + d.what + " differs (" + d.kind + ")\n";
    std::string backend = d.where.substr(0, d.where.find(','));
    if (shown.insert(backend + "/" + d.what + "/" + d.kind).second) text += d.excerpt;
  }
  return text;
}

// "N", "A-B" and lists of them ("1-20,37"); false when the text is none.
bool parse_seeds(const std::string &text, std::vector<uint64_t> *seeds) {
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = std::min(text.find(',', pos), text.size());
    const std::string part = text.substr(pos, end - pos);
    const char *p = part.c_str();
    char *after = nullptr;
    uint64_t first = strtoull(p, &after, 10), last = first;
    if (after == p || !isdigit(static_cast<unsigned char>(*p))) return false;
    if (*after == '-') {
      p = after + 1;
      last = strtoull(p, &after, 10);
      if (after == p || !isdigit(static_cast<unsigned char>(*p)) || last < first) return false;
    }
    if (*after != '\0') return false;
    for (uint64_t seed = first; seed <= last; seed++) seeds->push_back(seed);
    pos = end + 1;
  }
  return !seeds->empty();
}

// The seeds of the suite, with the hand scenes about two minutes: restores
// that fail without naming a line midway and are followed up as they must
// be. In a firewall run, killed after the first of its three sections in
// the fresh firewall (163); among runner lines, complaining after two of
// three sections in the first run (line seed 195) and after one of two in
// the second (line seed 40). Seeds whose scenes differ stay out: the hand
// scenes pin those faults.
const uint64_t kSuiteSeeds[] = {163};
const uint64_t kSuiteLineSeeds[] = {195, 40};

class FirewallDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    static bool ready = scene::set_up_network() && scene::write_configuration(true) &&
                        fw_scenes::make_signature_file() && fw_faults::install_wrapper();
    ASSERT_TRUE(ready);
  }
};

// A seed reported on one machine is the same scene on another: the
// generator's numbers and the order of its choices are fixed.
TEST(FirewallDiffScenes, SeedGivesTheSameSceneEverywhere) {
  fw_scenes::Rng rng(0);  // splitmix64's published first outputs for seed 0
  EXPECT_EQ(rng.next(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.next(), 0x6e789e6aa1b965f4ULL);
  const std::string seed7 = fw_scenes::describe(fw_scenes::scene_from_seed(7));
  const std::string lines7 = fw_line_scenes::describe(fw_line_scenes::line_scene_from_seed(7));
  // The restore fault's numbers are a stream of their own: the scene's
  // choices stay what they were before it came.
  const char *const fault7 =
      "restore fault: call 3: of its S sections 529 % (S + 1) go in, then it is killed; another "
      "program: iptables -t filter -A other_prog -s 10.99.0.1 -j RETURN";
  for (const char *part :
       {"IPPORTFILTER_ENABLED=\"2\" MACFILTER_ENABLED=\"0\"",
        "UserTimeGroup VALUES (2, 'time 2', '08:00;id', '22:00', 2, 2, 1, 1", fault7})
    EXPECT_NE(seed7.find(part), std::string::npos) << seed7;
  for (const char *part : {"line: iptables -I pf2 2 -s 10.0.0.3 -j DROP\n"
                           "  line: iptables -A pf2 -s 10.0.0.2 -p tcp --dport 80 -j ACCEPT",
                           fault7})
    EXPECT_NE(lines7.find(part), std::string::npos) << lines7;
}

TEST_F(FirewallDiff, ScenesOfMendedRunnerFaults) {
  for (const HandScene &hand : kMendedFaultScenes) {
    if (!hand.in_suite && !getenv("FW_DIFF_SEEDS")) continue;
    Scene s = fw_scenes::quiet_scene(hand.name);
    hand.build(&s);
    Compared c = run_both_ways(s);
    if (!c.found.empty()) ADD_FAILURE() << report(s.name, fw_scenes::describe(s), c);
  }
}

TEST_F(FirewallDiff, RestoreFaultScenes) {
  for (const RestoreFaultScene &hand : kRestoreFaultScenes) {
    LineScene s = fw_line_scenes::empty_scene(hand.name);
    s.in_place.insert(s.in_place.end(), hand.in_place.begin(), hand.in_place.end());
    s.lines = hand.lines;
    s.fault = hand.fault;
    Compared c = run_both_ways(s);
    if (!c.found.empty() || c.fault_missed)
      ADD_FAILURE() << report(s.name, fw_line_scenes::describe(s), c);
  }
}

TEST_F(FirewallDiff, NetorchdRestoreFaultScenes) {
  for (const NetorchdRestoreFaultScene &hand : kNetorchdRestoreFaultScenes) {
    for (bool kill : {false, true}) {
      Scene s = netorchd_restore_fault_scene(hand, kill);
      Compared c = run_both_ways(s);
      // The scene shows its fault only where the restore fails as described.
      const std::string came = std::string("call 1: 2 of 4 sections went in, then ") +
                               (kill ? "killed" : "complained") + " in the existing firewall";
      bool as_described = !c.faults.empty() || faults_off();
      for (const std::string &f : c.faults)
        as_described = as_described && f.find(came) != std::string::npos;
      if (!c.found.empty() || !as_described)
        ADD_FAILURE() << (as_described
                              ? ""
                              : "the restore did not fail as the scene needs: " + came + "\n")
                      << report(s.name, fw_scenes::describe(s), c);
    }
  }
}

// The seeds to run: FW_DIFF_SEEDS, else the suite's. False (with a
// failure) when FW_DIFF_SEEDS is no list of seeds.
bool seeds_to_run(const std::vector<uint64_t> &suite, std::vector<uint64_t> *seeds, bool *range) {
  const char *text = getenv("FW_DIFF_SEEDS");
  *range = text != nullptr;
  if (!text) {
    *seeds = suite;
    return true;
  }
  if (parse_seeds(text, seeds)) return true;
  ADD_FAILURE() << "FW_DIFF_SEEDS: numbers and ranges, e.g. 1000-5000,7";
  return false;
}

// Runs the scenes of `seeds`: each differing one is reported as it is
// found, all of them at the end. A fault chosen that never came is a
// failure for the suite's seeds (they are chosen so that theirs come) and
// counted for a range.
template <typename SceneOf>
void run_seeds(const std::vector<uint64_t> &seeds, bool range, SceneOf scene_of) {
  std::map<uint64_t, std::string> differing;
  size_t chosen = 0, missed = 0;
  for (size_t i = 0; i < seeds.size(); i++) {
    const auto s = scene_of(seeds[i]);
    Compared c = run_both_ways(s);
    chosen += !c.faults.empty();
    missed += c.fault_missed;
    if (!c.found.empty()) {
      differing[seeds[i]] = kinds_of(c.found);
      ADD_FAILURE() << report(s.name, describe(s), c);
    } else if (c.fault_missed && !range) {
      ADD_FAILURE() << "the restore fault never came:\n" << report(s.name, describe(s), c);
    }
    if (range && s.fault.call > 0)
      printf("[fw-diff] %s: restore fault %s\n", s.name.c_str(),
             c.faults.empty() ? "off" : c.faults[0].c_str());
    if (range && (i + 1) % 25 == 0)
      printf("[fw-diff] %zu of %zu seeds run, %zu differ\n", i + 1, seeds.size(), differing.size());
    fflush(stdout);  // a long run shows each seed's report when it is found
  }
  if (range)
    printf("[fw-diff] restore faults chosen in %zu of %zu scenes; in %zu some call never came\n",
           chosen, seeds.size(), missed);
  if (differing.empty()) return;
  std::string summary;
  for (const auto &d : differing)
    summary += "  seed " + std::to_string(d.first) + ": " + d.second + "\n";
  ADD_FAILURE() << differing.size() << " of " << seeds.size() << " seeds differ:\n" << summary;
}

TEST_F(FirewallDiff, SeededScenes) {
  std::vector<uint64_t> seeds;
  bool range = false;
  if (!seeds_to_run({std::begin(kSuiteSeeds), std::end(kSuiteSeeds)}, &seeds, &range)) return;
  run_seeds(seeds, range, fw_scenes::scene_from_seed);
}

TEST_F(FirewallDiff, SeededLineScenes) {
  std::vector<uint64_t> seeds;
  bool range = false;
  if (!seeds_to_run({std::begin(kSuiteLineSeeds), std::end(kSuiteLineSeeds)}, &seeds, &range))
    return;
  run_seeds(seeds, range, fw_line_scenes::line_scene_from_seed);
}

}  // namespace
