#pragma once

#include <cstdio>
#include <vector>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// The joint reconstruction: for every pattern the assignment of nucleotides to all interior
/// nodes together that is most probable given the data.
struct JointReconstruction {
  std::vector<unsigned char> JointState;  ///< (k - ns) * npatt + h: nucleotide code 0..3
  std::vector<double> JointProb;          ///< per pattern: its probability given the data
};

/// Computes the joint reconstruction at the parameters x by dynamic programming over the tree
/// (a post-order pass keeping, for each node and each state of its parent, the best state of the
/// node and the likelihood of the best subtree; a pre-order pass reading off the states). Ties
/// keep the earlier state in T, C, A, G order. Needs clean data and one rate for all sites; `fh`
/// holds the site likelihoods of SiteLikelihoods at x. Overwrites the partials of the interior
/// nodes (the next evaluation recomputes them). Returns 0.
int reconstruct_joint(LikelihoodContext& ctx, const double x[], const double fh[],
                      JointReconstruction& out);

/// The joint reconstruction and its report in "rst": by site the states of every interior node
/// with the probability of the assignment, then the sequences. Returns 0.
int AncestralJointPPSG2000(LikelihoodContext& ctx, std::FILE* rst, const double x[],
                           const double fh[]);

}  // namespace tavlik
