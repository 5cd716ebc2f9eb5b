/*
 * Ends the run when buffered output could not be written, and uses stat to tell why a path cannot
 * be read or whether two paths lead to one file.
 */
#include "base/file_handle.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fatal_error.h"

namespace tavlik {
namespace {

[[noreturn]] void write_failed(const std::string& name, int error) {
  // An error of 0 means an earlier write failed and its errno is gone, so only the general text
  // can be given.
  FatalError(format_text("cannot write %s: %s", name.c_str(),
                         error != 0 ? std::strerror(error) : "a write failed (disk full?)"));
}

}  // namespace

void close_output(FileHandle& f, const std::string& name) {
  std::FILE* stream = f.get();
  if (!stream) return;
  errno = 0;
  const bool failed_before = std::ferror(stream) != 0;
  // Must come before close(), which drops the result of fclose and so could not report a full
  // disk.
  const bool flush_failed = std::fflush(stream) != 0;
  // Saved here because fclose may change errno.
  const int error = errno;
  f.close();
  if (failed_before || flush_failed) write_failed(name, error);
}

void check_output(const FileHandle& f, const std::string& name) {
  std::FILE* stream = f.get();
  if (!stream) return;
  errno = 0;
  const bool flush_failed = std::fflush(stream) != 0;
  if (flush_failed || std::ferror(stream) != 0) write_failed(name, errno);
}

std::string unreadable_reason(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string(kNoSuchFile) : std::string(std::strerror(errno));
  // On Linux, fopen with "r" succeeds on a folder, so this test has to precede it.
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::strerror(errno);
  std::fclose(f);
  return "";
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
    return false;
  // Inode numbers are unique only within one device.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tavlik
