#pragma once

// Small runs built by hand for the reconstruction and site-rate tests, and their brute-force
// references: every assignment of bases to the interior nodes summed, with P(t) from the series
// exponential of a rate matrix built from the model's definition.

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/model_run.h"
#include "support/phylo_reference.h"

namespace tavlik::testing {

/// A run with each tip's base vector per pattern kept for the reference.
struct AncestralRun : ModelRun {
  std::vector<std::vector<TipVector>> tips;  ///< [tip][pattern]
  std::array<double, 4> overall_pi{};        ///< pi as set, before a gene pass replaces it
};

/// The alignment of a run given by its pattern columns (one character per tip, from
/// "TCAGRYN-"), their weights, the first pattern of each gene (gene_start[ngene] = npatt) and
/// the pattern of every site in alignment order (each pattern `weight` times when empty).
struct Columns {
  std::vector<std::string> patterns;
  std::vector<double> weights;
  std::vector<int> gene_start;
  std::vector<int> sites;
};

/// `npatt` random patterns (ambiguity characters too when not clean) with weights 1..3 over
/// `ngene` genes of equal size, sites in a shuffled order.
Columns random_columns(int ns, int npatt, int ngene, bool clean, unsigned seed);

/// Builds the run: data, tree and a context. Tips are named t1, t2, ...; pi and the genes'
/// pi are set to fixed unequal values (equal for JC69 and K80, which use equal ones).
std::unique_ptr<AncestralRun> make_run(const std::string& tree_text, int ns, const Columns& c,
                                       bool clean, int model);

/// Lays out x for the options (alpha_count as the driver derives it) and sets up the storage.
void prepare(AncestralRun& r);

/// The model of the reference for each gene: its rate matrix, root frequencies, class rates
/// (gene rate included) and class weights.
struct GeneModel {
  std::function<std::vector<double>(int g)> Q;
  std::function<std::array<double, 4>(int g)> pi;
  std::function<std::vector<double>(int g)> rates;
  std::function<std::vector<double>(int g)> weights;
};

/// The model of the run's options at x (HKY85, TN93, K80, JC69; Mgene 0, 2, 3, 4), with the
/// rate classes the program installed.
GeneModel gene_model(const AncestralRun& r, const double x[]);

/// The program's tree as a reference tree (parents and branch lengths).

/// Gene of pattern h.
int gene_of(const AncestralRun& r, int h);

/// The brute-force reference of pattern h.
AncestralReference reference_of(const AncestralRun& r, const GeneModel& m, int h);

/// Tip names t1 .. tn.
std::string tip_name(int i);

}  // namespace tavlik::testing
