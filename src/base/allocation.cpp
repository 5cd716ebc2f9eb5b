#include "base/allocation.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tavlik {
namespace {

// The first number in the file at `path`; 0 when it cannot be read or holds none ("max").
double number_in_file(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char text[64] = {};
  // Reads one byte less than the buffer holds, leaving room for the terminator strtod needs.
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return end != text && v > 0 ? v : 0;
}

}  // namespace

void* allocate_large(std::size_t bytes) {
  void* p = ::operator new(bytes, kLargePageAlignment);
#ifdef MADV_HUGEPAGE
  // Only advice: where large pages are not to be had, the area is used with small ones.
  madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

double usable_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  // sysconf gives -1 on failure, which counts as unknown here.
  double bytes = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
  // Control group limits (version 2, then version 1); a value above the machine means none.
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const double limit = number_in_file(path);
    // A limit replaces an unknown size or lowers a known one, so the smallest figure wins.
    if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
  }
  return bytes;
}

std::string memory_text(double bytes) {
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return format_text("%.0f bytes", bytes);
  int u = 0;
  double v = bytes / 1024;
  // 1536 bytes leave as 1.50 KB; the bound on u keeps the index within kUnits, so larger values
  // stay in EB.
  while (v >= 1024 && u < 5) {
    v /= 1024;
    u++;
  }
  return format_text(v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
}

void check_memory(double bytes, const char* message, const std::string& what) {
  const double have = usable_memory_bytes();
  if (have > 0 && bytes > have)
    FatalError(message,
               format_text("%s needs %s of memory, more than the %s this machine has", what.c_str(),
                           memory_text(bytes).c_str(), memory_text(have).c_str()));
}

std::string area_of(const char* message) {
  std::string s(message);
  if (s.rfind("oom ", 0) == 0) s.erase(0, 4);
  return s.empty() || s == "oom" ? "this area" : s;
}

}  // namespace tavlik
