#pragma once

#include <cstdio>
#include <cstdint>
#include <vector>

#include "base/allocation.h"
#include "base/console.h"
#include "base/parallel.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "kernel/branch_kernel.h"
#include "kernel/log_kernel.h"
#include "kernel/partials_kernel.h"
#include "likelihood/site_repeats.h"
#include "model/model_state.h"
#include "model/rate_classes.h"
#include "numeric/uniform_random.h"
#include "optim/optimizer_state.h"
#include "tree/tree_state.h"

namespace tavlik {

/// The likelihood function a tree is evaluated with.
enum class LikelihoodFunction {
  kLfun,     ///< one rate for all sites
  kLfundG,   ///< independent rate classes weighted by freqK
  kLfunAdG,  ///< a hidden Markov chain of rate classes along the sequence
};

/// Counts and flags of the current tree's parameter vector, beyond the ntime, nrate and np
/// fields of the run options.
struct ParamLayout {
  int ngene_rates = 0;      ///< gene rates estimated: ngene - 1, or 0 with fix_rgene
  int nfreq_sets = 0;       ///< sets of three frequency variables
  int nbranch_classes = 0;  ///< branch-rate classes of the local clock
  /// Set after a fit: frequency and probability blocks hold probabilities and the clock's times
  /// block holds node ages in node-number order.
  int natural_params = 0;
  LikelihoodFunction function = LikelihoodFunction::kLfun;
  /// Keep one copy of the partials per rate class (branch-by-branch optimisation).
  bool per_class_partials = false;
  long adjusted_bytes = 0;             ///< size of the per-class partials last reported
  std::vector<int> branch_class;       ///< local clock: class of the branch leading to each node
  std::vector<double> lower_age;       ///< dated clock: lower bound of each node's age
  double youngest_date = 0;            ///< dated clock: the largest tip date
  double time_unit = 100;              ///< dated clock: the unit dates are divided by
  int initials_calls = 0;              ///< calls of ReadInitials so far
  std::vector<double> saved_initials;  ///< tree search: substitution values read once
};

/// A run of consecutive site patterns of one gene. The likelihood works over these blocks: their
/// size is fixed by the data alone, so that results added up block by block, in block order, do
/// not depend on how many threads share the blocks out.
struct PatternBlock {
  int gene = 0;  ///< the gene the patterns belong to
  int h0 = 0;    ///< first pattern
  int nh = 0;    ///< number of patterns
};

/// The likelihood's storage: partials of the nodes with children, tip vectors of data with
/// ambiguities, per-class site likelihoods, rescaling state and the cache that lets an
/// evaluation which moved only some branches recompute just their paths to the root.
struct LikelihoodStorage {
  CacheAlignedVector<double> lkl0;   ///< tip vectors, npatt x 4 per tip (cleandata 0 only)
  CacheAlignedVector<double> lkl1;   ///< partials, npatt x 4 per node with children, per class copy
  std::vector<int> block_of;  ///< block index of each node with children, -1 otherwise
  int nblocks = 0;            ///< nodes with children
  int nclass_copies = 1;      ///< class copies of lkl1 kept (1, or K)
  std::vector<double> fhK;    ///< K x npatt per-class site likelihoods (logs with rescaling)
  std::vector<unsigned char> scaled;  ///< nodes whose partials are rescaled
  std::vector<int> scale_row;  ///< row of each scaled node among the scaled ones, -1 otherwise
  int nscale = 0;              ///< scaled nodes
  std::vector<double> scale;   ///< log scale factors: (copy * nscale + row) * npatt + h
  long scale_version = 0;      ///< counts every change of the scale factors or their layout
  std::vector<unsigned char> still_valid;  ///< nodes the branch-by-branch optimiser keeps
  // Cache of the last evaluation, for incremental evaluation.
  bool cache_valid = false;
  /// Counts every change of partials or of the model, so that what was worked out from them
  /// (the single-branch products) knows when it is stale.
  long partials_version = 0;
  std::vector<double> last_blength;  ///< branch lengths of the last evaluation, per node
  std::vector<double> last_x_tail;   ///< x[ntime..np) of the last evaluation
  int last_natural_params = 0;       ///< how the last evaluation read x
  std::vector<unsigned char> dirty;  ///< nodes to recompute in this evaluation
  bool incremental = true;           ///< incremental evaluation allowed (tests turn it off)
  const PartialsKernel* kernel = &best_kernel();  ///< inner loops used (tests pick the scalar one)
  const BranchKernel* branch_kernel = &best_branch_kernel();  ///< single-branch loops
  const LogKernel* log_kernel = &best_log_kernel();           ///< per-pattern logs and sums
  // Pattern blocks and the scratch of an evaluation, sized with the partials.
  std::vector<PatternBlock> blocks;  ///< every gene's patterns in blocks, genes in order
  std::vector<int> gene_blocks;      ///< first block of each gene; ngene + 1 entries
  int blocks_npatt = -1;             ///< npatt the blocks were built for
  std::vector<double> pmat;  ///< P of the branch above each node per class: (v * K + k) * 16
  /// Per pattern: likelihood, log-likelihood, scale sum and the part kept aside by rescaling.
  std::vector<double> site_f, site_log, site_scale, site_top;
  std::vector<int> node_list;           ///< the nodes an evaluation recomputes
  /// During one pass over kept partials, per node (or empty): its contribution to its parent
  /// read from a table of its clade's distinct columns, class k's at child_table[v] +
  /// k * child_table_stride[v], at row child_slot[v][h] for pattern h.
  std::vector<const double*> child_table;
  std::vector<const std::uint16_t*> child_slot;
  std::vector<std::size_t> child_table_stride;
  std::vector<int> block_bad;           ///< per block and check: first pattern failing it, or -1
  std::vector<double> block_bad_value;  ///< the failing value
  /// Keep every node's partials after an evaluation (for incremental evaluations and the
  /// single-branch likelihoods). Off, an evaluation works block by block in per-thread scratch
  /// that stays in cache, and the next evaluation recomputes everything.
  bool keep_partials = true;
  CacheAlignedVector<double> scratch;  ///< per thread: one block of partials per slot
  /// Scratch slot of each node an evaluation in scratch recomputes: a slot is taken again once
  /// the node's parent is computed, so a large tree needs few of them and they stay in cache.
  std::vector<int> scratch_slot;
  std::vector<int> scratch_free;  ///< slots free while the slots are handed out
  int nscratch_slots = 0;         ///< slots the last evaluation in scratch used
  ThreadPool pool;                ///< the threads of the loops over pattern blocks
  int threads_for = -1;           ///< the nthreads option `threads` was worked out for
  int threads = 1;                ///< threads of the parallel loops
  /// Each thread of a loop gets at least this much work (node x pattern x class updates, or
  /// pattern x class terms): smaller loops use fewer threads, as sharing them out would cost more
  /// than it saves. Results are the same either way; tests set 0 to use every thread always.
  long min_parallel_work = 4096;
  /// The repeated columns below each node: an update computes a node's distinct columns only.
  SiteRepeats repeats;
};

/// What the parameter-vector and likelihood operations read and write: the run's records, by
/// reference, and the likelihood's own layout and storage. Built in one place, over records the
/// owner keeps alive for the context's lifetime.
struct LikelihoodContext {
  LikelihoodContext(RunOptions& com, SequenceData& data, TreeState& tree, ModelState& model,
                    RateClasses& classes, RandomState& rng, const Console& console,
                    OptimizerState& opt)
      : com(com),
        data(data),
        tree(tree),
        model(model),
        classes(classes),
        rng(rng),
        console(console),
        opt(opt) {}
  LikelihoodContext(const LikelihoodContext&) = delete;
  LikelihoodContext& operator=(const LikelihoodContext&) = delete;

  RunOptions& com;
  SequenceData& data;
  TreeState& tree;
  ModelState& model;
  RateClasses& classes;
  RandomState& rng;
  const Console& console;         ///< the run's console (diagnostics, prompts)
  OptimizerState& opt;            ///< the optimiser's run-wide state; counts the evaluations
  std::FILE* initials = nullptr;  ///< the initial-values file, when open
  ParamLayout layout;
  LikelihoodStorage store;
  /// Pairwise distances and the pair-ancestor table for least-squares starting branch lengths;
  /// without them the start is random.
  const std::vector<double>* SeqDist = nullptr;
  std::vector<int>* PairAncestor = nullptr;
};

}  // namespace tavlik
