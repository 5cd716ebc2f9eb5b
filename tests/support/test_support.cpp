/*
 * Gives tests temporary folders, whole-file and stream helpers, and a way to run the built binary
 * through the shell. A run passes its input and output through files in the working folder, which
 * are read back once the command has ended.
 */
#include "support/test_support.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tavlik::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavlik-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Failures go into ec, so a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  return std::filesystem::exists(path);
}

RunResult run_tavlik(const std::string& dir, const std::string& args, const std::string& input) {
  const std::string in = dir + "/.stdin", out = dir + "/.stdout", err = dir + "/.stderr";
  write_file(in, input);
  // The paths are quoted but args is not, so the shell splits it into words.
  const std::string cmd = "cd '" + dir + "' && '" TAVLIK_BINARY "' " + args + " < '" + in +
                          "' > '" + out + "' 2> '" + err + "'";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  // A death by signal is reported as 128 plus its number, so signal 9 gives 137.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::string slurp_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  int c;
  while ((c = std::fgetc(f)) != EOF) text.push_back(static_cast<char>(c));
  return text;
}

std::FILE* stream_with(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  return f;
}

std::vector<std::string> trace_lines(const std::string& trace) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = trace.find('\n', at)) != std::string::npos) {
    const size_t end = trace.find('\n', at + 1);
    lines.push_back(trace.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    // Steps past this newline only, because the one that ends this line also starts the next:
    // "\na\nb" gives "a" and "b". Text before the first newline is dropped, and a final newline
    // yields an empty line.
    at++;
  }
  return lines;
}

}  // namespace tavlik::testing
