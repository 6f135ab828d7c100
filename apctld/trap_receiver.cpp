#include "trap_receiver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include <new>

#include "ap_context.h"
#include "db_access.h"
#include "heartbeat.h"
#include "mib_table.h"
#include "settings.h"
#include "text_conv.h"

namespace {

// One line per kind of dropped heartbeat at most every ten seconds: a
// flood of forged notifications must not flood the log as well. Used on
// the receiving thread only.
class RateLimitedLine {
 public:
  explicit RateLimitedLine(const char *text) : text_(text) {}
  void Log(const char *detail) {
    time_t now = time(nullptr);
    if (last_ != 0 && now - last_ < 10) {
      suppressed_++;
      return;
    }
    if (suppressed_)
      syslog(LOG_WARNING, "%s: %s (%lu more since the last line)\n", text_, detail, suppressed_);
    else
      syslog(LOG_WARNING, "%s: %s\n", text_, detail);
    last_ = now;
    suppressed_ = 0;
  }

 private:
  const char *text_;
  time_t last_ = 0;
  unsigned long suppressed_ = 0;
};

RateLimitedLine g_bad_heartbeat("Heartbeat dropped");
RateLimitedLine g_heartbeat_limit("Heartbeat dropped, too many heartbeat threads");

// The notification codes in the order the identifier is compared; the event
// type each writes is ApEventTypeOfNotification's.
const InfoCode kEventCodes[] = {82, 83, 84, 85, 86, 87, 90, 91, 88, 89};

void HandleHeartbeat(ApContext *ctx, const SnmpNotification &n) {
  char mac[20], address[20];
  const char *why = "";
  if (!AcceptHeartbeat(n, mac, address, &why)) {
    char detail[160];
    snprintf(detail, sizeof detail, "%s (from %s)", why, n.source.c_str());
    g_bad_heartbeat.Log(detail);
    return;
  }
  long limit = setting_long(SET_HEARTBEAT_THREADS_MAX);
  bool claimed = false;
  LockApList(ctx);
  ApState *st = FindApLocked(ctx, mac);
  bool busy = (st && st->m_managed) || ctx->m_claims.count(mac);
  bool full = !busy && ctx->m_heartbeat_threads >= limit;
  if (!busy && !full) {
    try {
      ctx->m_claims.emplace(mac);
      ctx->m_heartbeat_threads++;
      claimed = true;
    } catch (const std::bad_alloc &) {
    }
  }
  UnlockApList(ctx);
  if (busy) return;  // managed, or its heartbeat is being processed
  if (full) {
    g_heartbeat_limit.Log(mac);
    return;
  }
  // Without memory for the claim, the copy or the thread the AP stays
  // unmanaged: its next heartbeat is handed over again.
  int err = claimed ? HandOverAndStart(ctx, &n, mac, ThreadFunc_RecvHeart) : ENOMEM;
  if (err != 0) {
    syslog(LOG_ERR, "Cannot create ThreadFunc_RecvHeart for: %s\n", strerror(err));
    if (claimed) ReleaseHeartbeatClaim(ctx, mac);
  }
}

}  // namespace

void TrapCallback(const SnmpNotification &n, void *data) {
  ApContext *ctx = static_cast<ApContext *>(data);
  // Only an IPv4 sender has an address text.
  if (n.source.empty()) return;
  char address[20];
  snprintf(address, sizeof address, "%s", n.source.c_str());

  if (n.error_status != 0) {
    long e = n.error_status < 0 || n.error_status > 99 ? 99 : n.error_status;
    syslog(LOG_ERR, "Response contains error: %s\n",
           SnmpErrorMsg(SNMP_STATUS_AGENT_ERROR - static_cast<int>(e)));
  }
  if (n.bindings.size() < 11) return;

  char mac[20];
  NotificationMacText(n, mac, sizeof mac);
  char oid[kOidTextSize];
  uint32_t syntax;
  if (GetInfoOid(INFO_TYPE_TRAP_HEARTBEAT, g_InfoTable, oid, &syntax) == 0 && n.identifier == oid) {
    HandleHeartbeat(ctx, n);
    return;
  }

  // An identifier that is none of the ten, and an upgrade result outside
  // 0..7, absent or of another type, write event type -1.
  int type = -1;
  for (InfoCode code : kEventCodes) {
    if (GetInfoOid(code, g_InfoTable, oid, &syntax) != 0 || n.identifier != oid) continue;
    if (code == INFO_TYPE_TRAP_UPGRADE_START) {
      type = ApEventTypeOfNotification(code, 0);
      ExecSql(
          SqlStatement("update DevInfo set Dev_Upgrade_Status='1' where Dev_MAC='%s' ;", {mac}));
    } else if (code == INFO_TYPE_TRAP_UPGRADE_RESULT) {
      bool have = n.bindings.size() > 12 && n.bindings[12].type == SnmpValueType::Integer;
      int64_t r = have ? n.bindings[12].number : -1;
      if (r == 0)
        ExecSql(
            SqlStatement("update DevInfo set Dev_Upgrade_Status='2' where Dev_MAC='%s' ;", {mac}));
      else
        ExecSql(
            SqlStatement("update DevInfo set Dev_Upgrade_Status='3' where Dev_MAC='%s' ;", {mac}));
      if (r >= 0 && r <= 7) type = ApEventTypeOfNotification(code, static_cast<int>(r));
    } else {
      type = ApEventTypeOfNotification(code, 0);
    }
    break;
  }
  LogApEvent(mac, address, type);
}
