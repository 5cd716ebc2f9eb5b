#pragma once

#include <vector>

namespace tavlik::testing {

/// exp(A t) of the n x n row-major matrix A, computed in long double by scaling and squaring
/// with a Taylor series: a reference for transition probabilities that shares nothing with the
/// program's eigen decompositions.
std::vector<double> matrix_exponential(const std::vector<double>& A, int n, double t);

}  // namespace tavlik::testing
