// Reading a CGI request: the body on standard input as CONTENT_LENGTH
// announces it, form fields, and multipart uploads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cgi.h"
#include "cmd_runner.h"
#include "settings.h"
#include "value_checks.h"

namespace {

bool is_get_or_missing(const char *method) { return !method || strcasecmp(method, "GET") == 0; }

// CONTENT_LENGTH comes from the client: only a plain decimal number within
// the body limit is taken, so a negative or huge length can neither wrap the
// allocation nor make the reader wait for data that will never come.
bool content_length(long *n) {
  const char *text = getenv("CONTENT_LENGTH");
  if (!text || !is_decimal(text)) return false;
  long v = strtol(text, nullptr, 10);
  if (v > CGI_BODY_MAX) return false;
  *n = v;
  return true;
}

bool read_exactly(char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = fread(buf + got, 1, n - got, stdin);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

bool store_field(ConfigEntry *entry, char *name, char *value) {
  url_decode(plus_to_space(name));
  url_decode(plus_to_space(value));
  char *k = strdup(name);
  char *v = strdup(value);
  if (!k || !v) {
    free(k);
    free(v);
    return false;
  }
  entry->key = k;
  entry->value = v;
  return true;
}

// Splits name=value&name=value... into entries; returns the new count.
int parse_fields(const char *text, char *name, char *value, ConfigEntry *entries, int count,
                 int capacity) {
  const char *p = text;
  while (p && *p && count < capacity) {
    const char *rest = nullptr;
    split_token(name, CGI_NAME_MAX + 1, p, '=', &rest);
    if (!rest) {
      value[0] = '\0';
      if (store_field(&entries[count], name, value)) count++;
      break;
    }
    split_token(value, CGI_VALUE_MAX + 1, rest, '&', &rest);
    if (store_field(&entries[count], name, value)) count++;
    p = rest;
  }
  return count;
}

// The daemons stopped before a large upload, so that the flash write that
// follows has the memory. "/usr/sbin/shaper.sh stop" is handed to killall as
// it stands.
const char *const kUpgradeKillList[] = {
    "pppoe",      "pppoe.sh",   "pppd",        "pptp",       "pptp.sh",
    "l2tpd",      "l2tp.sh",    "dnrd",        "lld2d",      "reload",
    "wscd",       "iwcontrol",  "wpssignal",   "wps_btn.sh", "udhcpc",
    "dhcpc.sh",   "udhcpd",     "dhcpd.sh",    "ntpclient",  "miniigd",
    "mini_upnpd", "mini_upnpd", "igmpproxy",   "syslogd",    "klogd",
    "telnetd",    "telnetd",    "rekindle.sh", "benchagent", "/usr/sbin/shaper.sh stop",
};

}  // namespace

char *read_post_body_len(long *len) {
  if (is_get_or_missing(getenv("REQUEST_METHOD"))) return nullptr;
  long n;
  if (!content_length(&n)) return nullptr;
  if (len) *len = n;
  char *body = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!body) return nullptr;
  if (!read_exactly(body, static_cast<size_t>(n))) {
    free(body);
    return nullptr;
  }
  body[n] = '\0';
  return body;
}

char *read_post_body(void) {
  long n = 0;
  char *body = read_post_body_len(&n);
  if (body && n == 0) {
    free(body);
    return nullptr;
  }
  return body;
}

int parse_form(ConfigEntry *entries, int capacity) {
  if (!entries || capacity <= 0) return 0;
  char *body = read_post_body();
  const char *method = getenv("REQUEST_METHOD");
  if (!body && method && strcasecmp(method, "GET") == 0) return 0;
  char name[CGI_NAME_MAX + 1];
  char value[CGI_VALUE_MAX + 1];
  int count = 0;
  if (body) count = parse_fields(body, name, value, entries, count, capacity);
  const char *query = getenv("QUERY_STRING");
  if (query) count = parse_fields(query, name, value, entries, count, capacity);
  unsetenv("QUERY_STRING");
  unsetenv("HTTP_REFERER");
  free(body);
  return count;
}

void get_multipart_boundary(const char *content_type, char **boundary) {
  if (!content_type || !boundary) return;
  const char *at = strstr(content_type, "boundary=");
  if (!at) return;
  const char *param = at + strlen("boundary=");
  size_t len = strlen(param);
  // The boundary parameter has at most 70 characters; a longer one would
  // not fit the caller's buffer.
  if (len + 2 > CGI_BOUNDARY_MAX) return;
  if (!*boundary) {
    *boundary = static_cast<char *>(zmalloc(len + 3));
    if (!*boundary) return;
  }
  memcpy(*boundary, "--", 2);
  memcpy(*boundary + 2, param, len + 1);
}

void stop_services_for_upgrade(void) {
  pause_for_setting(SET_UPGRADE_STOP_PAUSE_MS);
  for (const char *name : kUpgradeKillList) run_cmd("killall -9 %s >/dev/null 2>&1", name);
  pause_for_setting(SET_UPGRADE_STOP_PAUSE_MS);
}

char *read_upload_body(long *total_len, char **boundary, int *boundary_len) {
  if (is_get_or_missing(getenv("REQUEST_METHOD"))) return nullptr;
  const char *type = getenv("CONTENT_TYPE");
  if (!type) return nullptr;
  get_multipart_boundary(type, boundary);
  const char *b = boundary ? *boundary : nullptr;
  size_t blen = b ? strlen(b) : 0;
  if (boundary_len) *boundary_len = static_cast<int>(blen);
  long n;
  if (!content_length(&n)) return nullptr;
  if (n > CGI_UPLOAD_STOP_THRESHOLD) stop_services_for_upgrade();

  // Boundary, newline, the whole body and a terminator after it.
  size_t total = blen + 1 + static_cast<size_t>(n);
  if (total_len) *total_len = static_cast<long>(total);
  char *buf = static_cast<char *>(malloc(total + 1));
  if (!buf) return nullptr;
  if (blen) memcpy(buf, b, blen);
  buf[blen] = '\n';
  if (!read_exactly(buf + blen + 1, static_cast<size_t>(n))) {
    free(buf);
    return nullptr;
  }
  buf[total] = '\0';
  return buf;
}
