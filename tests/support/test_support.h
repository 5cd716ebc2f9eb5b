#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"

namespace tavlik::testing {

/// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `text` to `path`, replacing the file.
void write_file(const std::string& path, const std::string& text);
/// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::string& path);
/// True when `path` exists.
bool file_exists(const std::string& path);

/// What a run of the built binary left behind.
struct RunResult {
  int status = -1;  ///< exit status as the shell sees it (0..255)
  std::string out;  ///< standard output
  std::string err;  ///< standard error
};

/// Runs the tavlik binary in folder `dir` with `args` (shell words), feeding `input` on standard
/// input.
RunResult run_tavlik(const std::string& dir, const std::string& args = "",
                     const std::string& input = "");

/// The whole content of an open stream, read from its start.
std::string slurp_stream(std::FILE* f);

/// Everything written to a temporary stream by `body(std::FILE*)`.
template <class Body>
std::string capture_output(Body&& body) {
  std::FILE* f = std::tmpfile();
  body(f);
  std::string text = slurp_stream(f);
  std::fclose(f);
  return text;
}

/// A console whose output goes to a temporary stream; `text()` reads what was shown.
struct CapturedConsole {
  CapturedConsole() : file(std::tmpfile()) { console.out = file; }
  ~CapturedConsole() { std::fclose(file); }
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  std::string text() const { return slurp_stream(file); }
  std::FILE* file;
  Console console;
};

/// The lines of a trace whose lines each begin with a newline: the text after every newline, up
/// to the next one.
std::vector<std::string> trace_lines(const std::string& trace);

/// A temporary stream holding `text`, positioned at its start (closed by the caller).
std::FILE* stream_with(const std::string& text);

}  // namespace tavlik::testing
