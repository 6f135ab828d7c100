// Runs one CGI request in a child process: its environment and standard
// input are the request's, and whatever the child reports comes back as text.
#pragma once

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

struct CgiRequest {
  std::map<std::string, std::string> env;  // REQUEST_METHOD, CONTENT_LENGTH, ...
  std::string body;                        // standard input
};

inline std::string run_cgi_request(const CgiRequest &req, const std::function<std::string()> &fn) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    for (const char *v :
         {"REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "QUERY_STRING", "HTTP_REFERER"})
      unsetenv(v);
    for (const auto &kv : req.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    int in = memfd_create("body", 0);
    if (in < 0 || write(in, req.body.data(), req.body.size()) != (ssize_t)req.body.size()) _exit(2);
    lseek(in, 0, SEEK_SET);
    dup2(in, 0);
    std::string result = fn();
    if (write(out[1], result.data(), result.size()) != (ssize_t)result.size()) _exit(2);
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}
