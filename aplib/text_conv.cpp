#include "text_conv.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings.h"

namespace {

// strerror_r returns the text (GNU) or a status with the text in buf (XSI),
// depending on the C library; both forms end up as the text.
inline const char *ErrorText(const char *text, const char *) { return text; }
inline const char *ErrorText(int rc, const char *buf) { return rc == 0 ? buf : "Unknown error"; }

// Length of the input sequence iconv refused at `p` (`left` bytes remain):
// a whole character that the target cannot hold, else one byte of an
// invalid sequence.
size_t RefusedLength(bool from_utf8, const unsigned char *p, size_t left) {
  size_t n = 1;
  if (from_utf8) {
    if (p[0] >= 0xc2 && p[0] <= 0xdf)
      n = 2;
    else if (p[0] >= 0xe0 && p[0] <= 0xef)
      n = 3;
    else if (p[0] >= 0xf0 && p[0] <= 0xf4)
      n = 4;
  } else if (p[0] >= 0xa1 && p[0] <= 0xf7) {
    n = 2;  // GB2312 (EUC-CN): a lead byte and a trail byte, both from 0xa1
  }
  if (n > left) return 1;
  for (size_t i = 1; i < n; i++) {
    bool trail = from_utf8 ? (p[i] & 0xc0) == 0x80 : p[i] >= 0xa1 && p[i] <= 0xfe;
    if (!trail) return 1;
  }
  return n;
}

// One converter per call: iconv descriptors carry state and must not be
// shared between threads.
int Convert(const char *to, const char *from, const char *in, size_t in_len, char *out,
            size_t capacity, bool report) {
  memset(out, 0, capacity + 1);
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (report) printf("error1\n");
    return -1;
  }
  const bool from_utf8 = strcmp(from, "utf-8") == 0;
  char *src = const_cast<char *>(in);
  size_t src_left = in_len;
  char *dst = out;
  size_t dst_left = capacity;
  int first_error = 0;
  // iconv stops in front of a character that does not fit or is incomplete,
  // so the output never ends in part of a character. A sequence it cannot
  // convert becomes one '?' and the conversion goes on: an AP's text with a
  // stray byte is still stored and shown, not cut off or refused.
  while (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1)) {
    int error = errno;
    if (!first_error) first_error = error;
    if ((error != EILSEQ && error != EINVAL) || dst_left == 0) break;
    *dst++ = '?';
    dst_left--;
    size_t refused =
        error == EINVAL
            ? src_left
            : RefusedLength(from_utf8, reinterpret_cast<unsigned char *>(src), src_left);
    src += refused;
    src_left -= refused;
  }
  iconv_close(cd);
  if (!first_error) return 0;
  if (report) {
    char buf[128];
    printf("error:%s\n", ErrorText(strerror_r(first_error, buf, sizeof buf), buf));
  }
  return -1;
}

}  // namespace

int Utf8ToGb2312(const char *in, size_t in_len, char *out, size_t capacity) {
  return Convert("gb2312", "utf-8", in, in_len, out, capacity, false);
}

int Gb2312ToUtf8(const char *in, size_t in_len, char *out, size_t capacity) {
  return Convert("utf-8", "gb2312", in, in_len, out, capacity, true);
}

int ToStorableUtf8(const char *in, char *out, size_t capacity) {
  int rc = Convert("utf-8", "utf-8", in, strlen(in), out, capacity, false);
  // The database's utf8 holds at most three bytes a character: a four-byte
  // one would make the server refuse the whole statement.
  char *w = out;
  for (const char *r = out; *r;) {
    if ((static_cast<unsigned char>(*r) & 0xf8) == 0xf0) {
      *w++ = '?';
      r += 4;  // iconv's output is whole characters
      rc = -1;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
  return rc;
}

char *FormatTimeTicks(uint32_t ticks, bool valid, char *out, size_t size) {
  if (size == 0) return out;
  if (!valid) {
    out[0] = '\0';
    return out;
  }
  unsigned long t = ticks;
  unsigned long days = t / 8640000;
  unsigned long rest = t % 8640000;
  unsigned long hours = rest / 360000;
  unsigned long minutes = (rest % 360000) / 6000;
  unsigned long seconds = ((rest % 360000) % 6000) / 100;
  if (days >= 2)
    snprintf(out, size, "%luDays %lu:%02lu:%02lu", days, hours, minutes, seconds);
  else if (days == 1)
    snprintf(out, size, "1Day %lu:%02lu:%02lu", hours, minutes, seconds);
  else
    snprintf(out, size, "%lu:%02lu:%02lu", hours, minutes, seconds);
  return out;
}

int ApEventTypeOfNotification(uint32_t code, int upgrade_result) {
  switch (code) {
    case 82:
      return 3;
    case 83:
      return 4;
    case 84:
      return 5;
    case 86:
      return 6;  // 85 and 86 are not in code order
    case 85:
      return 7;
    case 87:
      return 8;
    case 90:
      return 9;
    case 91:
      return 10;
    case 88:
      return AP_EVENT_UPGRADE_START;
    case 89:
      if (upgrade_result < 0 || upgrade_result > 7) return -1;
      return AP_EVENT_UPGRADE_RESULT + upgrade_result;
    default:
      return -1;
  }
}

int LogApEvent(const char *mac, const char *address, int type) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char line[512];
  int len = snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d+%s+%s+%d\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     address ? address : "", mac ? mac : "", type);
  if (len < 0) return -1;
  if (static_cast<size_t>(len) >= sizeof line) {
    // Keep the line whole-line shaped even if a caller passed odd texts.
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  int fd = open(setting_text(SET_AP_EVENT_SINK), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // One write per line: O_APPEND makes it land whole at the end of the file
  // even when several threads log at once.
  ssize_t n = write(fd, line, static_cast<size_t>(len));
  close(fd);
  return n == len ? 0 : -1;
}
