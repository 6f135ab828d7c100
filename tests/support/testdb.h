// Test-side access to the private MariaDB server (scripts/testdb), reached
// through the gateway's settings like the programs reach it: inside the
// device sandbox /etc/gateway.conf names the server's socket. One
// connection per test process, opened on first use.
#pragma once

#include <string>
#include <vector>

namespace testdb {

using Row = std::vector<std::string>;

// Runs one statement. False on failure (the reason in last_error()).
bool exec(const std::string &sql);

// One statement that must succeed: fails the test (naming the statement and
// the reason) when it does not.
void sql(const std::string &statement);

// Rows of a query, each field as text; SQL NULL reads as "NULL". Empty on
// failure (see last_error()).
std::vector<Row> query_rows(const std::string &sql);

// Runs the statements of a .sql file in order: a statement ends with a line
// whose last non-blank character is ';'; blank lines and lines starting with
// "--" are skipped. Stops at the first failing statement: false, with the
// statement in last_error().
bool load_fixture(const std::string &path);
// The same, then every row of the `emptied` tables deleted.
bool load_fixture(const std::string &path, const std::vector<std::string> &emptied);

// Why the last call failed ("" after a success).
const std::string &last_error();

}  // namespace testdb
