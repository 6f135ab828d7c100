/*
 * Sends SQL over one connection that the first statement opens and later ones share. Statements go
 * through run(), and its callers then take the result off the connection, which must happen before
 * the next statement can be sent. Failures leave their reason in g_error, which a later success
 * clears. Connection and error text are shared without a lock, so the helpers belong on one
 * thread.
 */
#include "testdb.h"

#include <mysql.h>

#include <gtest/gtest.h>

#include <fstream>

#include "settings.h"

namespace testdb {
namespace {

MYSQL *g_db = nullptr;
std::string g_error;

// Only a working connection is kept in g_db; after a failure the next call tries again from the
// start.
MYSQL *db() {
  if (g_db) return g_db;
  MYSQL *db = mysql_init(nullptr);
  if (!db) {
    g_error = "mysql_init failed";
    return nullptr;
  }
  // The character set has to be chosen before connecting, as it is settled while the connection is
  // made.
  mysql_options(db, MYSQL_SET_CHARSET_NAME, setting_text(SET_DB_CHARSET));
  const char *socket = setting_text(SET_DB_SOCKET);
  // An empty socket setting is passed as null, which leaves the choice to the client library.
  if (!mysql_real_connect(db, setting_text(SET_DB_HOST), setting_text(SET_DB_USER),
                          setting_text(SET_DB_PASSWORD), setting_text(SET_DB_NAME), 0,
                          socket[0] ? socket : nullptr, 0)) {
    // The reason is copied before mysql_close frees the handle that holds it.
    g_error =
        std::string("cannot connect to the test database (socket \"") + socket +
        "\"; run inside tests/sandbox/devbox with scripts/testdb started): " + mysql_error(db);
    mysql_close(db);
    return nullptr;
  }
  g_db = db;
  return g_db;
}

bool run(const std::string &sql) {
  MYSQL *conn = db();
  if (!conn) return false;
  // The length is passed along, so a statement may contain zero bytes.
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    g_error = std::string(mysql_error(conn)) + " in: " + sql;
    return false;
  }
  g_error.clear();
  return true;
}

}  // namespace

bool exec(const std::string &sql) {
  if (!run(sql)) return false;
  // A statement that returns rows anyway (SHOW, SELECT) must not leave them
  // pending on the connection.
  if (MYSQL_RES *res = mysql_store_result(g_db)) mysql_free_result(res);
  return true;
}

std::vector<Row> query_rows(const std::string &sql) {
  std::vector<Row> rows;
  if (!run(sql)) return rows;
  MYSQL_RES *res = mysql_store_result(g_db);
  if (!res) {
    // A null result is normal for a statement without columns, such as an INSERT. With a field
    // count above zero, rows were due and fetching them failed.
    if (mysql_field_count(g_db) != 0) g_error = std::string(mysql_error(g_db)) + " in: " + sql;
    return rows;
  }
  unsigned fields = mysql_num_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths keep values with zero bytes whole. A field holding the text NULL looks the same
    // as an SQL NULL in the result.
    unsigned long *len = mysql_fetch_lengths(res);
    Row row;
    for (unsigned i = 0; i < fields; i++)
      row.push_back(r[i] ? std::string(r[i], len[i]) : std::string("NULL"));
    rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return rows;
}

bool load_fixture(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    g_error = "cannot read fixture " + path;
    return false;
  }
  std::string statement;
  for (std::string line; std::getline(in, line);) {
    size_t first = line.find_first_not_of(" \t\r");
    // Skipping applies only between statements; blank or "--" lines inside one are sent to the
    // server with it.
    if (statement.empty() && (first == std::string::npos || line.compare(first, 2, "--") == 0))
      continue;
    size_t last = line.find_last_not_of(" \t\r");
    bool ends = last != std::string::npos && line[last] == ';';
    // Cuts from the semicolon to the end of the line: "b INT); " is added as "b INT)". A semicolon
    // in mid-line splits nothing, so two statements on one line would be sent as one.
    if (ends) line.erase(last);
    statement += line;
    statement += '\n';
    if (ends) {
      if (!exec(statement)) return false;
      statement.clear();
    }
  }
  // A last statement without a closing semicolon is still run; leftover blanks are not.
  if (statement.find_first_not_of(" \t\r\n") != std::string::npos && !exec(statement)) return false;
  g_error.clear();
  return true;
}

bool load_fixture(const std::string &path, const std::vector<std::string> &emptied) {
  // The tables are emptied in the given order, and the first failure leaves the later ones filled.
  if (!load_fixture(path)) return false;
  for (const std::string &table : emptied)
    if (!exec("DELETE FROM " + table)) return false;
  return true;
}

const std::string &last_error() { return g_error; }

void sql(const std::string &statement) {
  ASSERT_TRUE(exec(statement)) << statement << ": " << last_error();
}

}  // namespace testdb
