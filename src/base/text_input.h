#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavlik {

// The pieces every reader of the program's text files uses: lines of a bounded length and
// numbers under one overflow rule. A number that does not fit its type is never wrapped or
// cut silently: it comes back as kOutOfRange with the value saturated (an int at INT_MIN or
// INT_MAX, a real at -inf or +inf), and the reader decides what that means for its file.

/// What a number read from text came out as.
enum class NumberRead {
  kOk,          ///< a number that fits
  kNone,        ///< no number there (nothing but white space and a sign was consumed)
  kOutOfRange,  ///< a number that does not fit; the value is saturated
};

/// How a line longer than the limit is read.
enum class LongLine {
  kPieces,  ///< handed out in pieces of at most `max` characters; the newline ends the last
  kCut,     ///< the first `max` characters, the newline dropped, the rest of the line skipped
};

/// Reads the next line of `f` into `line` (at most `max` characters, see LongLine). False at end
/// of file when nothing was read.
bool read_text_line(std::FILE* f, std::string& line, std::size_t max, LongLine mode);

/// Skips the UTF-8 byte-order mark some editors write at the start of a text file; a file that
/// starts otherwise is left at its start.
void skip_byte_order_mark(std::FILE* f);

/// Skips the rest of the current line, at most `max` characters of it.
void skip_text_line(std::FILE* f, std::size_t max);

/// Reads an optionally signed decimal integer after white space. The character after it is left
/// unread.
NumberRead scan_int(std::FILE* f, int& value);

/// The same on `text` at `pos` (white space allowed first); on success `pos` moves past the digits.
NumberRead parse_int(std::string_view text, std::size_t& pos, int& value);

/// Truncates the real `v` toward zero into `value`; kOutOfRange (saturated) when no int can hold
/// it, also for a value that is not a number (then 0).
NumberRead real_to_int(double v, int& value);

/// The real number at the start of `text` (as strtod reads it: the longest prefix that forms
/// one); `used` receives the number of characters it took. kNone when none.
NumberRead parse_real(std::string_view text, double& value, std::size_t* used = nullptr);

/// A real number after white space, written with the characters 0-9 + - . e E only (at most 64);
/// kNone unless all of them form one number. The character after it is left unread.
NumberRead scan_real(std::FILE* f, double& value);

}  // namespace tavlik
