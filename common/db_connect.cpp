#include "db_connect.h"

#include <fcntl.h>
#include <errmsg.h>
#include <stdio.h>

#include "settings.h"

namespace {

// A server that stops answering must not hold a thread (and its
// connection slot) for ever.
void set_timeouts(MYSQL *conn) {
  long timeout = setting_long(SET_DB_TIMEOUT_S);
  if (timeout <= 0) return;
  unsigned int t = static_cast<unsigned int>(timeout);
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &t);
  mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &t);
  mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &t);
}

}  // namespace

int db_open(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected) {
  mysql_init(conn);
  set_timeouts(conn);
  const char *socket = setting_text(SET_DB_SOCKET);
  const char *charset = setting_text(SET_DB_CHARSET);
  // The character set is agreed in the handshake: the same session
  // character sets as a "SET NAMES" right after it, without that extra
  // statement on every connection (the AP programs open one per
  // statement). A name the client library does not know fails the
  // handshake; then the connection is made without it and the character
  // set is set afterwards, as before, and fails there.
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, charset);
  bool ok = mysql_real_connect(conn, host, user, setting_text(SET_DB_PASSWORD), database, 0,
                               socket[0] ? socket : nullptr, 0) != nullptr;
  bool charset_set = ok;
  if (!ok && mysql_errno(conn) == CR_CANT_READ_CHARSET) {
    mysql_close(conn);
    mysql_init(conn);
    set_timeouts(conn);
    ok = mysql_real_connect(conn, host, user, setting_text(SET_DB_PASSWORD), database, 0,
                            socket[0] ? socket : nullptr, 0) != nullptr;
  }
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
  if (charset_set) return 1;
  return mysql_set_character_set(conn, charset) == 0 ? 1 : 0;
}
