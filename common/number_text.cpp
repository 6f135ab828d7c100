#include "number_text.h"

#include <ctype.h>

int32_t parse_int32(const char *text) {
  if (!text) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (isspace(*p)) p++;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate in 64 bits and stop growing once past the 32-bit range.
  int64_t value = 0;
  for (; isdigit(*p); p++)
    if (value <= INT64_C(2147483648)) value = value * 10 + (*p - '0');
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
