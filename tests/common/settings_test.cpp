// The settings file /etc/gateway.conf, inside the device sandbox (its /etc
// is private). Settings are read once per process, so each case runs in a
// child process of its own.
#include "settings.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "devbox.h"

namespace {

struct Case {
  const char *name;
  bool file_present;
  const char *content;
  const char *key;
  const char *expected;
};

const Case kCases[] = {
    {"default without the file", false, "", SET_DB_USER, "root"},
    {"secret default without the file", false, "", SET_SNMP_COMMUNITY, "q8wzn2rt6hbm"},
    {"default when the file lacks the key", true, "DB_NAME=\"other\"\n", SET_DB_HOST, "localhost"},
    {"quoted value from the file", true, "DB_NAME=\"other\"\n", SET_DB_NAME, "other"},
    {"unquoted value from the file", true, "AP_EVENT_SINK=/var/ap.log\n", SET_AP_EVENT_SINK,
     "/var/ap.log"},
    {"last line without newline", true, "A=1\nDB_USER=\"gw\"", SET_DB_USER, "gw"},
    {"first of two lines of a key", true, "DB_NAME=\"one\"\nDB_NAME=\"two\"\n", SET_DB_NAME, "one"},
    {"unknown key", true, "", "NO_SUCH_KEY", ""},
};

// Runs `check` in a child; true when it returned true there.
template <typename F>
bool in_child(F check) {
  pid_t pid = fork();
  if (pid == 0) _exit(check() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(Settings, FileValuesAndDefaults) {
  DEVBOX_REQUIRED();
  const std::string saved = devbox::read_file(GW_SETTINGS_PATH);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    unlink(GW_SETTINGS_PATH);
    if (c.file_present) {
      ASSERT_TRUE(devbox::write_file(GW_SETTINGS_PATH, c.content, 0600));
    }
    EXPECT_TRUE(in_child([&] { return std::string(setting_text(c.key)) == c.expected; }))
        << "expected \"" << c.expected << "\"";
  }
  ASSERT_TRUE(devbox::write_file(GW_SETTINGS_PATH,
                                 "WAIT=\"7\"\nBAD=\"7x\"\nPAUSE=\"150\"\nNO_PAUSE=\"-5\"\n"
                                 "DB_TIMEOUT_S=\"30s\"\nSNMP_TIMEOUT_MS=\"250\"\n",
                                 0600));
  EXPECT_TRUE(in_child([] {
    return setting_long("WAIT", 1) == 7 && setting_long("BAD", 1) == 1 &&
           setting_long("NONE", 3) == 3;
  }));
  // A key of the table reads its compiled default when the file's text is
  // not a number or the file leaves it out; callers repeat no default.
  EXPECT_TRUE(in_child([] {
    return setting_long(SET_DB_TIMEOUT_S) == 30 && setting_long(SET_SNMP_TIMEOUT_MS) == 250 &&
           setting_long(SET_DB_MAX_CONNECTIONS) == 32 && setting_long("NONE") == 0;
  }));
  // A pause setting sleeps its milliseconds; a negative one not at all.
  EXPECT_TRUE(in_child([] {
    auto elapsed_ms = [](const char *key) {
      auto start = std::chrono::steady_clock::now();
      pause_for_setting(key);
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
          .count();
    };
    long paused = elapsed_ms("PAUSE");
    return paused >= 150 && paused < 2000 && elapsed_ms("NO_PAUSE") < 100;
  }));
  EXPECT_TRUE(setting_is_secret(SET_DB_PASSWORD));
  EXPECT_FALSE(setting_is_secret(SET_DB_USER));
  devbox::write_file(GW_SETTINGS_PATH, saved, 0600);
}

}  // namespace
