/*
 * Sorts numbers with an optional record of where each came from, and builds on that record to
 * invert permutations. Doubles are ordered by total_less throughout, so the sorted check and the
 * sorts agree on NaN.
 */
#include "compare/support/sorting.h"

namespace tavlik {

int index_of_min(const double* values, int n) {
  int best = 0;
  for (int k = 1; k < n; k++)
    if (values[k] < values[best]) best = k;
  return best;
}

void sort_doubles(double* values, int* index, int n) {
  // The indexed sort is stable: equal values keep their input order in `index`.
  if (index)
    sort_by(values, index, n, total_less);
  else if (n > 1)
    std::sort(values, values + n, total_less);
}

void sort_ints(int* values, int* index, int n) {
  if (index)
    sort_by(values, index, n, [](int a, int b) { return a < b; });
  else if (n > 1)
    std::sort(values, values + n);
}

int ensure_sorted(double* values, int n) {
  if (n <= 1 || std::is_sorted(values, values + n, total_less)) return 1;
  std::sort(values, values + n, total_less);
  return 0;
}

void inverse_permutation(ChainConsole& console, const int* perm, int* inverse, int n) {
  std::vector<int> sorted(perm, perm + n);
  std::vector<int> index(static_cast<std::size_t>(n));
  sort_ints(sorted.data(), index.data(), n);
  for (int k = 0; k < n; k++) {
    // The value k came from position index[k]: perm {2, 0, 1} gives {1, 2, 0}.
    inverse[k] = index[k];
    if (sorted[k] != k) console.print_warning("invalid perm vector");
  }
}

}  // namespace tavlik
