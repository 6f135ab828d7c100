// Starts a built tool (or a program found on PATH) with an argument vector of the test's choosing
// (argv[0] included, since imgpack picks its command by it), optionally under the device's limits,
// and collects its standard output and exit status.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct ToolResult {
  int status = -1;  // exit status; 128 + N when killed by signal N
  std::string out;  // standard output
};

// Limits the tool runs under (0: the test's own). The sandbox raises the
// descriptor limit far above a device's, so a test of the device's limits
// sets them here.
struct ToolLimits {
  rlim_t address_space = 0;  // bytes (RLIMIT_AS)
  rlim_t descriptors = 0;    // RLIMIT_NOFILE
};

inline ToolResult run_tool(const std::string &path, const std::vector<std::string> &argv,
                           const ToolLimits &limits = ToolLimits()) {
  ToolResult r;
  int pipefd[2];
  if (pipe(pipefd) != 0) return r;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: other tests start tools from threads.
    const struct {
      int resource;
      rlim_t value;
    } wanted[] = {{RLIMIT_AS, limits.address_space}, {RLIMIT_NOFILE, limits.descriptors}};
    for (const auto &w : wanted) {
      struct rlimit rl = {w.value, w.value};
      if (w.value && setrlimit(w.resource, &rl) != 0) _exit(126);
    }
    if (dup2(pipefd[1], 1) < 0) _exit(126);
    close(pipefd[0]);
    close(pipefd[1]);
    execvp(path.c_str(), args.data());
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, (size_t)n);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}
