#pragma once

#include <algorithm>
#include <numeric>
#include <vector>

#include "compare/support/chain_messages.h"

namespace tavlik {

/// The ascending order of the sorts: numbers by value, a NaN after every number (so that a
/// damaged value cannot break the order).
inline bool total_less(double a, double b) {
  return a < b || (a == a && b != b);
}

/// Index of the smallest of the n values; the first on ties.
int index_of_min(const double* values, int n);

/// Sorts the n values ascending in place; when `index` is given it starts as 0..n-1 and is
/// permuted along with the values.
void sort_doubles(double* values, int* index, int n);
/// The same for ints.
void sort_ints(int* values, int* index, int n);

/// Sorts n items ascending by `less` in place, with `index` as for sort_doubles.
template <class T, class Less>
void sort_by(T* items, int* index, int n, Less less) {
  if (n <= 0) return;
  std::vector<int> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return less(items[a], items[b]); });
  std::vector<T> sorted;
  sorted.reserve(order.size());
  for (int k : order) sorted.push_back(items[k]);
  std::copy(sorted.begin(), sorted.end(), items);
  if (index) std::copy(order.begin(), order.end(), index);
}

/// 1 when the n values are already non-decreasing; otherwise sorts them and returns 0.
int ensure_sorted(double* values, int n);

/// inverse[perm[k]] = k for k < n; perm is left as it was. A perm that is no permutation of
/// 0..n-1 prints the warning "invalid perm vector" once for each position where its sorted
/// values differ from 0..n-1.
void inverse_permutation(ChainConsole& console, const int* perm, int* inverse, int n);

}  // namespace tavlik
