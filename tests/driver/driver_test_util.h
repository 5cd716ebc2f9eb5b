#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/fatal_error.h"
#include "driver/run_context.h"
#include "support/test_support.h"

namespace tavlik::testing {

/// A temporary folder made the working directory for the life of the object, as a run's side
/// files ("rub", "in.tavlik", ...) live in the working directory.
class WorkDir {
 public:
  WorkDir() : old_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~WorkDir() { std::filesystem::current_path(old_); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

/// A run context whose console writes to a temporary stream and reads `input`.
class ConsoleContext {
 public:
  explicit ConsoleContext(const std::string& input = "")
      : out_(std::tmpfile()), in_(stream_with(input)) {
    ctx.console = Console{out_, in_};
  }
  ~ConsoleContext() {
    std::fclose(out_);
    std::fclose(in_);
  }
  ConsoleContext(const ConsoleContext&) = delete;
  ConsoleContext& operator=(const ConsoleContext&) = delete;

  /// Everything shown on the console so far.
  std::string console() const {
    std::string text = slurp_stream(out_);
    std::fseek(out_, 0, SEEK_END);
    return text;
  }
  /// What is left unread of the console input.
  std::string unread_input() const {
    std::string rest;
    int c;
    while ((c = std::fgetc(in_)) != EOF) rest.push_back(static_cast<char>(c));
    return rest;
  }

  RunContext ctx;

 private:
  std::FILE* out_;
  std::FILE* in_;
};

/// How a call that may end the run ended.
struct Ending {
  bool exited = false;
  ExitKind kind = ExitKind::kFatal;
  std::string message;
  int status = 0;
};

/// Calls `body`, catching the run's exit.
template <class Body>
Ending catch_exit(Body&& body) {
  Ending e;
  try {
    body();
  } catch (const ProgramExit& x) {
    e.exited = true;
    e.kind = x.kind();
    e.message = x.message();
    e.status = x.status();
  }
  return e;
}

}  // namespace tavlik::testing
