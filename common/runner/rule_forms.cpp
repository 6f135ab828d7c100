// The rule forms: what iptables lines and iptables-save listings say about
// their rules (rule_forms.h).
#include "rule_forms.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "value_checks.h"

namespace cmd_runner_parts {

const char *const kTables[TABLE_COUNT] = {"filter", "nat", "mangle", "raw", "security"};

namespace {

// iptables' own options: long name, short name (null: none) and role.
const struct {
  const char *long_name, *short_name;
  OptionRole role;
} kOptions[] = {
    {"--append", "-A", OptionRole::CHANGE},
    {"--delete", "-D", OptionRole::CHANGE},
    {"--insert", "-I", OptionRole::CHANGE},
    {"--replace", "-R", OptionRole::CHANGE},
    {"--flush", "-F", OptionRole::CHANGE},
    {"--zero", "-Z", OptionRole::CHANGE},
    {"--new-chain", "-N", OptionRole::CHANGE},
    {"--delete-chain", "-X", OptionRole::CHANGE},
    {"--policy", "-P", OptionRole::CHANGE},
    {"--rename-chain", "-E", OptionRole::CHANGE},
    {"--check", "-C", OptionRole::ALONE},
    {"--list", "-L", OptionRole::ALONE},
    {"--list-rules", "-S", OptionRole::ALONE},
    {"--verbose", "-v", OptionRole::ALONE},
    {"--numeric", "-n", OptionRole::ALONE},
    {"--exact", "-x", OptionRole::ALONE},
    {"--help", "-h", OptionRole::ALONE},
    {"--version", "-V", OptionRole::ALONE},
    {"--wait", "-w", OptionRole::ALONE},
    {"--wait-interval", "-W", OptionRole::ALONE},
    {"--line-numbers", nullptr, OptionRole::ALONE},
    {"--modprobe", nullptr, OptionRole::ALONE},
    {"--table", "-t", OptionRole::ALONE},
    {"--ipv4", "-4", OptionRole::ALONE},
    {"--ipv6", "-6", OptionRole::ALONE},
    {"--source", "-s", OptionRole::RULE},
    {"--src", nullptr, OptionRole::RULE},
    {"--destination", "-d", OptionRole::RULE},
    {"--dst", nullptr, OptionRole::RULE},
    {"--protocol", "-p", OptionRole::RULE},
    {"--in-interface", "-i", OptionRole::RULE},
    {"--out-interface", "-o", OptionRole::RULE},
    {"--jump", "-j", OptionRole::RULE},
    {"--goto", "-g", OptionRole::RULE},
    {"--match", "-m", OptionRole::RULE},
    {"--set-counters", "-c", OptionRole::RULE},
    {"--fragment", "-f", OptionRole::RULE},
};

}  // namespace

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

int table_index(std::string_view name) {
  for (int t = 0; t < TABLE_COUNT; t++)
    if (name == kTables[t]) return t;
  return -1;
}

OptionRole option_role(std::string_view word) {
  for (const auto &o : kOptions) {
    if (o.short_name && word == o.short_name) return o.role;
    if (word == o.long_name) return o.role == OptionRole::CHANGE ? OptionRole::ALONE : o.role;
  }
  return OptionRole::NONE;
}

namespace {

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

// Whether `word` is a start of the long name of one of iptables' own
// options: getopt takes any start that no other name shares ("--out" is
// --out-interface, "--jum" is --jump).
bool starts_an_option_name(std::string_view word) {
  for (const auto &o : kOptions) {
    std::string_view n(o.long_name);
    if (word.size() < n.size() && n.compare(0, word.size(), word) == 0) return true;
  }
  return false;
}

// An address of -s or -d as iptables keeps it: the network (address and
// mask) and its prefix length. False for a text iptables would read
// otherwise than it looks (a name, which may stand for several addresses;
// "010.1", which it reads as octal and short) or as several rules (a
// list).
bool read_address(std::string_view text, bool negated, ValueMatch *m) {
  m->state = ValueMatch::UNKNOWN;
  m->negated = negated;
  size_t slash = text.find('/');
  uint32_t address, mask;
  if (!parse_ipv4_host_order(std::string(text.substr(0, slash)).c_str(), &address)) return false;
  unsigned length = 32;
  if (slash != std::string_view::npos) {
    std::string after(text.substr(slash + 1));
    if (is_port(after.c_str())) {  // a decimal number written as iptables reads it
      length = static_cast<unsigned>(atoi(after.c_str()));
      if (length > 32) return false;
    } else if (parse_ipv4_host_order(after.c_str(), &mask) && (~mask & (~mask + 1)) == 0) {
      length = 0;
      while (length < 32 && (mask & (0x80000000u >> length))) length++;
    } else {
      return false;
    }
  }
  mask = length ? ~uint32_t(0) << (32 - length) : 0;
  // A match of every address is no match: iptables-save leaves it out.
  if (length == 0 && !negated) {
    m->state = ValueMatch::NONE;
    return true;
  }
  if (length == 0) return true;  // "! -s 0.0.0.0/0": kept, spelled as the caller chose
  m->state = ValueMatch::KNOWN;
  m->first = address & mask;
  m->last = length;
  return true;
}

// A port or range of --sport or --dport: decimal numbers only, since
// iptables reads "080" as octal and names through the services file.
ValueMatch port_match(std::string_view text, bool negated) {
  ValueMatch m;
  m.state = ValueMatch::UNKNOWN;
  m.negated = negated;
  size_t colon = text.find(':');
  std::string first(text.substr(0, colon));
  std::string last(colon == std::string_view::npos ? first : text.substr(colon + 1));
  if (!is_port(first.c_str()) || !is_port(last.c_str())) return m;
  m.first = static_cast<uint32_t>(atoi(first.c_str()));
  m.last = static_cast<uint32_t>(atoi(last.c_str()));
  if (m.first > m.last) return m;
  // Every port is no match: iptables-save leaves it out.
  m.state = m.first == 0 && m.last == 65535 && !negated ? ValueMatch::NONE : ValueMatch::KNOWN;
  return m;
}

}  // namespace

RuleForm rule_form(std::string_view args) {
  // Options this program's rules use: those taking one value, two values,
  // none.
  static const WordSet kOne{"--state",     "--dports",    "--src-range",  "--dst-range",
                            "--set-mark",  "--set-xmark", "--to",         "--to-destination",
                            "--timestart", "--timestop",  "--weekdays",   "--mac-source",
                            "--string",    "--algo",      "--reject-with"};
  static const WordSet kTwo{"--tcp-flags", "--match-set"};
  static const WordSet kTargets{"ACCEPT", "DROP", "RETURN", "MARK",  "MASQUERADE",
                                "DNAT",   "SNAT", "TCPMSS", "REJECT"};
  // iptables' own options in both spellings, and the ports of tcp and udp.
  static const WordSet kIn{"-i", "--in-interface"}, kOut{"-o", "--out-interface"};
  static const WordSet kJump{"-j", "--jump"}, kGoTo{"-g", "--goto"};
  static const WordSet kProtocol{"-p", "--protocol"}, kMatch{"-m", "--match"};
  static const WordSet kSource{"-s", "--source", "--src"};
  static const WordSet kDestination{"-d", "--destination", "--dst"};
  static const WordSet kSourcePort{"--sport", "--source-port"};
  static const WordSet kDestinationPort{"--dport", "--destination-port"};
  RuleForm f;
  std::vector<std::string_view> w = words_of(args);
  size_t command_at = w.size(), command_words = 0;
  bool own = true, negate = false;
  // Whether --sport and --dport are those of tcp or udp: with another
  // match, iptables may read them as that match's options ("-m multiport
  // --dport 80" is saved as "-m multiport --dports 80").
  bool plain_ports = true;
  // A word iptables may read as one of its options in another spelling:
  // "-jDROP", "--jump=DROP", "--jum", or "--" (the options end there).
  auto note_unknown = [&f](std::string_view a) {
    if (a.size() > 1 && a[0] == '-' &&
        (a[1] != '-'
             ? a.size() > 2
             : a.size() == 2 || a.find('=') != std::string_view::npos || starts_an_option_name(a)))
      f.readable = false;
  };
  for (size_t i = 0; i < w.size(); i++) {
    std::string_view a = w[i];
    if (a.size() == 2 && a[0] == '-' && strchr("AIDFNXERZP", a[1])) {
      f.command = a[1];
      command_at = i;
      if (i + 1 < w.size() && w[i + 1][0] != '-' && w[i + 1] != "!") f.chain = w[++i];
      if (i + 1 < w.size() && strchr("IDR", f.command) &&
          w[i + 1].find_first_not_of("0123456789") == std::string_view::npos) {
        f.numbered = true;
        f.number = strtoul(std::string(w[++i]).c_str(), nullptr, 10);
      }
      command_words = i + 1 - command_at;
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
      note_unknown(a);
      continue;
    }
    if (kIn.contains(a) || kOut.contains(a)) {
      bool in = kIn.contains(a);
      (in ? f.has_in : f.has_out) = true;
      (in ? f.not_in : f.not_out) = negated;
      (in ? f.in : f.out) = w[++i];
      continue;
    }
    if (kJump.contains(a) || kGoTo.contains(a)) {
      f.go = kGoTo.contains(a);
      f.target = w[++i];
      own = own && !f.go && kTargets.contains(f.target) && !negated;
      continue;
    }
    if (kProtocol.contains(a)) {
      f.protocol = protocol_number(w[++i]);
      own = own && f.protocol >= 0 && !negated;
      continue;
    }
    if (kSource.contains(a) || kDestination.contains(a)) {
      ValueMatch &m = kSource.contains(a) ? f.source : f.destination;
      if (!read_address(w[++i], negated, &m)) f.readable = false;
      continue;
    }
    if (kSourcePort.contains(a) || kDestinationPort.contains(a)) {
      ValueMatch &m = kSourcePort.contains(a) ? f.source_port : f.destination_port;
      m = port_match(w[++i], negated);
      continue;
    }
    if (kMatch.contains(a)) {
      std::string_view match = w[++i];
      plain_ports = plain_ports && (match == "tcp" || match == "udp");
      continue;
    }
    bool one = kOne.contains(a), two = kTwo.contains(a);
    if (one || (two && i + 2 < w.size())) {
      i += two ? 2 : 1;
      continue;
    }
    own = own && a == "--clamp-mss-to-pmtu" && !negated;
    note_unknown(a);
  }
  f.own = own && !negate;
  if (!plain_ports) f.source_port.state = f.destination_port.state = ValueMatch::UNKNOWN;
  for (size_t i = 0; i < w.size(); i++) {
    if (i >= command_at && i < command_at + command_words) continue;
    if (!f.words.empty()) f.words += ' ';
    f.words += w[i];
  }
  return f;
}

bool certainly_differ(const RuleForm &a, const RuleForm &b) {
  if (a.any || b.any) return false;
  auto iface_differs = [](bool has_a, bool not_a, const std::string &a_name, bool has_b, bool not_b,
                          const std::string &b_name) {
    if (has_a != has_b) return (has_a ? a_name : b_name) != "+";
    if (!has_a) return false;
    if (not_a != not_b) return true;
    return a_name != b_name && a_name.find('+') == std::string::npos &&
           b_name.find('+') == std::string::npos;
  };
  // A value a form does not match on is known for certain when all of its
  // words were read: for addresses (iptables' own options, in front in a
  // saved rule) when it is exact or readable, for ports when it is this
  // program's own form.
  auto value_differs = [](const ValueMatch &x, bool x_whole, const ValueMatch &y, bool y_whole) {
    if (x.state == ValueMatch::UNKNOWN || y.state == ValueMatch::UNKNOWN) return false;
    if ((x.state == ValueMatch::NONE && !x_whole) || (y.state == ValueMatch::NONE && !y_whole))
      return false;
    if (x.state != y.state) return true;
    return x.state == ValueMatch::KNOWN &&
           (x.negated != y.negated || x.first != y.first || x.last != y.last);
  };
  if (iface_differs(a.has_in, a.not_in, a.in, b.has_in, b.not_in, b.in)) return true;
  if (iface_differs(a.has_out, a.not_out, a.out, b.has_out, b.not_out, b.out)) return true;
  if (a.protocol >= 0 && b.protocol >= 0 && a.protocol != b.protocol) return true;
  if (a.target != b.target || a.go != b.go) return true;
  const bool a_read = a.exact || a.readable, b_read = b.exact || b.readable;
  if (value_differs(a.source, a_read, b.source, b_read) ||
      value_differs(a.destination, a_read, b.destination, b_read))
    return true;
  return value_differs(a.source_port, a.own, b.source_port, b.own) ||
         value_differs(a.destination_port, a.own, b.destination_port, b.own);
}

namespace {

bool is_builtin_chain(std::string_view chain) {
  static const WordSet kBuiltin{"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"};
  return kBuiltin.contains(chain);
}

// The hook of a built-in chain, in the order iptables lists their policies.
int hook_of(std::string_view chain) {
  static const char *const kHooks[] = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING"};
  for (int h = 0; h < 5; h++)
    if (chain == kHooks[h]) return h;
  return -1;
}

}  // namespace

bool listed_rules(const std::string &listing, const std::vector<int> &tables, ChainRules *rules) {
  rules->clear();
  size_t at = 0;          // the table whose listing this is
  int last_hook = -1;     // of the policy line before, -1 after any other line
  bool any_line = false;  // a line came before
  for (size_t pos = 0; pos < listing.size();) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string_view l(listing.data() + pos, end - pos);
    pos = end + 1;
    // iptables-nft's warnings are comments.
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string_view> w = words_of(l);
    if (w.size() < 2 || (w[0] != "-P" && w[0] != "-N" && w[0] != "-A")) return false;
    if (w[0] == "-P") {
      int hook = hook_of(w[1]);
      if (hook < 0) return false;
      // A table's policies come first, in the order of their hooks.
      if (any_line && (last_hook < 0 || hook <= last_hook) && ++at == tables.size()) return false;
      last_hook = hook;
    } else {
      last_hook = -1;
    }
    if (tables.empty()) return false;
    any_line = true;
    const std::string key = std::string(kTables[tables[at]]) + ' ' + std::string(w[1]);
    if (w[0] != "-A") {
      (*rules)[key];
      continue;
    }
    RuleForm f = rule_form(l);
    // The rule's words as they stand: a quoted value keeps its spaces.
    size_t after = 3 + f.chain.size() + 1;
    f.words = after < l.size() ? std::string(l.substr(after)) : std::string();
    f.exact = true;
    (*rules)[key].push_back(std::move(f));
  }
  return at + 1 == tables.size() || (tables.empty() && listing.empty());
}

namespace {

// Takes out of `chain` the rule that delete `d` removed. Where more than
// one rule could be it, each place between the first and the last of them
// holds the rule before it or the one after it: unknown.
bool take_rule(std::vector<RuleForm> *chain, const RuleForm &d) {
  std::vector<RuleForm> &c = *chain;
  size_t first = c.size(), last = 0;
  for (size_t i = 0; i < c.size(); i++)
    if (!certainly_differ(c[i], d)) {
      first = std::min(first, i);
      last = i;
    }
  if (first == c.size()) return false;
  std::vector<RuleForm> left;
  left.reserve(c.size() - 1);
  for (size_t p = 0; p + 1 < c.size(); p++) {
    if (p < first) {
      left.push_back(std::move(c[p]));
    } else if (p >= last) {
      left.push_back(std::move(c[p + 1]));
    } else {
      RuleForm unknown;
      unknown.any = true;
      left.push_back(std::move(unknown));
    }
  }
  c = std::move(left);
  return true;
}

// Renames jumps and gotos to chain `from` in `f`, in its words too: those
// of a saved rule as iptables-save then shows them.
void rename_target(RuleForm *f, const std::string &from, const std::string &to) {
  if (f->any || f->target != from) return;
  f->target = to;
  std::vector<std::string_view> w = words_of(f->words);
  for (size_t i = w.size(); i-- > 1;) {
    if (w[i] != from) continue;
    if (w[i - 1] != "-j" && w[i - 1] != "-g" && w[i - 1] != "--jump" && w[i - 1] != "--goto")
      continue;
    f->words.replace(static_cast<size_t>(w[i].data() - f->words.data()), w[i].size(), to);
    return;
  }
}

}  // namespace

// Moves `rules` on by a line that went in.
bool apply_line(ChainRules *rules, int table, const std::string &args) {
  RuleForm f = rule_form(args);
  const std::string prefix = std::string(kTables[table]) + ' ';
  const std::string key = prefix + f.chain;
  auto found = rules->find(key);
  const bool named = !f.chain.empty();
  // A built-in chain is there wherever its table is.
  const bool there = named && (found != rules->end() || is_builtin_chain(f.chain));
  auto each_chain = [&](auto act) {
    for (auto it = rules->lower_bound(prefix);
         it != rules->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
      it = act(it);
  };
  switch (f.command) {
    case 'A':
      if (!there) return false;
      (*rules)[key].push_back(std::move(f));
      return true;
    case 'I': {
      if (!there) return false;
      std::vector<RuleForm> &chain = (*rules)[key];
      size_t at = f.numbered ? f.number : 1;
      if (at == 0 || at > chain.size() + 1) return false;
      chain.insert(chain.begin() + (at - 1), std::move(f));
      return true;
    }
    case 'R': {
      if (!there || !f.numbered) return false;
      std::vector<RuleForm> &chain = (*rules)[key];
      if (f.number == 0 || f.number > chain.size()) return false;
      chain[f.number - 1] = std::move(f);
      return true;
    }
    case 'D': {
      if (!there) return false;
      std::vector<RuleForm> &chain = (*rules)[key];
      if (!f.numbered) return take_rule(&chain, f);
      if (f.number == 0 || f.number > chain.size()) return false;
      chain.erase(chain.begin() + (f.number - 1));
      return true;
    }
    case 'F':
      if (!named) {
        each_chain([](ChainRules::iterator it) {
          it->second.clear();
          return ++it;
        });
        return true;
      }
      if (!there) return false;
      (*rules)[key].clear();
      return true;
    case 'X':
      if (!named) {
        each_chain([&](ChainRules::iterator it) {
          return is_builtin_chain(std::string_view(it->first).substr(prefix.size()))
                     ? ++it
                     : rules->erase(it);
        });
        return true;
      }
      if (found == rules->end() || is_builtin_chain(f.chain)) return false;
      rules->erase(found);
      return true;
    case 'N':
      if (!named || found != rules->end() || is_builtin_chain(f.chain)) return false;
      (*rules)[key];
      return true;
    case 'E': {
      const std::string to(f.words.substr(0, f.words.find(' ')));
      if (found == rules->end() || is_builtin_chain(f.chain) || to.empty() ||
          is_builtin_chain(to) || rules->count(prefix + to))
        return false;
      std::vector<RuleForm> moved = std::move(found->second);
      rules->erase(found);
      (*rules)[prefix + to] = std::move(moved);
      each_chain([&](ChainRules::iterator it) {
        for (RuleForm &r : it->second) rename_target(&r, f.chain, to);
        return ++it;
      });
      return true;
    }
    default:  // counters and policies change no rule
      return true;
  }
}

}  // namespace cmd_runner_parts
