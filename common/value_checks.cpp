#include "value_checks.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads an unsigned decimal number of 1 to max_digits digits without a
// leading zero; advances `p` past it. False when there is none.
bool take_number(const char *&p, int max_digits, unsigned long *value) {
  unsigned long v = 0;
  int n = 0;
  while (is_digit(p[n])) {
    if (n == max_digits) return false;
    v = v * 10 + static_cast<unsigned long>(p[n] - '0');
    n++;
  }
  if (n == 0 || (n > 1 && p[0] == '0')) return false;
  p += n;
  *value = v;
  return true;
}

// Exactly two digits forming a number up to `max`.
bool take_two_digits(const char *&p, unsigned max) {
  if (!is_digit(p[0]) || !is_digit(p[1])) return false;
  unsigned v = static_cast<unsigned>((p[0] - '0') * 10 + (p[1] - '0'));
  p += 2;
  return v <= max;
}

// Every character passes `ok` and the length is within [1, max_len].
template <typename Pred>
bool all_of(const char *text, size_t max_len, Pred ok) {
  if (!text || !text[0]) return false;
  size_t n = 0;
  for (; text[n]; n++)
    if (n == max_len || !ok(text[n])) return false;
  return true;
}

// A printable ASCII character that no shell gives a meaning of its own in an
// unquoted word (quoting, expansion, globbing, word and command ends).
bool is_shell_plain(char c) { return c > ' ' && c < 0x7f && !strchr("\"'\\`$;&|<>(){}[]*?!~#", c); }

}  // namespace

bool is_ipv4(const char *text) {
  if (!text) return false;
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    unsigned long v;
    if (!take_number(p, 3, &v) || v > 255) return false;
    if (i < 3 && *p++ != '.') return false;
  }
  return *p == '\0';
}

bool is_mac(const char *text) {
  if (!text) return false;
  for (int i = 0; i < 17; i++) {
    bool ok = (i % 3 == 2) ? text[i] == ':' : is_hex(text[i]);
    if (!ok) return false;
  }
  return text[17] == '\0';
}

bool is_plain_mac(const char *text) { return all_of(text, 12, is_hex) && strlen(text) == 12; }

bool is_port(const char *text) {
  if (!text) return false;
  const char *p = text;
  unsigned long v;
  return take_number(p, 5, &v) && *p == '\0' && v <= 65535;
}

bool is_decimal(const char *text) {
  if (!text) return false;
  const char *p = text;
  unsigned long v;
  return take_number(p, 10, &v) && *p == '\0';
}

bool is_time_of_day(const char *text) {
  if (!text) return false;
  const char *p = text;
  // Hours: H or HH (a leading zero is the usual way to write 08:30).
  int hours;
  if (is_digit(p[0]) && is_digit(p[1])) {
    hours = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
  } else if (is_digit(p[0])) {
    hours = p[0] - '0';
    p += 1;
  } else {
    return false;
  }
  if (hours > 23 || *p++ != ':' || !take_two_digits(p, 59)) return false;
  if (*p == '\0') return true;
  return *p++ == ':' && take_two_digits(p, 59) && *p == '\0';
}

bool is_bandwidth(const char *text) {
  return all_of(text, 9, [](char c) { return is_digit(c); });
}

bool is_ifname(const char *text) {
  return all_of(text, 15, [](char c) {
    return is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_';
  });
}

bool is_app_name(const char *text) {
  return all_of(text, 255,
                [](char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; });
}

// A label the resolver may read as a number of an address: decimal digits,
// or hex digits after "0x" (inet_aton reads "010" as octal, "0x7f" as hex).
bool is_number_label(const char *label, size_t len) {
  size_t i = 0;
  if (len >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (i = 2; i < len; i++)
      if (!is_hex(label[i])) return false;
    return true;
  }
  for (; i < len; i++)
    if (!is_digit(label[i])) return false;
  return len > 0;
}

bool is_domain_name(const char *text) {
  if (!all_of(text, 253, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.'; }))
    return false;
  // A name whose labels are all numbers is an address in disguise, and
  // possibly not the one it seems ("010.000.001.001" is 8.0.1.1).
  for (const char *label = text;;) {
    const char *dot = strchr(label, '.');
    size_t len = dot ? (size_t)(dot - label) : strlen(label);
    if (len > 0 && !is_number_label(label, len)) return true;
    if (!dot) return false;
    label = dot + 1;
  }
}

bool is_url_keyword(const char *text) { return all_of(text, 511, is_shell_plain); }

bool is_shell_word(const char *text) { return all_of(text, 255, is_shell_plain); }

bool is_tz_offset(const char *text) {
  if (!text) return false;
  const char *p = text;
  if (*p == '+' || *p == '-') p++;
  int digits = 0;
  for (; is_digit(*p); p++)
    if (++digits > 2) return false;
  if (digits == 0) return false;
  if (*p == ':' && !take_two_digits(++p, 59)) return false;
  return *p == '\0';
}

bool is_ipv4_range(const char *first, const char *last) {
  struct in_addr a, b;
  if (!is_ipv4(first) || !is_ipv4(last)) return false;
  if (inet_pton(AF_INET, first, &a) != 1 || inet_pton(AF_INET, last, &b) != 1) return false;
  // The parser gives network byte order; compared as they lie in memory the
  // addresses would sort by their last octet on this machine.
  return ntohl(b.s_addr) >= ntohl(a.s_addr);
}

bool parse_ipv4_host_order(const char *text, uint32_t *value) {
  struct in_addr a;
  if (!is_ipv4(text) || inet_pton(AF_INET, text, &a) != 1) return false;
  *value = ntohl(a.s_addr);
  return true;
}
