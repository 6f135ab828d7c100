// Codecs and memory helpers without other dependencies: the maintenance
// tools compile this file into their own builds.
#include "cgi.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *zmalloc(size_t size) { return calloc(1, size ? size : 1); }

int zfree(void *block, size_t size) {
  if (block) {
    // Blocks may have held keys or flash contents: the zeroing must not be
    // optimised away.
    explicit_bzero(block, size);
    free(block);
  }
  return 0;
}

int clear_and_free(void *block, size_t size) { return zfree(block, size); }

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char hex_pair_value(const char *pair) {
  int v[2];
  for (int i = 0; i < 2; i++) {
    int c = static_cast<unsigned char>(pair[i]);
    v[i] = c < 'A' ? c - '0' : (c & ~0x20) - 55;
  }
  return static_cast<unsigned char>(v[0] * 16 + v[1]);
}

char *bytes_to_hex(const unsigned char *bytes, size_t n, char *dest) {
  if (!dest) {
    dest = static_cast<char *>(zmalloc(2 * n + 1));
    if (!dest) return nullptr;
  }
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; i++) {
    dest[2 * i] = digits[bytes[i] >> 4];
    dest[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  dest[2 * n] = '\0';
  return dest;
}

char *hex_to_string(const char *hex, char *dest) {
  size_t pairs = strlen(hex) / 2;
  for (size_t i = 0; i < pairs; i++) {
    // Not validated: a non-digit counts as -1 (two of them give 0xEF).
    int v = 16 * hex_digit_value(hex[2 * i]) + hex_digit_value(hex[2 * i + 1]);
    dest[i] = static_cast<char>(v & 0xff);
  }
  dest[pairs] = '\0';
  return dest;
}

char *url_decode(char *text) {
  char *o = text;
  for (const char *p = text; *p;) {
    if (p[0] == '%' && p[1] && p[2]) {
      *o++ = static_cast<char>(hex_pair_value(p + 1));
      p += 3;
    } else {
      *o++ = *p++;
    }
  }
  *o = '\0';
  return text;
}

char *plus_to_space(char *text) {
  for (char *p = text; *p; p++)
    if (*p == '+') *p = ' ';
  return text;
}

char *split_token(char *dest, size_t size, const char *src, char delim, const char **rest) {
  size_t n = 0;
  const char *p = src;
  for (; *p && *p != delim; p++)
    if (n + 1 < size) dest[n++] = *p;
  if (size) dest[n] = '\0';
  if (rest) *rest = *p ? p + 1 : nullptr;
  return dest;
}
