/*
 * Checks the readers of integers, reals, lines and the byte order mark. Most cases put a text into
 * a stream, make one read and then drain the stream with rest_of, so they fix both the result and
 * how many characters were consumed. Integers are parsed from memory as well and must give the
 * same outcome as from the stream. Values are compared only when a number was read, which includes
 * numbers out of range.
 */
#include "base/text_input.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::stream_with;

// Reads to the end of the stream but leaves closing it to the caller. The character is held in an
// int so that a byte of 0xFF is not taken for EOF.
std::string rest_of(std::FILE* f) {
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
  return s;
}

TEST(TextInput, IntegersFromStreamsAndTextShareOneOverflowRule) {
  struct Case {
    const char* text;
    NumberRead read;
    int value;
    const char* rest;  // what the stream still holds
  };
  // A number out of range yields the nearest limit and its digits are still consumed: 2147483648
  // is one above INT_MAX, gives INT_MAX and leaves the space. A sign without a digit after it is
  // consumed, whereas a letter stays in the stream.
  const Case cases[] = {
      {"  42x", NumberRead::kOk, 42, "x"},
      {"\n-7 8", NumberRead::kOk, -7, " 8"},
      {"+2147483647;", NumberRead::kOk, INT_MAX, ";"},
      {"-2147483648", NumberRead::kOk, INT_MIN, ""},
      {"2147483648 ", NumberRead::kOutOfRange, INT_MAX, " "},
      {"-99999999999999999999999", NumberRead::kOutOfRange, INT_MIN, ""},
      {"  - 5", NumberRead::kNone, 0, " 5"},
      {"abc", NumberRead::kNone, 0, "abc"},
      {"", NumberRead::kNone, 0, ""},
  };
  for (const Case& c : cases) {
    std::FILE* f = stream_with(c.text);
    int v = 0;
    EXPECT_EQ(scan_int(f, v), c.read) << c.text;
    if (c.read != NumberRead::kNone) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    EXPECT_EQ(rest_of(f), c.rest) << c.text;
    std::fclose(f);

    // The same text parsed in memory: the same outcome, the position past the digits.
    std::size_t pos = 0;
    int w = 0;
    const std::string text = c.text;
    EXPECT_EQ(parse_int(text, pos, w), c.read) << c.text;
    if (c.read != NumberRead::kNone) {
      EXPECT_EQ(w, c.value) << c.text;
      EXPECT_EQ(text.substr(pos), c.rest) << c.text;
    } else {
      // A failed parse in memory does not move the position, even for "  - 5", where the stream
      // reader has already consumed the blanks and the sign.
      EXPECT_EQ(pos, 0u) << c.text;
    }
  }
}

TEST(TextInput, RealsAndTheirConversionToIntegers) {
  double v = 0;
  std::size_t used = 0;
  EXPECT_EQ(parse_real("2.5e-3abc", v, &used), NumberRead::kOk);
  EXPECT_EQ(v, 2.5e-3);
  // The six characters are "2.5e-3"; parsing stops at the "a".
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(parse_real("yes", v, &used), NumberRead::kNone);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(parse_real("-1e999", v), NumberRead::kOutOfRange);
  EXPECT_TRUE(std::isinf(v) && v < 0);

  int i = 0;
  EXPECT_EQ(real_to_int(-3.9, i), NumberRead::kOk);
  EXPECT_EQ(i, -3);
  // The fraction is dropped before the range matters: 2147483647.5 becomes 2147483647 and fits,
  // while 2147483648.0 is out of range and gives INT_MAX.
  EXPECT_EQ(real_to_int(2147483647.5, i), NumberRead::kOk);
  EXPECT_EQ(i, INT_MAX);
  EXPECT_EQ(real_to_int(2147483648.0, i), NumberRead::kOutOfRange);
  EXPECT_EQ(i, INT_MAX);
  EXPECT_EQ(real_to_int(std::nan(""), i), NumberRead::kOutOfRange);

  struct Case {
    const char* text;
    NumberRead read;
    double value;
    const char* rest;
  };
  const Case cases[] = {
      {" 0.125,", NumberRead::kOk, 0.125, ","},
      {"1e-3)", NumberRead::kOk, 1e-3, ")"},
      {"1e999;", NumberRead::kOutOfRange, HUGE_VAL, ";"},
      {"1.2.3;", NumberRead::kNone, 0, ";"},   // number characters that are no number
      {"nan;", NumberRead::kNone, 0, "nan;"},  // letters are not number characters
      {"-;", NumberRead::kNone, 0, ";"},
  };
  for (const Case& c : cases) {
    std::FILE* f = stream_with(c.text);
    double r = 0;
    EXPECT_EQ(scan_real(f, r), c.read) << c.text;
    if (c.read != NumberRead::kNone) {
      EXPECT_EQ(r, c.value) << c.text;
    }
    EXPECT_EQ(rest_of(f), c.rest) << c.text;
    std::fclose(f);
  }
  // 65 digits are one more than the limit, so the read fails although the text is a valid number.
  std::FILE* f = stream_with(std::string(65, '1') + " 2");
  double r = 0;
  EXPECT_EQ(scan_real(f, r), NumberRead::kNone) << "more than 64 number characters";
  std::fclose(f);
}

TEST(TextInput, LongLinesInPiecesOrCut) {
  // With a limit of 5, the line of eight letters splits into "abcde" and "fgh" plus its newline,
  // or is cut to "abcde" with the rest dropped. Pieces keep the newline, which shows where a line
  // ends; cut lines lose it. The last line has none and is still returned.
  const std::string text = "abcdefgh\nxy\n\nlast";
  std::vector<std::string> pieces, cut;
  std::string line;
  std::FILE* f = stream_with(text);
  while (read_text_line(f, line, 5, LongLine::kPieces)) pieces.push_back(line);
  std::fclose(f);
  f = stream_with(text);
  while (read_text_line(f, line, 5, LongLine::kCut)) cut.push_back(line);
  std::fclose(f);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcde", "fgh\n", "xy\n", "\n", "last"}));
  EXPECT_EQ(cut, (std::vector<std::string>{"abcde", "xy", "", "last"}));

  f = stream_with("skipped part\nnext");
  // The newline comes well before the 100 characters are used up, so it ends the skip and is
  // itself consumed.
  skip_text_line(f, 100);
  EXPECT_EQ(rest_of(f), "next");
  std::fclose(f);
  f = stream_with("0123456789\n");
  skip_text_line(f, 4);
  EXPECT_EQ(rest_of(f), "456789\n") << "at most max characters are skipped";
  std::fclose(f);
}

TEST(TextInput, AByteOrderMarkAtTheStartIsSkipped) {
  // The first text is written as two literals because a hex escape takes in every hex digit that
  // follows, and the "4" would become part of it.
  const struct {
    std::string text, rest;
  } cases[] = {
      {"\xEF\xBB\xBF" "4 12\n", "4 12\n"},
      {"4 12\n", "4 12\n"},
      {"\xEF\xBBx", "\xEF\xBBx"},  // not a mark: the file is read from its start
      {"\xEF", "\xEF"},
      {"\xEF\xBB\xBF", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::FILE* f = stream_with(c.text);
    // In the third case two bytes match before the "x" does not, so both have to be readable again
    // afterwards.
    skip_byte_order_mark(f);
    EXPECT_EQ(rest_of(f), c.rest) << c.text;
    std::fclose(f);
  }
}

}  // namespace
}  // namespace tavlik
