// How the runner starts programs when other threads run beside it: a child
// inherits no descriptor above 2 (another thread's socket or file may not
// have close-on-exec yet), and no start changes the signal handling of the
// whole process, so a handler installed by the program stays in place
// while any thread waits for a command. Plain lines (started directly),
// shell lines and lines whose output is read are each checked.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "cmd_runner.h"
#include "devbox.h"

namespace {

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    DEVBOX_REQUIRED();
    devbox::clear_logs();
  }
};

// How each kind of line reports whether /proc/self/fd/<fd> exists in the
// child: "open" or "closed".
std::string SeenByChild(int kind, int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  char line[64] = "";
  switch (kind) {
    case 0:  // plain: ls fails on a missing path
      return run_cmd("/bin/ls %s > /dev/null 2>&1", path.c_str()) == 0 ? "open" : "closed";
    case 1:  // through the shell
      return run_cmd("test -e %s", path.c_str()) == 0 ? "open" : "closed";
    default:  // output read
      run_cmd_read_line(line, sizeof line, "test -e %s && echo open || echo closed", path.c_str());
      return line;
  }
}

TEST_F(Start, ChildrenInheritNoDescriptorAboveTwo) {
  // As a thread that has just made a socket and not yet marked it.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  ASSERT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  const char *kinds[] = {"plain line", "shell line", "line whose output is read"};
  for (int kind = 0; kind < 3; kind++) {
    SCOPED_TRACE(kinds[kind]);
    EXPECT_EQ(SeenByChild(kind, fd), "closed");
    EXPECT_EQ(SeenByChild(kind, 2), "open") << "standard error is passed on";
  }
  close(fd);
}

void on_signal(int) {}

TEST_F(Start, NoStartChangesTheProcessSignalHandling) {
  struct sigaction mine = {}, old_int, old_quit;
  mine.sa_handler = on_signal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGINT, &mine, &old_int), 0);
  ASSERT_EQ(sigaction(SIGQUIT, &mine, &old_quit), 0);

  struct Case {
    const char *name;
    int (*run)();
  } cases[] = {
      {"plain line", [] { return run_cmd("/bin/sleep 0.3"); }},
      {"shell line", [] { return run_cmd("sleep 0.3; true"); }},
      {"line whose output is read",
       [] {
         char out[16];
         return run_cmd_read_line(out, sizeof out, "sleep 0.3; echo x");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done(false);
    std::thread runner([&] {
      EXPECT_EQ(c.run(), 0);
      done = true;
    });
    // Another thread looks at the handlers all the while.
    int samples = 0, changed = 0;
    while (!done) {
      struct sigaction now_int, now_quit;
      sigaction(SIGINT, nullptr, &now_int);
      sigaction(SIGQUIT, nullptr, &now_quit);
      samples++;
      if (now_int.sa_handler != on_signal || now_quit.sa_handler != on_signal) changed++;
      usleep(1000);
    }
    runner.join();
    EXPECT_GT(samples, 10);
    EXPECT_EQ(changed, 0) << "of " << samples << " looks, the handlers were swapped";
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace
