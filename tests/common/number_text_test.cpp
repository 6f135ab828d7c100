// Numbers stored as text, read the way atoi reads them but without overflow.
#include "number_text.h"

#include <climits>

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

}  // namespace
