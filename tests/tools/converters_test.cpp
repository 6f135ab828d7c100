// The setting converters hex2env, hexattn and env2hex, run as programs, and
// the hex routines built into them.
#include <string.h>

#include <gtest/gtest.h>

#include "setting_codec.h"
#include "tool_run.h"

namespace {

// Runs the converter programs on tables of command lines and checks exit status and exact output,
// then calls hex_to_bytes and html_escape_quotes directly. Each test loops over its own table, and
// a row depends on nothing left by an earlier one. The checks are EXPECTs, so a failing row does
// not keep later rows from running. The program tests share this directory and hex_of, which
// builds both the input for hex2env and the expected output of env2hex.
const std::string kBinDir = TOOLS_BIN_DIR;

// The loop variable is unsigned because a byte such as 0xE4 would be negative in a signed char,
// and c >> 4 would then index before the table; here it gives E and 4.
std::string hex_of(const std::string &text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Rows are filled by position, so the order of the fields matters.
struct Case {
  std::vector<std::string> argv;  // argv[0] names the program
  int status;
  std::string out;
};

TEST(SettingConverters, OutputLinesAndStatuses) {
  // Exactly 64 digits under the name WPA_PSK are expected back unchanged. With 62 or 66 digits, or
  // under the name WPA_KEY, the value is decoded like any other.
  const std::string psk64 = hex_of("0123456789abcdef0123456789abcdef");  // 64 digits
  const std::string many_a = hex_of(std::string(255, 'a'));
  // The size limits are tested from both sides: hex2env takes 255 bytes and refuses 256, env2hex
  // takes 127 characters (254 digits) and refuses 128 (256 digits). For hexattn, levels 5 and 99
  // must give the same line as level 4.
  const Case cases[] = {
      // hex2env
      {{"hex2env"}, 1, ""},
      {{"hex2env", "SSID"}, 1, ""},
      {{"hex2env", "SSID", "414243"}, 0, "SSID=\"ABC\"\n"},
      {{"hex2env", "SSID", "41424"}, 0, "SSID=\"AB\"\n"},  // odd last digit adds nothing
      // A control byte could end the line and start another setting: refused.
      {{"hex2env", "SSID", hex_of("MyNet\nIGMP_PROXY_DISABLED=1")}, 1, ""},
      {{"hex2env", "SSID", hex_of("MyNet\rX=1")}, 1, ""},
      {{"hex2env", "SSID", "41004243"}, 1, ""},  // a zero byte in the middle
      {{"hex2env", "SSID", hex_of("a\tb")}, 1, ""},
      {{"hex2env", "SSID", hex_of("a\x7f")}, 1, ""},
      {{"hex2env", "SSID", "41420000"}, 0, "SSID=\"AB\"\n"},         // zero bytes at the end pad
      {{"hex2env", "WPA_PSK", std::string(63, 'a') + "\n"}, 1, ""},  // passed through undecoded
      {{"hex2env", "SSID", hex_of("a\"b$c`d\\e")}, 0, "SSID=\"a\\\"b\\$c\\`d\\\\e\"\n"},
      {{"hex2env", "SSID", "zz41"},
       0,
       "SSID=\"\xEF"
       "A\"\n"},  // not validated
      {{"hex2env", "WPA_PSK", psk64}, 0, "WPA_PSK=\"" + psk64 + "\"\n"},
      {{"hex2env", "WPA_PSK", psk64.substr(0, 62)},
       0,
       "WPA_PSK=\"0123456789abcdef0123456789abcde\"\n"},
      {{"hex2env", "WPA_PSK", psk64 + "66"}, 0, "WPA_PSK=\"0123456789abcdef0123456789abcdeff\"\n"},
      {{"hex2env", "WPA_KEY", psk64}, 0, "WPA_KEY=\"0123456789abcdef0123456789abcdef\"\n"},
      {{"hex2env", "N", many_a}, 0, "N=\"" + std::string(255, 'a') + "\"\n"},
      {{"hex2env", "N", many_a + "61"}, 1, ""},  // 256 bytes: refused
      {{"hex2env", "N", hex_of(std::string(127, '"') + "x")},
       0,  // escaped: 255 characters
       "N=\"" +
           [] {
             // The limit applies to the escaped text: 127 quotes become 254 characters and the x
             // makes 255, while 128 quotes in the next row reach 256.
             std::string s;
             for (int i = 0; i < 127; i++) s += "\\\"";
             return s;
           }() +
           "x\"\n"},
      {{"hex2env", "N", hex_of(std::string(128, '"'))}, 1, ""},  // escaped: 256: refused
      // hexattn
      {{"hexattn", "P", "1E1A0500FFFFFF"}, 0, ""},     // no level
      {{"hexattn", "P", "1E1A0500FFFF", "2"}, 0, ""},  // 12 digits
      {{"hexattn", "P", "1E1A0500FFFFFF", "2"}, 0, "P=05010100e6e6e6\n"},
      {{"hexattn", "P", "1E1A0500FFFFFF", "0"}, 0, "P=1e1a0500ffffff\n"},
      {{"hexattn", "P", "1E1A0500FFFFFF", "-3"}, 0, "P=1e1a0500ffffff\n"},  // as level 0
      {{"hexattn", "P", "1E1A0500FFFFFF", "1"}, 0, "P=0f0b0100f0f0f0\n"},
      {{"hexattn", "P", "1E1A0500FFFFFF", "3"}, 0, "P=01010100e1e1e1\n"},
      {{"hexattn", "P", "3024000064ffff", "4"}, 0, "P=0d01000041dcdc\n"},
      {{"hexattn", "P", "3024000064ffff", "5"}, 0, "P=0d01000041dcdc\n"},
      {{"hexattn", "P", "3024000064ffff", "99"}, 0, "P=0d01000041dcdc\n"},
      {{"hexattn", "P", "4142zz43444546", "0"}, 0, "P=41420000000000\n"},  // stops at zz
      {{"hexattn", "P", "414243444546471", "0"}, 0, "P=41424344454647\n"},
      // env2hex
      {{"env2hex"}, 1, ""},
      {{"env2hex", "SSID"}, 1, ""},
      {{"env2hex", "SSID", "abc"}, 0, "SSID=\"616263\"\n"},
      {{"env2hex", "SSID", "\xE4"}, 0, "SSID=\"E4\"\n"},
      {{"env2hex", "SSID", ""}, 0, "SSID=\"\"\n"},
      {{"env2hex", "N", std::string(127, 'z')}, 0, "N=\"" + hex_of(std::string(127, 'z')) + "\"\n"},
      {{"env2hex", "N", std::string(128, 'z')}, 1, ""},
  };
  for (const Case &c : cases) {
    std::string trace;
    // Arguments are cut to 40 characters so that the rows with hundreds of digits keep the failure
    // message readable.
    for (const std::string &a : c.argv) trace += a.substr(0, 40) + " ";
    SCOPED_TRACE(trace);
    // argv[0] both selects the program file and is passed on as the program's own name.
    ToolResult r = run_tool(kBinDir + "/" + c.argv[0], c.argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(SettingCodec, HexToBytes) {
  struct {
    const char *text;
    int result;
    // A remaining 0x77 shows that the byte was not written: a bad pair ends the decoding, but the
    // pairs before it stay in out.
    std::vector<int> bytes;  // out after the call (it starts as 0x77s)
  } cases[] = {
      {"00ff7Fa0", 0, {0x00, 0xFF, 0x7F, 0xA0}},
      {"0102g304", -1, {0x01, 0x02, 0x77, 0x77}},  // third pair holds a g
      {"01023g04", -1, {0x01, 0x02, 0x77, 0x77}},
      {"0102030", 0, {0x01, 0x02, 0x03, 0x77}},  // odd digit ignored
  };
  for (const auto &c : cases) {
    unsigned char out[4];
    // Refilled for each row, otherwise bytes decoded by the previous row could pass for this
    // one's.
    memset(out, 0x77, sizeof out);
    EXPECT_EQ(hex_to_bytes(c.text, (int)strlen(c.text), out), c.result) << c.text;
    EXPECT_EQ(std::vector<int>(out, out + 4), c.bytes) << c.text;
  }
}

TEST(SettingCodec, HtmlEscapeQuotesStaysInsideItsArea) {
  struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"a\"b\"", "a&quot;b&quot;"},
      {"plain", "plain"},
      {"", ""},
      // 33 entities fill 198 characters; the 34th would pass 199.
      {std::string(40, '"'),
       [] {
         // An entity is dropped whole rather than cut: 33 * 6 = 198 fits in 199 characters, a 34th
         // would need 204.
         std::string s;
         for (int i = 0; i < 33; i++) s += "&quot;";
         return s;
       }()},
      {std::string(250, 'x'), std::string(199, 'x')},
  };
  for (const auto &c : cases) {
    // The text is escaped in place, so the buffer must be writable and have room for growth beyond
    // the input.
    std::vector<char> buf(512, '\0');
    // The extra byte copies the terminator, so the empty text is a valid string too.
    memcpy(buf.data(), c.text.c_str(), c.text.size() + 1);
    EXPECT_EQ(html_escape_quotes(buf.data()), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.result) << c.text.substr(0, 20);
  }
}

}  // namespace
