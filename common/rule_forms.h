// What an iptables line, or a rule of an iptables-save listing, says about
// its rule: the batch runner's model of the rules in place. Pure functions
// of text, with no process or kernel behind them.
//
//   rule_form(args)          the form of one line's words (no "iptables")
//   certainly_differ(a, b)   two forms that can never be one rule
//   chain_rules(saved)       the chains and rule forms of a listing
//   apply_line(&rules, t, a) the rules moved on by a line that went in
//   same_rules(a, b)         two sets of rules that look alike
#ifndef GW_RULE_FORMS_H
#define GW_RULE_FORMS_H

#include <stddef.h>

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

// What a queued (or saved) iptables line says about its rule.
struct RuleForm {
  char command = 0;       // A I D F N X E R Z P
  std::string chain;      // empty: none named
  bool numbered = false;  // names a rule by its number
  size_t number = 0;      // that number (from 1)
  bool own = false;       // only options this program writes
  bool has_in = false, not_in = false, has_out = false, not_out = false;
  std::string in, out;
  int protocol = 0;  // 0 any, -1 one not known here
  std::string target;
};

RuleForm rule_form(std::string_view args);

// True when the two rules are certainly not equal: they differ in an
// interface, the protocol or a target that has no other name.
bool certainly_differ(const RuleForm &a, const RuleForm &b);

// The rules of each chain by "table chain", as their forms; a chain not
// there does not exist.
using ChainRules = std::map<std::string, std::vector<RuleForm>>;

bool is_builtin_chain(std::string_view chain);

// The chains and rules of an iptables-save listing.
ChainRules chain_rules(const std::string &saved);

// Moves `rules` on by a line of table `table` that went in.
void apply_line(ChainRules *rules, int table, const std::string &args);

// Whether two sets of rules look alike: the same chains, each with as many
// rules, none of which certainly differs from its counterpart. A built-in
// chain is there in every table that is, with no rules until one is added.
bool same_rules(const ChainRules &a, const ChainRules &b);

}  // namespace cmd_runner_parts

#endif
