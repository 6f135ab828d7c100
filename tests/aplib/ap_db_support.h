// Shared pieces of the AP library's database tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_access.h"
#include "dev_record.h"
#include "devbox.h"
#include "testdb.h"

namespace aptest {

// Every db test starts from freshly created AP tables.
inline void LoadApTables() {
  ApDbLibraryInit();
  ASSERT_TRUE(testdb::load_fixture(GW_SCHEMA_DIR "/ap_tables.sql")) << testdb::last_error();
}

inline DevRecord Zero() {
  DevRecord r;
  memset(&r, 0, sizeof r);
  return r;
}

// One AP as the SNMP read leaves it: addressing, MAC and a VAP count.
inline DevRecord SimpleAp(const char *ip, const char *mac, const char *radio_num = "8") {
  DevRecord r = Zero();
  SetRecordField(r.m_dev_ip, ip);
  SetRecordField(r.m_dev_mac, mac);
  SetRecordField(r.m_wlan_radio_num, radio_num);
  SetRecordField(r.m_dev_name, "ap");
  return r;
}

inline std::string Cell(const std::string &sql) {
  std::vector<testdb::Row> rows = testdb::query_rows(sql);
  if (rows.empty() || rows[0].empty()) return "<no row>";
  return rows[0][0];
}

inline bool HasShellLine(const std::string &line) {
  for (const std::string &l : devbox::recorded_shell_lines())
    if (l == line) return true;
  return false;
}

inline int CountShellLinesWith(const std::string &part) {
  int n = 0;
  for (const std::string &l : devbox::recorded_shell_lines())
    if (l.find(part) != std::string::npos) n++;
  return n;
}

}  // namespace aptest
