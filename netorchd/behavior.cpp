#include "behavior.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_signatures.h"
#include "cmd_runner.h"
#include "dispatcher.h"
#include "filters.h"
#include "rule_db.h"
#include "value_checks.h"

namespace {

// Time match of the behaviour rules (the tabs are part of the text).
const char kBehaviorTimeFormat[] = "-m time  --timestart\t%s\t--timestop %s ";

// The four texts that open every rule of a row: source range, time part,
// weekday prefix, day list.
struct RowMatch {
  char range[96];
  TimeMatch time;
};

enum RuleColumn { CLASS_RULES, SINGLE_APP_RULES };

// Fills `m` from the row; false when a value of the row fails its form.
bool build_row_match(const UserBehaviorRow &row, int index, RowMatch *m) {
  m->range[0] = '\0';
  const IpGroup &g = row.ip_group;
  if (g.has_range == 1) {
    if (!is_ipv4(g.ip_start) || !is_ipv4(g.ip_end)) {
      log_warning("UserBehavior row %d: address range is not valid; no rule", index + 1);
      return false;
    }
    snprintf(m->range, sizeof m->range, " -m iprange --src-range %s-%s ", g.ip_start, g.ip_end);
  }
  if (build_time_match(&row.time, kBehaviorTimeFormat, &m->time) != 0) {
    log_warning("UserBehavior row %d: time window is not valid; no rule", index + 1);
    return false;
  }
  return true;
}

// The rules for one application name; names are compared exactly, case
// included. The two columns differ only in the blanks after the chain name:
// a class rule has one more, and "qq" takes the class form in both.
void add_app_rules(const RowMatch &m, const char *name, RuleColumn column) {
  const char *R = m.range;
  const char *T = m.time.time_part;
  const char *W = m.time.weekday_prefix;
  const char *L = m.time.day_list;
  const char *blank = column == CLASS_RULES ? " " : "";
  if (strcmp(name, "xunlei") == 0) {
    run_cmd(
        "iptables -t mangle -A user_behavior %s%s %s %s %s -m set --match-set xunlei dst "
        "-j DROP",
        blank, R, T, W, L);
    return;
  }
  if (strcmp(name, "qq") == 0) {
    run_cmd(
        "iptables -t mangle -A user_behavior  %s %s %s %s  -m string --string 'QQ' --algo bm "
        "-m string --string 'CFNetwork' --algo bm  -j DROP",
        R, T, W, L);
    blank = " ";
  }
  run_cmd(
      "iptables -t mangle -A user_behavior %s%s %s %s %s  -m ndpi --%s  -j DROP > /dev/null "
      "2>&1",
      blank, R, T, W, L, name);
}

// The names of each class are read from the signature file once per run,
// however many rows name the class. A class keeps only the names it has:
// a full AppFeatureList is 110 KiB, and 500 rows may name 500 classes.
class ClassNames {
 public:
  const std::vector<std::string> &get(int class_id) {
    auto found = loaded_.find(class_id);
    if (found != loaded_.end()) return found->second;
    if (!scratch_) scratch_.reset(new AppFeatureList);
    load_app_features(scratch_.get(), class_id);
    std::vector<std::string> &names = loaded_[class_id];
    names.assign(scratch_->names, scratch_->names + scratch_->count);
    return names;
  }

 private:
  std::unique_ptr<AppFeatureList> scratch_;
  std::map<int, std::vector<std::string>> loaded_;
};

}  // namespace

void apply_user_behavior() {
  CmdBatch batch;
  std::unique_ptr<UserBehaviorList> rows(new UserBehaviorList);
  load_user_behaviors(rows.get());

  run_cmd("iptables -t mangle -F  user_behavior");

  ClassNames classes;
  for (int r = 0; r < rows->count; r++) {
    const UserBehaviorRow &row = rows->rows[r];
    if (row.rule_enable == 0) continue;
    fast_nat_off();

    RowMatch m;
    if (!build_row_match(row, r, &m)) continue;
    if (row.action != 0) continue;  // only blocking rows add rules

    if (row.all_class == 1) {
      const std::vector<std::string> &names = classes.get(row.class_id);
      for (size_t k = 0; k < names.size(); k++) {
        if (!is_app_name(names[k].c_str())) {
          log_warning("UserBehavior row %d: application name %zu of class %d is not valid; no rule",
                      r + 1, k + 1, row.class_id);
          continue;
        }
        add_app_rules(m, names[k].c_str(), CLASS_RULES);
      }
    } else {
      if (!is_app_name(row.app_infos)) {
        log_warning("UserBehavior row %d: application name is not valid; no rule", r + 1);
        continue;
      }
      add_app_rules(m, row.app_infos, SINGLE_APP_RULES);
    }
  }
}
