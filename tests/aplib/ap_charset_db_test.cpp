// The AP library with a character set the client library does not know:
// the connection is still made and every statement still runs on it; only
// the connection step reports that the character set was not set.
#include <gtest/gtest.h>

#include <string>

#include "ap_db_support.h"
#include "db_access.h"

namespace {

// Settings are read once per process: added before main runs.
struct AddSettings {
  AddSettings() {
    if (devbox::in_devbox()) devbox::add_settings("DB_CHARSET=\"no-such-charset\"\n");
  }
} g_add_settings;

TEST(ApUnknownCharset, ConnectionsAreMadeAndStatementsRun) {
  DEVBOX_REQUIRED();
  ApDbLibraryInit();
  testing::internal::CaptureStderr();
  MYSQL conn;
  EXPECT_EQ(ConnectDB(&conn, "localhost", "root", "acconfig"), 0);
  EXPECT_EQ(mysql_query(&conn, "select 1"), 0);
  mysql_free_result(mysql_store_result(&conn));
  mysql_close(&conn);

  EXPECT_EQ(ExecSql(SqlStatement("do 1")), 0);
  char text[16] = "";
  EXPECT_EQ(QueryString(SqlStatement("select '%s'", {"answered"}), text, sizeof text), 0);
  EXPECT_STREQ(text, "answered");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
