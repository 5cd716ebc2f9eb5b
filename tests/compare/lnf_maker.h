#pragma once

// Site log-likelihood files ("lnf") for the chain's tests, in the layout the evaluation of fixed
// trees writes: the header and tree lines by the driver's own writers, one line per pattern.

#include <string>
#include <vector>

namespace tavlik::testing {

/// Per-pattern log-likelihoods of every tree and the patterns' weights.
struct LnfData {
  std::vector<double> weights;           ///< sites showing each pattern
  std::vector<std::vector<double>> lnL;  ///< [tree][pattern], as written (6 decimals)
  int sites() const;
  int trees() const { return static_cast<int>(lnL.size()); }
  int patterns() const { return static_cast<int>(weights.size()); }
  /// Tree t's log-likelihood of every site, pattern after pattern (the rows of lnf.mt).
  std::vector<double> site_values(int t) const;
  /// Tree t's total log-likelihood.
  double total(int t) const;
};

/// Random data: `npatt` patterns with weights 1..4 adding up to `nsites` (npatt <= nsites),
/// a base log-likelihood per pattern in (-12, -2), and for tree t > 0 a difference from tree 0
/// of spread `spread` per pattern whose mean over the sites is exactly `shift[t]` (so tree t's
/// total differs from tree 0's by shift[t] x nsites, up to the rounding of the values to 6
/// decimals).
LnfData random_lnf(int nsites, int npatt, const std::vector<double>& shift, double spread,
                   unsigned seed);

/// Writes `d` to `path` in the lnf layout (one-rate pattern lines).
void write_lnf(const std::string& path, const LnfData& d);

}  // namespace tavlik::testing
