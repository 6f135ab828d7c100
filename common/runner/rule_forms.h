// What an iptables line, or a rule of an iptables-save listing, says about
// its rule: the batch runner's model of the rules in place. Pure functions
// of text, with no process or kernel behind them.
//
//   rule_form(args)          the form of one line's words (no "iptables")
//   certainly_differ(a, b)   two forms that can never be one rule
//   listed_rules(...)        the chains and rule forms of a listing
//   apply_line(&rules, t, a) the rules moved on by a line that went in
//
// A listed rule's form is exact: iptables lists every rule in one spelling
// of its own, with all of its words read. A line's form is in its caller's
// spelling ("-s 10.0.0.1" is listed as "-s 10.0.0.1/32", "--dport 80" as
// "-p tcp -m tcp --dport 80") and is compared with others by what it says
// for certain: chain, interfaces, protocol, target, addresses and ports.
#ifndef GW_RULE_FORMS_H
#define GW_RULE_FORMS_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace cmd_runner_parts {

// The iptables tables, by the index the batch queues use.
extern const char *const kTables[5];
enum { TABLE_COUNT = 5 };
// The index of table `name` in kTables, -1 for another name.
int table_index(std::string_view name);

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

// What a word is to iptables among its own options (not a match's or a
// target's): CHANGE, the short spelling of a command that changes a table
// (-A, -D, -N ...); ALONE, one that makes a batch run the line alone (a
// read or report such as -C, -L, -v, a wait, "--table", or a command in
// its long spelling, which the batch does not read); RULE, a part of the
// rule (-s, --jump ...); NONE, no option of iptables' own.
enum class OptionRole { NONE, CHANGE, ALONE, RULE };
OptionRole option_role(std::string_view word);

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
  // new name). iptables' own spelling when `exact`.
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

// True when the two rules are certainly not equal: they differ in an
// interface, the protocol, a target, an address or a port.
bool certainly_differ(const RuleForm &a, const RuleForm &b);

// The rules of each chain by "table chain", as their forms; a chain not
// there does not exist.
using ChainRules = std::map<std::string, std::vector<RuleForm>>;

// The chains and rules that "iptables -S" printed for each of `tables` (by
// index into kTables) in turn, one listing after another: each listing
// starts with the policies of its table's built-in chains, in the order of
// their hooks; comment lines are left out. False when the text cannot be
// split so.
bool listed_rules(const std::string &listing, const std::vector<int> &tables, ChainRules *rules);

// Moves `rules` on by a line of table `table` that went in. False when the
// line could not have gone in on these rules (a delete that finds no rule
// it could take, a rule number beyond the chain's end, a chain that is not
// there); the rules are then left as they were.
bool apply_line(ChainRules *rules, int table, const std::string &args);

}  // namespace cmd_runner_parts

#endif
