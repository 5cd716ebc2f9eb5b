/*
 * Decides whether a file name already ends in an extension, and strips, completes or opens names
 * on that basis. The test, the stripping and the completion share one dot search, so they agree on
 * what an extension is.
 */
#include "compare/support/file_names.h"

#include <cctype>

#include "compare/support/chain_messages.h"

namespace tavlik {
namespace {

// Position of the extension's "." in `name`, or npos when it has none.
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  if (name[dot - 1] == '/' || name[dot - 1] == '.') return std::string_view::npos;
  // A "/" after the dot fails this test too, so a directory's dot does not count: "run.1/out" has
  // no extension. With nothing after the dot the loop passes, so "out." keeps its name when
  // opened.
  for (std::size_t k = dot + 1; k < name.size(); k++)
    if (!std::isalnum(static_cast<unsigned char>(name[k]))) return std::string_view::npos;
  return dot;
}

}  // namespace

std::string join_strings(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

bool has_extension(std::string_view name) {
  return extension_dot(name) != std::string_view::npos;
}

std::string strip_extension(std::string_view name) {
  const std::size_t dot = extension_dot(name);
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::string name_with_extension(std::string_view base, std::string_view extension) {
  return has_extension(base) ? std::string(base) : join_strings(base, extension);
}

FileHandle open_with_extension(std::string_view base, std::string_view extension, const char* mode,
                               std::string* full_name) {
  const std::string name = name_with_extension(base, extension);
  FileHandle f;
  if (!f.open(name, mode)) terminate_with_message("cant open %s", name.c_str());
  // Reached only once the file is open.
  if (full_name) *full_name = name;
  return f;
}

}  // namespace tavlik
