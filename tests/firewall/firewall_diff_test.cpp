// The command runner's promise, over seeded random scenes: a firewall run
// with batches and direct starts leaves the same kernel state, prints the
// same messages in the same order (the two streams apart and in one file),
// traces the same command lines and ends with the same status as the run
// with every line alone through the shell. Each scene runs
// `netorchd behavior` and `netorchd firewall` on both iptables backends,
// from a freshly built layout (fresh) and once more on what that left
// (existing), once with the streams apart and once merged.
//
// A scene comes from a seed through a generator of our own (fw_scenes.h:
// splitmix64, every choice made in a fixed order), so a seed is the same
// scene on every machine: random rows in every feature table (valid ones, range ends and
// reversed ranges, missing groups, long and empty texts, shell and iptables
// metacharacters, non-ASCII), sometimes a feature table dropped, random modes
// in firewall.conf, wan.conf and dmz.conf, and rules of other programs added
// after the layout, some equal to rules netorchd adds or deletes, some jumps
// into netorchd's chains from where the kernel refuses their rules. Hand-built
// scenes pin runner faults, now mended.
//
// The fixed set below runs in the suite. A seed range runs instead of the
// fixed seeds with FW_DIFF_SEEDS (numbers and ranges, comma separated), for
// hours if need be; every differing seed is reported as it is found and all
// of them at the end:
//
//   scripts/testdb start build/testdb
//   export GW_TESTDB_SOCKET=$PWD/build/testdb/mysqld.sock FW_DIFF_SEEDS=1000-5000
//   tests/sandbox/devbox -- build/tests/firewall/firewall_diff_test --gtest_filter='*Seeded*'
//
// A difference names its seed (or hand scene), backend, fresh or existing,
// stream mode and the first differing lines of both sides, and the failure
// shows the whole scene; FW_DIFF_SEEDS=<seed> runs that one again.
#include <gtest/gtest.h>
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devbox.h"
#include "fw_runs.h"
#include "fw_scenes.h"
#include "scene.h"

namespace {

using fw_runs::Streams;
using fw_scenes::Scene;
using fw_scenes::set_key;

std::string num(size_t n) { return std::to_string(n); }

// Scenes that pinned runner faults, now mended: each the smallest scene
// that showed its fault.
struct HandScene {
  const char *name;
  void (*build)(Scene *s);
};

const HandScene kMendedFaultScenes[] = {
    // The kernel refuses a rule of the restore at its commit (a MAC match
    // reached from OUTPUT, DNAT from POSTROUTING): line by line only that
    // rule is missing, with its message, and the lines after it go in.
    {"MAC filter reached from mangle OUTPUT",
     [](Scene *s) {
       set_key(&s->firewall, "MACFILTER_ENABLED", "2");
       s->rows.push_back("INSERT INTO MacFilter VALUES (1, 'AA:BB:CC:DD:EE:01', '-1', 1)");
       s->other_rules.push_back("iptables -t mangle -A OUTPUT -j wan_macfilter");
     }},
    {"port forwarding reached from nat POSTROUTING",
     [](Scene *s) {
       set_key(&s->firewall, "PORTFW_ENABLED", "1");
       s->rows.push_back(
           "INSERT INTO PortForward VALUES (1, 'web', '192.168.1.10', 0, 8001, 8001, 80, 80, 0, "
           "1)");
       s->other_rules.push_back("iptables -t nat -A POSTROUTING -j wan1_portfw");
     }},
    // iptables warns that the range never matches, and adds the rule.
    {"reversed IP filter range",
     [](Scene *s) {
       set_key(&s->firewall, "IPPORTFILTER_ENABLED", "2");
       s->rows.push_back(
           "INSERT INTO IpFilter VALUES (1, '192.168.1.60', '192.168.1.50', '80', '80', 0, '-1', "
           "1)");
     }},
    // The loader's database error comes while the refused NAT delete ahead
    // of it is still queued.
    {"MacFilter table missing",
     [](Scene *s) {
       set_key(&s->firewall, "MACFILTER_ENABLED", "2");
       s->missing.push_back("MacFilter");
     }},
    // The row's warning (standard output) comes after the shell's message of
    // the fast NAT switch written for the row (standard error): one file
    // holds both.
    {"IP filter row refused after the fast NAT switch",
     [](Scene *s) {
       set_key(&s->firewall, "IPPORTFILTER_ENABLED", "2");
       s->rows.push_back(
           "INSERT INTO IpFilter VALUES (1, '192.168.1.50', '192.168.1.60', '80', '65536', 0, "
           "'-1', 1)");
     }},
};

// ---- Differences

struct Difference {
  std::string where;    // backend, fresh or existing, stream mode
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
      {"exit status", Item::kOther, devbox::text_lines(alone.status),
       devbox::text_lines(batched.status)},
      {"command trace", Item::kOther, alone.trace, batched.trace},
  };
  for (const auto &i : items)
    if (i.a != i.b) found->push_back({where, i.what, kind_of(i.item, i.a, i.b), excerpt(i.a, i.b)});
}

// Runs the scene line by line and batched on both backends, fresh and
// existing, with the streams apart and merged; the differences found.
std::vector<Difference> run_both_ways(const Scene &s) {
  std::vector<Difference> found;
  if (!fw_scenes::set_scene(s)) return found;
  unlink(fw_scenes::kRanMarker);
  const std::vector<std::string> words = {"behavior", "firewall"};
  fw_runs::Around around;
  around.before = [&s] { fw_scenes::add_other_rules(s); };
  around.layout_key = s.name;
  for (const char *backend : {"nft", "legacy"}) {
    if (!devbox::use_iptables_backend(backend)) {
      ADD_FAILURE() << "no iptables backend " << backend;
      continue;
    }
    for (Streams streams : {Streams::kApart, Streams::kMerged}) {
      fw_runs::Outcome alone = fw_runs::run_twice(words, false, streams, around);
      fw_runs::Outcome batched = fw_runs::run_twice(words, true, streams, around);
      const std::string how = std::string(", ") + fw_runs::name_of(streams);
      compare(backend + std::string(", fresh firewall") + how, alone.fresh, batched.fresh, &found);
      compare(backend + std::string(", existing firewall") + how, alone.existing, batched.existing,
              &found);
    }
  }
  if (access(fw_scenes::kRanMarker, F_OK) == 0)
    found.push_back({"any run", "hostile value", "other: a value ran as a command", ""});
  devbox::use_iptables_backend("nft");
  return found;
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

// The scene and its differences, each with its lines the first time its
// backend, item and kind come up (the other runs mostly repeat them).
std::string report(const Scene &s, const std::vector<Difference> &found) {
  std::string text = fw_scenes::describe(s) + num(found.size()) +
                     " differences (line by line vs batched): " + kinds_of(found) + "\n";
  std::set<std::string> shown;
  for (const Difference &d : found) {
    text += "  " + s.name + ", " + d.where + ": " + d.what + " differs (" + d.kind + ")\n";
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

// The seeds of the suite, with the mended faults' scenes about a minute: among
// them a dropped MacFilter (7), UserIpGroup (36) and UserBehavior (54);
// jumps from nat POSTROUTING into the DMZ (23) and port forwarding (51)
// chains; option-like URL keywords (27); a reversed IP filter range that
// reaches iptables (33).
const uint64_t kSuiteSeeds[] = {7, 23, 27, 33, 36, 51, 54};

class FirewallDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    static bool ready = scene::set_up_network() && scene::write_configuration(true) &&
                        fw_scenes::make_signature_file();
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
  for (const char *part : {"IPPORTFILTER_ENABLED=\"2\" MACFILTER_ENABLED=\"0\"",
                           "UserTimeGroup VALUES (2, 'time 2', '08:00;id', '22:00', 2, 2, 1, 1"})
    EXPECT_NE(seed7.find(part), std::string::npos) << seed7;
}

TEST_F(FirewallDiff, ScenesOfMendedRunnerFaults) {
  for (const HandScene &hand : kMendedFaultScenes) {
    Scene s = fw_scenes::quiet_scene(hand.name);
    hand.build(&s);
    std::vector<Difference> found = run_both_ways(s);
    if (!found.empty()) ADD_FAILURE() << report(s, found);
  }
}

TEST_F(FirewallDiff, SeededScenes) {
  std::vector<uint64_t> seeds;
  const char *range = getenv("FW_DIFF_SEEDS");
  if (range) {
    ASSERT_TRUE(parse_seeds(range, &seeds))
        << "FW_DIFF_SEEDS: numbers and ranges, e.g. 1000-5000,7";
  } else {
    seeds.assign(std::begin(kSuiteSeeds), std::end(kSuiteSeeds));
  }
  std::map<uint64_t, std::string> differing;
  for (size_t i = 0; i < seeds.size(); i++) {
    Scene s = fw_scenes::scene_from_seed(seeds[i]);
    std::vector<Difference> found = run_both_ways(s);
    if (!found.empty()) {
      differing[seeds[i]] = kinds_of(found);
      ADD_FAILURE() << report(s, found);
    }
    if (range && (i + 1) % 25 == 0)
      printf("[fw-diff] %zu of %zu seeds run, %zu differ\n", i + 1, seeds.size(), differing.size());
    fflush(stdout);  // a long run shows each seed's report when it is found
  }
  if (differing.empty()) return;
  std::string summary;
  for (const auto &d : differing)
    summary += "  seed " + std::to_string(d.first) + ": " + d.second + "\n";
  ADD_FAILURE() << differing.size() << " of " << seeds.size() << " seeds differ:\n" << summary;
}

}  // namespace
