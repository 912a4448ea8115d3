// Parameter-file parser: items, quotes, comments, line ends, value lists and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "configparser.h"

namespace {

// A record with sentinel bytes between fields, so that a store past a field shows.
struct Record {
  // TOKEN_STRING_FIELD_SIZE bytes, including the terminating NUL; LongStringIsRefused shows that
  // 255 characters fit and 256 are refused.
  char name[TOKEN_STRING_FIELD_SIZE];
  uint8_t guard0[8];
  int32_t count;
  uint8_t guard1[8];
  int8_t small;
  uint8_t guard2[8];
  int16_t half;
  uint8_t guard3[8];
  // Three floats, the most the list row of g_table takes; ReportConfig shows that a report of this
  // field runs on into guard4.
  float list[3];
  uint8_t guard4[8];
  int32_t other;
  uint8_t guard5[8];
  // Not in g_table; only the tables of ParseWarnings and ParseValues map it, with its unsigned
  // column set.
  uint8_t group; // an unsigned 8-bit field
  uint8_t guard6[8];
};

// Global, so that the static table below can take its field addresses; every test resets it first
// because all cases share it.
Record g_rec;

// Columns: key, field address, type, a flag set only on the multi-value row, and the most values
// the row takes. The row of null pointers ends the table.
sTokenMapping g_table[] = {
    {"name", g_rec.name, TOKEN_TYPE_STRING, 0, 1},
    {"count", &g_rec.count, TOKEN_TYPE_INT32, 0, 1},
    {"small", &g_rec.small, TOKEN_TYPE_INT8, 0, 1},
    {"half", &g_rec.half, TOKEN_TYPE_INT16, 0, 1},
    {"list", g_rec.list, TOKEN_TYPE_FLOAT, 1, 3},
    {"other", &g_rec.other, TOKEN_TYPE_INT32, 0, 1},
    {nullptr, nullptr, 0, 0, 0},
};

// Fills the whole record, guards and padding included, with 0xA5, then gives each field a marker
// value (-7, "unset", group 7), so any store shows in the comparisons.
void resetRecord() {
  memset(&g_rec, 0xA5, sizeof g_rec);
  strcpy(g_rec.name, "unset");
  g_rec.count = -7;
  g_rec.small = -7;
  g_rec.half = -7;
  g_rec.list[0] = g_rec.list[1] = g_rec.list[2] = -7.0f;
  g_rec.other = -7;
  g_rec.group = 7;
}

// Checks all 7 x 8 guard bytes; a failure names the guard and the byte.
void expectGuards() {
  const uint8_t *guards[] = {g_rec.guard0, g_rec.guard1, g_rec.guard2, g_rec.guard3,
                             g_rec.guard4, g_rec.guard5, g_rec.guard6};
  for (int g = 0; g < 7; g++) {
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(guards[g][i], 0xA5) << "guard " << g << " byte " << i;
    }
  }
}

// Copies the text into a buffer with a NUL after it and passes the length without that NUL, since
// ParseContent takes a writable buffer and a length.
int32_t parse(const std::string &text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  return ParseContent(buf.data(), static_cast<uint32_t>(text.size()), g_table);
}

// One row of the AssignsFields table: the text, the status expected (0 or -1) and every field
// afterwards; -7 and "unset" mean the field kept resetRecord's value.
struct ParseCase {
  const char *name;
  const char *text;
  int32_t status;
  const char *expName;
  int32_t expCount;
  int32_t expSmall;
  int32_t expHalf;
  float expList[3];
  int32_t expOther;
};

// Lets gtest name a failing parameter by its case name instead of dumping its bytes.
std::ostream &operator<<(std::ostream &os, const ParseCase &c) { return os << c.name; }

class ParseContentTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseContentTest, AssignsFields) {
  const ParseCase &c = GetParam();
  resetRecord();
  // Messages on both streams are captured and dropped; this suite checks only the status and the
  // fields.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int32_t status = parse(c.text);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, c.status) << c;
  EXPECT_STREQ(g_rec.name, c.expName) << c;
  EXPECT_EQ(g_rec.count, c.expCount) << c;
  EXPECT_EQ(g_rec.small, c.expSmall) << c;
  EXPECT_EQ(g_rec.half, c.expHalf) << c;
  for (int i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(g_rec.list[i], c.expList[i]) << c << " list[" << i << "]";
  }
  EXPECT_EQ(g_rec.other, c.expOther) << c;
  // Guards are checked after every case, whether it was accepted or refused.
  expectGuards();
}

const float kUnsetList[3] = {-7.0f, -7.0f, -7.0f};

// A value that does not fit its field returns -1 and leaves the field as it was. A key glued to
// '=' is an unknown key, and "count = 5 6" keeps 5. A refusal stops the parse: lines before it
// stay stored (list 1 2 before "other 3"), and lines after it are not assigned (other after "count
// = abc"). An empty buffer returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseContentTest,
    ::testing::Values(
        ParseCase{"plain values", "name = a.bin\ncount = 12\nsmall = -3\nhalf = 1000\n", 0, "a.bin", 12, -3, 1000,
                  {-7, -7, -7}, -7},
        ParseCase{"quoted value keeps its blank", "name = \"my file.bin\"\n", 0, "my file.bin", -7, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"three floats fill the list", "list = 1.5 2 -3.25\n", 0, "unset", -7, -7, -7, {1.5f, 2, -3.25f},
                  -7},
        ParseCase{"a fourth float is dropped", "list = 1 2 3 4\nother = 9\n", 0, "unset", -7, -7, -7, {1, 2, 3}, 9},
        ParseCase{"two values of a single key keep the first", "count = 5 6\nother = 1\n", 0, "unset", 5, -7, -7,
                  {-7, -7, -7}, 1},
        ParseCase{"int8 value beyond its field fails", "small = 300\n", -1, "unset", -7, -7, -7, {-7, -7, -7}, -7},
        ParseCase{"int16 value beyond its field fails", "half = 65537\n", -1, "unset", -7, -7, -7, {-7, -7, -7}, -7},
        ParseCase{"int32 value beyond its field fails", "count = 4294967297\n", -1, "unset", -7, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"lowest values of the fields", "small = -128\nhalf = -32768\ncount = -2147483648\n", 0, "unset",
                  INT32_MIN, -128, -32768, {-7, -7, -7}, -7},
        ParseCase{"highest values of the fields", "small = 127\nhalf = 32767\ncount = +2147483647\n", 0, "unset",
                  INT32_MAX, 127, 32767, {-7, -7, -7}, -7},
        ParseCase{"carriage return and line feed end a line", "name = a.bin\r\ncount = 3\r\n", 0, "a.bin", 3, -7,
                  -7, {-7, -7, -7}, -7},
        ParseCase{"lone carriage return stays in a string", "name = a\rb\ncount = 3\n", 0, "a\rb", 3, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"quoted value before carriage return", "name = \"a b\"\r\nsmall = 2\r\n", 0, "a b", -7, 2, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"blank before carriage return keeps the next setting", "count = 3 \r\nother = 4\r\n", 0, "unset",
                  3, -7, -7, {-7, -7, -7}, 4},
        ParseCase{"comment after a blank ends its line", "count = 3 # frames\nother = 4\nsmall = 1\n", 0, "unset",
                  3, 1, -7, {-7, -7, -7}, 4},
        ParseCase{"comment after a blank ends a string's line", "other = 2 # two\nname = c1_tr_\n", 0, "c1_tr_", -7,
                  -7, -7, {-7, -7, -7}, 2},
        ParseCase{"comment after a list ends it", "list = 1 2 # means\nother = 4\n", 0, "unset", -7, -7, -7,
                  {1, 2, -7}, 4},
        ParseCase{"string without a value keeps the next setting", "name = \r\nother = 4\n", 0, "unset", -7, -7,
                  -7, {-7, -7, -7}, 4},
        ParseCase{"numbers without a line end stop at the next setting", "list = 1 \r\ncount = 5\r\n", 0, "unset", 5,
                  -7, -7, {1, -7, -7}, -7},
        ParseCase{"a key name alone on its line is a value", "name = other\ncount = 1\n", 0, "other", 1, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"a key without equals sign on the next line fails", "list = 1 2 \r\nother 3\n", -1, "unset", -7,
                  -7, -7, {1, 2, -7}, -7},
        ParseCase{"a key without equals sign after values stays a value", "list = 1 2 other 3\n", -1, "unset", -7,
                  -7, -7, {1, 2, -7}, -7},
        ParseCase{"comment right after the value ends the line", "count = 3# frames\nother = 4\n", 0, "unset", 3,
                  -7, -7, {-7, -7, -7}, 4},
        ParseCase{"comment lines and blank lines", "# header\n\n   \ncount = 8\n", 0, "unset", 8, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"key=value without blanks assigns nothing", "count=3\nother = 2\n", 0, "unset", -7, -7, -7,
                  {-7, -7, -7}, 2},
        ParseCase{"unknown keys are ignored", "colour = red\ncount = 1\n", 0, "unset", 1, -7, -7, {-7, -7, -7}, -7},
        ParseCase{"missing equals sign fails", "count 3\n", -1, "unset", -7, -7, -7, {-7, -7, -7}, -7},
        ParseCase{"string key with no value leaves the field", "name =\nlist =\nother = 5\n", 0, "unset", -7, -7,
                  -7, {-7, -7, -7}, 5},
        ParseCase{"integer key with no value fails", "other = 5\ncount =\n", -1, "unset", -7, -7, -7, {-7, -7, -7},
                  5},
        ParseCase{"key at the end of the file", "other = 5\ncount", 0, "unset", -7, -7, -7, {-7, -7, -7}, 5},
        ParseCase{"integer value that is not a number fails", "count = abc\nother = 5\n", -1, "unset", -7, -7, -7,
                  {-7, -7, -7}, -7},
        ParseCase{"float value that is not a number fails", "list = abc 2\nother = 5\n", -1, "unset", -7, -7,
                  -7, {-7, -7, -7}, -7},
        ParseCase{"tabs separate items", "count\t=\t9\n", 0, "unset", 9, -7, -7, {-7, -7, -7}, -7},
        ParseCase{"empty buffer", "", 0, "unset", -7, -7, -7, {-7, -7, -7}, -7}));

TEST(ParseContentLimits, LongStringIsRefused) {
  // Lengths 255, 256 and 300 lie around the longest text a name field takes. A refusal leaves the
  // field "unset" and writes one line to standard error that gives the length.
  struct LengthCase {
    size_t length;
    int32_t status;
  };
  const LengthCase cases[] = {{255, 0}, {256, -1}, {300, -1}};
  for (const LengthCase &c : cases) {
    resetRecord();
    const std::string value(c.length, 'x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse("name = " + value + "\n"), c.status) << c.length;
    const std::string err = testing::internal::GetCapturedStderr();
    // Accepted: the whole value is stored and standard error stays empty.
    if (c.status == 0) {
      EXPECT_EQ(std::string(g_rec.name), value) << c.length;
      EXPECT_EQ(err, "") << c.length;
    } else {
      EXPECT_STREQ(g_rec.name, "unset") << c.length;
      EXPECT_EQ(err, "Parameter line 1: name = " + value +
                         " refused: a text value holds at most 255 characters, this one " + std::to_string(c.length) +
                         "\n");
    }
    expectGuards();
  }
}

TEST(ParseContentLimits, ItemListBoundIsChecked) {
  struct LimitCase {
    int words;      // words on one line (plus "other = 1")
    int32_t status;
  };
  // "other = 1\n" gives 4 items (3 words and a line end); each further word line "w\n" gives 2.
  const LimitCase cases[] = {{253, 0}, {254, -1}};
  // 253 word lines give 4 + 2 * 253 = 510 items and are accepted; 254 give 512, one past 511, and
  // are refused.
  for (const LimitCase &c : cases) {
    resetRecord();
    std::string text = "other = 1\n";
    for (int i = 0; i < c.words; i++) {
      text += "w\n";
    }
    testing::internal::CaptureStdout();
    int32_t status = parse(text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status) << "word lines " << c.words << " (items " << 4 + 2 * c.words << ")";
    if (c.status != 0) {
      // The refusal printed on standard output names the limit 511.
      EXPECT_NE(out.find("511"), std::string::npos) << out;
    }
  }
}

TEST(ParseContentMessages, MissingEqualsAndStringList) {
  struct MessageCase {
    const char *text;
    const char *message;
  };
  // A string row with the multi-value flag, and a row of type 9, which is none of the named types.
  sTokenMapping table[] = {{"s", g_rec.name, TOKEN_TYPE_STRING, 1, 1}, {"t", &g_rec.count, 9, 0, 1},
                           {nullptr, nullptr, 0, 0, 0}};
  // A missing '=' and several values for a string each print a fixed message. The type-9 row
  // reports its value as an unrecognized parameter name, with a control byte shown as \x01.
  const MessageCase cases[] = {
      {"s x\n", "\nfile: '=' expected as the second token in each line."},
      {"s = a b\n", "\n MULTI is not supported for strings - picking up only first value"},
      {"t = v\n", "\nParameter Name 'v' not recognized...  \n"},
      {"t = v\x01\n", "\nParameter Name 'v\\x01' not recognized...  \n"},
  };
  for (const MessageCase &c : cases) {
    resetRecord();
    std::string text = c.text;
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    testing::internal::CaptureStdout();
    // Only the message is checked here, not the status.
    ParseContent(buf.data(), static_cast<uint32_t>(text.size()), table);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.text;
  }
}

// Unknown keys, negative counts and integers that are not whole numbers their field holds: what standard
// error says, and what is assigned.
struct WarningCase {
  const char *name;
  const char *fileName; // nullptr: ParseContent
  const char *text;
  int32_t status;
  std::string err;      // the whole of standard error
  int32_t expCount;     // a non-negative int32 row
  int32_t expSmall;     // a non-negative int8 row
  int32_t expOther;     // a plain int32 row
  int32_t expGroup = 7; // an unsigned int8 row
};

// Names a failing case by its name field.
std::ostream &operator<<(std::ostream &os, const WarningCase &c) { return os << c.name; }

class ParseWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(ParseWarnings, WarnsOrRefuses) {
  const WarningCase &c = GetParam();
  // The sixth column, set on count and small, makes a row refuse negative values. The seventh, set
  // on group, makes its 8-bit field unsigned, so it takes 0 to 255. The other and name rows set
  // neither.
  sTokenMapping table[] = {{"count", &g_rec.count, TOKEN_TYPE_INT32, 0, 1, 1},
                           {"small", &g_rec.small, TOKEN_TYPE_INT8, 0, 1, 1},
                           {"other", &g_rec.other, TOKEN_TYPE_INT32, 0, 1},
                           {"name", g_rec.name, TOKEN_TYPE_STRING, 0, 1},
                           {"group", &g_rec.group, TOKEN_TYPE_INT8, 0, 1, 0, 1},
                           {nullptr, nullptr, 0, 0, 0}};
  resetRecord();
  std::string text = c.text;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  testing::internal::CaptureStderr();
  // With a file name, ParseFileContent starts each message with "Parameter file <name>, line N";
  // ParseContent starts them with "Parameter line N".
  const int32_t status = c.fileName != nullptr
                             ? ParseFileContent(buf.data(), static_cast<uint32_t>(text.size()), table, c.fileName)
                             : ParseContent(buf.data(), static_cast<uint32_t>(text.size()), table);
  // Standard error is compared whole, so an extra or a missing warning fails the case.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c;
  EXPECT_EQ(status, c.status) << c;
  EXPECT_EQ(g_rec.count, c.expCount) << c;
  EXPECT_EQ(g_rec.small, c.expSmall) << c;
  EXPECT_EQ(g_rec.other, c.expOther) << c;
  EXPECT_EQ(g_rec.group, c.expGroup) << c;
  expectGuards();
}

// Message tails for a refused whole number: the non-negative count rows take 0 to 2147483647, and
// the plain row other takes the full int32 range.
const std::string kCountRange = "refused: the value must be a whole number from 0 to 2147483647\n";
const std::string kOtherRange = "refused: the value must be a whole number from -2147483648 to 2147483647\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWarnings,
    ::testing::Values(
        WarningCase{"misspelt key named with its line", "p.txt", "# first\ncount = 3\n\ncuont = 4\nother = 1\n", 0,
                    "Parameter file p.txt, line 4: unknown key 'cuont' ignored\n", 3, -7, 1},
        WarningCase{"without a file name", nullptr, "colour = red\n", 0,
                    "Parameter line 1: unknown key 'colour' ignored\n", -7, -7, -7},
        WarningCase{"key=value without blanks", "p.txt", "other=2\n", 0,
                    "Parameter file p.txt, line 1: unknown key 'other=2' ignored: blanks must stand around '='\n", -7,
                    -7, -7},
        WarningCase{"further values of a known key are not keys", "p.txt", "other = 1 2 x\nname = a b\n", 0,
                    "Parameter file p.txt, line 1: other takes one value: 1 is kept, 2 x ignored\n"
                    "Parameter file p.txt, line 2: name takes one value: a is kept, b ignored (a name with blanks goes "
                    "between double quotes)\n",
                    -7, -7, 1},
        WarningCase{"the line after a quoted blank", "p.txt", "name = \"a b\"\n  bad\n", 0,
                    "Parameter file p.txt, line 2: unknown key 'bad' ignored\n", -7, -7, -7},
        WarningCase{"zero is a count", "p.txt", "count = 0\nsmall = 0\n", 0, "", 0, 0, -7},
        WarningCase{"largest counts", "p.txt", "count = 2147483647\nsmall = 127\n", 0, "", 2147483647, 127, -7},
        WarningCase{"negative count refused", "p.txt", "other = 1\ncount = -1\nother = 2\n", -1,
                    "Parameter file p.txt, line 2: count = -1 refused: a count or size is never negative\n", -7, -7, 1},
        WarningCase{"count beyond int32", "p.txt", "count = 4294967295\n", -1,
                    "Parameter file p.txt, line 1: count = 4294967295 " + kCountRange, -7, -7, -7},
        WarningCase{"int8 count beyond its field", "p.txt", "small = 200\n", -1,
                    "Parameter file p.txt, line 1: small = 200 refused: the value must be a whole number from 0 to "
                    "127\n",
                    -7, -7, -7},
        WarningCase{"negative value of a plain row", "p.txt", "other = -5\n", 0, "", -7, -7, -5},
        WarningCase{"count that is a word", "p.txt", "other = 1\ncount = abc\n", -1,
                    "Parameter file p.txt, line 2: count = abc " + kCountRange, -7, -7, 1},
        WarningCase{"count with no value", "p.txt", "count =\n", -1,
                    "Parameter file p.txt, line 1: count = (no value) " + kCountRange, -7, -7, -7},
        WarningCase{"count with no value before the next setting", "p.txt", "count = other = 3\n", -1,
                    "Parameter file p.txt, line 1: count = (no value) " + kCountRange, -7, -7, -7},
        WarningCase{"count with letters after its digits", "p.txt", "count = 3abc\n", -1,
                    "Parameter file p.txt, line 1: count = 3abc " + kCountRange, -7, -7, -7},
        WarningCase{"count with a fraction", "p.txt", "count = 2.5\n", -1,
                    "Parameter file p.txt, line 1: count = 2.5 " + kCountRange, -7, -7, -7},
        WarningCase{"count with an exponent", "p.txt", "count = 1e1\n", -1,
                    "Parameter file p.txt, line 1: count = 1e1 " + kCountRange, -7, -7, -7},
        WarningCase{"count that wraps to 1 in 32 bits", "p.txt", "count = 4294967297\n", -1,
                    "Parameter file p.txt, line 1: count = 4294967297 " + kCountRange, -7, -7, -7},
        WarningCase{"count far beyond 64 bits", "p.txt", "count = 99999999999999999999999999\n", -1,
                    "Parameter file p.txt, line 1: count = 99999999999999999999999999 " + kCountRange, -7, -7, -7},
        WarningCase{"negative count far beyond 64 bits", "p.txt", "count = -99999999999999999999999999\n", -1,
                    "Parameter file p.txt, line 1: count = -99999999999999999999999999 refused: a count or size is "
                    "never negative\n",
                    -7, -7, -7},
        WarningCase{"hexadecimal", "p.txt", "other = 0x10\n", -1, "Parameter file p.txt, line 1: other = 0x10 " +
                    kOtherRange, -7, -7, -7},
        WarningCase{"sign alone", "p.txt", "other = -\n", -1, "Parameter file p.txt, line 1: other = - " +
                    kOtherRange, -7, -7, -7},
        WarningCase{"int32 one past its top", "p.txt", "other = 2147483648\n", -1,
                    "Parameter file p.txt, line 1: other = 2147483648 " + kOtherRange, -7, -7, -7},
        WarningCase{"int32 one past its bottom", "p.txt", "other = -2147483649\n", -1,
                    "Parameter file p.txt, line 1: other = -2147483649 " + kOtherRange, -7, -7, -7},
        WarningCase{"a refused value after a stored one keeps the stored", "p.txt", "other = 4\nsmall = 3\nsmall = 128\n",
                    -1,
                    "Parameter file p.txt, line 3: small = 128 refused: the value must be a whole number from 0 to "
                    "127\n",
                    -7, 3, 4},
        WarningCase{"unsigned int8 row's top", "p.txt", "group = 255\n", 0, "", -7, -7, -7, 255},
        WarningCase{"unsigned int8 row past its top", "p.txt", "group = 256\n", -1,
                    "Parameter file p.txt, line 1: group = 256 refused: the value must be a whole number from 0 to "
                    "255\n",
                    -7, -7, -7},
        WarningCase{"unsigned int8 row that would wrap to 1", "p.txt", "group = 257\n", -1,
                    "Parameter file p.txt, line 1: group = 257 refused: the value must be a whole number from 0 to "
                    "255\n",
                    -7, -7, -7},
        WarningCase{"unsigned int8 row below 0", "p.txt", "group = -1\n", -1,
                    "Parameter file p.txt, line 1: group = -1 refused: the value must be a whole number from 0 to "
                    "255\n",
                    -7, -7, -7},
        WarningCase{"zero written with a sign", "p.txt", "count = -0\ngroup = +0\n", 0, "", 0, -7, -7, 0},
        WarningCase{"values of CR LF lines read whole", "p.txt", "count = 3\r\nother = -4\r\n", 0, "", 3, -7, -4},
        WarningCase{"CR LF lines counted once", "p.txt", "count = 3\r\n\r\ncuont = 4\r\n", 0,
                    "Parameter file p.txt, line 3: unknown key 'cuont' ignored\n", 3, -7, -7}));

// Builds a table in another order than the record and checks that tbReportConfig prints the fields
// by their address.
TEST(ReportConfig, PrintsFieldsInAddressOrder) {
  resetRecord();
  strcpy(g_rec.name, "n.bin");
  g_rec.count = 3;
  g_rec.small = -2;
  g_rec.half = 300;
  g_rec.list[0] = 1.0f;
  g_rec.list[1] = 2.0f;
  g_rec.list[2] = 3.0f;
  g_rec.other = 4;
  // Table in another order than the record: the report follows the record.
  sTokenMapping table[] = {{"other", &g_rec.other, TOKEN_TYPE_INT32, 0, 1},
                           {"list", g_rec.list, TOKEN_TYPE_FLOAT, 1, 3},
                           {"name", g_rec.name, TOKEN_TYPE_STRING, 0, 1},
                           {"small", &g_rec.small, TOKEN_TYPE_INT8, 0, 1},
                           {"half", &g_rec.half, TOKEN_TYPE_INT16, 0, 1},
                           {"count", &g_rec.count, TOKEN_TYPE_INT32, 0, 1},
                           {nullptr, nullptr, 0, 0, 0}};
  testing::internal::CaptureStdout();
  // Each field is printed up to the next field's address, and offsetof(Record, guard5) marks where
  // the last one, other, ends; that leaves other exactly one int32, printed as "4".
  tbReportConfig(table, &g_rec, offsetof(Record, guard5));
  std::string out = testing::internal::GetCapturedStdout();
  // The list runs up to the next field: its 3 floats and the 8 guard bytes (2 more float slots).
  std::string expected = "\nTEST_REPORT_CONFIG_STRING : name = n.bin\n"
                         "\nTEST_REPORT_CONFIG_INT32 : count =  3\n"
                         "\nTEST_REPORT_CONFIG_INT8 : small =  -2\n"
                         "\nTEST_REPORT_CONFIG_INT16 : half =  300\n";
  // The first four fields by address are compared exactly: name, count, small, half.
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  // Only the start of the list line is checked, because the guard bytes after its three floats are
  // printed as two more floats.
  EXPECT_NE(out.find("\nTEST_REPORT_CONFIG_FLOAT : list =  1.000000 2.000000 3.000000"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTEST_REPORT_CONFIG_INT32 : other =  4\n"), std::string::npos) << out;
  EXPECT_EQ(table[0].name, std::string("other")) << "the table is not reordered";
}

} // namespace

namespace {

// Arbitrary bytes, weighted toward the characters the parser treats specially: every buffer parses or is
// refused, without a read or write outside it.
TEST(ParseContentRobustness, ArbitraryBuffers) {
  // The alphabet holds NUL, 0xFF, quotes, '#', CR, LF and tab, the bytes most likely to reach the
  // parser's special cases.
  const char alphabet[] = {'a', 'b', '=', ' ', '\t', '\n', '\r', '"', '#', '1', '-', '.', '\0', '\xff'};
  const char *keys[] = {"name", "count", "small", "half", "list", "other", "="};
  // A fixed seed, so the same 400 buffers are built on every run.
  uint32_t state = 12345;
  auto next = [&state]() {
    // A 32-bit linear congruential step that wraps modulo 2^32; the shift returns its upper 24
    // bits.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int iter = 0; iter < 400; iter++) {
    resetRecord();
    std::string text;
    // Lengths run from 0 to 1499, so some texts can pass the 511-item limit and take the refusal
    // path.
    size_t len = next() % 1500;
    while (text.size() < len) {
      // A quarter of the picks append a whole key or "=", so that known keys and assignments occur
      // often.
      if (next() % 4 == 0) {
        text += keys[next() % 7];
      } else {
        text += alphabet[next() % sizeof alphabet];
      }
    }
    // Unlike parse(), no NUL is appended: the buffer ends at its last byte, and the length passed
    // is exactly its size.
    std::vector<char> buf(text.begin(), text.end());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t status = ParseContent(buf.data(), static_cast<uint32_t>(buf.size()), g_table);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Whatever the bytes, the result is 0 or -1.
    EXPECT_TRUE(status == 0 || status == -1) << "iteration " << iter;
    // The name field still holds a terminated string shorter than its size.
    EXPECT_LT(strlen(g_rec.name), static_cast<size_t>(TOKEN_STRING_FIELD_SIZE)) << "iteration " << iter;
    expectGuards();
  }
}

} // namespace

// Values never changed silently: floats read whole, words after a key's values named as ignored, a byte-order
// mark skipped, control bytes shown escaped, and the rows a file gives a value.
namespace {

// Like ParseCase, but it also compares both streams whole and the flags ParseFileContent sets for
// the rows that got a value.
struct ValueCase {
  const char *name;
  std::string text;
  int32_t status;
  std::string err; // the whole of standard error
  std::string out; // the whole of standard output
  const char *expName;
  int32_t expCount;
  float expList[3];
  uint8_t expAssigned[4]; // name, count, list, group
};

std::ostream &operator<<(std::ostream &os, const ValueCase &c) { return os << c.name; }

class ParseValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseValues, ReadWholeOrRefused) {
  const ValueCase &c = GetParam();
  // Four rows, in the order of expAssigned: a string, a non-negative count, a list of up to three
  // floats, and the unsigned group.
  sTokenMapping table[] = {{"name", g_rec.name, TOKEN_TYPE_STRING, 0, 1},
                           {"count", &g_rec.count, TOKEN_TYPE_INT32, 0, 1, 1},
                           {"list", g_rec.list, TOKEN_TYPE_FLOAT, 1, 3},
                           {"group", &g_rec.group, TOKEN_TYPE_INT8, 0, 1, 0, 1},
                           {nullptr, nullptr, 0, 0, 0}};
  resetRecord();
  std::vector<char> buf(c.text.begin(), c.text.end());
  buf.push_back('\0');
  // ParseFileContent sets a row's entry to 1 when the file gives that row a value. The entry stays
  // 0 otherwise, also for a row whose value was refused.
  uint8_t assigned[4] = {0, 0, 0, 0};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int32_t status = ParseFileContent(buf.data(), static_cast<uint32_t>(c.text.size()), table, "p.txt", assigned);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c;
  EXPECT_EQ(status, c.status) << c;
  EXPECT_STREQ(g_rec.name, c.expName) << c;
  EXPECT_EQ(g_rec.count, c.expCount) << c;
  for (int i = 0; i < 3; i++) {
    EXPECT_FLOAT_EQ(g_rec.list[i], c.expList[i]) << c << " list[" << i << "]";
  }
  for (int r = 0; r < 4; r++) {
    // A failure names the row by the table's key.
    EXPECT_EQ(assigned[r], c.expAssigned[r]) << c << " row " << r << " (" << table[r].name << ")";
  }
  expectGuards();
}

// Tail of every float refusal: the value must be a finite decimal that lies within float range.
const std::string kFloatRule = " refused: the value must be a decimal number (such as 127.5, -2 or 1e-3) that a float "
                               "holds; nan and inf are not taken\n";
// Standard output text printed whenever a key is not followed by '='.
const std::string kEquals = "\nfile: '=' expected as the second token in each line.";

// -.5e+2 reads as -50. 1e39 is above the largest float (about 3.4e38) and 1e-50 below the smallest
// positive one, so both are refused rather than rounded. After a refused list value, the floats
// before it stay stored but the row stays unflagged: "1 2 3e" keeps 1 and 2 with flag 0. "list ="
// keeps its floats with flag 0, while an empty quoted text stores "" and sets the flag. A lone CR
// does not end a line, so "2\rname" is one word.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseValues,
    ::testing::Values(
        ValueCase{"decimal floats in every form", "list = -.5e+2 5. 1E-3\n", 0, "", "", "unset", -7,
                  {-50.0f, 5.0f, 0.001f}, {0, 0, 1, 0}},
        ValueCase{"float with letters after it", "list = 1.5x\n", -1,
                  "Parameter file p.txt, line 1: list = 1.5x" + kFloatRule, "", "unset", -7, {-7, -7, -7},
                  {0, 0, 0, 0}},
        ValueCase{"float that is a word", "count = 2\nlist = abc\n", -1,
                  "Parameter file p.txt, line 2: list = abc" + kFloatRule, "", "unset", 2, {-7, -7, -7},
                  {0, 1, 0, 0}},
        ValueCase{"each float of a list is read whole", "list = 1 2 3e\n", -1,
                  "Parameter file p.txt, line 1: list = 3e" + kFloatRule, "", "unset", -7, {1, 2, -7}, {0, 0, 0, 0}},
        ValueCase{"nan", "list = nan\n", -1, "Parameter file p.txt, line 1: list = nan" + kFloatRule, "", "unset", -7,
                  {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"inf", "list = 1 -inf\n", -1, "Parameter file p.txt, line 1: list = -inf" + kFloatRule, "", "unset",
                  -7, {1, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"hexadecimal float", "list = 0x10\n", -1, "Parameter file p.txt, line 1: list = 0x10" + kFloatRule,
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"float beyond the float range", "list = 1e39\n", -1,
                  "Parameter file p.txt, line 1: list = 1e39" + kFloatRule, "", "unset", -7, {-7, -7, -7},
                  {0, 0, 0, 0}},
        ValueCase{"float below the float range", "list = 1e-50\n", -1,
                  "Parameter file p.txt, line 1: list = 1e-50" + kFloatRule, "", "unset", -7, {-7, -7, -7},
                  {0, 0, 0, 0}},
        ValueCase{"point alone", "list = .\n", -1, "Parameter file p.txt, line 1: list = ." + kFloatRule, "", "unset",
                  -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"words after an integer", "count = 1 000\n", 0,
                  "Parameter file p.txt, line 1: count takes one value: 1 is kept, 000 ignored\n", "", "unset", 1,
                  {-7, -7, -7}, {0, 1, 0, 0}},
        ValueCase{"words after a text", "name = my out.bin # output\ncount = 2\n", 0,
                  "Parameter file p.txt, line 1: name takes one value: my is kept, out.bin ignored (a name with "
                  "blanks goes between double quotes)\n",
                  "", "my", 2, {-7, -7, -7}, {1, 1, 0, 0}},
        ValueCase{"a word after a quoted text", "name = \"my out.bin\" x\n", 0,
                  "Parameter file p.txt, line 1: name takes one value: my out.bin is kept, x ignored (a name with "
                  "blanks goes between double quotes)\n",
                  "", "my out.bin", -7, {-7, -7, -7}, {1, 0, 0, 0}},
        ValueCase{"a fourth float", "list = 1 2 3 4 5\n", 0,
                  "Parameter file p.txt, line 1: list takes at most 3 values: 4 5 ignored\n", "", "unset", -7,
                  {1, 2, 3}, {0, 0, 1, 0}},
        ValueCase{"the line after a quoted text is not its value", "name = \"a b\"\ncount = 4\n", 0, "", "", "a b", 4,
                  {-7, -7, -7}, {1, 1, 0, 0}},
        ValueCase{"byte-order mark before the first key", "\xEF\xBB\xBF" "count = 3\nname = n\n", 0, "", "", "n", 3,
                  {-7, -7, -7}, {1, 1, 0, 0}},
        ValueCase{"byte-order mark elsewhere is part of a word", "count = 3\n\xEF\xBB\xBF" "name = n\n", 0,
                  "Parameter file p.txt, line 2: unknown key '\xEF\xBB\xBF" "name' ignored\n", "", "unset", 3,
                  {-7, -7, -7}, {0, 1, 0, 0}},
        ValueCase{"carriage-return line ends show escaped", "count = 2\rname = x\r", -1,
                  "Parameter file p.txt, line 1: count = 2\\rname refused: the value must be a whole number from 0 "
                  "to 2147483647\n",
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"control byte shows escaped", "name = a\x01 b\x7f\n", 0,
                  "Parameter file p.txt, line 1: name takes one value: a\\x01 is kept, b\\x7F ignored (a name with "
                  "blanks goes between double quotes)\n",
                  "", "a\x01", -7, {-7, -7, -7}, {1, 0, 0, 0}},
        ValueCase{"value after the key without blanks", "count =2\n", -1,
                  "Parameter file p.txt, line 1: count is followed by '=2', not '='; write count = value, with "
                  "blanks around '='\n",
                  kEquals, "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"value after the key without an equals sign", "name = a\ncount 2\n", -1,
                  "Parameter file p.txt, line 2: count is followed by '2', not '='; write count = value, with blanks "
                  "around '='\n",
                  kEquals, "a", -7, {-7, -7, -7}, {1, 0, 0, 0}},
        ValueCase{"key alone on its line", "count\n", -1,
                  "Parameter file p.txt, line 1: count has no '=' after it; write count = value, with blanks around "
                  "'='\n",
                  kEquals, "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"a float key with no value keeps its values", "list =\ngroup = 0\n", 0, "", "", "unset", -7,
                  {-7, -7, -7}, {0, 0, 0, 1}},
        ValueCase{"an empty quoted text is a value", "name = \"\"\n", 0, "", "", "", -7, {-7, -7, -7}, {1, 0, 0, 0}}));

// More than 511 items: the text on standard output, and the file and the line on standard error.
TEST(ParseValuesLimits, ItemLimitNamesTheLine) {
  resetRecord();
  // "count = 1\n" gives 4 items; each "w\n" gives 2: the 512th item is the word on line 255.
  std::string text = "count = 1\n";
  // 254 word lines make 4 + 2 * 254 = 512 items, one past the limit.
  for (int i = 0; i < 254; i++) {
    text += "w\n";
  }
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  sTokenMapping table[] = {{"count", &g_rec.count, TOKEN_TYPE_INT32, 0, 1}, {nullptr, nullptr, 0, 0, 0}};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseFileContent(buf.data(), static_cast<uint32_t>(text.size()), table, "big.txt"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Parameter file big.txt, line 255: the file holds more than 511 items (words and line ends) up to this "
            "line: refused\n");
  // Standard output keeps the short message without the file name or the line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nfile: more than 511 items in the parameter file.\n");
}

TEST(ParseValuesLimits, PrintableText) {
  // CR, LF and tab become \r, \n and \t. Other control bytes and DEL become \x with two uppercase
  // hex digits.
  EXPECT_EQ(PrintableText("a\r\n\tb"), "a\\r\\n\\tb");
  EXPECT_EQ(PrintableText("\x01\x1f\x7f"), "\\x01\\x1F\\x7F");
  // A backslash is not doubled, and a UTF-8 letter such as é passes through unchanged.
  EXPECT_EQ(PrintableText("caf\xc3\xa9 \\ ~"), "caf\xc3\xa9 \\ ~");
  EXPECT_EQ(PrintableText(""), "");
}

// A C1 control character (U+0080 to U+009F, the UTF-8 bytes C2 80 to C2 9F) is shown as its two bytes escaped;
// other two-byte characters, a lone C2 and a lone byte of 80 to 9F stay as they are. With a length, a NUL byte
// is shown as \x00.
TEST(ParseValuesLimits, PrintableTextC1AndNul) {
  EXPECT_EQ(PrintableText("a\xc2\x9b[31m"), "a\\xC2\\x9B[31m");
  EXPECT_EQ(PrintableText("\xc2\x80\xc2\x9f"), "\\xC2\\x80\\xC2\\x9F");
  // C2 A0 is no C1 character and stays. In C2 7F, the C2 stays while the 7F is escaped as a
  // control byte.
  EXPECT_EQ(PrintableText("\xc2\xa0\xc2\x7f"), "\xc2\xa0\xc2\\x7F");
  EXPECT_EQ(PrintableText("x\xc2"), "x\xc2");
  EXPECT_EQ(PrintableText("\x9b\xc3\x9b"), "\x9b\xc3\x9b");
  // With a length, the text runs past the embedded NUL; without one it would end at the NUL.
  EXPECT_EQ(PrintableText(std::string("a\0b", 3).c_str(), 3), "a\\x00b");
  // A length of 1 ends the text after C2, which then stands alone and is kept.
  EXPECT_EQ(PrintableText("\xc2\x9b", 1), "\xc2");
}

// `before`, a NUL byte, then `after`.
std::string withNul(const char *before, const char *after) { return std::string(before) + '\0' + after; }

// A NUL byte outside a comment would cut a key or value short: the file is refused with its line and the words
// up to the end of the word holding it, and nothing is assigned. One inside a comment is harmless.
INSTANTIATE_TEST_SUITE_P(
    NulBytes, ParseValues,
    ::testing::Values(
        ValueCase{"NUL in an integer value", withNul("count = 1", "2\n"), -1,
                  "Parameter file p.txt, line 1: count = 1\\x002 refused: a NUL byte would cut the key or value "
                  "short; only a comment may hold one\n",
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"NUL in a quoted text, on line 2", withNul("count = 4\nname = \"x", "y z\"\n"), -1,
                  "Parameter file p.txt, line 2: name = x\\x00y z refused: a NUL byte would cut the key or value "
                  "short; only a comment may hold one\n",
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"NUL in a key", withNul("cou", "nt = 2\n"), -1,
                  "Parameter file p.txt, line 1: cou\\x00nt refused: a NUL byte would cut the key or value short; "
                  "only a comment may hold one\n",
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"NUL alone after a value", withNul("count = 1 ", "\n"), -1,
                  "Parameter file p.txt, line 1: count = 1 \\x00 refused: a NUL byte would cut the key or value "
                  "short; only a comment may hold one\n",
                  "", "unset", -7, {-7, -7, -7}, {0, 0, 0, 0}},
        ValueCase{"NUL in comments", withNul("count = 3 # a", "b\n#") + std::string(1, '\0') + "\nname = n\n", 0, "", "", "n", 3,
                  {-7, -7, -7}, {1, 1, 0, 0}}));

} // namespace
