/*
 * Ends a run by throwing ProgramExit instead of calling exit, so the stack unwinds to a handler,
 * where report_program_exit prints the message and details and yields the exit status. The
 * printf-style helpers build the texts.
 */
#include "base/fatal_error.h"

#include <cstdarg>
#include <vector>

namespace tavlik {

void FatalError(const std::string& message) {
  throw ProgramExit(ExitKind::kFatal, message, -1);
}

void FatalError(const std::string& message, const std::string& detail) {
  ProgramExit e(ExitKind::kFatal, message, -1);
  e.add_detail(detail);
  throw e;
}

void exit_after_message(int status) {
  // The message stays empty because the text is already on the screen; only details are printed
  // later.
  throw ProgramExit(ExitKind::kPrinted, std::string(), status);
}

void exit_after_message(int status, const std::string& detail) {
  ProgramExit e(ExitKind::kPrinted, std::string(), status);
  e.add_detail(detail);
  throw e;
}

std::string vformat_text(const char* fmt, va_list args) {
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real one.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    // One extra byte for the terminator, which is not copied into the string.
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, args);
    text.assign(buffer.data(), static_cast<size_t>(n));
  }
  return text;
}

std::string format_text(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat_text(fmt, args);
  va_end(args);
  return text;
}

int report_program_exit(const ProgramExit& e, std::FILE* out) {
  switch (e.kind()) {
    case ExitKind::kFatal:
      std::fprintf(out, "\nerror: %s.\n", e.message().c_str());
      break;
    case ExitKind::kTerminated:
      std::fprintf(out, "\n#! Terminated: %s.\n", e.message().c_str());
      break;
    case ExitKind::kPrinted:
      // The thrower's text may end without a newline: the details start on a line of their own.
      if (!e.details().empty()) std::fputc('\n', out);
      break;
  }
  for (const std::string& line : e.details()) std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
  // Keeps the low 8 bits, so the fatal status -1 becomes 255.
  return e.status() & 0xff;
}

}  // namespace tavlik
