#include "db_access.h"

#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "db_connect.h"
#include "settings.h"

namespace {

std::once_flag g_library_once;

// Connects and reports as ConnectDB does; *connected tells the caller whether
// a statement can be sent at all.
int Connect(MYSQL *conn, const char *host, const char *user, const char *database,
            bool *connected) {
  ApDbLibraryInit();
  return db_open(conn, host, user, database, connected);
}

// The process-wide bound on open connections: the controller runs a thread
// per AP, and a burst of them must queue here rather than be refused by the
// server (max_connections) and lose its statement.
class ConnectionGate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    long limit = setting_long(SET_DB_MAX_CONNECTIONS);
    if (limit < 1) limit = 1;
    free_.wait(lock, [&] { return in_use_ < limit; });
    in_use_++;
  }
  void Leave() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_use_--;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  long in_use_ = 0;
};

ConnectionGate &Gate() {
  static ConnectionGate *gate = new ConnectionGate;  // never destroyed: threads may outlive main
  return *gate;
}

// The server refuses a connection with this number when its own limit is
// reached (another program's connections count too).
const unsigned kTooManyConnections = 1040;
const int kRefusedRetries = 3;

void PauseBeforeRetry() {
  thread_local std::minstd_rand rng(static_cast<unsigned>(time(nullptr)) ^
                                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(&rng)));
  long ms = 100 + static_cast<long>(rng() % 401);
  pause_us(ms * 1000LL);
}

// One connection for one statement; closed when the call ends.
class Session {
 public:
  Session() {
    Gate().Enter();
    for (int attempt = 0;; attempt++) {
      Connect(&conn_, setting_text(SET_DB_HOST), setting_text(SET_DB_USER),
              setting_text(SET_DB_NAME), &connected_);
      if (connected_ || mysql_errno(&conn_) != kTooManyConnections || attempt == kRefusedRetries)
        break;
      mysql_close(&conn_);
      PauseBeforeRetry();
    }
  }
  ~Session() {
    mysql_close(&conn_);
    Gate().Leave();
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Sends the statement; on failure writes "Error %d: %s" and returns false.
  bool Run(const SqlStatement &sql) {
    std::string text;
    if (!connected_) {
      // The connect error stands for the statement that cannot be sent.
      ReportError();
      return false;
    }
    if (!sql.Render(&conn_, &text)) {
      fprintf(stderr, "Error %d: %s\n", 0, "statement and values do not match");
      return false;
    }
    if (mysql_real_query(&conn_, text.data(), text.size()) != 0) {
      ReportError(sql.HasSecret());
      return false;
    }
    return true;
  }
  MYSQL *conn() { return &conn_; }
  // `hide_values`: the server quotes values between single quotes in its
  // error texts (e.g. "Incorrect string value: '...' for column"); for a
  // statement that carries a key everything from the first quote to the
  // last one is replaced, column names (in backquotes) stay.
  void ReportError(bool hide_values = false) {
    std::string text = mysql_error(&conn_);
    size_t first = text.find('\'');
    size_t last = text.rfind('\'');
    if (hide_values && first != std::string::npos) {
      if (first == last)
        text.replace(first, std::string::npos, "'***");
      else
        text.replace(first, last - first + 1, "'***'");
    }
    fprintf(stderr, "Error %d: %s\n", static_cast<int>(mysql_errno(&conn_)), text.c_str());
  }

 private:
  MYSQL conn_;
  bool connected_ = false;
};

// The first column of the first row into `value`: 1 when a row came, 0 when
// none did, -1 when the statement failed. The text is copied because the
// result is released before returning.
int QueryFirst(const SqlStatement &sql, std::string *value) {
  struct Ctx {
    bool seen;
    std::string *value;
  } ctx{false, value};
  auto reader = [](const char *const *values, void *p) {
    Ctx *c = static_cast<Ctx *>(p);
    if (c->seen) return;
    c->seen = true;
    *c->value = values[0];
  };
  int status = QueryRows(sql, 1, reader, &ctx);
  if (ctx.seen) return 1;
  return status == 0 ? 0 : -1;
}

}  // namespace

void ApDbLibraryInit() {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

int ConnectDB(MYSQL *conn, const char *host, const char *user, const char *database) {
  bool connected;
  return Connect(conn, host, user, database, &connected);
}

int ExecSql(const SqlStatement &sql) {
  Session s;
  return s.Run(sql) ? 0 : -1;
}

int QueryRows(const SqlStatement &sql, unsigned min_columns, SqlRowReader on_row, void *ctx) {
  Session s;
  if (!s.Run(sql)) return -1;
  MYSQL_RES *res = mysql_use_result(s.conn());
  if (!res) return mysql_errno(s.conn()) ? (s.ReportError(), -1) : 0;
  unsigned columns = mysql_num_fields(res);
  if (columns < min_columns) {
    fprintf(stderr, "Error: the result has %u columns, %u needed\n", columns, min_columns);
    mysql_free_result(res);
    return -1;
  }
  std::vector<const char *> values(columns);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    for (unsigned i = 0; i < columns; i++) values[i] = row[i] ? row[i] : "";
    on_row(values.data(), ctx);
  }
  int status = 0;
  if (mysql_errno(s.conn()) != 0) {
    s.ReportError();
    status = -1;
  }
  mysql_free_result(res);
  return status;
}

int QueryInt(const SqlStatement &sql, int32_t *value) {
  std::string text;
  if (QueryFirst(sql, &text) == 1) *value = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
  return 0;
}

int QueryULong(const SqlStatement &sql, uint32_t *value) {
  std::string text;
  if (QueryFirst(sql, &text) == 1)
    *value = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 0));
  return 0;
}

int QueryString(const SqlStatement &sql, char *buf, size_t size) {
  std::string text;
  if (QueryFirst(sql, &text) == 1 && size > 0) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buf, text.data(), n);
    buf[n] = '\0';
  }
  return 0;
}

int QueryText(const SqlStatement &sql, std::string *value) { return QueryFirst(sql, value); }

int GetDevSnList(DevSnList *list) {
  list->count = 0;
  int status = QueryRows(
      SqlStatement("select Dev_Sn from DevInfo order by Dev_IPSUM ;"), 1,
      [](const char *const *values, void *p) {
        DevSnList *l = static_cast<DevSnList *>(p);
        if (l->count < kMaxListValues)
          l->values[l->count++] = static_cast<uint32_t>(strtoul(values[0], nullptr, 0));
      },
      list);
  if (status != 0) list->count = 0;
  return status == 0 ? 0 : -1;
}

void GetWlanGroupIdList(WlanGroupIdList *list) {
  list->count = 0;
  QueryRows(
      SqlStatement("select WlanGroup_Id from WlanGroupInfo;"), 1,
      [](const char *const *values, void *p) {
        WlanGroupIdList *l = static_cast<WlanGroupIdList *>(p);
        if (l->count < kMaxListValues)
          l->values[l->count++] = static_cast<int32_t>(strtol(values[0], nullptr, 10));
      },
      list);
}
