#include "query_commands.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "config_push.h"
#include "dev_info.h"
#include "dev_record.h"
#include "device_read.h"
#include "mib_table.h"
#include "snmp_access.h"
#include "station_upgrade.h"
#include "value_checks.h"
#include "wlan_group.h"

namespace {

// Single values set by number.
const InfoCode kCode17 = 17;          // -r
const InfoCode kCode18 = 18;          // -e
const InfoCode kSystemCommit = 22;    // makes the AP take the values of -l and -t
const InfoCode kCode26 = 26;          // -W
const size_t kFailureTextSize = 250;  // the library's failure and outcome texts

void LogText(const char *text) { syslog(LOG_INFO, "%s\n", text); }

DevRecord ZeroRecord() {
  DevRecord rec;
  memset(&rec, 0, sizeof rec);
  return rec;
}

// The AP's stored row. A row the AP itself was never stored into (inserted,
// but the full store did not follow) has no MAC, and pushing it would send
// empty settings.
bool LoadApRow(uint32_t serial, DevRecord &rec) {
  return LoadDevInfo(rec, serial) == 0 && rec.m_sn == serial && rec.m_dev_mac[0] != '\0';
}

void Push(const char *address, const DevRecord &rec, int commit_flag) {
  char failure[kFailureTextSize] = "";
  PushDevConfig(address, rec, failure, sizeof failure, commit_flag);
  if (failure[0]) LogText(failure);
}

void ReadAndStore(const QueryArgs &a) {
  DevRecord rec = ZeroRecord();
  if (GetDevInfo(a.address.c_str(), rec) == 0) SaveDevInfo(rec);
}

void PushStored(const QueryArgs &a, int commit_flag) {
  if (a.serial == 0 || a.config_ip.empty()) return;
  char why[160];
  // Checked before the push starts: the address is one of its last values.
  if (!is_ipv4(a.config_ip.c_str())) {
    LogText("-C: not an IPv4 address; nothing sent");
    return;
  }
  DevRecord rec = ZeroRecord();
  if (!LoadApRow(a.serial, rec)) {
    snprintf(why, sizeof why, "AP %lu: no stored row; nothing sent",
             static_cast<unsigned long>(a.serial));
    LogText(why);
    return;
  }
  if (rec.m_wlan_group_id[0] == '\0') {
    snprintf(why, sizeof why, "AP %lu: its row names no WLAN group; nothing sent",
             static_cast<unsigned long>(a.serial));
    LogText(why);
    return;
  }
  SetRecordField(rec.m_dev_configip, a.config_ip.c_str());
  Push(a.address.c_str(), rec, commit_flag);
}

void PushCommit(const QueryArgs &a) { PushStored(a, 1); }
void PushNoCommit(const QueryArgs &a) { PushStored(a, 0); }

void AssignGroup(const QueryArgs &a) {
  int group_id = atoi(a.wlan_group_id.c_str());
  if (a.serial == 0 || a.wlan_group_id.empty() || group_id < 1) return;
  char why[160];
  DevRecord rec = ZeroRecord();
  DevRecord group = ZeroRecord();
  if (!LoadApRow(a.serial, rec)) {
    snprintf(why, sizeof why, "AP %lu: no stored row; WLAN group %d not assigned",
             static_cast<unsigned long>(a.serial), group_id);
    LogText(why);
    return;
  }
  if (LoadWlanGroupInfo(group, group_id) != 0) {
    snprintf(why, sizeof why, "WLAN group %d could not be loaded; AP %lu not changed", group_id,
             static_cast<unsigned long>(a.serial));
    LogText(why);
    return;
  }
  // A group without a name is no group; applying it would store empty SSIDs
  // and keys.
  if (group.m_wlan_group_name[0] == '\0') {
    snprintf(why, sizeof why, "WLAN group %d does not exist; AP %lu not changed", group_id,
             static_cast<unsigned long>(a.serial));
    LogText(why);
    return;
  }
  ApplyGroupToDevInfo(rec, group);
  SetRecordField(rec.m_dev_configip, a.address.c_str());
  // The group's number ("03" is stored as 3).
  SetRecordField(rec.m_wlan_group_id, std::to_string(group_id).c_str());
  UpdateDevInfoWithGroup(rec, a.serial);
  // An AP that is offline gets its group from apctld when it comes back.
  if (atoi(rec.m_dev_status) == 1) Push(a.address.c_str(), rec, 0);
}

void Upgrade(const QueryArgs &a) {
  char outcome[kFailureTextSize] = "";
  StartDevUpgrade(a.address.c_str(), a.upgrade_server.c_str(), a.upgrade_file.c_str(), outcome,
                  sizeof outcome);
  if (outcome[0]) LogText(outcome);
}

void SetCode17(const QueryArgs &a) { SnmpSetByCode(a.address.c_str(), kCode17, "1"); }
void SetCode18(const QueryArgs &a) { SnmpSetByCode(a.address.c_str(), kCode18, "1"); }
void SetCode26(const QueryArgs &a) {
  SnmpSetByCode(a.address.c_str(), kCode26, a.code26_value.c_str());
}

// Only the values given are set: a SET of an absent one would erase what
// the AP has (an empty group name, timed reboot off).
void SetGivenThenCommit(const std::string &address,
                        std::initializer_list<std::pair<InfoCode, const std::string *>> values) {
  bool sent = false;
  for (const auto &v : values) {
    if (v.second->empty()) continue;
    SnmpSetByCode(address.c_str(), v.first, v.second->c_str());
    sent = true;
  }
  if (sent) SnmpSetByCode(address.c_str(), kSystemCommit, "1");
}

void SetNames(const QueryArgs &a) {
  SetGivenThenCommit(
      a.address, {{INFO_TYPE_SYS_GROUPNAME, &a.group_name}, {INFO_TYPE_SYS_DEVNAME, &a.dev_name}});
}

void SetTimedReboot(const QueryArgs &a) {
  SetGivenThenCommit(a.address, {{INFO_TYPE_SYS_TIMEREBOOT_ENABLE, &a.reboot_enable},
                                 {INFO_TYPE_SYS_TIMEREBOOT, &a.reboot_time}});
}

void ListStations(const QueryArgs &a) {
  std::unique_ptr<StaList> list(new StaList());
  if (GetDevStaList(a.address.c_str(), *list) != 0) return;
  int count = list->m_sta_count < kMaxStations ? list->m_sta_count : kMaxStations;
  for (int i = 0; i < count; i++) {
    const StaRecord &s = list->m_sta_list[i];
    printf("%s+%s+%s\n", StationLineField(s.m_sta_mac).c_str(),
           StationLineField(s.m_sta_onlinetime).c_str(), StationLineField(s.m_sta_text).c_str());
  }
  fflush(stdout);
}

void Nothing(const QueryArgs &) {}

const struct {
  QueryCommand command;
  void (*run)(const QueryArgs &);
} kCommands[] = {
    {QueryCommand::kReadAndStore, ReadAndStore},
    {QueryCommand::kPushCommit, PushCommit},
    {QueryCommand::kPushNoCommit, PushNoCommit},
    {QueryCommand::kSetCode17, SetCode17},
    {QueryCommand::kSetCode18, SetCode18},
    {QueryCommand::kUpgrade, Upgrade},
    {QueryCommand::kSetNames, SetNames},
    {QueryCommand::kListStations, ListStations},
    {QueryCommand::kNothing, Nothing},
    {QueryCommand::kAssignGroup, AssignGroup},
    {QueryCommand::kSetTimedReboot, SetTimedReboot},
    {QueryCommand::kSetCode26, SetCode26},
};

// The command of parsed arguments. Nothing runs without a command or an AP
// address: "Need Param" is logged instead.
void RunQuery(const QueryArgs &args) {
  if (args.command == QueryCommand::kNone || args.address.empty()) {
    LogText("Need Param");
    return;
  }
  for (const auto &c : kCommands)
    if (c.command == args.command) c.run(args);
}

}  // namespace

std::string StationLineField(const char *text) {
  std::string out(text);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

void RunApQuery(int argc, const char *const *argv) {
  QueryArgs args;
  std::string refusal;
  if (!ParseQueryArgs(argc, argv, &args, &refusal)) {
    LogText(refusal.c_str());
    return;
  }
  RunQuery(args);
}
