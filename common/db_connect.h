// The one way the gateway's programs open the acconfig database: the
// account, database, character set and socket come from the settings (the
// password is never printed). Every access opens its own connection and
// closes it before returning.
#ifndef GW_DB_CONNECT_H
#define GW_DB_CONNECT_H

#include <mysql.h>

// Initialises `conn` and connects as `user` to `database` on `host`. On
// failure prints "Connection failed!" and, when the client library has an
// error number, "Connection error %d: %s" to standard error. Returns 1 when
// connected with the settings' character set, else 0; `connected`, when
// given, tells whether statements can be sent at all (the character set may
// still have failed). The caller closes `conn` in every case.
int db_open(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected = nullptr);

#endif
