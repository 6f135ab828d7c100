// Numbers stored as text, read the way atoi reads them but without overflow,
// and numbers written as dotted text.
#include "number_text.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParseInt32, ReadsLikeAtoiWithoutOverflow) {
  const struct {
    const char *text;
    int32_t value;
  } cases[] = {
      {"42", 42},
      {"  -7", -7},
      {"+13", 13},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {nullptr, 0},
      {"-", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999999999999999999", INT_MIN},
      {"0012", 12},
  };
  for (const auto &c : cases)
    EXPECT_EQ(parse_int32(c.text), c.value) << (c.text ? c.text : "(null)");
}

// Dotted text is what a run of snprintf calls would write, cut where the
// buffer ends, one byte at a time.
TEST(DottedText, WritesWhatSnprintfWritesAndCutsTheSame) {
  const std::vector<unsigned long> arcs = {1, 3, 6, 1, 4, 1, 32473, 100, 0, ULONG_MAX, 10};
  std::string full;
  for (size_t i = 0; i < arcs.size(); i++)
    full += (i ? "." : "") + std::to_string(arcs[i]);
  for (size_t size = 0; size <= full.size() + 2; size++) {
    std::vector<char> got(size + 1, 'x'), want(size + 1, 'x');
    DottedText text(got.data(), size);
    size_t used = 0;
    for (size_t i = 0; i < arcs.size(); i++) {
      text.Add(arcs[i]);
      if (size == 0) continue;
      int n = snprintf(want.data() + used, used < size ? size - used : 0, i ? ".%lu" : "%lu",
                       arcs[i]);
      used = std::min(used + static_cast<size_t>(n), size - 1);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), std::string(want.begin(), want.end()))
        << "buffer of " << size;
  }
}

}  // namespace
