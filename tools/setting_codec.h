// Hex-coded settings: some settings are stored as hexadecimal text so that
// any byte can sit in a configuration line. These routines and the three
// converters (hex2env, hexattn, env2hex) turn them into shell assignments for
// scripts and back. Built into the converters only.
#ifndef GW_SETTING_CODEC_H
#define GW_SETTING_CODEC_H

#include <stdio.h>

enum {
  // Longest decoded value hex2env prints, and longest escaped form of it.
  HEX2ENV_VALUE_MAX = 255,
  // Longest plain value env2hex codes (two digits a byte into 256 bytes).
  ENV2HEX_VALUE_MAX = 127,
  // html_escape_quotes works in an area of this size.
  HTML_ESCAPE_AREA = 200,
};

// Decodes count / 2 pairs of hex digits (either case, high digit first) into
// out. -1 at the first pair that holds another character (the bytes decoded
// before it stay in out), else 0.
int hex_to_bytes(const char *text, int count, unsigned char *out);

// Writes each byte of text as two upper-case hex digits and a terminator
// into out (room for twice the text's length plus one). Returns out.
char *string_to_hex(const char *text, char *out);

// The converters: argv as the program got it; print the one output line on
// out and return the program's status.
int hex2env_run(int argc, char **argv, FILE *out);
int hexattn_run(int argc, char **argv, FILE *out);
int env2hex_run(int argc, char **argv, FILE *out);

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
// Replaces every double quote of text in place by "&quot;". The result is at
// most HTML_ESCAPE_AREA - 1 characters (a longer one is cut before the entity
// that would not fit); the caller's buffer must hold it. Returns text.
char *html_escape_quotes(char *text);

#endif
