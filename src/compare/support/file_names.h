#pragma once

#include <string>
#include <string_view>

#include "base/file_handle.h"

namespace tavlik {

/// `a` followed by `b`.
std::string join_strings(std::string_view a, std::string_view b);

/// True when `name` ends in an extension: a final "." followed only by letters and digits
/// (possibly none), where the "." is not the first character and follows neither "/" nor ".".
bool has_extension(std::string_view name);

/// `name` without its extension (the whole name when it has none).
std::string strip_extension(std::string_view name);

/// The file `base` + `extension`, or `base` alone when it already has an extension.
std::string name_with_extension(std::string_view base, std::string_view extension);

/// Opens name_with_extension(base, extension) with `mode`; when that fails the run ends with
/// "cant open <full name>". The full name goes to `full_name` when given.
FileHandle open_with_extension(std::string_view base, std::string_view extension, const char* mode,
                               std::string* full_name = nullptr);

}  // namespace tavlik
