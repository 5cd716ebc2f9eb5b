#pragma once

// Independent pieces for end-to-end runs of tree evaluation: discrete-gamma rates from the
// incomplete gamma function, the input files the program reads, the column likelihood by
// log-space pruning with P(t) from the series exponential, and a reader of the report's fit block.

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/phylo_reference.h"
#include "support/reference_model.h"

namespace tavlik::testing {

/// Mean rates of the K equally probable categories of the gamma distribution with shape alpha
/// and mean 1.
std::vector<double> discrete_gamma_rates(double alpha, int K);

/// Sequences as text (T, C, A, G) from the simulator's base codes.
std::vector<std::string> as_text(const std::vector<std::vector<int>>& bases);

/// Sequences simulated on `tree` under HKY85 with `kappa` and frequencies `pi`, each site at one
/// of 4 equally probable discrete-gamma rates of shape `alpha` (drawn from `rng`; alpha 0: every
/// site at rate 1, no draw), with P(t) of every branch and rate worked out once by the series
/// exponential.
std::vector<std::string> simulate_hky85_gamma(const RefTree& tree, int ls, double kappa,
                                              double alpha, const std::array<double, 4>& pi,
                                              std::mt19937& rng);

/// Sites simulated under JC69 at one rate on the five-tip tree ((a,b),c,(d,e)) with fixed branch
/// lengths, from a generator seeded with `seed`; sequences in the order a, b, c, d, e.
std::vector<std::string> five_tip_jc69(int nsites, unsigned seed);

/// A sequential alignment: "  ns  ls" header, then each name, two blanks and the sequence.
std::string sequential_alignment(const std::vector<std::string>& names,
                                 const std::vector<std::string>& seqs);

/// A control file of "keyword = value" lines; "nthreads = 1" is added unless the options set it.
std::string control_file(const std::vector<std::pair<std::string, std::string>>& options);

/// Proportions of T, C, A, G over all sequences.
std::array<double, 4> base_frequencies(const std::vector<std::string>& seqs);

/// Site likelihoods of alignment columns under a model, rate classes of equal probability and a
/// tree, by log-space pruning with P(t) = exp(Qt) from the series exponential.
class ColumnLikelihood {
 public:
  /// `rates`: the category rates (empty: one rate 1); the root's bases follow model.pi.
  ColumnLikelihood(const RefTree& tree, const RefModel& model, std::vector<double> rates);
  /// Log-likelihood of one column (one base letter per tip, in tip order).
  double column(const std::string& bases);
  /// lnL of an alignment: the sum over its columns.
  double alignment(const std::vector<std::string>& seqs);

 private:
  const RefTree& tree_;
  RefModel model_;
  std::vector<double> rates_;
  std::map<double, std::array<double, 16>> pcache_;
};

/// Columns of an alignment with their counts.
std::map<std::string, int> column_counts(const std::vector<std::string>& seqs);

/// One tree's fit as the report shows it.
struct FitBlock {
  int ntime = 0, np = 0;
  double lnL = 0, lnL_diff = 0;
  std::vector<std::pair<int, int>> branches;  ///< (parent, child), numbered from 1
  std::vector<double> x, se;                  ///< estimates; standard errors when asked
  double tree_length = 0;
  std::string lnL_line;  ///< the "lnL(ntime:" line with its newline
};

/// Reads the fit block of tree `itree` (from 1) of the report; false when it is not there.
bool parse_fit(const std::string& report, int itree, FitBlock& fit);

/// Splits of a tree in parenthesis text with names: for each internal branch, the sorted names
/// on the side without `names[0]`, joined by ",". Trivial splits are left out.
std::vector<std::string> splits_of(const std::string& text, const std::vector<std::string>& names);

}  // namespace tavlik::testing
