/*
 * Reads answers to prompts, flushing the output before each read so that a question without a
 * newline shows before the program waits.
 */
#include "base/console.h"

namespace tavlik {

int prompt_char(const Console& console) {
  std::fflush(console.out);
  return std::fgetc(console.in);
}

int prompt_int(const Console& console, int fallback) {
  std::fflush(console.out);
  int value = 0;
  if (std::fscanf(console.in, "%d", &value) != 1) return fallback;
  return value;
}

bool prompt_line(const Console& console, std::string& line) {
  std::fflush(console.out);
  line.clear();
  int c;
  while ((c = std::fgetc(console.in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line lacking its newline still counts.
  return c != EOF || !line.empty();
}

}  // namespace tavlik
