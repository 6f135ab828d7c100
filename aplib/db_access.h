// The AP side's way into the acconfig database: every call opens its own
// connection with the configured account, runs one statement and closes the
// connection before it returns. Safe on any number of threads once
// ApDbLibraryInit has run (it also runs on the first connect).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "sql_statement.h"

// Initialises the client library for use from many threads. Call it in main
// (or a test) before the first thread starts; later calls do nothing.
void ApDbLibraryInit();

// Runs a statement that returns no rows. 0, or -1 when it failed.
int ExecSql(const SqlStatement &sql);
// Single-value queries: the first column of the first row. They always
// return 0; the out value keeps what the caller put there when no row comes
// or the statement fails (callers preset it to tell).
int QueryInt(const SqlStatement &sql, int32_t *value);
int QueryULong(const SqlStatement &sql, uint32_t *value);
// The same for a caller that must tell the three outcomes apart: 1 and the
// value when a row came, 0 when the statement ran and no row came, -1 when
// it failed.
int QueryText(const SqlStatement &sql, std::string *value);

// Whole-row positional read: calls `on_row` for every row with the row's
// values (a NULL column is ""). The result must have at least `min_columns`
// columns, else no row is read and the call fails, since reading by position
// from a table of another shape would fill the wrong fields.
// 0 when the statement ran, non-zero when it failed.
typedef void (*SqlRowReader)(const char *const *values, void *ctx);
int QueryRows(const SqlStatement &sql, unsigned min_columns, SqlRowReader on_row, void *ctx);

enum { kMaxListValues = 300 };  // also the most DevInfo rows the system creates

struct DevSnList {
  int32_t count;
  uint32_t values[kMaxListValues];
};

struct WlanGroupIdList {
  int32_t count;
  int32_t values[kMaxListValues];
};

// Both fill the list (empty when the statement failed) and return 0, or -1
// when the statement failed.
int GetDevSnList(DevSnList *list);
void GetWlanGroupIdList(WlanGroupIdList *list);

// ---- Kept for the system's interface
// Neither apctld nor apquery calls these; the system's interface names
// them, so they stay as they are.
// Connects `conn` (initialised here) with the configured password and socket
// and sets the "utf8" character set. 1 when connected and the character set
// is set, else 0. The caller closes the handle in every case.
int ConnectDB(MYSQL *conn, const char *host, const char *user, const char *database);

// The single-value query of a text, cut to size - 1 bytes.
int QueryString(const SqlStatement &sql, char *buf, size_t size);
