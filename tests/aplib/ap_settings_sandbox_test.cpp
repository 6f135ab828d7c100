// The AP library with its own settings inside the sandbox: a database that
// cannot be reached, and an event sink file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ap_db_support.h"
#include "db_access.h"
#include "dev_info.h"
#include "devbox.h"
#include "text_conv.h"
#include "wlan_group.h"

namespace {

// True when text is the stamp "YYYY/MM/DD hh:mm:ss" followed by tail.
bool StampedLine(const std::string &text, const std::string &tail) {
  const std::string shape = "dddd/dd/dd dd:dd:dd";
  if (text.size() != shape.size() + tail.size()) return false;
  for (size_t i = 0; i < shape.size(); i++)
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
      return false;
  return text.compare(shape.size(), std::string::npos, tail) == 0;
}

// Splits after each newline; the last part is what follows the last newline.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

const char kSink[] = "/run/ap-events.log";
const char kPassword[] = "pw-must-not-show";

// Settings are read once per process: write them before main runs.
struct WriteSettings {
  WriteSettings() {
    if (!devbox::in_devbox()) return;
    devbox::write_file("/etc/gateway.conf",
                       "DB_SOCKET=\"/run/no-such-db.sock\"\n"
                       "DB_PASSWORD=\"" +
                           std::string(kPassword) +
                           "\"\n"
                           "DB_TIMEOUT_S=\"1\"\n"
                           "AP_EVENT_SINK=\"" +
                           std::string(kSink) + "\"\n",
                       0600);
  }
} g_write_settings;

TEST(ApDbDown, EveryCallReportsAndFailsSafely) {
  DEVBOX_REQUIRED();
  ApDbLibraryInit();
  devbox::clear_logs();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecSql(SqlStatement("delete from DevInfo")), -1);
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), 4u) << err;
  EXPECT_EQ(lines[0], "Connection failed!");
  EXPECT_EQ(lines[1].rfind("Connection error 2002: ", 0), 0u) << err;
  EXPECT_EQ(lines[2].rfind("Error 2002: ", 0), 0u) << err;
  EXPECT_EQ(lines[3], "");

  testing::internal::CaptureStderr();
  int32_t preset = -1;
  EXPECT_EQ(QueryInt(SqlStatement("select 1"), &preset), 0);
  EXPECT_EQ(preset, -1);
  EXPECT_EQ(CountDevInfo(), -1);
  EXPECT_EQ(SaveDevInfo(aptest::SimpleAp("10.0.0.1", "02:00:00:00:00:01")), kDevSnInvalid);
  DevRecord r;
  memset(&r, 0x55, sizeof r);
  EXPECT_NE(LoadDevInfo(r, 167772161u), 0);
  EXPECT_EQ(r.m_sn, 0u);
  EXPECT_EQ(LoadWlanZeroCfgGroupInfo(r), 0);
  EXPECT_NE(LoadWlanGroupInfo(r, 1), 0);
  DevSnList list;
  list.count = 9;
  GetDevSnList(&list);
  EXPECT_EQ(list.count, 0);
  // The MAC setters still announce, with serial 0.
  EXPECT_EQ(SetDevStatusByMac("02:00:00:00:00:01", "1"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kPassword), std::string::npos);
  EXPECT_TRUE(aptest::HasShellLine("/bin/herald 5 4 mod#0 >/dev/null 2>&1 &"));
  EXPECT_EQ(aptest::CountShellLinesWith("add#"), 0);
}

TEST(ApEventLine, OneWholeLinePerEventAppendedToTheSink) {
  DEVBOX_REQUIRED();
  devbox::write_file(kSink, "earlier line\n");
  devbox::clear_logs();
  EXPECT_EQ(LogApEvent("00:1A:2B:3C:4D:5E", "192.168.1.20", 1), 0);
  std::string text = devbox::read_file(kSink);
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(StampedLine(lines[1], "+192.168.1.20+00:1A:2B:3C:4D:5E+1")) << lines[1];
  EXPECT_EQ(lines[2], "");
  EXPECT_TRUE(devbox::recorded_shell_lines().empty());  // no shell in between

  // Many threads at once: every line arrives whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      std::string ip = "10.0.0." + std::to_string(t);
      for (int i = 0; i < 50; i++) LogApEvent("02:00:00:00:00:0A", ip.c_str(), 12 + t);
    });
  for (std::thread &th : threads) th.join();
  lines = Lines(devbox::read_file(kSink));
  ASSERT_EQ(lines.size(), 2u + 400u + 1u);
  for (size_t i = 2; i < lines.size() - 1; i++) {
    const std::string &l = lines[i];
    // "+10.0.0.<t>+02:00:00:00:00:0A+<12 + t>"
    int t = l.size() > 27 ? l[27] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < 8 &&
                StampedLine(l, "+10.0.0." + std::to_string(t) + "+02:00:00:00:00:0A+" +
                                   std::to_string(12 + t)))
        << l;
  }
  EXPECT_EQ(lines.back(), "");
}

}  // namespace

namespace {

// A server that takes the connection and never says a word: every call
// gives up after the time-out (1 s here) instead of hanging its thread.
TEST(ApDbDown, SilentServerTimesOut) {
  DEVBOX_REQUIRED();
  ApDbLibraryInit();
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", "/run/no-such-db.sock");
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 16), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CountDevInfo(), -1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(s);
  unlink(a.sun_path);
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
