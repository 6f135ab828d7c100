#include "rule_db.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd_runner.h"
#include "db_connect.h"
#include "number_text.h"
#include "settings.h"
#include "sql_statement.h"

int db_connect(MYSQL *conn) {
  return db_open(conn, setting_text(SET_DB_HOST), setting_text(SET_DB_USER),
                 setting_text(SET_DB_NAME));
}

namespace {

// One connection for the length of one read. The statement runs even when
// the connection failed: the client library then reports the failure as the
// statement's error, which is the line the callers print.
class DbSession {
 public:
  DbSession() { db_connect(&conn_); }
  ~DbSession() { mysql_close(&conn_); }
  DbSession(const DbSession &) = delete;
  DbSession &operator=(const DbSession &) = delete;

  MYSQL *handle() { return &conn_; }

  bool run(const char *statement) {
    if (mysql_real_query(&conn_, statement, strlen(statement)) == 0) return true;
    write_in_order(2, "Error %d: %s\n", (int)mysql_errno(&conn_), mysql_error(&conn_));
    return false;
  }

  // The statement's text with its values escaped for this connection.
  std::string text_of(const SqlStatement &sql) {
    std::string text;
    sql.Render(&conn_, &text);
    return text;
  }

 private:
  MYSQL conn_;
};

// A column into a text field: cut to the field, NULL as empty.
template <size_t N>
void copy_text(char (&field)[N], const char *value) {
  if (!value) value = "";
  size_t len = strnlen(value, N - 1);
  memcpy(field, value, len);
  field[len] = '\0';
}

int32_t column_int(const char *value) { return parse_int32(value); }

// Group lookups of one table read. They wait until the table's stream is
// read to its end and then run on the loader's own connection, each id once:
// a read costs one connection however many rows name a group.
struct PendingGroups {
  std::vector<std::pair<std::string, TimeGroup *>> times;
  std::vector<std::pair<std::string, IpGroup *>> ranges;
  // In the order the rows named them (address group before time window).
  std::vector<std::pair<bool, size_t>> order;
};
PendingGroups *g_pending = nullptr;

void read_time_group(DbSession &db, const char *id, TimeGroup *group);
void read_ip_group(DbSession &db, const char *id, IpGroup *group);

void attach_time_group(TimeGroup *group, const char *id) {
  if (!id) id = "";
  if (parse_int32(id) < 0) {
    group->has_time = 0;
    return;
  }
  group->has_time = 1;
  if (!g_pending) {
    load_time_group(id, group);
    return;
  }
  g_pending->order.emplace_back(true, g_pending->times.size());
  g_pending->times.emplace_back(id, group);
}

void attach_ip_group(IpGroup *group, const char *id) {
  if (!id) id = "";
  if (parse_int32(id) < 0) {
    group->has_range = 0;
    return;
  }
  group->has_range = 1;
  if (!g_pending) {
    load_ip_group(id, group);
    return;
  }
  g_pending->order.emplace_back(false, g_pending->ranges.size());
  g_pending->ranges.emplace_back(id, group);
}

int32_t *flag_of(TimeGroup *g) { return &g->has_time; }
int32_t *flag_of(IpGroup *g) { return &g->has_range; }

// Looks each pending group up once on `db`, in the order the rows named
// them, and hands the result to every row that names the same id.
template <typename Group>
void resolve_group(DbSession &db, std::map<std::string, Group> *seen, const std::string &id,
                   Group *group, void (*read)(DbSession &, const char *, Group *)) {
  auto it = seen->find(id);
  if (it == seen->end()) {
    Group found = *group;
    read(db, id.c_str(), &found);
    it = seen->emplace(id, found).first;
  }
  // The flag was set from the row's own id; the lookup fills the rest.
  int32_t flag = *flag_of(group);
  *group = it->second;
  *flag_of(group) = flag;
}

void resolve_pending(DbSession &db, const PendingGroups &pending) {
  std::map<std::string, TimeGroup> times;
  std::map<std::string, IpGroup> ranges;
  for (const auto &o : pending.order) {
    if (o.first) {
      const auto &t = pending.times[o.second];
      resolve_group(db, &times, t.first, t.second, read_time_group);
    } else {
      const auto &r = pending.ranges[o.second];
      resolve_group(db, &ranges, r.first, r.second, read_ip_group);
    }
  }
}

// Reads a whole table: the statement's rows are streamed one at a time into
// the list, at most RULE_ROWS_MAX of them. `fill` is handed only rows with
// at least `columns` columns, so it may index them freely; shorter rows
// (a table with fewer columns than its loader reads) are skipped.
template <typename Row>
void load_rule_table(RuleList<Row> *list, const char *statement, unsigned columns,
                     void (*fill)(Row *row, MYSQL_ROW col)) {
  memset(list, 0, sizeof *list);
  PendingGroups pending;
  g_pending = &pending;
  struct Unset {
    ~Unset() { g_pending = nullptr; }
  } unset;
  DbSession db;
  if (!db.run(statement)) return;
  MYSQL_RES *result = mysql_use_result(db.handle());
  if (!result) return;
  if (mysql_num_fields(result) >= columns) {
    int32_t count = 0;
    MYSQL_ROW col;
    while (count < RULE_ROWS_MAX && (col = mysql_fetch_row(result)) != nullptr)
      fill(&list->rows[count++], col);
    list->count = count;
  }
  // Also reads and drops whatever rows are left past the cap, which frees
  // the connection for the lookups.
  mysql_free_result(result);
  g_pending = nullptr;
  resolve_pending(db, pending);
}

// Runs a statement on `db` and hands its first row to `fill` when the row
// has at least `columns` columns; further rows are read and dropped.
template <typename Fill>
void read_first_row(DbSession &db, const char *statement, unsigned columns, Fill fill) {
  if (!db.run(statement)) return;
  MYSQL_RES *result = mysql_store_result(db.handle());
  if (!result) return;
  MYSQL_ROW col = mysql_fetch_row(result);
  if (col && mysql_num_fields(result) >= columns) fill(col);
  mysql_free_result(result);
}

// Row fillers: column indexes follow each loader's statement.

void fill_dhcp_static_lease(DhcpStaticLeaseRow *row, MYSQL_ROW col) {
  copy_text(row->ip, col[1]);
  copy_text(row->mac, col[2]);
}

void fill_static_route(StaticRouteRow *row, MYSQL_ROW col) {
  copy_text(row->destination, col[1]);
  copy_text(row->gateway, col[2]);
  copy_text(row->netmask, col[3]);
  row->metric = column_int(col[4]);
  row->wan = column_int(col[5]);
  row->status = column_int(col[6]);
}

void fill_port_forward(PortForwardRow *row, MYSQL_ROW col) {
  copy_text(row->inner_ip, col[0]);
  row->protocol = column_int(col[1]);
  row->extren_port_from = column_int(col[2]);
  row->extren_port_to = column_int(col[3]);
  row->inner_port_from = column_int(col[4]);
  row->inner_port_to = column_int(col[5]);
  row->wan_id = column_int(col[6]);
  row->status = column_int(col[7]);
}

void fill_url_filter(UrlFilterRow *row, MYSQL_ROW col) {
  copy_text(row->url, col[1]);
  row->status = column_int(col[2]);
  attach_time_group(&row->time, col[0]);
}

void fill_ip_filter(IpFilterRow *row, MYSQL_ROW col) {
  copy_text(row->start_ip, col[1]);
  copy_text(row->end_ip, col[2]);
  copy_text(row->start_port, col[3]);
  copy_text(row->end_port, col[4]);
  row->protocol = column_int(col[5]);
  row->status = column_int(col[6]);
  attach_time_group(&row->time, col[0]);
}

void fill_mac_filter(MacFilterRow *row, MYSQL_ROW col) {
  copy_text(row->mac, col[1]);
  row->status = column_int(col[2]);
  attach_time_group(&row->time, col[0]);
}

void fill_user_behavior(UserBehaviorRow *row, MYSQL_ROW col) {
  row->class_id = column_int(col[2]);
  row->all_class = column_int(col[3]);
  row->app_id = column_int(col[4]);
  copy_text(row->app_infos, col[5]);
  row->action = column_int(col[6]);
  row->wan_out_id = column_int(col[7]);
  row->weight = column_int(col[8]);
  row->rule_enable = column_int(col[9]);
  attach_ip_group(&row->ip_group, col[0]);
  attach_time_group(&row->time, col[1]);
}

void fill_ip_qos(IpQosRow *row, MYSQL_ROW col) {
  row->qos_mode = column_int(col[2]);
  copy_text(row->bw_down, col[3]);
  copy_text(row->bw_up, col[4]);
  row->rule_status = column_int(col[5]);
  attach_ip_group(&row->ip_group, col[0]);
  attach_time_group(&row->time, col[1]);
}

void fill_policy_route(PolicyRouteRow *row, MYSQL_ROW col) {
  row->rule_type = column_int(col[0]);
  copy_text(row->rule_context1, col[1]);
  copy_text(row->rule_context2, col[2]);
  copy_text(row->rule_sticky, col[3]);
  copy_text(row->rule_timeout, col[4]);
  copy_text(row->rule_wan_name, col[5]);
  row->status = column_int(col[6]);
}

}  // namespace

void load_dhcp_static_leases(DhcpStaticLeaseList *list) {
  load_rule_table(list, "select * from UserDhcpServerStatic order by IP_SUM ;", 3,
                  fill_dhcp_static_lease);
}

void load_static_routes(StaticRouteList *list) {
  load_rule_table(list, "select * from StaticRoute order by Id ;", 7, fill_static_route);
}

void load_port_forwards(PortForwardList *list) {
  load_rule_table(list,
                  "select Inner_Ip,Protocol,Extren_Port_From,Extren_Port_To,Inner_Port_From,"
                  "Inner_Port_To,WanId,Status from PortForward order by Id ;",
                  8, fill_port_forward);
}

void load_url_filters(UrlFilterList *list) {
  load_rule_table(list, "select Time_Group_Id,Url,Status from UrlFilter order by Id ;", 3,
                  fill_url_filter);
}

void load_ip_filters(IpFilterList *list) {
  load_rule_table(list,
                  "select Time_Group_Id,StartIp,EndIp,StartPort,EndPort,Protocol,Status "
                  "from IpFilter order by Id ;",
                  7, fill_ip_filter);
}

void load_mac_filters(MacFilterList *list) {
  load_rule_table(list, "select Time_Group_Id,Mac,Status from MacFilter order by Id ;", 3,
                  fill_mac_filter);
}

void load_user_behaviors(UserBehaviorList *list) {
  load_rule_table(list,
                  "select Ip_Group_Id,Time_Group_Id,ClassId,AllClass,App_Id,App_Infos,Action,"
                  "Wan_Out_Id,Weight,Rule_Enable from UserBehavior order by Id ;",
                  10, fill_user_behavior);
}

void load_ip_qos_rules(IpQosList *list) {
  load_rule_table(list,
                  "select Ip_Group_Id,Time_Group_Id,QosMode,Bw_down,Bw_up,Rule_Status "
                  "from IpQoS order by Id ;",
                  6, fill_ip_qos);
}

void load_policy_routes(PolicyRouteList *list) {
  load_rule_table(list,
                  "select  Rule_Type,Rule_Context1,Rule_Context2,Rule_Sticky,Rule_Timeout,"
                  "Rule_WanName,Status from PolicyRoute order by Rule_Type ;",
                  7, fill_policy_route);
}

namespace {

void read_time_group(DbSession &db, const char *id, TimeGroup *group) {
  std::string statement = db.text_of(
      SqlStatement("select Start_Time,End_Time,Day_1,Day_2,Day_3,Day_4,Day_5,Day_6,Day_7 "
                   "from UserTimeGroup where Id='%s' ;",
                   {id}));
  read_first_row(db, statement.c_str(), 9, [group](MYSQL_ROW col) {
    copy_text(group->start_time, col[0]);
    copy_text(group->end_time, col[1]);
    for (int d = 0; d < 7; d++) group->day[d] = column_int(col[2 + d]);
  });
}

void read_ip_group(DbSession &db, const char *id, IpGroup *group) {
  std::string statement =
      db.text_of(SqlStatement("select Ip_start,Ip_end from UserIpGroup where Id='%s' ;", {id}));
  read_first_row(db, statement.c_str(), 2, [group](MYSQL_ROW col) {
    copy_text(group->ip_start, col[0]);
    copy_text(group->ip_end, col[1]);
  });
}

}  // namespace

void load_time_group(const char *id, TimeGroup *group) {
  DbSession db;
  read_time_group(db, id, group);
}

void load_ip_group(const char *id, IpGroup *group) {
  DbSession db;
  read_ip_group(db, id, group);
}

int db_query_int(const char *statement) {
  DbSession db;
  int value = 0;
  read_first_row(db, statement, 1, [&value](MYSQL_ROW col) { value = column_int(col[0]); });
  return value;
}

int write_text_file(const char *path, int mode, const char *text) {
  int flags;
  if (mode == 1)
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  else if (mode == 2)
    flags = O_WRONLY | O_APPEND;  // never creates the file
  else
    return 0;
  int fd = open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    write_in_order(2, "Create %s error!\n", path);
    return 0;
  }
  size_t len = strnlen(text, 511);
  bool ok = write(fd, text, len) == (ssize_t)len;
  ok = close(fd) == 0 && ok;
  return ok ? 1 : 0;
}
