#pragma once

#include <cstdio>
#include <span>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// The likelihood a site pattern of no likelihood at all (or a negative one, by rounding) is
/// counted at, so that its log stays a number.
inline constexpr double kZeroLikelihood = 1e-70;

/// Partials of the nodes with children are pattern-major, base-minor blocks of npatt x 4 doubles
/// (entry h*4 + j), one per node with children in increasing node number, and one such set per
/// rate class copy. Storage of the tree in `ctx.tree`: sizes lkl1 and numbers the blocks. Call
/// once per tree, before InitParams.
void AssignPartials(LikelihoodContext& ctx);

/// Data with ambiguities (cleandata 0): gives every tip a block of npatt x 4 in lkl0 holding 1
/// for each base its character stands for. A character outside the alphabet prints
/// "Character %d\n" and ends the run.
void TipPartials(LikelihoodContext& ctx);

/// Marks for rescaling every non-root node with more than 201 tips below it (marked nodes count
/// as one tip for their parents) and sizes the scale factors.
void MarkScaledNodes(LikelihoodContext& ctx);

/// Makes rate class k current: its rate multiplies every branch length.
void SelectRateClass(LikelihoodContext& ctx, int k);

/// Fills the partials of node v for gene g in the current class copy, children first.
void NodePartials(LikelihoodContext& ctx, int v, int g);

/// The first class copy of the partials of node v (which has children): npatt x 4 doubles,
/// entry h*4 + j, as NodePartials left them. A caller that writes into it must
/// invalidate_partials afterwards.
double* node_partials(LikelihoodContext& ctx, int v);

/// -lnL with one rate for all sites. With `site_lnL` (npatt values), each pattern of nonzero
/// weight also gets the log-likelihood of one site showing it; the others are left alone.
double lfun(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL = {});
/// -lnL mixing over independent rate classes; `site_lnL` as for lfun.
double lfundG(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL = {});
/// -lnL with a hidden Markov chain of rate classes along the sites.
double lfunAdG(LikelihoodContext& ctx, const double x[], int np);
/// The likelihood function the layout selects.
double evaluate_likelihood(LikelihoodContext& ctx, const double x[], int np);
/// The same evaluation, handing back each pattern's log-likelihood in `site_lnL` (npatt values,
/// patterns of weight 0 left alone) when the function has per-pattern values; returns -lnL.
double pattern_log_likelihoods(LikelihoodContext& ctx, const double x[], int np,
                               std::span<double> site_lnL);
/// False for the hidden Markov chain of rate classes (lfunAdG): its sites are not independent,
/// so it has no per-pattern log-likelihoods.
bool has_pattern_log_likelihoods(const LikelihoodContext& ctx);

/// Per-class site likelihoods into fhK (logs with rescaling) for every pattern. Returns 0.
int fx_r(LikelihoodContext& ctx, const double x[], int np);

/// Each pattern's likelihood (no rescaling, no zero guard) into fh[npatt]; -lnL into lnL.
void SiteLikelihoods(LikelihoodContext& ctx, const double x[], double* lnL, double fh[]);

/// Writes pattern h's characters for all sequences, without separators.
void PrintSiteData(const LikelihoodContext& ctx, std::FILE* fout, int h);

/// Forgets the cached partials, so that the next evaluation recomputes every node.
void invalidate_partials(LikelihoodContext& ctx);

}  // namespace tavlik
