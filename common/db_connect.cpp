#include "db_connect.h"

#include <stdio.h>

#include "settings.h"

int db_open(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected) {
  mysql_init(conn);
  const char *socket = setting_text(SET_DB_SOCKET);
  bool ok = mysql_real_connect(conn, host, user, setting_text(SET_DB_PASSWORD), database, 0,
                               socket[0] ? socket : nullptr, 0) != nullptr;
  if (connected) *connected = ok;
  if (!ok) {
    fprintf(stderr, "Connection failed!\n");
    if (mysql_errno(conn))
      fprintf(stderr, "Connection error %d: %s\n", (int)mysql_errno(conn), mysql_error(conn));
    return 0;
  }
  return mysql_set_character_set(conn, setting_text(SET_DB_CHARSET)) == 0 ? 1 : 0;
}
