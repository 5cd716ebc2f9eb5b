#pragma once

#include <vector>

#include "ancestral/ancestral_report.h"
#include "base/function_ref.h"
#include "likelihood/likelihood_context.h"

namespace tavlik {

/// The marginal reconstruction of every interior node: per node and pattern the most probable
/// nucleotide and its posterior probability given all the data; per node the accuracies; with
/// coding data also the most probable amino acid of every codon site.
struct MarginalReconstruction {
  int ninterior = 0;                      ///< interior nodes, nnode - ns
  std::vector<unsigned char> BestState;   ///< (k - ns) * npatt + h: nucleotide code 0..3
  std::vector<double> BestProb;           ///< its posterior probability, same layout
  std::vector<double> site_accuracy;      ///< per interior node: sum_h w_h BestProb / ls
  std::vector<double> sequence_accuracy;  ///< per interior node: prod_h BestProb^w_h
  double lnL = 0;                         ///< the log-likelihood the partials at each root give
  bool codon_mode = false;  ///< amino acids reconstructed (coding data, ls a multiple of 3)
  int ncodon = 0;           ///< codon sites, ls / 3
  std::vector<unsigned char> best_aa;  ///< (k - ns) * ncodon + c: amino acid index 0..19
  std::vector<double> best_aa_prob;    ///< its probability among the codons that are not stops
};

/// Computes the marginal reconstruction at the parameters x, re-rooting the tree at each
/// interior node in turn (and back at the end). `fh` holds the site likelihoods of
/// SiteLikelihoods at x: each node's sums are checked against them. `node_visit`, when given,
/// is told every interior node with its posterior distributions NodeProb (npatt x 4, entry
/// h * 4 + j). Returns -1, doing nothing, when nodes are rescaled; 0 otherwise.
int reconstruct_marginal(LikelihoodContext& ctx, const double x[], const double fh[],
                         MarginalReconstruction& out,
                         FunctionRef<void(int k, const double* NodeProb)> node_visit = {});

/// The marginal reconstruction and its report in "rst": distributions (verbose > 1), amino
/// acids of coding data, best characters by site, changes along branches, the sequences, the
/// accuracies and the changes at sites. Returns -1 with rescaled nodes, 0 otherwise.
int AncestralMarginal(LikelihoodContext& ctx, const AncestralFiles& files, const double x[],
                      const double fh[]);

/// Ancestral reconstruction of the tree at the fitted parameters x: the tree and its node
/// numbers into "rst", the site likelihoods, the marginal reconstruction and, without rate
/// classes, with clean data and at least two interior nodes, the joint one. Returns -1 (after a
/// message) when nodes are rescaled, 0 otherwise.
int AncestralSeq(LikelihoodContext& ctx, const AncestralFiles& files, const double x[]);

}  // namespace tavlik
