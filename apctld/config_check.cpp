#include "config_check.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <memory>

#include "ap_context.h"
#include "config_push.h"
#include "dev_info.h"
#include "dev_record.h"
#include "text_conv.h"
#include "wlan_group.h"

namespace {

// Tells why a check could not be made; it is made again at the AP's next
// refresh.
bool CheckLater(const char *ip, const char *what) {
  printf("Device[%s] %s; configuration checked again at its next refresh\n", ip, what);
  syslog(LOG_WARNING, "Device %s: %s; configuration checked again at its next refresh\n", ip, what);
  return false;
}

// What a configuration check compares the AP's row with: its WLAN group, or
// the zero configuration when it has none.
enum class Loaded { kFailed, kNone, kLoaded };

Loaded LoadGroup(DevRecord &cfg, int g, const char *ip) {
  if (LoadWlanGroupInfo(cfg, g) != 0) {
    char what[64];
    snprintf(what, sizeof what, "WLAN group %d could not be loaded", g);
    CheckLater(ip, what);
    return Loaded::kFailed;
  }
  if (cfg.m_wlan_group_name[0] == '\0') {
    printf("Device[%s] WLAN group %d not found; nothing pushed\n", ip, g);
    syslog(LOG_WARNING, "Device %s: WLAN group %d not found; nothing pushed\n", ip, g);
    return Loaded::kNone;
  }
  return Loaded::kLoaded;
}

Loaded LoadZeroCfg(DevRecord &cfg, int, const char *ip) {
  int zero = ReadWlanZeroCfg(cfg);
  if (zero < 0) {
    CheckLater(ip, "the zero configuration could not be loaded");
    return Loaded::kFailed;
  }
  return zero == 0 ? Loaded::kNone : Loaded::kLoaded;
}

struct ConfigKind {
  const char *name;          // in the AP's lines: "GroupConfig", "ZeroConfig"
  const char *start_prefix;  // before "Config  " in the line that starts the push
  Loaded (*load)(DevRecord &cfg, int group_id, const char *ip);
  int (*differs)(DevRecord dev, DevRecord cfg);
  void (*apply)(DevRecord &dev, const DevRecord &cfg);
};

const ConfigKind kGroupConfig = {"GroupConfig", "", LoadGroup, CompareDevInfoWithGroupInfo,
                                 ApplyGroupToDevInfo};
const ConfigKind kZeroConfig = {"ZeroConfig", "Start ", LoadZeroCfg, CompareDevInfoWithZeroCfg,
                                ApplyZeroCfgToDevInfo};

// Pushes the applied configuration; settled only when the push ended with
// its commit (a cut push leaves staged settings the AP never takes).
bool Push(const DevRecord &rec, const ConfigKind &kind) {
  char failure[250] = "";
  if (PushDevConfig(rec.m_dev_ip, rec, failure, sizeof failure, 0) == 0) {
    printf("Device[%s] Config  %s OK!\n", rec.m_dev_ip, kind.name);
    return true;
  }
  printf("Device[%s] %s  Err:%s!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n", rec.m_dev_ip,
         kind.name, failure);
  return false;
}

}  // namespace

// Only a row that really is this AP's (its serial and its MAC) is compared:
// a zeroed record would be taken for a configuration and pushed.
bool CheckApConfig(const char *mac, const char *ip) {
  uint32_t sn = DevSnOfAddress(ip);
  if (sn == kDevSnInvalid) return true;
  std::unique_ptr<DevRecord> rec(new DevRecord);
  if (LoadDevInfo(*rec, sn) != 0) return CheckLater(ip, "its stored row could not be loaded");
  if (rec->m_sn != sn || !SameMac(rec->m_dev_mac, mac))
    return CheckLater(ip, "has no stored row of its own");
  SetRecordField(rec->m_dev_ip, ip);
  SetRecordField(rec->m_dev_configip, ip);
  std::unique_ptr<DevRecord> cfg(new DevRecord);
  memset(cfg.get(), 0, sizeof *cfg);
  int g = atoi(rec->m_wlan_group_id);
  const ConfigKind &kind = g >= 1 ? kGroupConfig : kZeroConfig;
  switch (kind.load(*cfg, g, ip)) {
    case Loaded::kFailed:
      return false;
    case Loaded::kNone:
      return true;
    case Loaded::kLoaded:
      break;
  }
  if (!kind.differs(*rec, *cfg)) {
    printf("Device[%s] Config same with %s!\n", rec->m_dev_ip, kind.name);
    return true;
  }
  SetRecordField(rec->m_dev_ip_assign, "1");
  kind.apply(*rec, *cfg);
  UpdateDevInfoWithGroup(*rec, sn);
  LogApEvent(mac, ip, AP_EVENT_CONFIG_APPLIED);
  printf("Device[%s] %sConfig  %s!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n",
         rec->m_dev_ip, kind.start_prefix, kind.name);
  return Push(*rec, kind);
}
