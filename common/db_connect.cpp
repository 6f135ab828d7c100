#include "db_connect.h"

#include <fcntl.h>
#include <stdio.h>

#include "settings.h"

int db_open(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected) {
  mysql_init(conn);
  // A server that stops answering must not hold a thread (and its
  // connection slot) for ever.
  long timeout = setting_long(SET_DB_TIMEOUT_S);
  if (timeout > 0) {
    unsigned int t = static_cast<unsigned int>(timeout);
    mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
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
  // Programs started in the background (the event program) must not
  // inherit the connection.
  int fd = static_cast<int>(mysql_get_socket(conn));
  if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return mysql_set_character_set(conn, setting_text(SET_DB_CHARSET)) == 0 ? 1 : 0;
}
