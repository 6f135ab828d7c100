// The configuration-file store: line format, lookups and rewrites.
#include "config_store.h"

#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each test works in a directory of its own, so a test can compare the complete list of names with
// what it expects and thereby notice a temporary file that a rewrite left behind.
class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_store_test.XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the template is a local
    // array and not a pointer to a literal. A failed assertion in SetUp also keeps the test body
    // from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir takes only an empty directory, so the entries go first. unlink removes a symbolic link
    // or a fifo itself and leaves the target of a link alone, which matters for the links to
    // /dev/zero and to the directory.
    for (const std::string &name : names()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string &name = "test.conf") const { return dir_ + "/" + name; }
  void write(const std::string &content, const std::string &name = "test.conf") {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the code under test opens it. Earlier content is truncated, so table rows can
    // reuse one file.
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string &name = "test.conf") const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names that begin with a dot are skipped, which drops the directory's own two entries. A
  // directory that can't be opened gives an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir_.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  std::string dir_;
};

// A null expectation differs from an empty one: null means that the lookup returns null and writes
// nothing, while "" means that the key was found with an empty value.
struct LookupCase {
  const char *name;
  const char *content;
  char delim;
  const char *key;
  const char *expected;  // null: the key is missing
};

// The file format as stored files use it, quirks included.
const LookupCase kLookups[] = {
    {"quoted", "KEY=\"abc\"\n", '=', "KEY", "abc"},
    {"unquoted", "KEY=abc\n", '=', "KEY", "abc"},
    {"only opening quote", "KEY=\"abc\n", '=', "KEY", "abc"},
    {"only closing quote", "KEY=abc\"\n", '=', "KEY", "abc"},
    {"empty quotes", "KEY=\"\"\n", '=', "KEY", ""},
    {"lone quote", "KEY=\"\n", '=', "KEY", ""},
    {"further delimiters stay in the value", "KEY=a=b\n", '=', "KEY", "a=b"},
    {"trailing blank keeps the closing quote", "KEY=\"abc\" \n", '=', "KEY", "abc\" "},
    {"carriage return stays", "KEY=\"abc\"\r\n", '=', "KEY", "abc\"\r"},
    {"leading blanks skipped", "  KEY=1\n", '=', "KEY", "1"},
    {"key is the first word", "KEY X=1\n", '=', "KEY", "1"},
    {"comment line", "#KEY=1\n", '=', "#KEY", nullptr},
    {"blank before hash is no comment", " #KEY=1\n", '=', "#KEY", "1"},
    {"empty key", "=1\n", '=', "", "1"},
    {"setenv", "setenv KEY=1\n", '=', "KEY", "1"},
    {"text before setenv", "export setenv KEY=1\n", '=', "KEY", "1"},
    {"setenv inside a value", "A=x setenv KEY=1\n", '=', "KEY", "1"},
    {"setenv inside a value hides the first key", "A=x setenv KEY=1\n", '=', "A", nullptr},
    {"no delimiter", "KEY\n", '=', "KEY", nullptr},
    {"last line without newline is data", "A=1\nKEY=last", '=', "KEY", "last"},
    {"first of two wins", "KEY=first\nKEY=second\n", '=', "KEY", "first"},
    {"keys are case-sensitive", "key=1\n", '=', "KEY", nullptr},
    {"blank delimiter", "KEY \"v w\"\n", ' ', "KEY", "v w"},
    {"other delimiter means tab", "KEY\tv\n", 'x', "KEY", "v"},
    {"tab delimiter ignores equals", "KEY=v\n", '\t', "KEY=v", nullptr},
};

TEST_F(ConfigFiles, LookupFollowsTheLineFormat) {
  for (const LookupCase &c : kLookups) {
    SCOPED_TRACE(c.name);
    write(c.content);
    // Both readers must agree on lines of ordinary length; they differ in how long a line may grow
    // before it is split, which LongLinesAreReadAsPieces covers.
    for (auto reader : {read_config_file, read_config_file_1k}) {
      ConfigEntry entries[16];
      int count = reader(c.delim, path().c_str(), entries, 16);
      // The marker text makes a write on a failed lookup visible, since an empty buffer could not
      // be told from one that was set to an empty value.
      char dest[64] = "untouched";
      char *got = get_config_value(c.key, dest, sizeof dest, entries, count);
      if (c.expected) {
        // A successful lookup returns the caller's own buffer, not a pointer into the entries, so
        // the result stays usable after the entries are freed.
        ASSERT_EQ(got, dest);
        EXPECT_EQ(std::string(dest), c.expected);
      } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_STREQ(dest, "untouched");
      }
      free_config_entries(entries, count);
    }
  }
}

TEST_F(ConfigFiles, ReaderCountsAndLimits) {
  ConfigEntry entries[4];
  // A missing file and an empty one both count 0, so the count alone doesn't tell a caller which
  // of the two it met.
  EXPECT_EQ(read_config_file('=', path("missing").c_str(), entries, 4), 0);
  write("");
  EXPECT_EQ(read_config_file('=', path().c_str(), entries, 4), 0);

  // Capacity reached: the later lines are not looked at.
  write("A=1\nB=2\nC=3\nD=4\nE=5\n");
  // The limit passed is 3 although the array has four slots. With five lines in the file the
  // reader must stop at C and report 3, not the number of lines it could have read.
  int count = read_config_file('=', path().c_str(), entries, 3);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(entries[2].key, "C");
  free_config_entries(entries, count);

  // A destination smaller than the value gets the value cut.
  write("KEY=\"abcdef\"\n");
  count = read_config_file('=', path().c_str(), entries, 4);
  // Four bytes leave room for three characters and the terminator. The quotes are gone before the
  // cut is made: abcdef becomes abc, whereas cutting the quoted text first would have kept only
  // two of the letters.
  char small[4];
  EXPECT_EQ(get_config_value("KEY", small, sizeof small, entries, count), small);
  EXPECT_STREQ(small, "abc");
  free_config_entries(entries, count);
}

// A link planted in place of a configuration file must not hold a reader
// for ever: a device never ends, a fifo nobody writes blocks the open. What
// is not a regular file reads, and refuses rewrites, like a missing file; a
// link to a regular file (hw.conf is one) reads as that file.
TEST_F(ConfigFiles, OnlyRegularFilesAreRead) {
  write("A=\"1\"\nB=\"2\"\n", "real");
  // These four names cover an endless device, a fifo without a writer, a directory and a regular
  // file reached through a link. Only the last one may yield entries.
  ASSERT_EQ(symlink("/dev/zero", path("zero.conf").c_str()), 0);
  ASSERT_EQ(mkfifo(path("fifo.conf").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir_.c_str(), path("dir.conf").c_str()), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("link.conf").c_str()), 0);
  struct {
    const char *name;
    // A count of 0 also marks the rows whose rewrite has to be refused and whose lookup of B has
    // to leave the value empty.
    int entries;
    int comment_test;  // comment_config_key mode 3 on B
  } cases[] = {
      {"missing", 0, 0},  {"zero.conf", 0, 0},   {"fifo.conf", 0, 0},
      {"dir.conf", 0, 0}, {"link.conf", 2, 128},
  };
  // The list is taken after the links and the fifo exist, so any extra name at the end must come
  // from the calls made in the children.
  const std::vector<std::string> before = names();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    // In a child with an alarm, so a reader that hangs fails instead of
    // stopping the whole run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGALRM kills the child by default. A reader that blocks therefore ends as a signalled
      // child after five seconds, WIFEXITED is false, and the parent's waitpid returns instead of
      // waiting for ever.
      alarm(5);
      ConfigEntry entries[4];
      int n = read_config_file('=', p.c_str(), entries, 4);
      free_config_entries(entries, n);
      char value[8] = "";
      read_config_key(p.c_str(), "B", value, sizeof value);
      // A rewrite of link.conf would be allowed and would change the shared file, so it is skipped
      // and counted as 0. That lets one condition below serve both the readable and the refused
      // rows.
      int rewrites = c.entries ? 0 : set_config_value('=', p.c_str(), "", "B", "3");
      // Expectations that fail in the child would not reach the parent's test result, so all
      // checks are folded into the exit status. _exit also skips the exit handlers and the
      // flushing of output buffers inherited from the parent.
      _exit(n == c.entries && strcmp(value, c.entries ? "2" : "") == 0 && rewrites == 0 &&
                    comment_config_key('=', p.c_str(), "B", 3) == c.comment_test
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(names(), before) << "no temporary file left behind";
}

TEST_F(ConfigFiles, LongLinesAreReadAsPieces) {
  struct {
    int (*reader)(char, const char *, ConfigEntry *, int);
    // This is the largest number of characters one piece can hold for that reader, without the
    // terminator.
    size_t piece;
  } readers[] = {{read_config_file, 4095}, {read_config_file_1k, 1023}};
  for (const auto &r : readers) {
    SCOPED_TRACE(r.piece);
    // The value fills the first piece exactly; the rest of the line comes
    // as a piece of its own and, holding a delimiter, as an entry of its own.
    std::string value(r.piece - 4, 'v');
    // "KEY=" takes four characters, so 4091 or 1019 value characters complete the first piece.
    // REST=1 then starts the second piece and ends at the line break, and NEXT=2 is the third,
    // which makes three entries from two lines.
    write("KEY=" + value + "REST=1\nNEXT=2");
    ConfigEntry entries[8];
    int count = r.reader('=', path().c_str(), entries, 8);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(entries[0].value), value);  // no real character lost
    EXPECT_STREQ(entries[1].key, "REST");
    EXPECT_STREQ(entries[2].value, "2");
    free_config_entries(entries, count);
  }
}

TEST_F(ConfigFiles, ReadConfigKeyAndSetEntryValue) {
  write("A=\"1\"\nB=\"two words\"\n");
  char dest[32] = "";
  read_config_key(path().c_str(), "B", dest, sizeof dest);
  EXPECT_STREQ(dest, "two words");
  // The buffer gets a known text again because the previous call filled it; a missing key has to
  // leave that text in place, so a caller can preset a default.
  strcpy(dest, "kept");
  read_config_key(path().c_str(), "C", dest, sizeof dest);
  EXPECT_STREQ(dest, "kept");

  ConfigEntry entries[4];
  int count = read_config_file('=', path().c_str(), entries, 4);
  // The returned pointer is the one now stored in the entry, not a copy. It is therefore valid
  // only until the entries are freed. A key that isn't in the array gives null and adds nothing.
  char *v = set_entry_value("B", "new", entries, count);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, entries[1].value);
  EXPECT_STREQ(entries[1].value, "new");
  EXPECT_EQ(set_entry_value("C", "x", entries, count), nullptr);
  EXPECT_EQ(free_config_entries(entries, count), 1);
}

// The result is the return value of the call, 1 for a completed rewrite and 0 for a refusal. The
// text in after is the whole file, so a refused row repeats its before text.
struct RewriteCase {
  const char *name;
  const char *before;
  char delim;
  const char *prefix;
  const char *key;
  const char *value;
  int result;
  const char *after;
};

// Matching is stricter here than in the reader. The reader finds KEY behind blanks or behind
// setenv, but a rewrite compares from the start of the line, so " B=1" and "setenv B=1" stay and a
// new line is appended. A last line without a line end must get one first, or C=3 and B=2 would
// run together. A line break in a value is refused because its rest would become a setting of its
// own.
const RewriteCase kSetValue[] = {
    {"new key appended unquoted", "A=\"1\"\n", '=', "", "B", "2", 1, "A=\"1\"\nB=2\n"},
    {"existing key quoted in place", "A=\"1\"\nB=\"2\"\nC=3\n", '=', "", "B", "9", 1,
     "A=\"1\"\nB=\"9\"\nC=3\n"},
    {"empty file", "", '=', "", "B", "2", 1, "B=2\n"},
    {"last line without newline kept", "A=1\nC=3", '=', "", "B", "2", 1, "A=1\nC=3\nB=2\n"},
    {"key twice rewritten twice", "B=1\nA=0\nB=2\n", '=', "", "B", "x", 1,
     "B=\"x\"\nA=0\nB=\"x\"\n"},
    {"blank before the key is no match", " B=1\n", '=', "", "B", "2", 1, " B=1\nB=2\n"},
    {"prefix written, not compared", "setenv B=1\n", '=', "setenv ", "B", "2", 1,
     "setenv B=1\nsetenv B=2\n"},
    {"blank delimiter", "B 1\nA 2\n", ' ', "", "B", "9", 1, "B \"9\"\nA 2\n"},
    {"line break in the value refused", "B=\"1\"\n", '=', "", "B", "2\nEVIL=1", 0, "B=\"1\"\n"},
};

TEST_F(ConfigFiles, SetConfigValue) {
  for (const RewriteCase &c : kSetValue) {
    SCOPED_TRACE(c.name);
    write(c.before);
    EXPECT_EQ(set_config_value(c.delim, path().c_str(), c.prefix, c.key, c.value), c.result);
    EXPECT_EQ(read(), c.after);
    // The exact list is checked after refused rows as well, so a refusal may not leave a temporary
    // file either.
    EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});  // no temporary left
  }
  // A missing file is not created: the call reports 0 and the directory still holds only the file
  // from the last row.
  EXPECT_EQ(set_config_value('=', path("missing").c_str(), "", "A", "1"), 0);
  EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});
}

TEST_F(ConfigFiles, RewriteKeepsTheFileMode) {
  // wan.conf holds a password: a rewrite must not widen its mode.
  write("PASS=\"x\"\n");
  chmod(path().c_str(), 0600);
  ASSERT_EQ(set_config_value('=', path().c_str(), "", "PASS", "y"), 1);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second mode, used with the other rewriting function, shows that the mode is taken over from
  // the file and isn't a fixed 0600.
  chmod(path().c_str(), 0640);
  // ConfigEntry holds pointers to non-const characters, hence the casts. They point at literals
  // here, so the called function must only read through them.
  ConfigEntry e[] = {{const_cast<char *>("PASS"), const_cast<char *>("z")}};
  ASSERT_EQ(set_config_values_quoted('=', path().c_str(), e, 1), 1);
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ConfigFiles, FailedWriteLeavesTheOriginal) {
  // A write that fails half-way (here: the file size limit) must not replace
  // the original by a cut copy, and must not leave the temporary behind.
  const std::string before = "A=\"1\"\nB=\"2\"\n";
  write(before);
  // The original has 12 bytes and fits the limit of 1000 set below, while a file with this value
  // cannot, so the write breaks off after part of the data may already be out.
  const std::string big(4000, 'x');
  struct Op {
    const char *name;
    // Lambdas without captures convert to this plain function pointer, which lets two functions
    // with different parameters share the loop.
    int (*run)(const char *path, const std::string &big);
  } ops[] = {
      {"set_config_value",
       [](const char *p, const std::string &v) {
         return set_config_value('=', p, "", "B", v.c_str());
       }},
      {"set_config_values_quoted",
       [](const char *p, const std::string &v) {
         ConfigEntry e[] = {{const_cast<char *>("B"), const_cast<char *>(v.c_str())}};
         return set_config_values_quoted('=', p, e, 1);
       }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exceeding the limit raises SIGXFSZ, which would kill the process. Ignored, it turns into a
      // failed write, and that error path is what the test needs to reach.
      signal(SIGXFSZ, SIG_IGN);
      // Lowering the hard limit can't be undone by an ordinary process, so it happens in the
      // child; the parent goes on writing files without it.
      struct rlimit lim = {1000, 1000};
      setrlimit(RLIMIT_FSIZE, &lim);
      // The function's return value becomes the exit status, so 0 means that the failure was
      // reported and 1 would mean that a cut write passed as a success.
      _exit(op.run(path().c_str(), big));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(), before);
    EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});
  }
}

TEST_F(ConfigFiles, ConcurrentRewritesNeverExposeAPartialFile) {
  // Two writers of one file at once: a reader must always see a whole file.
  write("A=\"0\"\nB=\"0\"\n");
  // Both values are shared between threads, so they are atomic. The counter collects incomplete
  // reads as well as rewrites that didn't return 1.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      ConfigEntry entries[8];
      int count = read_config_file('=', path().c_str(), entries, 8);
      char a[16] = "", b[16] = "";
      // Both keys exist before the threads start and neither is ever removed, so any count other
      // than 2 means that the reader saw an empty, cut or doubled file.
      if (count != 2 || !get_config_value("A", a, sizeof a, entries, count) ||
          !get_config_value("B", b, sizeof b, entries, count))
        bad++;
      free_config_entries(entries, count);
    }
  });
  // Each writer has its own key, and both rewrite the same file 300 times. The test asks for whole
  // files and successful calls, not for particular final values.
  auto writer = [&](const char *key) {
    for (int i = 0; i < 300; i++)
      if (set_config_value('=', path().c_str(), "", key, std::to_string(i).c_str()) != 1) bad++;
  };
  std::thread wa(writer, "A"), wb(writer, "B");
  wa.join();
  wb.join();
  // The reader is stopped only after both writers have finished, so it runs alongside every
  // rewrite. It is joined before the counter is judged, as it may still add to it.
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});
}

// The flag selects set_config_values_quoted or set_config_values. The pairs own their text,
// because the entries passed to those functions only point to it.
struct ValuesCase {
  const char *name;
  bool quoted;
  const char *before;
  std::vector<std::pair<std::string, std::string>> set;
  int result;
  const char *after;
};

TEST_F(ConfigFiles, SetConfigValues) {
  // The two functions treat untouched lines differently. Without quotes, the blank line goes and "
  // B=2" loses its indent, so it matches B and becomes B=x, while the indent of the first line
  // stays. With quotes, blank lines and indents stay, and the indented B is no match. In neither
  // case is a key that isn't in the file appended.
  const ValuesCase cases[] = {
      {"unquoted: blank lines and next-line indent dropped, unknown keys not added",
       false,
       " A=1\n\n  B=2\nC=3",
       {{"B", "x"}, {"D", "y"}},
       1,
       " A=1\nB=x\nC=3\n"},
      {"unquoted: last element wins", false, "B=1\n", {{"B", "x"}, {"B", "y"}}, 1, "B=y\n"},
      {"unquoted: replacement beyond 1023 characters refused",
       false,
       "B=1\n",
       {{"B", std::string(1100, 'v')}},
       0,
       "B=1\n"},
      {"quoted: lines kept, last line ended",
       true,
       "A=1\n\n  B=2\nC=3",
       {{"B", "x y"}},
       1,
       "A=1\n\n  B=2\nC=3\n"},
      {"quoted: match replaced",
       true,
       "A=1\n\nB=2\nC=3",
       {{"B", "x y"}, {"C", ""}},
       1,
       "A=1\n\nB=\"x y\"\nC=\"\"\n"},
      {"line break refused", true, "B=1\n", {{"B", "1\nX=2"}}, 0, "B=1\n"},
  };
  for (const ValuesCase &c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    // The entries borrow the characters of the strings in the case, which live until the end of
    // the test, so nothing here has to be freed.
    std::vector<ConfigEntry> entries;
    for (const auto &kv : c.set)
      entries.push_back(
          {const_cast<char *>(kv.first.c_str()), const_cast<char *>(kv.second.c_str())});
    int r = c.quoted ? set_config_values_quoted('=', path().c_str(), entries.data(),
                                                static_cast<int>(entries.size()))
                     : set_config_values('=', path().c_str(), entries.data(),
                                         static_cast<int>(entries.size()));
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(read(), c.after);
    EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});
  }
}

TEST_F(ConfigFiles, CommentConfigKey) {
  struct {
    const char *name;
    const char *before;
    const char *key;
    // In these rows 2 puts a hash before the key, 1 takes it away, 3 only looks, and 0 stands for
    // a mode that does none of these but still rewrites the file.
    int mode;
    // Mode 3 has three answers: 128 when the key is active, 1 when the file was read without
    // finding it active, and 0 when there is no file. Testing the result for non-zero would
    // therefore mix up the first two.
    int result;
    const char *after;
  } cases[] = {
      {"comment", "A=1\n\nB=2\nBB=3\n", "B", 2, 1, "A=1\n#B=2\nBB=3\n"},
      {"uncomment", "#B=2\nA=1\n", "B", 1, 1, "B=2\nA=1\n"},
      {"other mode rewrites unchanged", "A=1\n\n#B=2\n", "B", 0, 1, "A=1\n#B=2\n"},
      {"test finds the key", "A=1\nB=2\n", "B", 3, 128, "A=1\nB=2\n"},
      {"test ignores a commented key", "#B=2\n\n", "B", 3, 1, "#B=2\n\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    EXPECT_EQ(comment_config_key('=', path().c_str(), c.key, c.mode), c.result);
    // The rewriting modes drop blank lines even if no key changes, while mode 3 leaves the file
    // byte for byte. The first row also shows that B doesn't match the longer key BB.
    EXPECT_EQ(read(), c.after);
    EXPECT_EQ(names(), std::vector<std::string>{"test.conf"});
  }
  EXPECT_EQ(comment_config_key('=', path("missing").c_str(), "B", 2), 0);
  EXPECT_EQ(comment_config_key('=', path("missing").c_str(), "B", 3), 0);
}

// At most one character goes from each end, so two quotes on both sides leave one on each. In the
// lone quote, first and last character are the same one, and it must be removed just once.
TEST(ConfigText, StripCharEnds) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"\"abc\"", "abc"}, {"\"abc", "abc"}, {"abc\"", "abc"},      {"\"", ""},
               {"\"\"", ""},       {"", ""},         {"\"\"x\"\"", "\"x\""}};
  for (const auto &c : cases) {
    char buf[16];
    // The text is changed in place, so it is copied out of the read-only literal first.
    strcpy(buf, c.in);
    EXPECT_STREQ(strip_char_ends(buf, '"'), c.out) << c.in;
  }
}

TEST(ConfigText, ShellEscapeRoundTrip) {
  struct {
    const char *raw;
    const char *escaped;
  } cases[] = {{"x\"y$z", "x\\\"y\\$z"},
               {"a\\b`c", "a\\\\b\\`c"},
               {"plain 'single'", "plain 'single'"},
               {"", ""}};
  for (const auto &c : cases) {
    // Escaping can double the length of a text, so the destination needs twice the source plus a
    // terminator; 64 bytes are ample for these rows.
    char esc[64], back[64];
    EXPECT_STREQ(shell_escape(c.raw, esc), c.escaped);
    EXPECT_STREQ(shell_unescape(esc, back), c.raw);
  }
  char out[16];
  // The input is a, three backslashes, a dollar sign, b, a backslash and n. The first pair gives
  // one backslash and the next gives the dollar sign. A backslash before n is no escape here, so
  // both characters stay.
  EXPECT_STREQ(shell_unescape("a\\\\\\$b\\n", out), "a\\$b\\n");
}

TEST(ConfigText, NetmaskToPrefix) {
  struct {
    const char *mask;
    int prefix;
  } cases[] = {{"255.255.255.0", 24},  {"255.255.254.0", 23},   {"255.0.255.0", 16},
               {"0.0.0.0", 0},         {"255.255.255.255", 32}, {"255.255", 16},
               {"255.255.255.128", 25}};
  for (const auto &c : cases) EXPECT_EQ(netmask_to_prefix(c.mask), c.prefix) << c.mask;
}

TEST_F(ConfigFiles, CopyFileAndHiddenInputs) {
  // The length is given because the text holds a zero byte; without it the string would end after
  // three characters and the copy of binary data would go untested.
  const std::string data("bin\0ary\nend", 11);
  write(data, "src");
  EXPECT_EQ(copy_file(path("src").c_str(), path("dst").c_str()), 1);
  EXPECT_EQ(read("dst"), data);
  EXPECT_EQ(copy_file(path("none").c_str(), path("dst2").c_str()), 0);
  EXPECT_EQ(copy_file(path("src").c_str(), path("nodir/dst").c_str()), 0);

  ConfigEntry entries[] = {{const_cast<char *>("A"), const_cast<char *>("1")},
                           {const_cast<char *>("B"), const_cast<char *>("2")}};
  testing::internal::CaptureStdout();
  // The value attribute holds a placeholder built from the key, not the entry's value, so 1 and 2
  // don't appear in the output. The list of quoted keys follows after all the inputs.
  print_hidden_inputs(entries, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "<input type=\"hidden\" name=\"A\" value=\"${A}\">\n"
            "<input type=\"hidden\" name=\"B\" value=\"${B}\">\n"
            "\"A\",\n\"B\",\n");
}

}  // namespace
