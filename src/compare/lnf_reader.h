#pragma once

#include <cstddef>
#include <cstdio>
#include <vector>

namespace tavlik {

/// Log-likelihood of one site showing each pattern under each tree, pattern-major: the values of
/// all trees for one pattern lie side by side, so a resampled site reads one contiguous row.
struct SiteLogLikelihoods {
  int ntree = 0;
  int npatt = 0;
  std::vector<double> values;  ///< npatt rows of ntree values

  const double* row(int p) const { return values.data() + static_cast<std::size_t>(p) * ntree; }
  double at(int t, int p) const { return row(p)[t]; }
};

/// Reads the header line of "lnf" and checks it against the data set: a tree count other than
/// `ntree` ends the run with "rell: input data file strange.  Check.", a site or pattern count
/// other than `ls` or `npatt` with "rell: input data file incorrect.".
void read_lnf_header(std::FILE* lnf, int ntree, int ls, int npatt);

/// Reads the blocks of the `ntree` trees that follow the header, `npatt` pattern lines each, into
/// `out`, showing "\rReading tree # %d" per tree on `console`. A tree number out of order prints
/// "\nerr: lnf, reading tree %d.", a pattern number out of order (or a line that does not hold
/// its numbers) "\nlnf, patt %d.", each with the number expected; the result is then false.
bool read_lnf_trees(std::FILE* lnf, int ntree, int npatt, std::FILE* console,
                    SiteLogLikelihoods& out);

}  // namespace tavlik
