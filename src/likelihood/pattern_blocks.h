#pragma once

// The likelihood library's own access to its storage, shared by the full evaluation and the
// single-branch likelihoods: partial blocks, scale factors and the pattern-block loop.

#include <span>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// Threads for a loop doing `work` elementary updates: the run's nthreads option, or fewer when
/// the work is too small to share out (at least min_parallel_work per thread).
int likelihood_threads(LikelihoodContext& ctx, long work);

/// Calls body(i) for i in [0, count) (pattern blocks or others of like size), shared out over
/// likelihood_threads(work) threads in about four chunks of consecutive blocks per thread.
void for_blocks(LikelihoodContext& ctx, long work, int count, FunctionRef<void(int)> body);

/// Builds the pattern blocks and sizes the scratch of an evaluation when the data changed.
void prepare_pattern_blocks(LikelihoodContext& ctx);

/// The partials of node v (a node with children) in class copy `copy`: npatt x 4 doubles.
double* node_partials(LikelihoodContext& ctx, int v, int copy);

/// The base vectors of tip v (data with ambiguities): npatt x 4 doubles.
const double* tip_vector(const LikelihoodContext& ctx, int v);

/// out[i] = sum of the scale factors of every rescaled node at pattern h0 + i in class copy
/// `copy`, for i < nh (all 0 without rescaling).
void scale_sums(const LikelihoodContext& ctx, int copy, int h0, int nh, double out[]);

/// Recomputes the partials of `nodes` (nodes with children, every node after its children) for
/// gene g in K classes: class k uses branch lengths times gene rate times rates[k] and writes
/// class copy copies[k] of the kept partials. The transition matrices are built first
/// (branch_matrices_for), then the gene's pattern blocks are shared out over the threads
/// (kept_partials_pass).
void update_partials(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                     const int copies[], const double rates[]);

/// The first half of update_partials: the transition matrices of the branches below `nodes`.
/// Serial, and may rebuild the eigen system per branch.
void branch_matrices_for(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                         const double rates[]);

/// The second half: the pass over gene g's blocks, calling after(block) once a block's partials
/// are done in every class (while they are still in cache).
void kept_partials_pass(LikelihoodContext& ctx, int g, std::span<const int> nodes, int K,
                        const int copies[], FunctionRef<void(int)> after = {});

}  // namespace tavlik
