#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace tavlik {

/// Owning wrapper around std::FILE*: closes (and so flushes) the stream when it goes out of scope,
/// also while an error unwinds the run.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(std::FILE* f) : f_(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      close();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  ~FileHandle() { close(); }

  /// Opens `path` with `mode`; returns false (and holds nothing) when that fails.
  bool open(const std::string& path, const char* mode) {
    close();
    f_ = std::fopen(path.c_str(), mode);
    return f_ != nullptr;
  }
  void close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

  std::FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  std::FILE* f_ = nullptr;
};

/// Closes the output file `f` (named `name` in the message); when a write to it failed, now or
/// earlier (a full disk), ends the run with "cannot write <name>: <reason>". Nothing to do for an
/// empty handle.
void close_output(FileHandle& f, const std::string& name);

/// Flushes the open output file `f`; ends the run as close_output does once a write has failed.
void check_output(const FileHandle& f, const std::string& name);

/// The reason unreadable_reason gives for a path that names nothing.
inline constexpr const char* kNoSuchFile = "no such file";

/// Why the input file `path` cannot be read: empty when it opens for reading and is not a
/// folder; otherwise kNoSuchFile, "a folder, not a file", or the system's reason (such as
/// "Permission denied").
std::string unreadable_reason(const std::string& path);

/// True when the paths `a` and `b` name one existing file (the same device and inode), whatever
/// their spelling (./x and x, links).
bool same_file(const std::string& a, const std::string& b);

}  // namespace tavlik
