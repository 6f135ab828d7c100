#include "db_connect.h"

#include <errmsg.h>
#include <stdio.h>

#include "cmd_runner.h"
#include "settings.h"

namespace {

// Initialises `conn` and connects, agreeing on `charset` in the handshake
// when it is given. A server that stops answering must not hold a thread
// (and its connection slot) for ever.
bool connect_once(MYSQL *conn, const char *host, const char *user, const char *database,
                  const char *charset) {
  mysql_init(conn);
  long timeout = setting_long(SET_DB_TIMEOUT_S);
  if (timeout > 0) {
    unsigned int t = static_cast<unsigned int>(timeout);
    mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &t);
    mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &t);
  }
  if (charset) mysql_options(conn, MYSQL_SET_CHARSET_NAME, charset);
  const char *socket = setting_text(SET_DB_SOCKET);
  return mysql_real_connect(conn, host, user, setting_text(SET_DB_PASSWORD), database, 0,
                            socket[0] ? socket : nullptr, 0) != nullptr;
}

}  // namespace

int db_open(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected) {
  const char *charset = setting_text(SET_DB_CHARSET);
  // The character set is agreed in the handshake: the same session
  // character sets as a "SET NAMES" right after it, without that extra
  // statement on every connection (the AP programs open one per
  // statement). A name the client library does not know fails the
  // handshake; then the connection is made without it and the character
  // set is set afterwards, as before, and fails there.
  bool ok = connect_once(conn, host, user, database, charset);
  bool charset_set = ok;
  if (!ok && mysql_errno(conn) == CR_CANT_READ_CHARSET) {
    mysql_close(conn);
    ok = connect_once(conn, host, user, database, nullptr);
  }
  if (connected) *connected = ok;
  if (!ok) {
    write_in_order(2, "Connection failed!\n");
    if (mysql_errno(conn))
      write_in_order(2, "Connection error %d: %s\n", (int)mysql_errno(conn), mysql_error(conn));
    return 0;
  }
  // The connection needs no close-on-exec: programs start with no
  // descriptor above 2 (see the command runner).
  if (charset_set) return 1;
  return mysql_set_character_set(conn, charset) == 0 ? 1 : 0;
}
