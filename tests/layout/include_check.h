#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tavlik::testing {

/// One library of the source tree: the folder (relative to src/, e.g. "compare/support") whose
/// files it builds and the libraries it declares it may use.
struct DeclaredLibrary {
  std::string folder;
  std::set<std::string> deps;
};

/// The libraries declared under `src_root`: every folder holding a CMakeLists.txt with a
/// tavlik_add_library(<name> [DEPS ...] SOURCES ...) call, by library name.
std::map<std::string, DeclaredLibrary> declared_libraries(const std::string& src_root);

/// Every include of a project header under `src_root` that reaches a library its own library
/// does not declare (or a folder that is no library), as "file: #include \"path\" (reason)";
/// also a dependency cycle among the declared libraries. Empty when the layout is sound.
std::vector<std::string> include_violations(const std::string& src_root);

}  // namespace tavlik::testing
