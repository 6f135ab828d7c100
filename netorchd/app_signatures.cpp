#include "app_signatures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <sqlite3.h>

#include "cmd_runner.h"
#include "config_store.h"
#include "device_paths.h"
#include "number_text.h"
#include "settings.h"

namespace {

const char kDpiLib[] = "/usr/dpilib.db";
const char kDatabaseLock[] = "/var/databaselock";

// Tries of the open and of the prepare each. With pauses of about 0.1 ms
// growing by 5 us, 200 tries wait about 0.12 s in all before giving up.
const int kDpiTriesMax = 200;

// Busy, locked, I/O error: another process is in the middle of something.
bool worth_retrying(int rc) {
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_IOERR;
}

// 51 to 150 microseconds, a different start for each call.
int64_t first_pause_us() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  srand(static_cast<unsigned>(now.tv_usec));
  int64_t r = rand();
  return 50 + 1 + r * 100 / INT64_C(2147483648);
}

// Calls `attempt` until its result is not worth retrying or the tries are
// used up; before each retry the pause grows by 5 us and is slept.
template <typename Attempt>
int with_retries(int64_t *pause_us, Attempt attempt) {
  int rc = attempt();
  for (int tries = 1; worth_retrying(rc) && tries < kDpiTriesMax; tries++) {
    *pause_us += 5;
    ::pause_us(*pause_us);
    rc = attempt();
  }
  return rc;
}

// Reads the names while the caller holds the lock.
void read_app_features(AppFeatureList *list, int class_id, int64_t *pause_us) {
  sqlite3 *db = nullptr;
  int rc = with_retries(pause_us, [&db] {
    // A failed open still hands out a handle; it must go before the next try.
    sqlite3_close(db);
    db = nullptr;
    return sqlite3_open_v2(kDpiLib, &db, SQLITE_OPEN_READONLY, nullptr);
  });
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }

  char statement[128];
  snprintf(statement, sizeof statement, "select App_Features from App_Info where Class_Id='%d' ;",
           class_id);
  sqlite3_stmt *stmt = nullptr;
  rc =
      with_retries(pause_us, [&] { return sqlite3_prepare_v2(db, statement, -1, &stmt, nullptr); });
  if (rc != SQLITE_OK) {
    write_in_order(1, "Error: %s", sqlite3_errmsg(db));
  } else {
    int32_t count = 0;
    while (count < APP_FEATURES_MAX && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char *name = sqlite3_column_text(stmt, 0);
      snprintf(list->names[count++], APP_FEATURE_NAME_SIZE, "%s",
               name ? reinterpret_cast<const char *>(name) : "");
    }
    list->count = count;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

void load_app_features(AppFeatureList *list, int class_id) {
  memset(list, 0, sizeof *list);
  int64_t pause_us = first_pause_us();
  // Without the lock file the signatures are still read, only unguarded.
  int lock = open_lock_file(kDatabaseLock, false);
  read_app_features(list, class_id, &pause_us);
  close_lock_file(lock);
}

void load_level_classes(LevelClassList *list, int level) {
  memset(list, 0, sizeof *list);
  ConfigFile wan(WAN_CONF);
  int32_t found = 0;
  for (int k = 1; k <= 5; k++) {
    char key[32];
    char value[64] = {0};
    snprintf(key, sizeof key, "APP_CLASS%d_WEIGHT", k);
    wan.text(key, value, sizeof value);
    if (parse_int32(value) == level) list->classes[found++] = k;
  }
  list->count = found;
}
