/*
 * Turns the bytes of text files into lines of bounded length and into numbers that report whether
 * they were present and fitted. The number readers on a stream look one character ahead and push
 * it back, so the next call continues right after the number. Both integer readers share one digit
 * accumulator, while the stream reader for reals collects characters and leaves their conversion
 * to the string version.
 */
#include "base/text_input.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace tavlik {
namespace {

constexpr std::size_t kMaxNumberText = 64;  // a longer run of number characters is no number

bool is_space(int c) {
  return c != EOF && std::isspace(static_cast<unsigned char>(c));
}
bool is_digit(int c) {
  return c != EOF && std::isdigit(static_cast<unsigned char>(c));
}

void put_back(int c, std::FILE* f) {
  if (c != EOF) std::ungetc(c, f);
}

// Accumulates the digits of an integer; anything past the int range saturates.
struct IntAccumulator {
  bool negative = false;
  // May reach INT_MAX + 1, the size of INT_MIN: the digits 2147483648 are accepted after a minus
  // sign, while without one finish() saturates them to INT_MAX.
  long long magnitude = 0;
  bool overflow = false;
  void add(int digit) {
    if (overflow) return;
    magnitude = magnitude * 10 + digit;
    if (magnitude > static_cast<long long>(INT_MAX) + 1) overflow = true;
  }
  NumberRead finish(int& value) const {
    const long long v = negative ? -magnitude : magnitude;
    if (overflow || v > INT_MAX || v < INT_MIN) {
      value = negative ? INT_MIN : INT_MAX;
      return NumberRead::kOutOfRange;
    }
    value = static_cast<int>(v);
    return NumberRead::kOk;
  }
};

}  // namespace

bool read_text_line(std::FILE* f, std::string& line, std::size_t max, LongLine mode) {
  line.clear();
  int c = EOF;
  // The newline counts towards max here: with max 4, a line "abcd" comes back as "abcd" and then
  // as a lone newline.
  if (mode == LongLine::kPieces) {
    while (line.size() < max && (c = getc_unlocked(f)) != EOF) {
      line.push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !line.empty();
  }
  // Tells an empty line, which returns true with an empty string, from the end of the file.
  bool any = false;
  while ((c = getc_unlocked(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() < max) line.push_back(static_cast<char>(c));
  }
  return any;
}

void skip_byte_order_mark(std::FILE* f) {
  const int c = std::fgetc(f);
  if (c != 0xEF) {
    if (c != EOF) std::ungetc(c, f);
    return;
  }
  if (std::fgetc(f) == 0xBB && std::fgetc(f) == 0xBF) return;
  // Only one pushed-back character is guaranteed, so a partial mark is undone by seeking, which
  // needs a seekable stream.
  std::fseek(f, 0, SEEK_SET);
}

void skip_text_line(std::FILE* f, std::size_t max) {
  for (std::size_t i = 0; i < max; i++) {
    const int c = std::fgetc(f);
    if (c == EOF || c == '\n') break;
  }
}

NumberRead scan_int(std::FILE* f, int& value) {
  int c;
  do c = std::fgetc(f);
  while (is_space(c));
  IntAccumulator acc;
  if (c == '+' || c == '-') {
    acc.negative = c == '-';
    c = std::fgetc(f);
  }
  if (!is_digit(c)) {
    put_back(c, f);
    return NumberRead::kNone;
  }
  for (; is_digit(c); c = std::fgetc(f)) acc.add(c - '0');
  put_back(c, f);
  return acc.finish(value);
}

NumberRead parse_int(std::string_view text, std::size_t& pos, int& value) {
  // Working on a copy leaves pos where it was when no number is found.
  std::size_t p = pos;
  while (p < text.size() && is_space(static_cast<unsigned char>(text[p]))) p++;
  IntAccumulator acc;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) acc.negative = text[p++] == '-';
  if (p >= text.size() || !is_digit(static_cast<unsigned char>(text[p]))) return NumberRead::kNone;
  for (; p < text.size() && is_digit(static_cast<unsigned char>(text[p])); p++)
    acc.add(text[p] - '0');
  pos = p;
  return acc.finish(value);
}

NumberRead real_to_int(double v, int& value) {
  // The bounds lie one beyond the int range because the cast truncates: 2147483647.9 still gives
  // INT_MAX. Written as a negation, the test also catches NaN.
  if (!(v > static_cast<double>(INT_MIN) - 1 && v < static_cast<double>(INT_MAX) + 1)) {
    value = std::isnan(v) ? 0 : (v < 0 ? INT_MIN : INT_MAX);
    return NumberRead::kOutOfRange;
  }
  value = static_cast<int>(v);
  return NumberRead::kOk;
}

NumberRead parse_real(std::string_view text, double& value, std::size_t* used) {
  const std::string copy(text);  // strtod needs a terminated string
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  const std::size_t n = static_cast<std::size_t>(end - copy.c_str());
  if (used) *used = n;
  if (n == 0) return NumberRead::kNone;
  value = v;
  // strtod may also set ERANGE on underflow; such a tiny result is accepted, and only an infinite
  // one counts as out of range.
  return errno == ERANGE && std::isinf(v) ? NumberRead::kOutOfRange : NumberRead::kOk;
}

NumberRead scan_real(std::FILE* f, double& value) {
  // Keeps out the words strtod would take, such as inf or nan.
  constexpr std::string_view kNumberChars = "0123456789+-.eE";
  std::string text;
  bool too_long = false;
  int c;
  do c = std::fgetc(f);
  while (is_space(c));
  for (; c != EOF && kNumberChars.find(static_cast<char>(c)) != std::string_view::npos;
       c = std::fgetc(f)) {
    if (text.size() < kMaxNumberText)
      text.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  put_back(c, f);
  if (text.empty() || too_long) return NumberRead::kNone;
  std::size_t used = 0;
  double v = 0;
  const NumberRead r = parse_real(text, v, &used);
  // A run such as 1-2 is consumed whole but rejected, as strtod stops after the 1.
  if (r == NumberRead::kNone || used != text.size()) return NumberRead::kNone;
  value = v;
  return r;
}

}  // namespace tavlik
