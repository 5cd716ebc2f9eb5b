#pragma once

#include <cstdio>
#include <vector>

#include "compare/support/chain_memory.h"

namespace tavlik {

// The binary forms of the chain's files: little-endian 4-byte ints and 8-byte IEEE doubles, no
// header, padding or end marker. Expected sizes work as for the text forms (<= 0 accepts any,
// the size read is handed back). Every fault ends the run with the message named below.

/// 4 bytes ("cant read binary int").
int read_bint(std::FILE* f);
/// A count, then that many ints ("size mismatch in bivec", "cant read bivec"). A count of 0
/// gives an empty vector after the warning "zero size in malloc".
std::vector<int> read_bivec(ChainConsole& console, std::FILE* f, int& length);
/// A count, then that many doubles ("size mismatch in bvec", "cant read bvec").
std::vector<double> read_bvec(ChainConsole& console, std::FILE* f, int& length);
/// R, C, then R x C doubles row after row ("size of rows mismatch in bmat", "size of columns
/// mismatch in bmat", "cant read bmat"). R x C = 0 gives the null matrix.
ChainMatrix read_bmat(std::FILE* f, int& rows, int& cols);

/// "cant write binary int".
void write_bint(std::FILE* f, int value);
/// "cant write bivec".
void write_bivec(std::FILE* f, const int* v, int n);
/// "cant write bvec".
void write_bvec(std::FILE* f, const double* v, int n);
/// "cant write bmat".
void write_bmat(std::FILE* f, const ChainMatrix& m);

}  // namespace tavlik
