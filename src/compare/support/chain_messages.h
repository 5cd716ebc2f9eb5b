#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tavlik {

/// Where the multiscale chain's messages go: a stream (the console), or a text buffer that a
/// step run in parallel fills and that is printed afterwards in the serial order.
class ChainConsole {
 public:
  /// Messages to `out`; only those of a level at most `verbosity` are shown.
  explicit ChainConsole(std::FILE* out, int verbosity = 0) : out_(out), verbosity_(verbosity) {}
  /// Messages kept in a buffer (see take_text), with the verbosity of `like`.
  static ChainConsole buffered(const ChainConsole& like);

  /// Formatted text shown at every verbosity.
  void print(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Formatted text shown only when the verbosity is at least `level`.
  void print_level_message(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// "\n#! Warning: " + the formatted text + ". ", and processing goes on.
  void print_warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Flushes the stream (nothing for a buffer).
  void flush();
  /// Writes `text` as it is.
  void write(const std::string& text);
  /// The buffered text so far, leaving the buffer empty.
  std::string take_text();
  int verbosity() const { return verbosity_; }
  std::FILE* stream() const { return out_; }

 private:
  ChainConsole() = default;
  void append(const char* fmt, va_list args);
  std::FILE* out_ = nullptr;
  int verbosity_ = 0;
  std::string buffer_;
};

/// Ends the run with "\n#! Terminated: " + the formatted text + ".\n" and exit status 1 (printed
/// by main).
[[noreturn]] void terminate_with_message(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

/// Processor time used by the process so far, in seconds to a thousandth.
double cpu_seconds();

}  // namespace tavlik
