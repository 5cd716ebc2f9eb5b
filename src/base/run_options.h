#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavlik {

/// Genes a gene line may declare whatever the number of sites; beyond it a gene count above the
/// number of sites is refused.
constexpr int kMaxGenes = 100;
/// Largest value accepted for a fixed branch length, rate or gamma shape, wherever it is read
/// (control file, sequence file, tree file, initial-values file): far beyond what data can tell
/// from infinity, small enough that sums and products of such values stay finite.
constexpr double kMaxFixedValue = 1e6;

/// The run's options: the control file's keywords (defaults as the program starts) and the fields
/// derived from them. One record for the whole run; a second data set starts from the values the
/// first one left, repairs included.
struct RunOptions {
  // Set by keywords, in the order of the keyword table.
  std::string seqfile;
  std::string outfile;
  std::string treefile;
  int noisy = 0;
  int cleandata = 0;
  int verbose = 1;
  int runmode = 0;
  int method = 0;
  int clock = 0;
  int fix_rgene = 0;
  int Mgene = 0;
  int nhomo = 0;
  int getSE = 0;
  int RateAncestor = 0;
  int model = 0;
  int fix_kappa = 0;
  double kappa = 5.0;
  int fix_alpha = 1;
  double alpha = 0.0;
  int Malpha = 0;
  int ncatG = 4;
  int fix_rho = 1;
  double rho = 0.0;
  int nparK = 0;
  int ndata = 1;
  double Small_Diff = 5e-6;
  int icode = 0;
  /// Threads of the parallel loops: 0 (the default) all hardware threads, 1 serial. Results do
  /// not depend on it.
  int nthreads = 0;

  // Derived fields.
  int coding = 0;    ///< set whenever an icode line is read; never cleared
  int seqtype = 0;   ///< always nucleotides
  int n_states = 4;  ///< number of character states
  /// Relative rates of the genes; the first is 1. Sized by the sequence reader for the genes of
  /// the data set; it never shrinks, so values of an earlier data set stay as they were.
  std::vector<double> gene_rate = std::vector<double>(1, 0.0);
  int blength_mode = 0;  ///< tree-file branch lengths: 0 ignored, 1 initial values, 2 fixed
  int alpha_count = 0;   ///< number of gamma shapes to estimate
  int ntime = 0;         ///< parameter counts of the current tree
  int nrate = 0;
  int np = 0;
};

/// Makes room in `com.gene_rate` for `ngene` genes; it never shrinks, and rates of genes already
/// there keep their values.
inline void size_gene_rates(RunOptions& com, int ngene) {
  if (ngene > static_cast<int>(com.gene_rate.size()))
    com.gene_rate.resize(static_cast<std::size_t>(ngene), 0.0);
}

/// Substitution model indices of `RunOptions::model`.
enum ModelIndex { JC69 = 0, K80, F81, F84, HKY85, TN93, REV, UNREST };

}  // namespace tavlik
