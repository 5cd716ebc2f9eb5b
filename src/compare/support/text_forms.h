#pragma once

#include <cstdio>
#include <vector>

#include "compare/support/chain_memory.h"

namespace tavlik {

// The text forms of the chain's files. Before every number a reader skips white space and
// comments: a "#" where a number could start runs to the end of its line. The "#!VEC:",
// "#!MAT:" and "# row:" lines are therefore comments to a reader, which relies only on the
// counts. Every fault ends the run with the message named below.

/// An int ("cant read int").
int read_int(std::FILE* f);
/// A double ("cant read double"); "inf" and "nan" read as the writer printed them.
double read_double(std::FILE* f);

/// A vector of doubles: its count, then that many numbers. `length` <= 0 accepts any count, a
/// positive one must equal it ("size mismatch in vec"); on return it holds the count read.
std::vector<double> read_vec(std::FILE* f, int& length);
/// The same for ints ("size mismatch in ivec").
std::vector<int> read_ivec(std::FILE* f, int& length);
/// A matrix: R and C, then R x C numbers row by row. Expected sizes as for read_vec ("size of
/// rows mismatch in mat", "size of columns mismatch in mat"); R x C = 0 gives the null matrix.
ChainMatrix read_mat(std::FILE* f, int& rows, int& cols);

/// "%d\n".
void write_int(std::FILE* f, int value);
/// "#!VEC:\n", the count, then "%14.9g " values five to a line, a line end after the last.
void write_vec(std::FILE* f, const double* v, int n);
/// As write_vec, each value as "%10d ".
void write_ivec(std::FILE* f, const int* v, int n);
/// "#!MAT:\n", "R C\n", then per row "\n# row: r\n" and its values as in write_vec. A null
/// matrix writes only the first two lines.
void write_mat(std::FILE* f, const ChainMatrix& m);

/// Consumes characters up to and including the next line end (or the end of the file); 1 when
/// a read error occurred, else 0.
int skip_line(std::FILE* f);

}  // namespace tavlik
