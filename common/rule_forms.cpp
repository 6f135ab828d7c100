// The rule forms: what iptables lines and iptables-save listings say about
// their rules (rule_forms.h).
#include "rule_forms.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

namespace cmd_runner_parts {

// The order is fixed: apply_line turns its table index into a key prefix through this list, so
// index 1 leads to keys such as "nat PREROUTING".
const char *const kTables[TABLE_COUNT] = {"filter", "nat", "mangle", "raw", "security"};

// The words of a line, as views into it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    // A run of blanks gives no empty word; rule_form counts on that when it reads the first
    // character of a word.
    if (end > pos) words.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

namespace {

// Names and numbers fold into one value, so "TCP" and "6" both give 6 and compare equal. A
// protocol outside the list gives -1.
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

}  // namespace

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
  // One pass over the words. Values are stepped over with their option so that they are not read
  // as options themselves; a word that is not recognised clears `own` for good, but reading goes
  // on so the other fields are still filled.
  RuleForm f;
  std::vector<std::string_view> w = words_of(args);
  bool own = true, negate = false;
  for (size_t i = 0; i < w.size(); i++) {
    std::string_view a = w[i];
    if (a.size() == 2 && a[0] == '-' && strchr("AIDFNXERZP", a[1])) {
      f.command = a[1];
      // A command followed by an option, "!" or nothing leaves the chain empty, which apply_line
      // takes as every chain of the table for -F and -X.
      if (i + 1 < w.size() && w[i + 1][0] != '-' && w[i + 1] != "!") f.chain = w[++i];
      // The number is looked at but not stepped over: the next turn meets it as an unknown word,
      // so "-D INPUT 3" gets number 3 and is never `own`.
      if (i + 1 < w.size() && strchr("IDR", f.command) &&
          w[i + 1].find_first_not_of("0123456789") == std::string_view::npos) {
        f.numbered = true;
        f.number = strtoul(std::string(w[i + 1]).c_str(), nullptr, 10);
      }
      continue;
    }
    // A "!" holds for the one word after it, so it is taken and reset here.
    bool negated = negate;
    negate = false;
    if (a == "!") {
      negate = true;
      continue;
    }
    // The last word can have no value, so only an option without one keeps `own`. This test also
    // keeps the w[++i] reads below inside the list.
    if (i + 1 >= w.size()) {
      own = own && a == "--clamp-mss-to-pmtu" && !negated;
      continue;
    }
    // A negated interface is recorded in the form and leaves `own` as it was, unlike a negated
    // target or protocol.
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
    // A two-value option with only one word left falls through to the last line of the loop and
    // clears `own`.
    bool one = kOne.contains(a), two = kTwo.contains(a);
    if (one || (two && i + 2 < w.size())) {
      i += two ? 2 : 1;
      continue;
    }
    own = own && a == "--clamp-mss-to-pmtu" && !negated;
  }
  // A "!" at the very end negates nothing, so the line does not count as `own`.
  f.own = own && !negate;
  return f;
}

// False means only "may be the same rule". Addresses, ports and other matches are not in the form,
// so two tcp ACCEPT rules for ports 80 and 443 do not differ here.
bool certainly_differ(const RuleForm &a, const RuleForm &b) {
  auto iface_differs = [](bool has_a, bool not_a, const std::string &a_name, bool has_b, bool not_b,
                          const std::string &b_name) {
    // The interface "+" matches every name, so "-i +" is treated like a rule that names no
    // interface.
    if (has_a != has_b) return (has_a ? a_name : b_name) != "+";
    if (!has_a) return false;
    if (not_a != not_b) return true;
    // Two plain names such as eth0 and eth1 differ; with a "+" on either side, as in eth0 and
    // eth+, the question is left open.
    return a_name != b_name && a_name.find('+') == std::string::npos &&
           b_name.find('+') == std::string::npos;
  };
  if (iface_differs(a.has_in, a.not_in, a.in, b.has_in, b.not_in, b.in)) return true;
  if (iface_differs(a.has_out, a.not_out, a.out, b.has_out, b.not_out, b.out)) return true;
  // A rule without -p has protocol 0 and so differs from a tcp rule, while an unknown protocol
  // (-1) proves nothing.
  if (a.protocol >= 0 && b.protocol >= 0 && a.protocol != b.protocol) return true;
  return a.target != b.target;
}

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
    // A "*nat" line names the table for all lines up to the next "*" line.
    if (l[0] == '*') {
      table = std::string(l.substr(1));
    } else if (l[0] == ':') {
      // From ":INPUT ACCEPT [0:0]" this takes "INPUT": the blank is at 6, so five characters from
      // position 1.
      std::string_view chain = l.substr(1, l.find(' ') - 1);
      // The lookup alone creates the entry, so a chain without rules is still known to exist.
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
  // Taken out beforehand, like the key, because `f` itself may be moved into the chain below.
  const size_t number = f.number;
  // The map is sorted, so the chains of one table stand together behind their prefix. The callback
  // returns the next iterator, which lets it erase the entry it was given.
  auto each_chain = [&](auto f) {
    for (auto it = rules->lower_bound(prefix);
         it != rules->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = f(it);
  };
  // Creates the chain when it is not there, which is all -N needs. A line without a chain makes an
  // entry under the bare prefix, removed at the end. After -X or -E erases the entry this
  // reference is dead and must not be used.
  std::vector<RuleForm> &chain = (*rules)[key];
  switch (f.command) {
    case 'A':
      chain.push_back(std::move(f));
      break;
    case 'I':
      // Without a number the rule goes to the front; number 3 puts it at index 2, ahead of the old
      // third rule. A larger number is held to the end of the chain.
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
      // A delete by content takes the first rule that could be the one meant, at most one. As the
      // form holds no address or port, that may be a lookalike.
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
          // Built-in chains cannot be deleted, so a bare -X steps over them and drops the others.
          return is_builtin_chain(std::string_view(it->first).substr(prefix.size()))
                     ? ++it
                     : rules->erase(it);
        });
      else
        rules->erase(key);
      break;
    case 'E': {
      // The form keeps only the old name, so the words are read again to find the new one after
      // it.
      std::vector<std::string_view> w = words_of(args);
      for (size_t i = 0; i + 2 < w.size(); i++)
        if (w[i] == "-E" && w[i + 1] == f.chain) {
          // The rules are moved out first because erasing the old key destroys the vector they are
          // in.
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

bool same_rules(const ChainRules &a, const ChainRules &b) {
  auto covered = [](const ChainRules &x, const ChainRules &y) {
    for (const auto &kv : x) {
      auto it = y.find(kv.first);
      if (it == y.end()) {
        // A listing may leave out a built-in chain that the other side holds empty; a missing
        // chain of another name, or one with rules, makes the sets differ.
        if (kv.second.empty() && is_builtin_chain(kv.first.substr(kv.first.find(' ') + 1)))
          continue;
        return false;
      }
      if (it->second.size() != kv.second.size()) return false;
      // Rules are compared place by place, so the same rules in another order can count as
      // different.
      for (size_t i = 0; i < kv.second.size(); i++)
        if (certainly_differ(kv.second[i], it->second[i])) return false;
    }
    return true;
  };
  // One direction would miss chains that only the second set has, so both are checked.
  return covered(a, b) && covered(b, a);
}

}  // namespace cmd_runner_parts
