#pragma once

#include <cstddef>
#include <vector>

#include "likelihood/clade_classes.h"
#include "likelihood/likelihood_context.h"

namespace tavlik {

/// Work space of the single-branch likelihoods. For the branch being optimised it keeps the
/// products of its two sides' partials in the eigen basis (computed once per branch), so that
/// each evaluation at another length is one pass over patterns x classes x 4 terms.
struct BranchSpace {
  /// products, the patterns' scale offsets and per-pattern scratch
  CacheAlignedVector<double> work;
  std::vector<double> terms;  ///< per gene: eigenvalues x gene rate, class rates, weights
  std::vector<double> E;      ///< per gene: the exponential terms at the current length
  std::vector<double> block_sums;  ///< per pattern block: lnL and the two derivative sums
  std::vector<int> block_small;    ///< per pattern block: patterns with f below 1e-250
  int s = -1;                      ///< child end of the branch the products are for
  int r = -1;                      ///< its root end
  bool classes = false;            ///< products over the rate classes (the SiteClass forms)
  bool ready = false;              ///< products worked out (for s, r, classes and `version`)
  long version = -1;  ///< the storage's partials_version the products were worked out at
  /// The per-pattern values and block sums of the work space are the derivatives at length
  /// done_t of these products (worked out with them by PathPartials), not yet asked for.
  bool done_ready = false;
  double done_t = 0;
  bool done_value = false;  ///< those derivatives came with -lnL
  /// The derivative forms work out -lnL as well; off where only the derivatives are read (the
  /// Newton steps of BranchRounds with nothing to print): then they return NaN for it.
  bool derivative_values = true;
  /// With rescaled nodes, per pattern the largest class scale sum and, per class and pattern, the
  /// factor e^(class sum - largest) of the products; they change only with the scale factors,
  /// which a move of the root rarely touches.
  std::vector<double> scale_offset, scale_factor;
  long scale_version = -1;    ///< the storage's scale_version they were worked out at (-1: none)
  int scale_K = 0;            ///< classes they were worked out for
  /// The distinct columns of the clades at the root: a root of few of them has its factors of the
  /// products worked out once per column (the table, class after class) and read back per
  /// pattern.
  CladeClassCache clades;
  CacheAlignedVector<double> root_table;
  /// The same for the children of the moved path that keep their partials: their contributions
  /// to the path, once per distinct column of their clades.
  CacheAlignedVector<double> child_tables;
  /// Off: no tables of clades' columns, everything worked out pattern by pattern (tests compare
  /// the two).
  bool clade_tables = true;
  long value_calls = 0;       ///< calls of lfunt and lfunt_SiteClass
  long derivative_calls = 0;  ///< calls of lfuntdd and lfuntdd_SiteClass
  long branch_optimisations = 0;  ///< branches optimised by BranchRounds
};

/// Doubles of work space the single-branch likelihoods need for the current tree and data.
std::size_t branch_space_size(const LikelihoodContext& ctx);

/// Sizes `space` for the current tree and data ("oom space" when the memory cannot be had) and
/// forgets any products.
void size_branch_space(const LikelihoodContext& ctx, BranchSpace& space);

/// After the root moved: recomputes the partials of node a and of the nodes below it that are not
/// marked still valid (the moved path), for every gene, and with per-class partials for every
/// rate class in its own copy. xsub holds the parameters after the branch lengths (as SetPar
/// reads them while branch lengths stay in the nodes). With `space`, the products of the branch
/// from the root to a are worked out in the same pass, for the single-branch likelihoods that
/// follow; with t_first too, the derivatives of the branch at length *t_first as well, which the
/// next lfuntdd (or lfuntdd_SiteClass) at that length then returns without another pass.
void PathPartials(LikelihoodContext& ctx, const double xsub[], int a, BranchSpace* space = nullptr,
                  const double* t_first = nullptr);

/// -lnL with the branch from the root r to its child s of length t, every other branch as it is.
/// A pattern likelihood below 1e-250 prints "a bit too small: fh = %10.6e\n" and the run goes on.
double lfunt(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
             BranchSpace& space);

/// lfunt with the first and second derivatives of -lnL in t. A pattern likelihood below 1e-250
/// prints "too small: fh[%d] = %10.6e\n" and the tree, and ends the run as failed (status 255).
double lfuntdd(LikelihoodContext& ctx, double t, int s, int r, const double xsub[], double* dl,
               double* ddl, BranchSpace& space);

/// lfunt summed over the rate classes kept in their own partial copies (discrete gamma, free
/// classes); "a bit too small: fh = %10.6e\n" for a tiny pattern likelihood.
double lfunt_SiteClass(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
                       BranchSpace& space);

/// lfuntdd summed over the rate classes; "a bit small: fh = %10.6e\n" for a tiny pattern
/// likelihood, and the run goes on. Stops with "lfuntdd_SiteClass: not enough momery is
/// allocated.\nLet me know" when `space` was not sized for the tree and data.
double lfuntdd_SiteClass(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
                         double* dl, double* ddl, BranchSpace& space);

}  // namespace tavlik
