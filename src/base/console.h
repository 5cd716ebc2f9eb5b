#pragma once

#include <cstdio>
#include <string>

namespace tavlik {

/// The console of a run: progress goes to `out`, answers to prompts come from `in`. Tests point
/// both at files to feed answers and capture what was shown.
struct Console {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
};

/// Reads one character answer; returns EOF at end of input (the caller's default then holds).
int prompt_char(const Console& console);
/// Reads one whitespace-delimited integer answer; returns `fallback` at end of input or when
/// the answer is not a number.
int prompt_int(const Console& console, int fallback);
/// Reads one line (without its newline); false at end of input.
bool prompt_line(const Console& console, std::string& line);

}  // namespace tavlik
