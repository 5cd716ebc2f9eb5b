/*
 * Formats the chain's messages and sends them to a stream or, when there is none, to a text
 * buffer. The printing methods all pass through append, which makes that choice; take_text empties
 * a buffer so that its text can be handed to write on another console. Fatal messages bypass both
 * and travel as an exception.
 */
#include "compare/support/chain_messages.h"

#include <cmath>
#include <ctime>
#include <vector>

#include "base/fatal_error.h"

namespace tavlik {

ChainConsole ChainConsole::buffered(const ChainConsole& like) {
  ChainConsole c;
  c.verbosity_ = like.verbosity_;
  return c;
}

void ChainConsole::append(const char* fmt, va_list args) {
  if (out_) {
    std::vfprintf(out_, fmt, args);
    return;
  }
  // The measuring pass uses up its argument list, so it gets a copy and the real pass keeps args.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  const std::size_t old = buffer_.size();
  // The extra place is for the terminating null that vsnprintf writes; the last resize drops it.
  buffer_.resize(old + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(buffer_.data() + old, static_cast<std::size_t>(n) + 1, fmt, args);
  buffer_.resize(old + static_cast<std::size_t>(n));
}

void ChainConsole::print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  append(fmt, args);
  va_end(args);
}

void ChainConsole::print_level_message(int level, const char* fmt, ...) {
  if (verbosity_ < level) return;
  va_list args;
  va_start(args, fmt);
  append(fmt, args);
  va_end(args);
}

void ChainConsole::print_warning(const char* fmt, ...) {
  print("\n#! Warning: ");
  va_list args;
  va_start(args, fmt);
  append(fmt, args);
  va_end(args);
  print(". ");
}

void ChainConsole::flush() {
  if (out_) std::fflush(out_);
}

void ChainConsole::write(const std::string& text) {
  if (out_)
    std::fwrite(text.data(), 1, text.size(), out_);
  else
    buffer_ += text;
}

std::string ChainConsole::take_text() {
  std::string text;
  text.swap(buffer_);
  return text;
}

void terminate_with_message(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat_text(fmt, args);
  va_end(args);
  // Throwing lets destructors run and lets chain_parallel_blocks carry the failure out of a worker
  // thread.
  throw ProgramExit(ExitKind::kTerminated, text, 1);
}

double cpu_seconds() {
  // Rounds down to whole milliseconds: 1.2345 s becomes 1234 ms, hence 1.234.
  const double ms = std::floor(static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC);
  return ms / 1000.0;
}

}  // namespace tavlik
