/*
 * Checks that the quoted includes under a source root agree with the libraries declared in its
 * CMakeLists.txt files. declared_libraries reads each library's folder and DEPS;
 * include_violations turns that into a map from folder to library, finds the owners of both ends
 * of each include, and then searches the declared dependencies for a cycle. Problems come back as
 * lines of text, and an empty list means none were found.
 */
#include "layout/include_check.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace tavlik::testing {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder of `file` relative to `root`, with forward slashes.
std::string folder_of(const fs::path& file, const fs::path& root) {
  // A file directly in root gives ".", which is how the entry point's folder is recognised later.
  return fs::relative(file.parent_path(), root).generic_string();
}

// The library whose folder is the longest prefix of `path` (a folder or an include path).
const std::string* owner(const std::map<std::string, std::string>& by_folder,
                         const std::string& path) {
  // Points into by_folder, so it holds only while that map lives; null when no folder matches.
  const std::string* best = nullptr;
  size_t best_len = 0;
  for (const auto& [folder, lib] : by_folder) {
    // The added slash keeps a folder "kern" from claiming "kernel/x".
    const bool inside = path == folder || path.rfind(folder + "/", 0) == 0;
    if (inside && folder.size() > best_len) {
      best = &lib;
      best_len = folder.size();
    }
  }
  return best;
}

}  // namespace

std::map<std::string, DeclaredLibrary> declared_libraries(const std::string& src_root) {
  std::map<std::string, DeclaredLibrary> libs;
  // Group 1 is the name, group 2 everything up to the first closing parenthesis. From "(a SOURCES
  // x.cpp DEPS b c)" the loop below skips x.cpp and keeps b and c.
  const std::regex call(R"(tavlik_add_library\s*\(\s*(\w+)([^)]*)\))");
  for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
    if (entry.path().filename() != "CMakeLists.txt") continue;
    const std::string text = read_all(entry.path());
    for (std::sregex_iterator m(text.begin(), text.end(), call), end; m != end; ++m) {
      DeclaredLibrary lib;
      lib.folder = folder_of(entry.path(), src_root);
      std::istringstream words((*m)[2].str());
      bool in_deps = false;
      for (std::string w; words >> w;) {
        if (w == "DEPS" || w == "SOURCES") {
          in_deps = w == "DEPS";
          continue;
        }
        if (in_deps) lib.deps.insert(w);
      }
      libs[(*m)[1].str()] = lib;
    }
  }
  return libs;
}

std::vector<std::string> include_violations(const std::string& src_root) {
  const fs::path root(src_root);
  const auto libs = declared_libraries(src_root);
  std::map<std::string, std::string> by_folder;
  for (const auto& [name, lib] : libs) by_folder[lib.folder] = name;

  std::vector<std::string> found;
  // Matches quoted includes only, so system headers in angle brackets are passed over.
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    const std::string folder = folder_of(entry.path(), root);
    const std::string* mine = owner(by_folder, folder);
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const std::string path = m[1].str();
      // Include paths are read as relative to the source root, so a bare "x.h" has no folder and
      // no owner.
      const std::string* theirs = owner(by_folder, fs::path(path).parent_path().generic_string());
      const std::string shown = rel + ": #include \"" + path + "\"";
      // The order of these tests matters: both pointers are known to be set before the last branch
      // dereferences them.
      if (!theirs) {
        found.push_back(shown + " (no library owns its folder)");
      } else if (folder.empty() || folder == ".") {
        // The program's entry point may use any library; tavlik_lib links them all.
      } else if (!mine) {
        found.push_back(shown + " (the including folder is no library)");
      } else if (*theirs != *mine && !libs.at(*mine).deps.contains(*theirs)) {
        // Only direct DEPS count; a library reached through another one must be declared too.
        found.push_back(shown + " (" + *mine + " does not declare " + *theirs + ")");
      }
    }
  }

  // The declared arrows must point one way: no library may reach itself through its DEPS.
  std::map<std::string, int> state;  // 1 on the current path, 2 done
  std::function<bool(const std::string&, std::string&)> cyclic = [&](const std::string& lib,
                                                                     std::string& path) {
    // Meeting a library still on the path closes a cycle: a needing b and b needing a gives "a ->
    // b -> a".
    if (state[lib] == 1) {
      path += lib;
      return true;
    }
    // Finished libraries are not walked again, and names not declared here have no DEPS to follow.
    if (state[lib] == 2 || !libs.contains(lib)) return false;
    state[lib] = 1;
    for (const auto& dep : libs.at(lib).deps) {
      std::string here = path + lib + " -> ";
      if (cyclic(dep, here)) {
        path = here;
        return true;
      }
    }
    state[lib] = 2;
    return false;
  };
  for (const auto& [name, lib] : libs) {
    std::string path;
    if (cyclic(name, path)) {
      found.push_back("dependency cycle: " + path);
      // A found cycle leaves its libraries in state 1, so further searches could report cycles
      // that are not there.
      break;
    }
  }
  return found;
}

}  // namespace tavlik::testing
