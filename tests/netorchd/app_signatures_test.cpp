// The application-signature reader on a real SQLite file at /usr/dpilib.db
// (built from fixtures/dpilib.sql) with the lock /var/databaselock, and the
// shaping levels of wan.conf, in the device sandbox.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app_signatures.h"
#include "devbox.h"

namespace {

const char kDpiLib[] = "/usr/dpilib.db";
const char kLock[] = "/var/databaselock";

class AppSignaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    unlink(kDpiLib);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(kDpiLib, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    std::string sql = devbox::read_file(NETORCHD_FIXTURES "/dpilib.sql");
    ASSERT_FALSE(sql.empty());
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_TRUE(devbox::write_file(kLock, ""));
    unlink("/var/config/wan.conf");
  }
};

struct Loaded {
  std::unique_ptr<AppFeatureList> list;
  std::string out;  // standard output during the call
  double seconds;
};

Loaded load(int class_id) {
  Loaded r{std::unique_ptr<AppFeatureList>(new AppFeatureList), "", 0};
  memset(r.list.get(), 0x5a, sizeof(AppFeatureList));
  testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  load_app_features(r.list.get(), class_id);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

std::vector<std::string> names(const AppFeatureList &list) {
  std::vector<std::string> v;
  for (int i = 0; i < list.count; i++) v.push_back(list.names[i]);
  return v;
}

// A second process that holds something for a while: it runs `hold`, tells
// the parent, sleeps, runs `release` and ends.
// When the child let go, on the steady clock (shared with the parent, so a
// test can tell "finished after the holder let go" without trusting its own
// timing on a loaded machine).
std::chrono::steady_clock::time_point *g_released_at =
    static_cast<std::chrono::steady_clock::time_point *>(
        mmap(nullptr, sizeof(std::chrono::steady_clock::time_point), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));

pid_t hold_in_child(void (*hold)(), void (*release)(), int hold_ms) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    hold();
    if (write(ready[1], "x", 1) != 1) _exit(1);
    usleep(hold_ms * 1000);
    *g_released_at = std::chrono::steady_clock::now();
    release();
    _exit(0);
  }
  close(ready[1]);
  char c;
  if (pid < 0 || read(ready[0], &c, 1) != 1) pid = -1;
  close(ready[0]);
  return pid;
}

void wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

int g_lock_fd = -1;
sqlite3 *g_writer = nullptr;

}  // namespace

TEST_F(AppSignaturesTest, NamesOfOneClass) {
  Loaded none = load(4);
  EXPECT_EQ(none.list->count, 0);
  EXPECT_EQ(none.list->names[0][0], '\0');  // emptied, not left as it was
  EXPECT_EQ(none.out, "");

  Loaded three = load(3);
  EXPECT_EQ(names(*three.list), (std::vector<std::string>{"video_flv", "chat_im", "mail_pop3"}));

  Loaded many = load(2);
  ASSERT_EQ(many.list->count, 500);
  EXPECT_STREQ(many.list->names[0], "bulk_1");
  EXPECT_STREQ(many.list->names[499], "bulk_500");

  // A NULL name is an empty name that counts; a long one is cut.
  Loaded odd = load(1);
  EXPECT_EQ(names(*odd.list), (std::vector<std::string>{"", std::string(224, 'x')}));
}

TEST_F(AppSignaturesTest, WaitsForAnotherHolderOfTheLock) {
  pid_t holder = hold_in_child(
      [] {
        g_lock_fd = open(kLock, O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fcntl(g_lock_fd, F_SETLKW, &fl);
      },
      [] { close(g_lock_fd); }, 400);
  ASSERT_GT(holder, 0);
  Loaded r = load(3);
  const auto finished = std::chrono::steady_clock::now();
  wait_child(holder);
  EXPECT_GE(finished, *g_released_at);
  EXPECT_EQ(r.list->count, 3);
}

TEST_F(AppSignaturesTest, MissingLockFileIsReportedAndTheFileStillRead) {
  ASSERT_EQ(unlink(kLock), 0);
  Loaded r = load(3);
  EXPECT_EQ(r.out, "cannot open /var/databaselock!\n");
  EXPECT_EQ(r.list->count, 3);
  EXPECT_EQ(access(kLock, F_OK), -1);  // never created
}

TEST_F(AppSignaturesTest, MissingSignatureFileGivesNothingAndIsNotCreated) {
  ASSERT_EQ(unlink(kDpiLib), 0);
  Loaded r = load(3);
  EXPECT_EQ(r.list->count, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(access(kDpiLib, F_OK), -1);
}

TEST_F(AppSignaturesTest, BusyFileIsTriedAgainThenGivenUp) {
  auto take = [] {
    sqlite3_open(kDpiLib, &g_writer);
    sqlite3_exec(g_writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
  };
  auto give_back = [] {
    sqlite3_exec(g_writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(g_writer);
  };

  // Held for a moment: the reader's pauses outlast it.
  pid_t writer = hold_in_child(take, give_back, 20);
  ASSERT_GT(writer, 0);
  Loaded r = load(3);
  wait_child(writer);
  EXPECT_EQ(r.list->count, 3);
  EXPECT_EQ(r.out, "");

  // Held for long: the reader gives up after its bounded tries.
  writer = hold_in_child(take, give_back, 3000);
  ASSERT_GT(writer, 0);
  r = load(3);
  EXPECT_EQ(r.list->count, 0);
  EXPECT_EQ(r.out, "Error: database is locked");
  EXPECT_LT(r.seconds, 2.0);
  wait_child(writer);
}

TEST_F(AppSignaturesTest, LevelClassesFromWanConf) {
  const struct {
    const char *conf;  // nullptr: no wan.conf
    int level;
    std::vector<int> classes;
  } cases[] = {
      {"APP_CLASS1_WEIGHT=\"2\"\nAPP_CLASS3_WEIGHT=2\n", 2, {1, 3}},
      {"APP_CLASS1_WEIGHT=\"2\"\nAPP_CLASS3_WEIGHT=2\n", 0, {2, 4, 5}},
      {"APP_CLASS1_WEIGHT=\"2\"\nAPP_CLASS3_WEIGHT=2\n", 4, {}},
      {nullptr, 0, {1, 2, 3, 4, 5}},
      {"APP_CLASS5_WEIGHT=\"4\"\nAPP_CLASS2_WEIGHT=\"99999999999\"\n", 4, {5}},
      {"APP_CLASS5_WEIGHT=\"4\"\nAPP_CLASS2_WEIGHT=\"99999999999\"\n", 0, {1, 3, 4}},
  };
  for (const auto &c : cases) {
    unlink("/var/config/wan.conf");
    if (c.conf) {
      ASSERT_TRUE(devbox::write_file("/var/config/wan.conf", c.conf));
    }
    LevelClassList list;
    memset(&list, 0x5a, sizeof list);
    load_level_classes(&list, c.level);
    EXPECT_EQ(std::vector<int>(list.classes, list.classes + list.count), c.classes)
        << (c.conf ? c.conf : "(no file)") << " level " << c.level;
  }
}
