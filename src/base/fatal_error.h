#pragma once

#include <cstdio>
#include <exception>
#include <string>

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

 private:
  ExitKind kind_;
  std::string message_;
  int status_;
};

/// The common error exit: ends the run with "\nerror: <message>.\n" and status -1.
[[noreturn]] void FatalError(const std::string& message);

/// Ends the run with `status` after the caller printed its own message.
[[noreturn]] void exit_after_message(int status = -1);

/// printf-style formatting into a std::string (no fixed buffer, any length).
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// Writes what `main` prints for `e` to `out` and returns the process status (0..255).
int report_program_exit(const ProgramExit& e, std::FILE* out);

}  // namespace tavlik
