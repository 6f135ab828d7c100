#include "fw_line_scenes.h"

#include <gtest/gtest.h>

#include "devbox.h"
#include "fw_scenes.h"

namespace fw_line_scenes {

namespace {

using fw_scenes::Rng;

struct Chain {
  const char *table, *name;
  std::vector<std::string> targets;
};

// The scene's chains: pf, nf and mf are there from the start; pf2 (no jump
// leads to it) only now and then, so that lines on it are refused, and it
// is made and removed by lines.
const Chain kChains[] = {
    {"filter", "pf", {"ACCEPT", "DROP", "RETURN", "REJECT"}},
    {"nat", "nf", {"RETURN", "ACCEPT", "DNAT --to-destination 192.168.1.10"}},
    {"mangle", "mf", {"MARK --set-mark 5", "RETURN", "DROP"}},
    {"filter", "pf2", {"ACCEPT", "DROP"}},
};
const int kChainCount = sizeof kChains / sizeof kChains[0];
const Chain &kSecondFilterChain = kChains[kChainCount - 1];

// A rule of the scene, in parts that a replacement changes one at a time.
struct Rule {
  const Chain *chain;
  std::string address;  // "-s" or "-d", or "" for none
  int host = 1;         // 10.0.0.host
  std::string proto;    // "tcp" or "udp", or "" for no port
  std::string port_option;
  int port = 80;
  std::string in;  // "-i ethN" or ""
  std::string target;
};

std::string rule_words(const Rule &r) {
  std::string text;
  if (!r.address.empty()) text += r.address + " 10.0.0." + std::to_string(r.host) + " ";
  if (!r.in.empty()) text += r.in + " ";
  if (!r.proto.empty())
    text += "-p " + r.proto + " " + r.port_option + " " + std::to_string(r.port) + " ";
  return text + "-j " + r.target;
}

std::string iptables(const Chain &c, const std::string &rest) {
  std::string table = c.table == std::string("filter") ? "" : std::string(" -t ") + c.table;
  return "iptables" + table + " " + rest;
}

std::string line(const char *op, const Rule &r) {
  return iptables(*r.chain, std::string(op) + " " + r.chain->name + " " + rule_words(r));
}

const std::vector<int> kPorts = {80, 81, 443};

Rule random_rule(Rng &rng, const Chain &chain) {
  Rule r;
  r.chain = &chain;
  // Most rules have an address or a port for a replacement to change.
  int shape = rng.below(10);
  if (shape < 7) {
    r.address = rng.chance(70) ? "-s" : "-d";
    r.host = 1 + rng.below(4);
  }
  if (shape >= 4) {
    r.proto = rng.chance(70) ? "tcp" : "udp";
    r.port_option = rng.chance(70) ? "--dport" : "--sport";
    r.port = rng.pick(kPorts);
  }
  if (rng.chance(15)) r.in = rng.chance(50) ? "-i eth1" : "-i eth2";
  r.target = rng.pick(chain.targets);
  return r;
}

// The same rule with another address or another port.
Rule replaced(Rng &rng, Rule r) {
  bool by_port = r.address.empty() || (!r.proto.empty() && rng.chance(50));
  if (by_port) {
    if (r.proto.empty()) {
      r.proto = "tcp";
      r.port_option = "--dport";
    }
    int port = r.port;
    while (port == r.port) port = rng.pick(kPorts);
    r.port = port;
  } else {
    r.host = 1 + (r.host + rng.below(3)) % 4;
  }
  return r;
}

// What the scene's lines know of the rules: those in place and those added
// since, for deletes and replacements that find them. Refusals are not
// followed: a line of a rule that is not there is a case too.
struct Known {
  std::vector<Rule> rules;
  bool second_chain = false;  // pf2 is there

  void add(const Rule &r) { rules.push_back(r); }
  void remove(const Rule &r) {
    for (size_t i = 0; i < rules.size(); i++)
      if (rules[i].chain == r.chain && rule_words(rules[i]) == rule_words(r)) {
        rules.erase(rules.begin() + static_cast<long>(i));
        return;
      }
  }
  void flush(const Chain &c) {
    for (size_t i = rules.size(); i-- > 0;)
      if (rules[i].chain == &c) rules.erase(rules.begin() + static_cast<long>(i));
  }
};

const Chain &random_chain(Rng &rng, const Known &known) {
  // pf2 mostly when it is there, now and then when it is not.
  int n = rng.below(kChainCount + 1);
  if (n >= kChainCount - 1)
    return known.second_chain || rng.chance(20) ? kSecondFilterChain : kChains[0];
  return kChains[n];
}

// A line the runner's iptables refuses, or one it warns about and takes.
std::string odd_line(Rng &rng, const Known &known) {
  const Chain &c = random_chain(rng, known);
  const std::string chain = c.name;
  switch (rng.below(7)) {
    case 0:
      return iptables(c, "-A nochain -s 10.0.0.1 -j " + c.targets[0]);
    case 1:
      return iptables(c, "-A " + chain + " -m nosuchmatch -j " + c.targets[0]);
    case 2:
      return iptables(c, "-A " + chain + " -p tcp --dport 70000 -j " + c.targets[0]);
    case 3:
      return iptables(c, "-A " + chain + " -s 10.0.0.1 -j NOSUCH");
    case 4:
      return iptables(c, "-D nochain -s 10.0.0.1 -j " + c.targets[0]);
    case 5:  // never matches: iptables warns and adds it
      return iptables(
          c, "-A " + chain + " -m iprange --src-range 10.0.0.9-10.0.0.1 -j " + c.targets[0]);
    default:
      return iptables(c, "-I " + chain + " 99 -s 10.0.0.1 -j " + c.targets[0]);
  }
}

// Where a line's error output goes, now and then not to the program's.
std::string redirection(Rng &rng) {
  int n = rng.below(100);
  return n < 8 ? " 2>/dev/null" : n < 13 ? " 2>&1" : n < 16 ? " >/dev/null" : "";
}

void add_lines(Rng &rng, Known *known, std::vector<std::string> *lines) {
  const int kind = rng.below(100);
  if (kind < 18) {  // an add, now and then of a rule that is there
    Rule r = !known->rules.empty() && rng.chance(20) ? rng.pick(known->rules)
                                                     : random_rule(rng, random_chain(rng, *known));
    lines->push_back(line("-A", r) + redirection(rng));
    known->add(r);
  } else if (kind < 26) {  // an insert, at the head or second
    Rule r = random_rule(rng, random_chain(rng, *known));
    std::string at = rng.chance(50) ? "" : " 2";
    lines->push_back(
        iptables(*r.chain, std::string("-I ") + r.chain->name + at + " " + rule_words(r)) +
        redirection(rng));
    known->add(r);
  } else if (kind < 40 && !known->rules.empty()) {  // a delete of a rule there
    Rule r = rng.pick(known->rules);
    lines->push_back(line("-D", r) + redirection(rng));
    known->remove(r);
  } else if (kind < 45) {  // a delete, mostly of a rule not there
    lines->push_back(line("-D", random_rule(rng, random_chain(rng, *known))) + redirection(rng));
  } else if (kind < 65 && !known->rules.empty()) {
    // A replacement: the rule deleted, one with another address or port
    // added (or inserted) in its stead.
    Rule old = rng.pick(known->rules);
    Rule now = replaced(rng, old);
    lines->push_back(line("-D", old));
    lines->push_back(rng.chance(70) ? line("-A", now) : line("-I", now));
    known->remove(old);
    known->add(now);
  } else if (kind < 70) {
    const Chain &c = random_chain(rng, *known);
    lines->push_back(iptables(c, std::string("-F ") + c.name));
    known->flush(c);
  } else if (kind < 75) {
    bool make = rng.chance(50);
    lines->push_back(std::string("iptables ") + (make ? "-N " : "-X ") + kSecondFilterChain.name);
    if (make) known->second_chain = true;
  } else if (kind < 85) {
    lines->push_back(odd_line(rng, *known) + redirection(rng));
  } else if (kind < 90 && !known->rules.empty()) {  // the answer is read: the queue goes first
    lines->push_back(line("-C", rng.pick(known->rules)));
  } else if (kind < 95) {
    lines->push_back(rng.chance(50) ? "=1own message " + std::to_string(lines->size())
                                    : "=2own error " + std::to_string(lines->size()));
  } else {
    const Chain &c = random_chain(rng, *known);
    lines->push_back(
        iptables(c, std::string("-D ") + c.name + " " + std::to_string(1 + rng.below(3))));
  }
}

}  // namespace

LineScene empty_scene(const std::string &name) {
  LineScene s;
  s.name = name;
  s.in_place = {"iptables -N pf",           "iptables -A INPUT -j pf",
                "iptables -t nat -N nf",    "iptables -t nat -A PREROUTING -j nf",
                "iptables -t mangle -N mf", "iptables -t mangle -A FORWARD -j mf"};
  return s;
}

LineScene line_scene_from_seed(uint64_t seed) {
  Rng rng(seed);
  LineScene s = empty_scene("lines seed " + std::to_string(seed));
  Known known;
  if (rng.chance(40)) {
    s.in_place.push_back(std::string("iptables -N ") + kSecondFilterChain.name);
    known.second_chain = true;
  }
  for (int i = 0, n = 1 + rng.below(6); i < n; i++) {
    const Chain &c = kChains[rng.below(known.second_chain ? kChainCount : kChainCount - 1)];
    Rule r = random_rule(rng, c);
    s.in_place.push_back(line("-A", r));
    known.add(r);
  }
  for (int i = 0, n = 3 + rng.below(14); i < n; i++) add_lines(rng, &known, &s.lines);
  s.fault = fw_faults::fault_from_seed(seed, 4);
  return s;
}

std::string describe(const LineScene &s) {
  std::string text = "scene " + s.name + ":\n";
  for (const std::string &l : s.in_place) text += "  in place: " + l + "\n";
  for (const std::string &l : s.lines) text += "  line: " + l + "\n";
  std::string fault = fw_faults::describe(s.fault);
  if (!fault.empty()) text += "  restore fault: " + fault + "\n";
  return text;
}

void put_in_place(const LineScene &s) {
  std::string all = "set -e";
  for (const std::string &l : s.in_place) all += "; " + l;
  std::string out;
  if (devbox::run(all, &out) != 0)
    ADD_FAILURE() << "a line in place refused:\n" << describe(s) << out;
}

}  // namespace fw_line_scenes
