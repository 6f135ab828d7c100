#include "archive_unpack.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "full_io.h"

extern char **environ;

namespace {

const size_t kBlock = 512;
// Long names and extended headers are held in memory while their member is
// judged; no archive of this system comes near this.
const size_t kExtensionMax = 64 * 1024;
// Extension headers one member may carry. tar writes at most a long name, a
// long link name and a pax header (a global one at the start, too); a long
// run of them is no archive a tar made.
const int kExtensionsPerMember = 8;
// Levels of a member name, and so of the unpacked tree. The device's own
// images are a few levels deep; a deeper tree is a damaged image.
const size_t kDepthMax = 64;
// What an unpacked entry may keep of its mode: read and execute for all,
// write for the owner only; never setuid, setgid or sticky.
const mode_t kKeptModeBits = 0755;
const char kPrivateDirTemplate[] = "/.unpack-XXXXXX";
// tar unpacks into this directory inside the private one: a "./" member
// changes its mode, never that of the private directory around it.
const char kExtractDir[] = "x";

// Fields of a tar header block (POSIX ustar; GNU's own fields where noted).
enum {
  kNameOffset = 0,
  kNameLength = 100,
  kModeOffset = 100,
  kModeLength = 8,
  kSizeOffset = 124,
  kSizeLength = 12,
  kChecksumOffset = 148,
  kChecksumLength = 8,
  kTypeOffset = 156,
  kMagicOffset = 257,
  kPrefixOffset = 345,
  kPrefixLength = 155,
  kOldSparseExtendedOffset = 482,  // GNU 'S' header: sparse headers follow
  kSparseBlockExtendedOffset = 504,
};

// Member names go on output lines: no byte of them may end or rewrite a line.
std::string printable(const std::string &name) {
  std::string out = name;
  for (char &c : out)
    if ((unsigned char)c < 0x20 || c == 0x7f) c = '?';
  return out;
}

std::string field_text(const unsigned char *field, size_t length) {
  return std::string((const char *)field, strnlen((const char *)field, length));
}

// A number field as tar reads it from a well-formed archive: octal digits
// after optional blanks, then only NULs or blanks; or base-256 (first byte
// 0x80). Anything else is refused, so that this filter and tar can never
// disagree on where a member ends.
bool header_number(const unsigned char *field, size_t length, unsigned long long *value) {
  unsigned long long v = 0;
  if (field[0] & 0x80) {
    if (field[0] != 0x80) return false;
    for (size_t i = 1; i < length; i++) {
      if (v >> 55) return false;
      v = v << 8 | field[i];
    }
    *value = v;
    return true;
  }
  size_t i = 0;
  while (i < length && field[i] == ' ') i++;
  size_t digits = 0;
  for (; i < length && field[i] >= '0' && field[i] <= '7'; i++, digits++) {
    if (v >> 60) return false;
    v = v * 8 + (unsigned)(field[i] - '0');
  }
  for (; i < length; i++)
    if (field[i] != '\0' && field[i] != ' ') return false;
  *value = v;
  return digits > 0;
}

// tar accepts the sum of the header bytes taken unsigned or signed, with the
// checksum field counted as blanks.
bool checksum_ok(const unsigned char *header) {
  unsigned long long stored;
  if (!header_number(header + kChecksumOffset, kChecksumLength, &stored)) return false;
  unsigned long long sum_unsigned = 0;
  long long sum_signed = 0;
  for (size_t i = 0; i < kBlock; i++) {
    bool in_field = i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength;
    unsigned char c = in_field ? ' ' : header[i];
    sum_unsigned += c;
    sum_signed += (signed char)c;
  }
  return stored == sum_unsigned || (long long)stored == sum_signed;
}

bool all_zero(const unsigned char *block) {
  for (size_t i = 0; i < kBlock; i++)
    if (block[i]) return false;
  return true;
}

bool unsafe_name(const std::string &name) {
  if (!name.empty() && name[0] == '/') return true;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

unsigned long long blocks_of(unsigned long long size) { return (size + kBlock - 1) / kBlock; }

// Levels of a member name: its components, empty and "." ones not counted.
size_t name_depth(const std::string &name) {
  size_t depth = 0;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end > start && name.compare(start, end - start, ".") != 0) depth++;
    start = end + 1;
  }
  return depth;
}

// What the latest pax header says about the member after it.
struct PaxFields {
  std::string path;
  std::string sparse_name;
  bool has_path = false;
  bool has_size = false;
  bool sparse = false;
  unsigned long long size = 0;
};

// An extension header as it goes on to tar: its header block and data blocks.
struct ExtensionRecord {
  std::string blocks;
  int order = 0;  // 0: none; else its place among the member's headers
};

// The names a member may be given by its header and the extension headers
// before it (tar picks one; every one of them is checked). Only the latest
// record of each kind is kept and passed on, which is all tar uses, so the
// memory a member holds is bounded whatever the archive repeats.
struct PendingMember {
  ExtensionRecord long_name_record, long_link_record, pax_record;
  std::string long_name;
  bool has_long_name = false;
  PaxFields pax;
  int extensions = 0;
};

// Records "LENGTH KEY=VALUE\n" of a pax extended header. False when malformed.
bool parse_pax_records(const std::string &data, PaxFields *m) {
  size_t p = 0;
  while (p < data.size()) {
    size_t q = p, length = 0;
    while (q < data.size() && data[q] >= '0' && data[q] <= '9') {
      length = length * 10 + (size_t)(data[q] - '0');
      if (length > data.size()) return false;
      q++;
    }
    if (q == p || q >= data.size() || data[q] != ' ' || p + length > data.size() ||
        p + length <= q + 1 || data[p + length - 1] != '\n')
      return false;
    std::string record = data.substr(q + 1, p + length - 1 - (q + 1));
    size_t eq = record.find('=');
    if (eq == std::string::npos) return false;
    std::string key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") {
      m->path = value;
      m->has_path = true;
    } else if (key == "size") {
      unsigned long long v = 0;
      if (value.empty() || value.size() > 18) return false;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
      }
      m->size = v;
      m->has_size = true;
    } else if (key.compare(0, 11, "GNU.sparse.") == 0) {
      m->sparse = true;
      if (key == "GNU.sparse.name") m->sparse_name = value;
    }
    p += length;
  }
  return true;
}

enum FilterOutcome { FILTER_OK, FILTER_UNSAFE, FILTER_FAILED };

// The archive stream from gzip to tar, member by member.
class MemberFilter {
 public:
  MemberFilter(int from_gzip, int to_tar) : in_(from_gzip), out_(to_tar) {}

  FilterOutcome run() {
    unsigned char header[kBlock];
    PendingMember pending;
    for (;;) {
      size_t got = read_fully(in_, header, kBlock);
      // tar takes an archive that simply stops between members as ended.
      if (got == 0 || (got == kBlock && all_zero(header))) return FILTER_OK;
      if (got != kBlock || !checksum_ok(header)) return FILTER_FAILED;
      unsigned long long size;
      if (!header_number(header + kSizeOffset, kSizeLength, &size)) return FILTER_FAILED;
      const char type = (char)header[kTypeOffset];
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (!take_extension(header, type, size, &pending)) return FILTER_FAILED;
        continue;
      }
      FilterOutcome outcome = member(header, type, size, pending);
      if (outcome != FILTER_OK) return outcome;
      pending = PendingMember();
    }
  }

 private:
  // Long names and pax headers belong to the member after them; a global
  // pax header is dropped (tar needs none of its defaults). A later header of
  // a kind replaces the earlier one, for tar and for the checks alike.
  bool take_extension(const unsigned char *header, char type, unsigned long long size,
                      PendingMember *m) {
    if (++m->extensions > kExtensionsPerMember) {
      printf("More than %d extension headers before one member!\n", kExtensionsPerMember);
      return false;
    }
    if (size > kExtensionMax) return false;
    std::string blocks((size_t)blocks_of(size) * kBlock, '\0');
    if (read_fully(in_, &blocks[0], blocks.size()) != blocks.size()) return false;
    const std::string data = blocks.substr(0, (size_t)size);
    ExtensionRecord *record = nullptr;
    if (type == 'L') {
      m->long_name = field_text((const unsigned char *)data.data(), data.size());
      m->has_long_name = true;
      record = &m->long_name_record;
    } else if (type == 'K') {
      record = &m->long_link_record;
    } else if (type == 'x') {
      m->pax = PaxFields();
      if (!parse_pax_records(data, &m->pax)) return false;
      record = &m->pax_record;
    }
    if (record) {
      record->blocks.assign((const char *)header, kBlock);
      record->blocks += blocks;
      record->order = m->extensions;
    }
    return true;
  }

  // The kept extension headers, in the order they came.
  bool send_extensions(const PendingMember &m) {
    const ExtensionRecord *records[] = {&m.long_name_record, &m.long_link_record, &m.pax_record};
    for (int order = 1; order <= m.extensions; order++)
      for (const ExtensionRecord *r : records)
        if (r->order == order && !send(r->blocks.data(), r->blocks.size())) return false;
    return true;
  }

  FilterOutcome member(const unsigned char *header, char type, unsigned long long size,
                       const PendingMember &m) {
    std::string name = field_text(header + kNameOffset, kNameLength);
    // Only POSIX ustar headers have a prefix; GNU keeps other data there.
    if (memcmp(header + kMagicOffset, "ustar\0", 6) == 0) {
      std::string prefix = field_text(header + kPrefixOffset, kPrefixLength);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    const std::string shown = m.pax.has_path ? m.pax.path : m.has_long_name ? m.long_name : name;
    if (unsafe_name(name) || (m.has_long_name && unsafe_name(m.long_name)) ||
        (m.pax.has_path && unsafe_name(m.pax.path)) || unsafe_name(m.pax.sparse_name)) {
      printf("Invalid member name %s!\n", printable(shown).c_str());
      return FILTER_UNSAFE;
    }
    if (name_depth(name) > kDepthMax || (m.has_long_name && name_depth(m.long_name) > kDepthMax) ||
        (m.pax.has_path && name_depth(m.pax.path) > kDepthMax) ||
        name_depth(m.pax.sparse_name) > kDepthMax) {
      printf("Member %.60s... nested deeper than %zu levels!\n", printable(shown).c_str(),
             kDepthMax);
      return FILTER_FAILED;
    }
    if (m.pax.has_size) size = m.pax.size;

    const bool regular = (type == '0' || type == '\0' || type == '7') && !m.pax.sparse;
    const bool directory = type == '5';
    if (regular || directory) {
      // A directory with data, or a file named like a directory, is read
      // differently by different tars: refused rather than guessed at.
      if ((directory && size != 0) || (regular && !shown.empty() && shown.back() == '/'))
        return FILTER_FAILED;
      unsigned char kept[kBlock];
      keep_mode_bits(header, directory, kept);
      if (!send_extensions(m) || !send(kept, kBlock)) return FILTER_FAILED;
      return pass_blocks(blocks_of(size), true) ? FILTER_OK : FILTER_FAILED;
    }
    // Old GNU sparse files carry more headers before their data.
    if (type == 'S' && header[kOldSparseExtendedOffset]) {
      unsigned char block[kBlock];
      do {
        if (read_fully(in_, block, kBlock) != kBlock) return FILTER_FAILED;
      } while (block[kSparseBlockExtendedOffset]);
    }
    printf("skip %s: not a regular file or directory\n", printable(shown).c_str());
    return pass_blocks(blocks_of(size), false) ? FILTER_OK : FILTER_FAILED;
  }

  // The header with only the kept mode bits, so tar creates every entry,
  // however deep, with them from the start; a mode field tar could not read
  // becomes the usual mode of a file or directory.
  static void keep_mode_bits(const unsigned char *header, bool directory, unsigned char *out) {
    memcpy(out, header, kBlock);
    unsigned long long mode;
    if (!header_number(header + kModeOffset, kModeLength, &mode)) mode = directory ? 0755 : 0644;
    char field[kModeLength + 1];
    snprintf(field, sizeof field, "%07o", (unsigned)(mode & kKeptModeBits));
    memcpy(out + kModeOffset, field, kModeLength);  // seven digits and a NUL
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; i++)
      sum += (i >= kChecksumOffset && i < kChecksumOffset + kChecksumLength) ? ' ' : out[i];
    snprintf(field, sizeof field, "%06o", sum & 0777777);
    memcpy(out + kChecksumOffset, field, 7);  // six digits and a NUL; the blank stays
    out[kChecksumOffset + 7] = ' ';
  }

  bool send(const void *bytes, size_t count) { return write_fully(out_, bytes, count) == count; }

  // Moves count data blocks from gzip to tar, or only reads them.
  bool pass_blocks(unsigned long long count, bool forward) {
    unsigned char chunk[64 * kBlock];
    while (count > 0) {
      size_t n = (size_t)(count < 64 ? count : 64) * kBlock;
      if (read_fully(in_, chunk, n) != n) return false;
      if (forward && !send(chunk, n)) return false;
      count -= n / kBlock;
    }
    return true;
  }

  int in_;
  int out_;
};

// Starts a program found on PATH with the given standard input and output
// (-1: inherited) and SIGPIPE at its default. The pid, or -1.
pid_t start_program(const char *const argv[], int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  fflush(stdout);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, (char *const *)argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    printf("run %s failed: %s\n", argv[0], strerror(rc));
    return -1;
  }
  return pid;
}

// The program's exit status, or -1 when it did not exit.
int wait_exit(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// gzip -dc <archive | filter | tar -xf - -C dir
UnpackResult extract_into(const char *archive, const char *dir) {
  int archive_fd = open(archive, O_RDONLY | O_CLOEXEC);
  if (archive_fd < 0) return UNPACK_LOCAL_FAILURE;
  int from_gzip[2], to_tar[2];
  if (pipe2(from_gzip, O_CLOEXEC) != 0) {
    close(archive_fd);
    return UNPACK_LOCAL_FAILURE;
  }
  if (pipe2(to_tar, O_CLOEXEC) != 0) {
    close(archive_fd);
    close(from_gzip[0]);
    close(from_gzip[1]);
    return UNPACK_LOCAL_FAILURE;
  }
  const char *const gzip_argv[] = {"gzip", "-dc", nullptr};
  const char *const tar_argv[] = {
      "tar", "-xf", "-", "-C", dir, "--no-same-owner", "--no-same-permissions", nullptr};
  pid_t gzip = start_program(gzip_argv, archive_fd, from_gzip[1]);
  // The directories tar makes for a member's path without a member of their
  // own take their mode from the umask: no write for group and others.
  mode_t old_umask = umask(022);
  pid_t tar = gzip < 0 ? -1 : start_program(tar_argv, to_tar[0], -1);
  umask(old_umask);
  close(archive_fd);
  close(from_gzip[1]);
  close(to_tar[0]);
  if (tar < 0) {
    close(from_gzip[0]);
    close(to_tar[1]);
    if (gzip > 0) wait_exit(gzip);
    return UNPACK_LOCAL_FAILURE;
  }

  // A tar that stops early must not take this process with it.
  void (*old_sigpipe)(int) = signal(SIGPIPE, SIG_IGN);
  FilterOutcome outcome = MemberFilter(from_gzip[0], to_tar[1]).run();
  // tar always gets a proper end, also after a refusal, so it stops quietly;
  // what it unpacked then is thrown away with the private directory.
  static const unsigned char kEnd[2 * kBlock] = {0};
  write_fully(to_tar[1], kEnd, sizeof kEnd);
  close(to_tar[1]);
  // gzip checks the stream's checksum only at its end.
  if (outcome == FILTER_OK) {
    unsigned char rest[4096];
    while (read_fully(from_gzip[0], rest, sizeof rest) == sizeof rest) {
    }
  }
  close(from_gzip[0]);
  int tar_status = wait_exit(tar);
  int gzip_status = wait_exit(gzip);
  signal(SIGPIPE, old_sigpipe);

  if (outcome == FILTER_UNSAFE) return UNPACK_UNSAFE_NAME;
  if (outcome != FILTER_OK || gzip_status != 0 || tar_status != 0) return UNPACK_FAILED;
  return UNPACK_OK;
}

std::string joined(const std::string &prefix, const char *name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + name;
}

enum Visit { VISIT_NEXT, VISIT_STOP, VISIT_FAIL };

// Calls visit(name, stat) for each entry of the directory until it says
// stop or fail; false when it failed or the directory could not be read.
// The directory descriptor stays the caller's.
template <typename Visitor>
bool each_entry(int dir_fd, Visitor visit) {
  int fd = dup(dir_fd);
  if (fd < 0) return false;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  // The copy shares the reading position with the caller's descriptor.
  rewinddir(dir);
  bool ok = true;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // moved away while the listing was read
      ok = false;
      break;
    }
    Visit next = visit(e->d_name, st);
    if (next == VISIT_NEXT) continue;
    ok = next == VISIT_STOP;
    break;
  }
  closedir(dir);
  return ok;
}

int open_subdir(int dir_fd, const char *name) {
  return openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A place in a directory tree that holds one descriptor however deep it
// goes: it keeps the names and identities of the directories above and
// climbs back through "..", checking that it lands where it came from.
// The walks below take every entry they have dealt with out of the
// directory they read, so reading a directory again from its start after
// climbing back goes on where they left off.
class DirCursor {
 public:
  DirCursor() = default;
  DirCursor(const DirCursor &) = delete;
  DirCursor &operator=(const DirCursor &) = delete;
  ~DirCursor() {
    if (fd_ >= 0) close(fd_);
  }

  // Starts at the directory dir_fd itself (name null) or at its
  // subdirectory name, never through a link.
  bool start(int dir_fd, const char *name) {
    int fd = name ? open_subdir(dir_fd, name) : fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 && push(fd, "");
  }
  bool down(const char *name) {
    int fd = open_subdir(fd_, name);
    if (fd < 0) return false;
    close(fd_);
    fd_ = -1;
    return push(fd, name);
  }
  bool up() {
    if (levels_.size() < 2) return false;
    int fd = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    const Level &parent = levels_[levels_.size() - 2];
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd_);
    fd_ = fd;
    levels_.pop_back();
    return true;
  }
  int fd() const { return fd_; }
  size_t depth() const { return levels_.size() - 1; }
  const std::string &name() const { return levels_.back().name; }
  // The names from the start down to here.
  std::string path() const {
    std::string p;
    for (size_t i = 1; i < levels_.size(); i++) p = joined(p, levels_[i].name.c_str());
    return p;
  }

 private:
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  bool push(int fd, const char *name) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      return false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    levels_.push_back({name, st.st_dev, st.st_ino});
    return true;
  }

  int fd_ = -1;
  std::vector<Level> levels_;
};

// Removes the directory `name` below dir_fd with everything in it. With
// `in_the_way`, each file (and each empty directory) is first named as left
// out because that entry of the target is not a directory; `prefix` is the
// directory's own path in the archive.
bool drop_tree(int dir_fd, const char *name, const std::string &prefix = "",
               const std::string *in_the_way = nullptr) {
  auto left_out = [&](const std::string &path) {
    if (in_the_way)
      printf("skip %s: %s in the target is not a directory\n", printable(path).c_str(),
             printable(*in_the_way).c_str());
  };
  DirCursor at;
  if (!at.start(dir_fd, name)) return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
  bool root_had_entries = false;
  for (;;) {
    const std::string here = at.depth() == 0 ? prefix : joined(prefix, at.path().c_str());
    std::string sub;
    bool ok = each_entry(at.fd(), [&](const char *entry, const struct stat &st) {
      if (at.depth() == 0) root_had_entries = true;
      const std::string path = joined(here, entry);
      if (!S_ISDIR(st.st_mode)) {
        left_out(path);
        return unlinkat(at.fd(), entry, 0) == 0 ? VISIT_NEXT : VISIT_FAIL;
      }
      // An empty directory goes at once; only one with entries is entered.
      if (unlinkat(at.fd(), entry, AT_REMOVEDIR) == 0) {
        left_out(path + "/");
        return VISIT_NEXT;
      }
      if (errno != ENOTEMPTY && errno != EEXIST) return VISIT_FAIL;
      sub = entry;
      return VISIT_STOP;
    });
    if (!ok) return false;
    if (!sub.empty()) {
      if (!at.down(sub.c_str())) return false;
      continue;
    }
    if (at.depth() == 0) break;
    const std::string done = at.name();
    if (!at.up() || unlinkat(at.fd(), done.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  if (!root_had_entries) left_out(prefix + "/");
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

// Moves the entries of the private directory into the target. An entry that
// is new to the target is moved whole; a directory that the target has
// already is entered, never through a link; a file replaces what the target
// holds under its name (a link there is replaced, not written through).
// Whatever stays out is named and removed, so the private directory ends
// empty.
bool move_into_place(int from_fd, int to_fd) {
  DirCursor from, to;
  if (!from.start(from_fd, nullptr) || !to.start(to_fd, nullptr)) return false;
  for (;;) {
    const std::string here = from.path();
    std::string sub;
    bool ok = each_entry(from.fd(), [&](const char *name, const struct stat &st) {
      const std::string path = joined(here, name);
      // tar gets nothing but files and directories; anything else is named.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        printf("skip %s: not a regular file or directory\n", printable(path).c_str());
        return unlinkat(from.fd(), name, 0) == 0 ? VISIT_NEXT : VISIT_FAIL;
      }
      struct stat there;
      bool exists = fstatat(to.fd(), name, &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists && errno != ENOENT) return VISIT_FAIL;
      if (S_ISDIR(st.st_mode) && exists) {
        if (S_ISDIR(there.st_mode)) {
          sub = name;
          return VISIT_STOP;
        }
        return drop_tree(from.fd(), name, path, &path) ? VISIT_NEXT : VISIT_FAIL;
      }
      if (!S_ISDIR(st.st_mode) && exists && S_ISDIR(there.st_mode)) {
        printf("skip %s: a directory is in its place in the target\n", printable(path).c_str());
        return unlinkat(from.fd(), name, 0) == 0 ? VISIT_NEXT : VISIT_FAIL;
      }
      bool moved = fchmodat(from.fd(), name, st.st_mode & kKeptModeBits, 0) == 0 &&
                   renameat(from.fd(), name, to.fd(), name) == 0;
      return moved ? VISIT_NEXT : VISIT_FAIL;
    });
    if (!ok) return false;
    if (!sub.empty()) {
      // The archive's names are no deeper than this; the tree cannot be.
      if (from.depth() >= kDepthMax) return false;
      if (!from.down(sub.c_str()) || !to.down(sub.c_str())) return false;
      continue;
    }
    if (from.depth() == 0) return true;
    const std::string done = from.name();
    if (!from.up() || !to.up() || unlinkat(from.fd(), done.c_str(), AT_REMOVEDIR) != 0)
      return false;
  }
}

}  // namespace

UnpackResult unpack_archive(const char *archive, const char *target) {
  int target_fd = open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (target_fd < 0) {
    fprintf(stderr, "%s: %s\n", target, strerror(errno));
    return UNPACK_FAILED;
  }
  // Inside the target, so that moving entries into place is a rename on one
  // file system; mode 0700, so nobody else sees what is not checked yet.
  std::string private_path = std::string(target) + kPrivateDirTemplate;
  if (!mkdtemp(&private_path[0])) {
    printf("Create directory %s failed: %s\n", private_path.c_str(), strerror(errno));
    close(target_fd);
    return UNPACK_LOCAL_FAILURE;
  }
  const char *private_name = private_path.c_str() + strlen(target) + 1;
  const std::string extract_path = private_path + "/" + kExtractDir;

  UnpackResult result = UNPACK_LOCAL_FAILURE;
  if (mkdir(extract_path.c_str(), 0700) == 0) result = extract_into(archive, extract_path.c_str());
  if (result == UNPACK_OK) {
    int from_fd = open(extract_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (from_fd < 0 || !move_into_place(from_fd, target_fd)) {
      printf("Move into %s failed: %s\n", target, strerror(errno));
      result = UNPACK_LOCAL_FAILURE;
    }
    if (from_fd >= 0) close(from_fd);
  }
  if (!drop_tree(target_fd, private_name))
    printf("Remove %s failed: %s\n", private_path.c_str(), strerror(errno));
  close(target_fd);
  return result;
}
