// devbox-syslog SOCKET LOGFILE
//
// The sandbox's system logger: binds the unix datagram socket SOCKET
// (/dev/log), then goes to the background and appends every message it
// receives as one line to LOGFILE. A line is the message as sent, less the
// time stamp the C library puts after "<PRI>" (so tests can compare whole
// lines), each newline inside written as the two characters \n (as the
// recording shell does) and trailing NUL bytes dropped. The parent returns
// only once the socket is bound, so nothing logged after devbox starts the
// test command is lost.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// "Dec 17 08:33:01 " (month, day padded to two, time, one blank).
bool is_time_stamp(const char *p, size_t n) {
  static const char kShape[] = "Aaa dd dd:dd:dd ";
  if (n < sizeof kShape - 1) return false;
  for (size_t i = 0; i < sizeof kShape - 1; i++) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (kShape[i]) {
      case 'A':
        if (!std::isupper(c)) return false;
        break;
      case 'a':
        if (!std::islower(c)) return false;
        break;
      case 'd':
        // The day of the month is padded with a blank.
        if (!std::isdigit(c) && !(i == 4 && c == ' ')) return false;
        break;
      default:
        if (c != static_cast<unsigned char>(kShape[i])) return false;
    }
  }
  return true;
}

std::string log_line(const char *msg, size_t n) {
  while (n > 0 && msg[n - 1] == '\0') n--;
  std::string line;
  size_t i = 0;
  if (n > 0 && msg[0] == '<') {
    size_t end = 1;
    while (end < n && std::isdigit(static_cast<unsigned char>(msg[end]))) end++;
    if (end < n && msg[end] == '>') {
      line.assign(msg, end + 1);
      i = end + 1;
      if (is_time_stamp(msg + i, n - i)) i += 16;
    }
  }
  for (; i < n; i++) {
    if (msg[i] == '\n')
      line += "\\n";
    else
      line += msg[i];
  }
  line += '\n';
  return line;
}

bool write_all(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: devbox-syslog SOCKET LOGFILE\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "devbox-syslog: socket path too long\n");
    return 1;
  }
  std::strcpy(addr.sun_path, argv[1]);
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  unlink(argv[1]);
  if (sock < 0 || out < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      chmod(argv[1], 0666) != 0) {
    std::perror("devbox-syslog");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("devbox-syslog: fork");
    return 1;
  }
  if (pid > 0) return 0;
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  static char buf[65536];
  for (;;) {
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    write_all(out, log_line(buf, static_cast<size_t>(n)));
  }
}
