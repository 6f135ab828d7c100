// Key/value configuration files: the line format shared by /var/config,
// /var/hw.conf, the WAN status files and the settings file.
#ifndef GW_CONFIG_STORE_H
#define GW_CONFIG_STORE_H

#include <stddef.h>

#include "number_text.h"

// One parsed line. Both texts are owned and allocated to their exact length.
struct ConfigEntry {
  char *key;
  char *value;
};

// Callers keep this many entries on their stack unless they say otherwise.
enum { CONFIG_ENTRIES_MAX = 1024 };

// Only regular files are read (links to them are followed): anything else,
// a device or a fifo, reads and rewrites like a missing file.

int read_config_file(char delim, const char *path, ConfigEntry *entries, int capacity);
int read_config_file_1k(char delim, const char *path, ConfigEntry *entries, int capacity);
char *get_config_value(const char *key, char *dest, size_t dest_size, const ConfigEntry *entries,
                       int count);
int free_config_entries(ConfigEntry *entries, int count);
void read_config_key(const char *path, const char *key, char *dest, size_t dest_size);

// The value of `key` in the configuration file at `path` read with
// parse_int32 (the first 31 characters); 0 when the file or key is missing.
int32_t read_config_int(const char *path, const char *key);

// Rewrites go through a temporary file next to `path` that takes the
// original's mode and replaces it by rename() only when every write and the
// close succeeded. Any failure (file missing, temporary not creatable, a
// failed write, a key or value holding a line break) returns 0 and leaves the
// file as it was.
int set_config_value(char delim, const char *path, const char *prefix, const char *key,
                     const char *value);
int set_config_values(char delim, const char *path, const ConfigEntry *entries, int count);
int parse_config_line(char delim, char *line, ConfigEntry *entry);

char *strip_char_ends(char *text, char c);
char *shell_escape(const char *src, char *dst);
int copy_file(const char *src, const char *dst);

// One configuration file read once for all the keys an operation needs.
class ConfigFile {
 public:
  explicit ConfigFile(const char *path)
      : count_(read_config_file('=', path, entries_, CONFIG_ENTRIES_MAX)) {}
  ~ConfigFile() { free_config_entries(entries_, count_); }
  ConfigFile(const ConfigFile &) = delete;
  ConfigFile &operator=(const ConfigFile &) = delete;

  // The value into dest ("" when the key is missing).
  void text(const char *key, char *dest, size_t size) const {
    dest[0] = '\0';
    get_config_value(key, dest, size, entries_, count_);
  }
  // The value read like atoi (parse_int32 of its first 31 characters).
  int number(const char *key) const {
    char value[32];
    text(key, value, sizeof value);
    return parse_int32(value);
  }
  // The lines themselves, for a caller that walks them or hands them on.
  const ConfigEntry *entries() const { return entries_; }
  int count() const { return count_; }

 private:
  ConfigEntry entries_[CONFIG_ENTRIES_MAX];
  int count_;
};

// ---- Kept for the system's interface
// The gateway's own programs call none of these; other programs and the
// tests know them by these names, so they stay as they are.
int comment_config_key(char delim, const char *path, const char *key, int mode);
int netmask_to_prefix(const char *mask);
void print_hidden_inputs(const ConfigEntry *entries, int count);
int set_config_values_quoted(char delim, const char *path, const ConfigEntry *entries, int count);
char *set_entry_value(const char *key, const char *value, ConfigEntry *entries, int count);
char *shell_unescape(const char *src, char *dst);

#endif
