// The rule tables of the acconfig database: one loader per table, each
// reading the whole table with one fixed statement into a list of fixed-size
// rows that the caller owns, with each row's time window and address group
// attached. Every call opens its own connection and closes it; a loader
// looks its rows' groups up on that same connection once the table is read
// (each id once per read). Nothing is kept between calls, nothing is written.
#ifndef NETORCHD_RULE_DB_H
#define NETORCHD_RULE_DB_H

#include <stdint.h>

#include <mysql.h>

enum { RULE_ROWS_MAX = 500 };

// Daily window of a rule, from UserTimeGroup.
struct TimeGroup {
  char start_time[20];
  char end_time[20];
  int32_t day[7];    // Day_1 (Monday) to Day_7 (Sunday); 1 = selected
  int32_t has_time;  // 1 when the rule names a group (id not negative)
};

// Address range of a rule, from UserIpGroup.
struct IpGroup {
  char ip_start[30];
  char ip_end[30];
  int32_t has_range;  // 1 when the rule names a group (id not negative)
};

struct DhcpStaticLeaseRow {  // UserDhcpServerStatic
  char ip[20];
  char mac[20];
};

struct StaticRouteRow {  // StaticRoute
  char destination[20];
  char gateway[20];
  char netmask[20];
  int32_t metric;
  int32_t wan;  // 1 to 4 a WAN link, 0 the LAN bridge
  int32_t status;
};

struct PortForwardRow {  // PortForward
  char inner_ip[20];
  int32_t protocol;  // 0 TCP, 1 UDP, 2 both
  int32_t extren_port_from;
  int32_t extren_port_to;
  int32_t inner_port_from;
  int32_t inner_port_to;
  int32_t wan_id;  // 0 every WAN link
  int32_t status;
};

struct UrlFilterRow {  // UrlFilter
  char url[512];
  TimeGroup time;
  int32_t status;
};

struct IpFilterRow {  // IpFilter
  char start_ip[20];
  char end_ip[20];
  char start_port[10];
  char end_port[10];
  int32_t protocol;
  TimeGroup time;
  int32_t status;
};

struct MacFilterRow {  // MacFilter
  char mac[32];
  TimeGroup time;
  int32_t status;
};

struct UserBehaviorRow {  // UserBehavior
  int32_t rule_enable;
  int32_t class_id;
  int32_t all_class;
  int32_t app_id;
  char app_infos[228];
  int32_t action;
  int32_t wan_out_id;
  int32_t weight;
  IpGroup ip_group;
  TimeGroup time;
};

struct IpQosRow {  // IpQoS
  IpGroup ip_group;
  TimeGroup time;
  int32_t rule_status;
  int32_t qos_mode;
  char bw_down[50];
  char bw_up[50];
};

struct PolicyRouteRow {  // PolicyRoute
  int32_t rule_type;
  char rule_context1[200];
  char rule_context2[200];
  char rule_wan_name[50];
  char rule_sticky[5];
  char rule_timeout[50];
  int32_t status;
};

// A loader's result: `count` valid rows in statement order; the loader
// zeroes the whole list first.
template <typename Row>
struct RuleList {
  int32_t count;
  Row rows[RULE_ROWS_MAX];
};

using DhcpStaticLeaseList = RuleList<DhcpStaticLeaseRow>;
using StaticRouteList = RuleList<StaticRouteRow>;
using PortForwardList = RuleList<PortForwardRow>;
using UrlFilterList = RuleList<UrlFilterRow>;
using IpFilterList = RuleList<IpFilterRow>;
using MacFilterList = RuleList<MacFilterRow>;
using UserBehaviorList = RuleList<UserBehaviorRow>;
using IpQosList = RuleList<IpQosRow>;
using PolicyRouteList = RuleList<PolicyRouteRow>;

// The one connection helper: prepares `conn`, connects with the account of
// the settings (DB_HOST, DB_USER, DB_PASSWORD, DB_NAME, DB_SOCKET) and sets
// DB_CHARSET. 1 on success, else 0 (with "Connection failed!" on standard
// error). The caller closes `conn` with mysql_close in every case.
int db_connect(MYSQL *conn);

void load_dhcp_static_leases(DhcpStaticLeaseList *list);
void load_static_routes(StaticRouteList *list);
void load_port_forwards(PortForwardList *list);
void load_url_filters(UrlFilterList *list);
void load_ip_filters(IpFilterList *list);
void load_mac_filters(MacFilterList *list);
void load_user_behaviors(UserBehaviorList *list);
void load_ip_qos_rules(IpQosList *list);
void load_policy_routes(PolicyRouteList *list);

// Fill a group from the first row whose Id is the given id text; the group
// is left as it was when there is none. The has-flag is the loader's.
void load_time_group(const char *id, TimeGroup *group);
void load_ip_group(const char *id, IpGroup *group);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
// First column of the first row as an integer; 0 on failure, no row or NULL.
int db_query_int(const char *statement);
// mode 1: create or empty the file; mode 2: append to an existing file.
// Writes at most 511 bytes of text. 1 on success, else 0.
int write_text_file(const char *path, int mode, const char *text);

#endif
