// Key/value configuration files (see config_store.h for the line format).
//
// Readers keep the format's historical quirks that stored files and callers
// rely on: the value is kept verbatim (quotes, blanks, a carriage return), the
// lookup strips one double quote at each end, long lines are read as pieces.
// Rewrites go through a private temporary file in the same directory that is
// renamed over the original only when every write and the close succeeded, so
// a failed rewrite never leaves a truncated or half-written file behind.
#include "config_store.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Any delimiter other than '=' or a blank means tab.
char effective_delim(char delim) {
  if (delim == '=' || delim == ' ') return delim;
  return '\t';
}

bool has_line_break(const char *text) { return text && strchr(text, '\n') != nullptr; }

// Length of the text before the first delimiter; the whole length when the
// text holds none (for a raw line that includes its newline).
size_t key_part_length(const char *line, size_t len, char delim) {
  const void *d = memchr(line, delim, len);
  return d ? static_cast<size_t>(static_cast<const char *>(d) - line) : len;
}

bool key_part_equals(const char *line, size_t len, char delim, const char *key) {
  size_t n = key_part_length(line, len, delim);
  return n == strlen(key) && memcmp(line, key, n) == 0;
}

// Reads one physical line (newline included when present) into `line`.
// Returns false at the end of the file or on a read error (`failed` tells).
bool read_line(FILE *fp, std::string &line, bool &failed) {
  line.clear();
  int c;
  while ((c = getc(fp)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  if (ferror(fp)) failed = true;
  return !line.empty();
}

// Opens a configuration file for reading, following links (hw.conf is one);
// null, as for a missing file, when it is not a regular file: a device such
// as /dev/zero never ends and a fifo may never be written, and either would
// hold its reader for ever.
FILE *open_regular_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "r");
  if (!fp) close(fd);
  return fp;
}

bool read_whole_file(FILE *fp, std::string &content) {
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) content.append(buf, n);
  return !ferror(fp);
}

// A rewrite in progress: the original stays untouched until commit().
class Rewrite {
 public:
  explicit Rewrite(const char *path) : path_(path) {}
  ~Rewrite() { abandon(); }

  // Creates the temporary file next to `path` with the original's mode.
  bool begin(int original_fd) {
    struct stat st;
    if (fstat(original_fd, &st) != 0) return false;
    tmp_path_ = path_ + ".XXXXXX";
    int fd = mkstemp(&tmp_path_[0]);
    if (fd < 0) {
      tmp_path_.clear();
      return false;
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
      close(fd);
      return false;
    }
    out_ = fdopen(fd, "w");
    if (!out_) {
      close(fd);
      return false;
    }
    return true;
  }

  // Opens the original for reading and creates its temporary file; null,
  // with nothing left open, when either fails.
  FILE *open_original() {
    FILE *in = open_regular_file(path_.c_str());
    if (!in) return nullptr;
    if (!begin(fileno(in))) {
      fclose(in);
      return nullptr;
    }
    return in;
  }

  void put(const char *text, size_t len) {
    if (ok_ && len && fwrite(text, 1, len, out_) != len) ok_ = false;
  }
  void put(const char *text) { put(text, strlen(text)); }
  void put(const std::string &text) { put(text.data(), text.size()); }
  void put(char c) { put(&c, 1); }
  void fail() { ok_ = false; }

  bool commit() {
    if (!out_) return false;
    FILE *out = out_;
    out_ = nullptr;
    if (fflush(out) != 0) ok_ = false;
    if (fclose(out) != 0) ok_ = false;
    if (!ok_ || rename(tmp_path_.c_str(), path_.c_str()) != 0) {
      unlink(tmp_path_.c_str());
      tmp_path_.clear();
      return false;
    }
    tmp_path_.clear();
    return true;
  }

 private:
  void abandon() {
    if (out_) fclose(out_);
    out_ = nullptr;
    if (!tmp_path_.empty()) unlink(tmp_path_.c_str());
    tmp_path_.clear();
  }

  std::string path_;
  std::string tmp_path_;
  FILE *out_ = nullptr;
  bool ok_ = true;
};

// Shared reader loop of read_config_file and read_config_file_1k.
int read_entries(char delim, const char *path, ConfigEntry *entries, int capacity, int piece_size) {
  if (!path || !entries || capacity <= 0) return 0;
  FILE *fp = open_regular_file(path);
  if (!fp) return 0;
  char buf[4096];
  if (piece_size > static_cast<int>(sizeof buf)) piece_size = sizeof buf;
  int count = 0;
  // A last line without a newline is read like any other: it is data.
  while (count < capacity && fgets(buf, piece_size, fp)) {
    char *nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
    if (parse_config_line(delim, buf, &entries[count])) count++;
  }
  fclose(fp);
  return count;
}

// True when an element cannot be written as one line of its own.
bool refuse_values(const ConfigEntry *entries, int count) {
  for (int i = 0; i < count; i++)
    if (!entries[i].key || !entries[i].value || has_line_break(entries[i].key) ||
        has_line_break(entries[i].value))
      return true;
  return false;
}

// Index of the last element whose key equals the line's key part, or -1.
int last_matching_entry(const std::string &line, char delim, const ConfigEntry *entries,
                        int count) {
  int found = -1;
  for (int i = 0; i < count; i++)
    if (key_part_equals(line.data(), line.size(), delim, entries[i].key)) found = i;
  return found;
}

// Replacement lines of set_config_values are kept within what the
// 1024-byte readers take as one line.
const size_t kShortLineMax = 1023;

}  // namespace

int parse_config_line(char delim, char *line, ConfigEntry *entry) {
  if (!line || !entry || line[0] == '#') return 0;
  char *p = line;
  const char *setenv_at = strstr(p, "setenv ");
  if (setenv_at) p = const_cast<char *>(setenv_at) + strlen("setenv ");
  char *d = strchr(p, effective_delim(delim));
  if (!d) return 0;
  *d = '\0';
  const char *rest = d + 1;

  char *key = static_cast<char *>(malloc(strlen(p) + 1));
  char *value = static_cast<char *>(malloc(strlen(rest) + 1));
  if (!key || !value) {
    free(key);
    free(value);
    return 0;
  }
  const char *k = p;
  while (*k && isspace(static_cast<unsigned char>(*k))) k++;
  size_t klen = 0;
  while (k[klen] && !isspace(static_cast<unsigned char>(k[klen]))) klen++;
  memcpy(key, k, klen);
  key[klen] = '\0';
  strcpy(value, rest);
  entry->key = key;
  entry->value = value;
  return 1;
}

int read_config_file(char delim, const char *path, ConfigEntry *entries, int capacity) {
  return read_entries(delim, path, entries, capacity, 4096);
}

int read_config_file_1k(char delim, const char *path, ConfigEntry *entries, int capacity) {
  return read_entries(delim, path, entries, capacity, 1024);
}

char *strip_char_ends(char *text, char c) {
  if (!text) return text;
  if (*text == c) text++;
  size_t len = strlen(text);
  if (len >= 1 && text[len - 1] == c) text[len - 1] = '\0';
  return text;
}

char *get_config_value(const char *key, char *dest, size_t dest_size, const ConfigEntry *entries,
                       int count) {
  if (!key || !entries) return nullptr;
  for (int i = 0; i < count; i++) {
    if (!entries[i].key || strcmp(entries[i].key, key) != 0) continue;
    char work[4096];
    snprintf(work, sizeof work, "%s", entries[i].value ? entries[i].value : "");
    const char *v = strip_char_ends(work, '"');
    if (dest && dest_size > 0) snprintf(dest, dest_size, "%s", v);
    return dest;
  }
  return nullptr;
}

int free_config_entries(ConfigEntry *entries, int count) {
  if (!entries) return 1;
  for (int i = 0; i < count; i++) {
    free(entries[i].key);
    free(entries[i].value);
    entries[i].key = nullptr;
    entries[i].value = nullptr;
  }
  return 1;
}

void read_config_key(const char *path, const char *key, char *dest, size_t dest_size) {
  // dest keeps what it held when the key is missing.
  ConfigFile file(path);
  get_config_value(key, dest, dest_size, file.entries(), file.count());
}

int32_t read_config_int(const char *path, const char *key) {
  char value[32] = {0};
  read_config_key(path, key, value, sizeof value);
  return parse_int32(value);
}

int set_config_value(char delim, const char *path, const char *prefix, const char *key,
                     const char *value) {
  if (!path || !key || !value) return 0;
  if (!prefix) prefix = "";
  // A line break would split the entry and inject a line of its own.
  if (has_line_break(prefix) || has_line_break(key) || has_line_break(value)) return 0;
  delim = effective_delim(delim);

  Rewrite out(path);
  FILE *in = out.open_original();
  if (!in) return 0;
  std::string line;
  bool read_failed = false;
  bool matched = false;
  while (read_line(in, line, read_failed)) {
    if (key_part_equals(line.data(), line.size(), delim, key)) {
      matched = true;
      out.put(prefix);
      out.put(key);
      out.put(delim);
      out.put('"');
      out.put(value);
      out.put("\"\n");
      continue;
    }
    out.put(line);
    if (line.back() != '\n') out.put('\n');
  }
  fclose(in);
  if (read_failed) out.fail();
  if (!matched) {
    // A new key is appended unquoted; the readers take both forms.
    out.put(prefix);
    out.put(key);
    out.put(delim);
    out.put(value);
    out.put('\n');
  }
  return out.commit() ? 1 : 0;
}

int set_config_values(char delim, const char *path, const ConfigEntry *entries, int count) {
  if (!path || (count > 0 && !entries)) return 0;
  if (refuse_values(entries, count)) return 0;
  delim = effective_delim(delim);
  for (int i = 0; i < count; i++)
    if (strlen(entries[i].key) + 1 + strlen(entries[i].value) > kShortLineMax) return 0;

  Rewrite out(path);
  FILE *in = out.open_original();
  if (!in) return 0;
  std::string content;
  bool read_ok = read_whole_file(in, content);
  fclose(in);
  if (!read_ok) return 0;

  // Lines are taken as runs of non-newline characters; after each line the
  // following blank lines and the next line's leading whitespace are skipped.
  size_t pos = 0;
  bool first = true;
  while (pos < content.size()) {
    if (!first) {
      while (pos < content.size() && isspace(static_cast<unsigned char>(content[pos]))) pos++;
      if (pos >= content.size()) break;
    }
    first = false;
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end < content.size() ? end + 1 : end;
    if (line.empty()) continue;
    int i = last_matching_entry(line, delim, entries, count);
    if (i >= 0) {
      out.put(entries[i].key);
      out.put(delim);
      out.put(entries[i].value);
    } else {
      out.put(line);
    }
    out.put('\n');
  }
  return out.commit() ? 1 : 0;
}

int set_config_values_quoted(char delim, const char *path, const ConfigEntry *entries, int count) {
  if (!path || (count > 0 && !entries)) return 0;
  if (refuse_values(entries, count)) return 0;
  delim = effective_delim(delim);

  Rewrite out(path);
  FILE *in = out.open_original();
  if (!in) return 0;
  std::string line;
  bool read_failed = false;
  while (read_line(in, line, read_failed)) {
    if (line.back() == '\n') line.pop_back();
    int i = last_matching_entry(line, delim, entries, count);
    if (i >= 0) {
      out.put(entries[i].key);
      out.put(delim);
      out.put('"');
      out.put(entries[i].value);
      out.put('"');
    } else {
      out.put(line);
    }
    out.put('\n');
  }
  fclose(in);
  if (read_failed) return 0;
  return out.commit() ? 1 : 0;
}

int comment_config_key(char delim, const char *path, const char *key, int mode) {
  if (!path || !key || has_line_break(key)) return 0;
  delim = effective_delim(delim);
  FILE *in = open_regular_file(path);
  if (!in) return 0;

  std::string commented = std::string("#") + key;
  std::string line;
  bool read_failed = false;
  if (mode == 3) {
    int result = 1;
    while (read_line(in, line, read_failed)) {
      if (line.back() == '\n') line.pop_back();
      if (!line.empty() && key_part_equals(line.data(), line.size(), delim, key)) {
        result = 128;
        break;
      }
    }
    fclose(in);
    return result;
  }

  Rewrite out(path);
  if (!out.begin(fileno(in))) {
    fclose(in);
    return 0;
  }
  while (read_line(in, line, read_failed)) {
    if (line.back() == '\n') line.pop_back();
    if (line.empty()) continue;  // blank lines are dropped
    if (mode == 2 && key_part_equals(line.data(), line.size(), delim, key)) {
      out.put('#');
      out.put(line);
    } else if (mode == 1 && key_part_equals(line.data(), line.size(), delim, commented.c_str())) {
      out.put(line.data() + 1, line.size() - 1);
    } else {
      out.put(line);
    }
    out.put('\n');
  }
  fclose(in);
  if (read_failed) return 0;
  return out.commit() ? 1 : 0;
}

char *set_entry_value(const char *key, const char *value, ConfigEntry *entries, int count) {
  if (!key || !value || !entries) return nullptr;
  for (int i = 0; i < count; i++) {
    if (!entries[i].key || strcmp(entries[i].key, key) != 0) continue;
    char *copy = strdup(value);
    if (!copy) return nullptr;
    free(entries[i].value);
    entries[i].value = copy;
    return copy;
  }
  return nullptr;
}

static bool is_shell_special(char c) { return c == '"' || c == '\\' || c == '$' || c == '`'; }

char *shell_escape(const char *src, char *dst) {
  char *o = dst;
  for (const char *s = src; *s; s++) {
    if (is_shell_special(*s)) *o++ = '\\';
    *o++ = *s;
  }
  *o = '\0';
  return dst;
}

char *shell_unescape(const char *src, char *dst) {
  char *o = dst;
  for (const char *s = src; *s; s++) {
    if (*s == '\\' && is_shell_special(s[1])) s++;
    *o++ = *s;
  }
  *o = '\0';
  return dst;
}

int netmask_to_prefix(const char *mask) {
  if (!mask) return 0;
  int prefix = 0;
  const char *part = mask;
  for (int i = 0; i < 4 && part; i++) {
    unsigned v = static_cast<unsigned char>(atoi(part));
    // Left shifts until the octet is zero: 8 minus its trailing zero bits.
    while (v & 0xff) {
      v <<= 1;
      prefix++;
    }
    part = strchr(part, '.');
    if (part) part++;
  }
  return prefix;
}

int copy_file(const char *src, const char *dst) {
  if (!src || !dst) return 0;
  FILE *in = fopen(src, "rb");
  if (!in) return 0;
  FILE *out = fopen(dst, "wb");
  if (!out) {
    fclose(in);
    return 0;
  }
  char buf[4096];
  size_t n;
  bool ok = true;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    if (fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  if (ferror(in)) ok = false;
  fclose(in);
  if (fclose(out) != 0) ok = false;
  return ok ? 1 : 0;
}

void print_hidden_inputs(const ConfigEntry *entries, int count) {
  if (!entries) return;
  for (int i = 0; i < count; i++)
    printf("<input type=\"hidden\" name=\"%s\" value=\"${%s}\">\n", entries[i].key, entries[i].key);
  for (int i = 0; i < count; i++) printf("\"%s\",\n", entries[i].key);
}
