#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tavlik {

/// Prints `l` positions of the `ns` sequences in blocks of `lline` positions, each block opened
/// by a newline; one line per sequence ("%-20s  " name when `names` is not empty), a blank after
/// every `gap` positions (none when 0), "." for a character of a later sequence equal to the
/// first sequence's (not "-" or "?") when `dots`, position h taken from site_map[h] when
/// `site_map` is not empty; two newlines at the end.
void PrintAlignment(std::FILE* out, std::span<const std::string> names,
                    std::span<const std::string> seqs, int ns, int l, int lline, int gap, bool dots,
                    std::span<const int> site_map = {});

/// Prints the first `n` positions of one sequence with a blank after every 10; `encoded` shows
/// state codes as alphabet characters; position h is site_map[h] when `site_map` is not empty.
void print_sequence(std::FILE* out, std::string_view seq, int n, bool encoded,
                    std::span<const int> site_map = {});

/// Prints a `rows` x `cols` integer matrix row by row, each row after a newline, values "%6d".
void print_int_matrix(std::FILE* out, std::span<const int> values, int rows, int cols);

}  // namespace tavlik
