#include "setting_codec.h"

#include <stdlib.h>
#include <string.h>

#include "cgi.h"
#include "config_store.h"

namespace {

// How much hexattn lowers each non-zero byte, by level (4 and above: row 4).
const int kAttenuation[] = {0, 15, 25, 30, 35};

// Prints NAME="escaped text", or refuses (status 1, nothing printed) when the
// escaped text would not fit the converter's limit. `text` has at most
// HEX2ENV_VALUE_MAX characters, so its escaped form at most twice that.
int print_escaped(FILE *out, const char *name, const char *text) {
  char escaped[2 * HEX2ENV_VALUE_MAX + 1];
  if (strlen(shell_escape(text, escaped)) > HEX2ENV_VALUE_MAX) return 1;
  fprintf(out, "%s=\"%s\"\n", name, escaped);
  return 0;
}

bool holds_control_byte(const char *bytes, size_t count) {
  for (size_t i = 0; i < count; i++)
    if ((unsigned char)bytes[i] < 0x20 || bytes[i] == 0x7f) return true;
  return false;
}

}  // namespace

int hex_to_bytes(const char *text, int count, unsigned char *out) {
  for (int i = 0; i < count / 2; i++) {
    int high = hex_digit_value(text[2 * i]);
    int low = high < 0 ? -1 : hex_digit_value(text[2 * i + 1]);
    if (low < 0) return -1;
    out[i] = (unsigned char)(high * 16 + low);
  }
  return 0;
}

char *string_to_hex(const char *text, char *out) {
  return bytes_to_hex((const unsigned char *)text, strlen(text), out);
}

char *html_escape_quotes(char *text) {
  static const char kEntity[] = "&quot;";
  const size_t entity_len = sizeof kEntity - 1;
  char work[HTML_ESCAPE_AREA];
  size_t n = 0;
  for (const char *p = text; *p; p++) {
    size_t need = *p == '"' ? entity_len : 1;
    if (n + need > sizeof work - 1) break;
    if (*p == '"') {
      memcpy(work + n, kEntity, entity_len);
    } else {
      work[n] = *p;
    }
    n += need;
  }
  work[n] = '\0';
  memcpy(text, work, n + 1);
  return text;
}

int hex2env_run(int argc, char **argv, FILE *out) {
  if (argc < 3) return 1;
  const char *name = argv[1];
  const char *value = argv[2];
  size_t len = strlen(value);
  // 64 characters under WPA_PSK are the hex form of a pre-shared key and are
  // passed on as they are.
  if (len == 64 && strcmp(name, "WPA_PSK") == 0)
    return holds_control_byte(value, len) ? 1 : print_escaped(out, name, value);
  if (len / 2 > HEX2ENV_VALUE_MAX) return 1;
  char decoded[HEX2ENV_VALUE_MAX + 1] = "";
  hex_to_string(value, decoded);
  // Zero bytes at the end only pad the value; any other control byte could
  // end the output line, and a shell reading it would take what follows as
  // another setting.
  size_t n = len / 2;
  while (n > 0 && decoded[n - 1] == '\0') n--;
  if (holds_control_byte(decoded, n)) return 1;
  return print_escaped(out, name, decoded);
}

int hexattn_run(int argc, char **argv, FILE *out) {
  if (argc < 4 || strlen(argv[2]) < 14) return 0;
  const char *name = argv[1];
  const char *value = argv[2];
  int level = atoi(argv[3]);
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  const int amount = kAttenuation[level];

  const int count = (int)strlen(value);
  const size_t n = (size_t)count / 2;
  unsigned char *bytes = (unsigned char *)zmalloc(n);
  if (!bytes) return 0;
  // An invalid pair ends the decoding; the bytes after it stay 0.
  hex_to_bytes(value, count, bytes);
  fprintf(out, "%s=", name);
  for (size_t i = 0; i < n; i++) {
    int b = bytes[i];
    if (b != 0) b = b - amount < 1 ? 1 : b - amount;
    fprintf(out, "%02x", b);
  }
  fprintf(out, "\n");
  zfree(bytes, n);
  return 0;
}

int env2hex_run(int argc, char **argv, FILE *out) {
  if (argc < 3) return 1;
  if (strlen(argv[2]) > ENV2HEX_VALUE_MAX) return 1;
  char hex[2 * ENV2HEX_VALUE_MAX + 2];
  fprintf(out, "%s=\"%s\"\n", argv[1], string_to_hex(argv[2], hex));
  return 0;
}
