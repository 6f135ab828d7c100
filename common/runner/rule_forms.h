// What an iptables line, or a rule of an iptables-save listing, says about
// its rule: the batch runner's model of the rules in place. Pure functions
// of text, with no process or kernel behind them.
//
//   rule_form(args)          the form of one line's words (no "iptables")
//   certainly_differ(a, b)   two forms that can never be one rule
//   chain_rules(saved)       the chains and rule forms of a listing
//   apply_line(&rules, t, a) the rules moved on by a line that went in
//   ChainSet                 the chains a run of lines may change
//   same_rules(a, b, chains) whether two sets of rules are alike there
//
// A saved rule's form is exact: iptables-save writes every rule in one
// spelling of its own, so two saved rules are one rule exactly when their
// words after the chain are equal. A line's form is in its caller's
// spelling ("-s 10.0.0.1" is saved as "-s 10.0.0.1/32", "--dport 80" as
// "-p tcp -m tcp --dport 80") and is compared with others by what it says
// for certain: chain, interfaces, protocol, target, addresses and ports.
#ifndef GW_RULE_FORMS_H
#define GW_RULE_FORMS_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cmd_runner_parts {

// The iptables tables, by the index the batch queues use.
extern const char *const kTables[5];
enum { TABLE_COUNT = 5 };

// A fixed set of option or target words; a lookup costs one hash, however
// long the list (every word of every queued line is looked up).
class WordSet {
 public:
  WordSet(std::initializer_list<const char *> words) : words_(words.begin(), words.end()) {}
  bool contains(std::string_view word) const { return words_.count(word) != 0; }

 private:
  std::unordered_set<std::string_view> words_;  // views of string literals
};

// The words of a line, as views into it.
std::vector<std::string_view> words_of(std::string_view text);

// What a rule matches in one of its values (-s, -d, --sport, --dport):
// NONE when it does not look at it, KNOWN with the value as iptables keeps
// it (a network, a port range), UNKNOWN when the words do not tell for
// certain (a name, a spelling iptables reads otherwise than it looks).
struct ValueMatch {
  enum State : unsigned char { NONE, KNOWN, UNKNOWN } state = NONE;
  bool negated = false;
  uint32_t first = 0, last = 0;  // a network: address and prefix length; ports: the range
};

// What a queued (or saved) iptables line says about its rule.
struct RuleForm {
  char command = 0;       // A I D F N X E R Z P
  std::string chain;      // empty: none named
  bool numbered = false;  // names a rule by its number
  size_t number = 0;      // that number (from 1)
  // The words after the command, chain and number: the rule (for -E the
  // new name). iptables-save's own spelling when `exact`.
  std::string words;
  bool exact = false;
  // A rule not known: one of those that a delete which could take either
  // may have left in its place. Never differs, never exact.
  bool any = false;
  bool own = false;  // only options this program writes
  // False when a word may mean to iptables an option this model reads, in
  // a spelling it does not read (an abbreviation, "--jump=X", "-jX"), or
  // the line may make more than one rule (-s a,b; a name that resolves to
  // several addresses): such a line runs alone.
  bool readable = true;
  bool has_in = false, not_in = false, has_out = false, not_out = false;
  std::string in, out;
  int protocol = 0;  // 0 any, -1 one not known here
  std::string target;
  bool go = false;  // -g: the target is a chain gone to, not jumped to
  ValueMatch source, destination, source_port, destination_port;
};

RuleForm rule_form(std::string_view args);

// True when the two rules are certainly not equal: two exact forms differ
// in their words; otherwise they differ in an interface, the protocol, a
// target, an address or a port.
bool certainly_differ(const RuleForm &a, const RuleForm &b);

// The rules of each chain by "table chain", as their forms; a chain not
// there does not exist.
using ChainRules = std::map<std::string, std::vector<RuleForm>>;

bool is_builtin_chain(std::string_view chain);

// The chains and rules of an iptables-save listing.
ChainRules chain_rules(const std::string &saved);

// Moves `rules` on by a line of table `table` that went in. False when the
// line could not have gone in on these rules (a delete that finds no rule
// it could take, a rule number beyond the chain's end, a chain that is not
// there); the rules are then left as they were.
bool apply_line(ChainRules *rules, int table, const std::string &args);

// The chains that a run of lines may change, by "table chain": those the
// lines name (both names of a rename, the chains jumped to) and every
// chain of a table where a line names none (-F, -X, -Z alone) or renames
// one (the jumps to it are renamed wherever they are).
class ChainSet {
 public:
  void add_line(int table, const RuleForm &line);
  bool has(const std::string &key) const;

 private:
  std::set<std::string> chains_;
  std::set<std::string> tables_;
};

// How alike two sets of rules are in the chains of `chains`: NO when they
// certainly differ (a chain there in one and not in the other, another
// number of rules, two rules that certainly differ), EXACTLY when every
// rule of both is an exact form equal to its counterpart, MAYBE otherwise.
// A built-in chain is there in every table that is, with no rules until
// one is added.
enum class Alike { NO, MAYBE, EXACTLY };
Alike same_rules(const ChainRules &a, const ChainRules &b, const ChainSet &chains);

}  // namespace cmd_runner_parts

#endif
