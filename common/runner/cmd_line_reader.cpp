// The line reader: what sh would do with a command line. A line of plain
// words and trailing redirections is split and unquoted here, its files are
// opened as the shell opens them, "echo ... > FILE" is written by the process
// itself, and the shell's own messages are printed in the shell's words, so
// that a line started without a shell looks exactly like one run by sh -c.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd_runner.h"
#include "cmd_runner_internal.h"

namespace cmd_runner_parts {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One word at p with its quotes removed; stops at a blank, the end or an
// unquoted '>'. False when the shell would do more than remove quotes:
// expansions, globbing, tilde, comments, operators, escapes.
bool read_word(const char *&p, std::string *word, bool *quoted) {
  word->clear();
  *quoted = false;
  if (*p == '~' || *p == '#') return false;
  while (*p && !is_blank(*p) && *p != '>') {
    char c = *p;
    if (c == '\'' || c == '"') {
      const char *end = strchr(p + 1, c);
      if (!end) return false;
      for (const char *q = p + 1; q < end; q++)
        if (*q == '$' || *q == '`' || *q == '\\') return false;
      word->append(p + 1, end);
      *quoted = true;
      p = end + 1;
      continue;
    }
    if (strchr("|&;<()$`\\*?[\n", c)) return false;
    *word += c;
    p++;
  }
  return true;
}

// Whether `path` leads through /proc/self or /proc/thread-self, as
// /dev/stdout, /dev/stderr and /dev/fd/N do: then it names a descriptor of
// the process that opens it, and the shell opens it in its own process,
// after the redirections before it. The links on the way are followed as
// the kernel follows them; a part that does not exist ends the walk.
bool names_own_descriptor(const std::string &path) {
  std::string at;  // resolved so far, without links; "" is the root
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return true;  // unknown: the shell decides
    if (strcmp(cwd, "/") != 0) at = cwd;
  }
  std::vector<std::string> rest;  // the parts still to walk, the next one last
  auto push_parts = [&rest](const std::string &text) {
    for (size_t end = text.size(); end != std::string::npos && end > 0;) {
      size_t slash = text.rfind('/', end - 1);
      size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin) rest.push_back(text.substr(begin, end - begin));
      end = slash;
    }
  };
  push_parts(path);
  int links = 0;
  while (!rest.empty()) {
    std::string part = rest.back();
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!at.empty()) at.erase(at.rfind('/'));
      continue;
    }
    if (at == "/proc" && (part == "self" || part == "thread-self")) return true;
    std::string next = at + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
    if (n <= 0 || ++links > 40) return false;  // the open fails alike everywhere
    target[n] = '\0';
    if (target[0] == '/') at.clear();
    push_parts(target);
  }
  return false;
}

}  // namespace

bool parse_plain_line(const char *line, PlainLine *out) {
  // "sh -c" takes a line that begins so for options of its own.
  if (line[0] == '-' || line[0] == '+') return false;
  const char *p = line;
  std::string word;
  bool quoted = false;
  bool out_redirected = false;
  for (;;) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    int fd = 1;
    if (*p != '>') {
      if (!read_word(p, &word, &quoted)) return false;
      if (*p != '>') {
        if (!out->redirects.empty()) return false;  // only trailing redirections
        out->argv.push_back(word);
        continue;
      }
      // Unquoted digits before '>' name a descriptor ("2>f"); anything else
      // is a word followed by a redirection ("\"0\">f").
      bool digits = !quoted && word.find_first_not_of("0123456789") == std::string::npos;
      if (digits && word != "1" && word != "2") return false;
      if (digits) {
        fd = word[0] - '0';
      } else {
        if (!out->redirects.empty()) return false;
        out->argv.push_back(word);
      }
    }
    p++;  // '>'
    Redirect r{fd, false, false, {}};
    if (*p == '>') {
      r.append = true;
      p++;
    }
    if (*p == '&') {
      if (fd != 2 || r.append || p[1] != '1' || (p[2] && !is_blank(p[2]))) return false;
      // The shell's copy of a 1 the process does not pass on fails, and its
      // message is lost with the 2 it has just given up.
      if (!out_redirected && !passed_on(1)) return false;
      r.to_stdout = true;
      p += 2;
    } else {
      if (*p == '|') return false;
      while (is_blank(*p)) p++;
      if (!*p || *p == '>') return false;
      if (!read_word(p, &r.path, &quoted) || *p == '>' || r.path.empty()) return false;
      if (names_own_descriptor(r.path)) return false;
      if (fd == 1) out_redirected = true;
    }
    out->redirects.push_back(r);
  }
  return !out->argv.empty() && !out->argv[0].empty();
}

namespace {

// Command words the shell handles itself (dash's keywords and built-ins):
// they keep going through it, except echo into a file.
const char *const kShellWords[] = {
    "if",      "then",     "else",   "elif",  "fi",      "do",    "done",   "case",
    "esac",    "while",    "until",  "for",   "in",      "{",     "}",      "!",
    ".",       ":",        "[",      "alias", "bg",      "break", "cd",     "chdir",
    "command", "continue", "echo",   "eval",  "exec",    "exit",  "export", "false",
    "fg",      "getopts",  "hash",   "jobs",  "kill",    "local", "printf", "pwd",
    "read",    "readonly", "return", "set",   "shift",   "test",  "times",  "trap",
    "true",    "type",     "ulimit", "umask", "unalias", "unset", "wait",
};

}  // namespace

bool is_shell_word(const std::string &word) {
  if (word.find('=') != std::string::npos) return true;  // an assignment
  for (const char *w : kShellWords)
    if (word == w) return true;
  return false;
}

bool is_echo_to_file(const PlainLine &l) {
  if (l.argv[0] != "echo") return false;
  for (const Redirect &r : l.redirects)
    if (r.fd == 1 && !r.to_stdout) return true;
  return false;
}

// While set, the shell's own messages for standard output (1) or error (2)
// of the calling thread are kept here instead of written: see run_line.
thread_local std::string *g_message_sink[3] = {};

namespace {

// The shell's own messages, as system()'s "sh -c" prints them. Where the
// reader has gone the message is not kept: it is written, and whether the
// shell would have died writing it the line's status tells.
int vmessage(bool child, int fd, int status, const char *fmt, va_list ap) {
  char text[CMD_LINE_MAX + 128];
  int n = snprintf(text, sizeof text, "sh: 1: ");
  n += vsnprintf(text + n, sizeof text - n - 1, fmt, ap);
  if (n > static_cast<int>(sizeof text) - 2) n = sizeof text - 2;
  text[n++] = '\n';
  if ((fd == 1 || fd == 2) && g_message_sink[fd] && !reader_gone(fd)) {
    g_message_sink[fd]->append(text, n);
    return status;
  }
  OwnWrites writes;
  if (writes.write(fd, text, static_cast<size_t>(n)) != EPIPE || !writes.pipe_ends_shell(child))
    return status;
  // A child that SIGPIPE ended leaves the shell its status, without a word.
  return child ? (128 + SIGPIPE) << 8 : DIED_OF_SIGPIPE;
}

}  // namespace

int shell_message(int fd, int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  status = vmessage(false, fd, status, fmt, ap);
  va_end(ap);
  return status;
}

int child_message(int fd, int status, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  status = vmessage(true, fd, status, fmt, ap);
  va_end(ap);
  return status;
}

int open_redirects(const std::vector<Redirect> &redirects, LineFds *fds) {
  for (const Redirect &r : redirects) {
    if (r.to_stdout) {
      fds->err = fds->out;
      continue;
    }
    // Never left on a standard number the caller closed: the program gets
    // it only where the line puts it, as from the shell.
    int fd = above_std(open(
        r.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (r.append ? O_APPEND : O_TRUNC), 0666));
    if (fd < 0) {
      int e = errno;
      return shell_message(fds->err, 2 << 8, "cannot create %s: %s", r.path.c_str(),
                           e == ENOENT || e == ENOTDIR ? "Directory nonexistent" : strerror(e));
    }
    fds->opened.push_back(fd);
    (r.fd == 1 ? fds->out : fds->err) = fd;
  }
  return 0;
}

int echo_to_file(const PlainLine &l, LineFds *fds) {
  int status = open_redirects(l.redirects, fds);
  if (status) return status;
  // dash's echo: one leading -n drops the newline; no other option.
  size_t first = l.argv.size() > 1 && l.argv[1] == "-n" ? 2 : 1;
  std::string text;
  for (size_t i = first; i < l.argv.size(); i++) {
    if (i > first) text += ' ';
    text += l.argv[i];
  }
  if (first == 1) text += '\n';
  // The shell's echo into a pipe without reader (a FIFO) ends the shell,
  // unless SIGPIPE spares it: then it is a failed write like any other.
  int e;
  {
    // Over before the I/O error's message, whose own OwnWrites must find
    // the caller's mask, not this one's.
    OwnWrites writes;
    e = writes.write(fds->out, text);
    if (e == EPIPE && writes.pipe_ends_shell(false)) return DIED_OF_SIGPIPE;
  }
  return e ? shell_message(fds->err, 1 << 8, "echo: echo: I/O error") : 0;
}

}  // namespace cmd_runner_parts
