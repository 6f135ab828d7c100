/*
 * Exercises the fixed-width device record and the small text helpers around it. Records start
 * zeroed, are filled through SetRecordField, and what DumpDevInfo prints is caught from stdout and
 * searched as one string. The dump tests tie the number of printed lines to the VAP count stored
 * as text in the record, and check that keys never appear in clear. PrintHex and IncLastChar are
 * checked on their own with literal expected text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dev_record.h"

namespace {

DevRecord ZeroRecord() {
  DevRecord r;
  memset(&r, 0, sizeof r);
  return r;
}

// gtest allows one stdout capture at a time, so this must not be called while another capture is
// open.
std::string Dump(const DevRecord &r) {
  testing::internal::CaptureStdout();
  DumpDevInfo(r);
  return testing::internal::GetCapturedStdout();
}

// Counts occurrences, not lines, so the result equals a line count only when the needle appears
// once per line. The search restarts one byte after each hit.
int CountLines(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

TEST(DevRecord, SetRecordFieldCutsToTheFieldWidth) {
  struct Case {
    const char *text;
    const char *expected;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"},  // 25 into 20: 19 kept
      {"1234567890123456789", "1234567890123456789"},
      {"", ""},
      // A cut never leaves part of a UTF-8 character behind.
      {"abcdefghijklmnopq\xe4\xb8\xad", "abcdefghijklmnopq"},
      {"abcdefghijklmnop\xe4\xb8\xad", "abcdefghijklmnop\xe4\xb8\xad"},
  };
  // Seventeen letters plus a 3-byte character need 20 bytes, one more than fits beside the
  // terminator, so the whole character goes. After 16 letters it ends at byte 19 and stays.
  for (const Case &c : cases) {
    DevRecord r = ZeroRecord();
    // Filling the field with 'x' means the terminator must come from SetRecordField and not from
    // the zeroed record.
    memset(r.m_dev_ip, 'x', sizeof r.m_dev_ip);
    SetRecordField(r.m_dev_ip, c.text);
    EXPECT_STREQ(r.m_dev_ip, c.expected) << c.text;
    EXPECT_EQ(r.m_dev_subnet[0], '\0');  // nothing written past the field
  }
  DevRecord r = ZeroRecord();
  SetRecordField(r.m_wlan_radio_num, "12345678");
  EXPECT_STREQ(r.m_wlan_radio_num, "1234");
  // A null text empties the field, so the earlier "1234" must be gone.
  SetRecordField(r.m_wlan_radio_num, nullptr);
  EXPECT_STREQ(r.m_wlan_radio_num, "");
}

TEST(DevRecord, DumpShowsVapsAndSecondRadioByVapCount) {
  struct Case {
    const char *radio_num;
    int vap_blocks;
    // The VAP blocks stop at 8, while the radio 2 lines need a count of exactly 8: "12" gives
    // eight blocks and no second radio.
    bool radio2;
  } cases[] = {{"4", 4, false}, {"8", 8, true}, {"", 0, false}, {"0", 0, false}, {"12", 8, false}};
  for (const Case &c : cases) {
    DevRecord r = ZeroRecord();
    SetRecordField(r.m_wlan_radio_num, c.radio_num);
    std::string out = Dump(r);
    EXPECT_EQ(CountLines(out, "info.m_vapinfo["), 11 * c.vap_blocks) << c.radio_num;
    EXPECT_EQ(CountLines(out, "_sec="), c.radio2 ? 11 : 0) << c.radio_num;
    EXPECT_EQ(out.find("**********************INFO DUMP***************************\n"), 0u);
    EXPECT_NE(out.find("\n**********************INFO DUMP END************************\n"),
              std::string::npos);
    // 2 frame lines + m_sn + 31 record lines + VAP and radio-2 lines
    EXPECT_EQ(CountLines(out, "\n"), 34 + 11 * c.vap_blocks + (c.radio2 ? 11 : 0));
  }
}

TEST(DevRecord, DumpLinesAndMaskedKeys) {
  DevRecord r = ZeroRecord();
  // The dump prints the number as signed 32-bit: 3355509251 - 4294967296 = -939458045.
  r.m_sn = 3355509251u;  // 200.1.2.3: top bit set
  SetRecordField(r.m_wlan_radio_num, "4");
  SetRecordField(r.m_dev_name, "lobby");
  SetRecordField(r.m_dev_dns1, "9.9.9.9");  // not part of the dump
  SetRecordField(r.m_vapinfo[2].m_ssid, "guest");
  SetRecordField(r.m_vapinfo[2].m_psk_keystr, "supersecretpsk");
  // Index 3 is the last of the four VAPs dumped, so the key is missing from the output because it
  // is masked, not because its block is skipped.
  SetRecordField(r.m_vapinfo[3].m_wep_keystr, "wepwepwep");
  std::string out = Dump(r);
  EXPECT_NE(out.find("\ninfo.m_sn=-939458045\n"), std::string::npos);
  EXPECT_NE(out.find("\ninfo.m_dev_name=lobby\n"), std::string::npos);
  EXPECT_NE(out.find("\ninfo.m_vapinfo[2].m_ssid=guest\n"), std::string::npos);
  EXPECT_NE(out.find("\ninfo.m_vapinfo[2].m_psk_keystr=" + std::string(kKeyMask) + "\n"),
            std::string::npos);
  EXPECT_EQ(out.find("supersecretpsk"), std::string::npos);
  EXPECT_EQ(out.find("wepwepwep"), std::string::npos);
  EXPECT_EQ(out.find("9.9.9.9"), std::string::npos);
  // The first record line after m_sn is the timed-reboot flag.
  EXPECT_NE(out.find("info.m_sn=-939458045\ninfo.m_TimeRebootEnable=\n"), std::string::npos);
}

TEST(DevRecord, PrintHexRows) {
  // Rows hold 16 bytes, so 17 bytes wrap to a second row with just 10 (hex). Length 0 still prints
  // the title and the closing stars.
  struct Case {
    unsigned length;
    std::string expected;
  } cases[] = {
      {0, "T\n\n" + std::string(69, '*') + "\n"},
      {17, "T\n\n00  01  02  03  04  05  06  07  08  09  0a  0b  0c  0d  0e  0f  \n10  \n" +
               std::string(69, '*') + "\n"},
  };
  unsigned char bytes[17];
  for (int i = 0; i < 17; i++) bytes[i] = static_cast<unsigned char>(i);
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    PrintHex(bytes, c.length, "T");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(DevRecord, IncLastChar) {
  // The last byte goes up by one with no carry, so '9' becomes ':', the next character code. Empty
  // text stays empty.
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {{"", ""}, {"ap1", "ap2"}, {"ap9", "ap:"}, {"z", "{"}};
  for (const Case &c : cases) {
    char buf[16];
    strcpy(buf, c.in);
    IncLastChar(buf);
    EXPECT_STREQ(buf, c.out);
  }
}

}  // namespace
