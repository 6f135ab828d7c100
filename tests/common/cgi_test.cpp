// CGI request helpers and the codecs the tools share.
#include "cgi.h"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_request_child.h"

namespace {

// "null" or "[n]<body>" for a body reader's result.
std::string describe_body(char *body, long n) {
  // Takes over the buffer and frees it. The text is measured with strlen while the number is the
  // reader's own, so a wrong length shows up as a mismatch such as [3]ab.
  if (!body) return "null";
  std::string out = "[" + std::to_string(n) + "]" + std::string(body, strlen(body));
  free(body);
  return out;
}

// The start value -7 would show in the result if the reader returned a body without setting the
// length.
std::string post_body_len() {
  long n = -7;
  char *b = read_post_body_len(&n);
  return describe_body(b, n);
}

// This reader reports no length, so it is measured here, which lets both readers share one form of
// expected text.
std::string post_body() {
  char *b = read_post_body();
  return describe_body(b, b ? static_cast<long>(strlen(b)) : 0);
}

// "key=value;" for every entry, then the variables parse_form must clear.
std::string form() {
  // Four slots, so that the capacity case can show a fifth field, e=5, being dropped.
  ConfigEntry entries[4];
  int count = parse_form(entries, 4);
  std::string out;
  for (int i = 0; i < count; i++) out += std::string(entries[i].key) + "=" + entries[i].value + ";";
  free_config_entries(entries, count);
  if (getenv("QUERY_STRING")) out += " QUERY_STRING kept";
  if (getenv("HTTP_REFERER")) out += " HTTP_REFERER kept";
  return out;
}

// The length is passed as text apart from the body, so that a case can announce too much, too
// little or no number at all. The referer is always set, which lets form() notice when it is not
// cleared.
CgiRequest post(const std::string &body, const std::string &length, const std::string &query = "") {
  CgiRequest r{{{"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", length}}, body};
  if (!query.empty()) r.env["QUERY_STRING"] = query;
  r.env["HTTP_REFERER"] = "http://gw/";
  return r;
}

// The readers differ on an empty body: one returns an empty string with length 0, the other null.
// The wrapping length is 2^64 - 1, which would read as -1 if it were squeezed into a signed 64-bit
// number.
TEST(CgiBody, Readers) {
  struct {
    const char *name;
    CgiRequest req;
    std::string with_len;  // read_post_body_len
    std::string plain;     // read_post_body
  } cases[] = {
      {"post", post("a=1&b=2", "7"), "[7]a=1&b=2", "[7]a=1&b=2"},
      {"last byte kept", post("abc", "3"), "[3]abc", "[3]abc"},
      {"only the announced length", post("abcdef", "3"), "[3]abc", "[3]abc"},
      {"empty body", post("", "0"), "[0]", "null"},
      {"short body", post("ab", "3"), "null", "null"},
      {"get", {{{"REQUEST_METHOD", "get"}, {"CONTENT_LENGTH", "3"}}, "abc"}, "null", "null"},
      {"no method", {{{"CONTENT_LENGTH", "3"}}, "abc"}, "null", "null"},
      {"no length", {{{"REQUEST_METHOD", "POST"}}, "abc"}, "null", "null"},
      {"negative length", post("abc", "-1"), "null", "null"},
      {"length with junk", post("abc", "3abc"), "null", "null"},
      {"oversized length", post("abc", "1887437"), "null", "null"},
      {"length that would wrap", post("abc", "18446744073709551615"), "null", "null"},
  };
  // Each reader gets a child of its own, since the first one would use up the standard input.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_cgi_request(c.req, post_body_len), c.with_len);
    EXPECT_EQ(run_cgi_request(c.req, post_body), c.plain);
  }
}

// In "a=1&x&c=3" the second name starts after the first '&' and runs to the next '=', giving the
// name "x&c". The cut case sends 200 + 1 + 300 = 501 bytes and keeps 127 characters of the name
// and 255 of the value. A GET is left alone, so its QUERY_STRING survives; it sends no referer, so
// none is reported.
TEST(CgiBody, ParseForm) {
  const std::string long_name(200, 'n'), long_value(300, 'v');
  struct {
    const char *name;
    CgiRequest req;
    std::string fields;
  } cases[] = {
      {"decoded fields", post("a=1&b=x+y%21", "12"), "a=1;b=x y!;"},
      {"query string after the body", post("a=1", "3", "q=%41"), "a=1;q=A;"},
      {"empty body still reads the query", post("", "0", "q=1&r"), "q=1;r=;"},
      {"remainder without '=' ends the fields", post("a=1&tail", "8"), "a=1;tail=;"},
      {"a name runs to the next '='", post("a=1&x&c=3", "9"), "a=1;x&c=3;"},
      {"capacity", post("a=1&b=2&c=3&d=4&e=5", "19"), "a=1;b=2;c=3;d=4;"},
      {"names and values cut", post(long_name + "=" + long_value, std::to_string(501)),
       std::string(127, 'n') + "=" + std::string(255, 'v') + ";"},
      {"get yields nothing",
       {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "q=1"}}, ""},
       " QUERY_STRING kept"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_cgi_request(c.req, form), c.fields);
  }
}

TEST(CgiBody, MultipartBoundary) {
  char *b = nullptr;
  get_multipart_boundary("multipart/form-data; boundary=xyz", &b);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b, "--xyz");
  zfree(b, strlen(b));

  // When the pointer already holds a buffer, the boundary is written into that buffer instead of a
  // new one. The marker text proves that a missing or refused boundary writes nothing. The longest
  // accepted one, 70 characters, becomes 72 with the leading dashes.
  char buf[CGI_BOUNDARY_MAX + 1] = "untouched";
  char *p = buf;
  get_multipart_boundary("multipart/form-data", &p);
  EXPECT_STREQ(buf, "untouched");
  get_multipart_boundary(("multipart/form-data; boundary=" + std::string(71, 'b')).c_str(), &p);
  EXPECT_STREQ(buf, "untouched");  // longer than a boundary may be: refused
  get_multipart_boundary(("multipart/form-data; boundary=" + std::string(70, 'b')).c_str(), &p);
  EXPECT_EQ(std::string(buf), "--" + std::string(70, 'b'));
}

// The buffer holds the boundary line ahead of the body: "--B1" is 4 characters, the newline 1 and
// "hello" 5, hence the total of 10 and the boundary length of 4.
TEST(CgiBody, UploadBodyKeepsItsLastByte) {
  CgiRequest req{{{"REQUEST_METHOD", "POST"},
                  {"CONTENT_TYPE", "multipart/form-data; boundary=B1"},
                  {"CONTENT_LENGTH", "5"}},
                 "hello"};
  auto upload = [] {
    long total = 0;
    char *boundary = nullptr;
    int blen = 0;
    char *buf = read_upload_body(&total, &boundary, &blen);
    std::string out =
        buf ? std::string(buf, total) + "|" + std::to_string(total) + "|" + std::to_string(blen)
            : "null";
    free(buf);
    free(boundary);
    return out;
  };
  EXPECT_EQ(run_cgi_request(req, upload), "--B1\nhello|10|4");
  // From here each request breaks one thing and puts the previous one right again, so every null
  // has a single cause.
  req.env["REQUEST_METHOD"] = "GET";
  EXPECT_EQ(run_cgi_request(req, upload), "null");
  req.env["REQUEST_METHOD"] = "POST";
  req.env.erase("CONTENT_TYPE");
  EXPECT_EQ(run_cgi_request(req, upload), "null");
  req.env["CONTENT_TYPE"] = "multipart/form-data; boundary=B1";
  req.env["CONTENT_LENGTH"] = "-5";
  EXPECT_EQ(run_cgi_request(req, upload), "null");
  req.env["CONTENT_LENGTH"] = "6";  // one byte more than arrives
  EXPECT_EQ(run_cgi_request(req, upload), "null");
}

TEST(CgiCodecs, Hex) {
  char out[16] = "";
  EXPECT_STREQ(hex_to_string("414243", out), "ABC");
  EXPECT_STREQ(hex_to_string("41424", out), "AB");  // odd last digit adds nothing
  EXPECT_STREQ(hex_to_string("616263", out), "abc");
  EXPECT_STREQ(hex_to_string("41004243", out), "A");  // a zero byte ends the text
  // Digits that are not hex count as -1, and -1 * 16 + -1 = -17, which is 0xEF as a byte.
  EXPECT_EQ(static_cast<unsigned char>(hex_to_string("ZZ", out)[0]), 0xEF);

  const unsigned char bytes[] = {0x00, 0xFF, 0x5a};
  // With no output buffer the function allocates one: two bytes make four digits plus the
  // terminator, the 5 given to zfree.
  char *hex = bytes_to_hex(bytes, 2, nullptr);
  ASSERT_NE(hex, nullptr);
  EXPECT_STREQ(hex, "00FF");
  zfree(hex, 5);
  EXPECT_STREQ(bytes_to_hex(bytes, 3, out), "00FF5A");

  // '/' comes right before '0' in ASCII and 'g' right after 'f', so they catch a range that is off
  // by one.
  struct {
    int c;
    int v;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {0, -1}};
  for (const auto &d : digits) EXPECT_EQ(hex_digit_value(d.c), d.v) << d.c;
  EXPECT_EQ(hex_pair_value("4a"), 0x4a);
  EXPECT_EQ(hex_pair_value("FF"), 0xff);
}

// Plus signs are replaced before the percent codes are decoded; the other way round, a "+" sent as
// %2B would turn into a space. Incomplete codes such as "50%" and "%4" stay as they are.
TEST(CgiCodecs, UrlDecodeAndSplit) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"x+y%21", "x y!"}, {"%41%62c", "Abc"}, {"50%", "50%"}, {"%4", "%4"}, {"", ""}};
  for (const auto &c : cases) {
    char buf[32];
    strcpy(buf, c.in);
    EXPECT_STREQ(url_decode(plus_to_space(buf)), c.out) << c.in;
  }
  // The token buffer holds three characters and the terminator. "abcdef" is cut to "abc", yet the
  // rest still starts after the '=', so "def" is skipped. Without a separator the rest is null.
  char tok[4];
  const char *rest = nullptr;
  EXPECT_STREQ(split_token(tok, sizeof tok, "abcdef=1", '=', &rest), "abc");
  EXPECT_STREQ(rest, "1");
  EXPECT_STREQ(split_token(tok, sizeof tok, "ab", '=', &rest), "ab");
  EXPECT_EQ(rest, nullptr);

  EXPECT_EQ(zfree(nullptr, 10), 0);
  EXPECT_EQ(clear_and_free(zmalloc(8), 8), 0);
  unsigned char *z = static_cast<unsigned char *>(zmalloc(64));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0);
  zfree(z, 64);
}

}  // namespace
