#pragma once

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tavlik {

/// How `main` reports a `ProgramExit` before returning its status.
enum class ExitKind {
  kFatal,       ///< "\nerror: %s.\n" on standard output
  kPrinted,     ///< the thrower already printed its own message
  kTerminated,  ///< the comparison chain's "\n#! Terminated: %s.\n"
};

/// The one exception of the program: carries the message and the process exit status.
/// Only `main` catches it; tests catch it to check the text.
class ProgramExit : public std::exception {
 public:
  ProgramExit(ExitKind kind, std::string message, int status)
      : kind_(kind), message_(std::move(message)), status_(status) {}
  const char* what() const noexcept override { return message_.c_str(); }
  ExitKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  /// Lines shown after the message, each naming what caused it (the file, line, option or value
  /// and what is accepted); empty for most exits.
  const std::vector<std::string>& details() const { return details_; }
  /// Adds one line of detail after the ones already there.
  void add_detail(std::string line) { details_.push_back(std::move(line)); }

 private:
  ExitKind kind_;
  std::string message_;
  int status_;
  std::vector<std::string> details_;
};

/// The common error exit: ends the run with "\nerror: <message>.\n" and status -1.
[[noreturn]] void FatalError(const std::string& message);
/// The same, with one line after the message saying what caused it and what is accepted.
[[noreturn]] void FatalError(const std::string& message, const std::string& detail);

/// Ends the run with `status` after the caller printed its own message.
[[noreturn]] void exit_after_message(int status = -1);
/// The same, with one line of detail shown after the caller's message.
[[noreturn]] void exit_after_message(int status, const std::string& detail);

/// Runs `body`; an exit coming out of it gets the line `detail()` (built only then) added to its
/// details before it goes on. For callers that know the input an inner failure came from.
template <class Body, class Detail>
decltype(auto) with_detail(Body&& body, Detail&& detail) {
  try {
    return std::forward<Body>(body)();
  } catch (ProgramExit& e) {
    e.add_detail(detail());
    throw;
  }
}

/// printf-style formatting into a std::string (no fixed buffer, any length).
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/// The same over a va_list (which it leaves to the caller to end).
std::string vformat_text(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

/// Writes what `main` prints for `e` to `out` and returns the process status (0..255): the
/// message in its form, then each detail line.
int report_program_exit(const ProgramExit& e, std::FILE* out);

}  // namespace tavlik
