#include "likelihood/branch_likelihood.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/parallel.h"
#include "kernel/branch_kernel.h"
#include "kernel/log_kernel.h"
#include "kernel/partials_kernel.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "likelihood/pattern_blocks.h"
#include "likelihood/site_repeats.h"
#include "model/rate_matrix.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

constexpr double kSmall = 1e-250;

/// Which single-branch likelihood runs: its name in messages and what it computes.
enum class BranchForm { kValue, kDerivatives, kClassValue, kClassDerivatives };

bool form_has_classes(BranchForm f) {
  return f == BranchForm::kClassValue || f == BranchForm::kClassDerivatives;
}

bool form_has_derivatives(BranchForm f) {
  return f == BranchForm::kDerivatives || f == BranchForm::kClassDerivatives;
}

int class_count(const LikelihoodContext& ctx, bool classes) {
  return classes ? ctx.com.ncatG : 1;
}

/// Terms of a pattern in K classes: the constant one, then three per class.
int term_count(int K) {
  return 1 + 3 * K;
}

/// Layout of the work space for npatt patterns and K classes: the terms' products (npatt x T, each
/// block row after row), then per pattern the scale offset and f, and one spare vector of four (a
/// clean tip expanded when both ends are tips). A pass's derivatives and logs live in its blocks.
struct WorkLayout {
  double* A;
  double* offset;
  double* f;
  double* tip;
};

std::size_t work_size(int npatt, int K) {
  return static_cast<std::size_t>(npatt) * (term_count(K) + 2 + 4);
}

WorkLayout layout_of(BranchSpace& space, int npatt, int K) {
  double* w = space.work.data();
  const std::size_t n = npatt;
  WorkLayout l;
  l.A = w;
  l.offset = w + term_count(K) * n;
  l.f = l.offset + n;
  l.tip = l.f + n;
  return l;
}

/// Per gene, the values the exponential terms are built from: the three eigenvalues other than
/// the zero one times the gene rate, then K class rates and K class weights.
std::size_t terms_per_gene(int K) {
  return 3 + 2 * static_cast<std::size_t>(K);
}

/// Per gene, the weighted exponentials of the terms after the constant one, for f, f' and f''.
std::size_t exponentials_per_gene(int K) {
  return 3 * static_cast<std::size_t>(term_count(K) - 1);
}

const unsigned char* tip_codes(const LikelihoodContext& ctx, int v) {
  return reinterpret_cast<const unsigned char*>(ctx.data.seqs[v].data());
}

/// What the products of the branch from r to its child s read, gene by gene: set up serially,
/// then used block by block.
struct BranchProducts {
  int s = -1, r = -1, K = 1;
  bool classes = false, root_tip = false, child_tip = false, clean = false;
  bool scale_known = false;  ///< the space's scale offsets and factors hold for these products
  double* space_offset = nullptr;  ///< the space's scale offsets (rescaled nodes only)
  double* space_factor = nullptr;  ///< the space's scale factors, class after class
  std::size_t npatt = 0;
  WorkLayout L{};
  double RU[16] = {};               ///< pi_j U_jm of the current gene
  const double* V = nullptr;        ///< U^-1 of the current gene
  const double* weights = nullptr;  ///< the current gene's class weights
  /// The distinct columns of the root's clade when few: the root factors are then read from
  /// `table` (class copy c's at table + c * W * 4) at each pattern's column.
  const CladeClasses* root_classes = nullptr;
  double* table = nullptr;
};

/// Starts the products of a branch: its ends, and a clean tip child expanded into vectors when the
/// root is a tip too.
BranchProducts begin_products(LikelihoodContext& ctx, int s, int r, bool classes,
                              BranchSpace& space) {
  const SequenceData& d = ctx.data;
  BranchProducts p;
  p.s = s, p.r = r, p.classes = classes;
  p.K = class_count(ctx, classes);
  p.L = layout_of(space, d.npatt, p.K);
  p.root_tip = ctx.tree.nodes[r].nchild == 0 || ctx.store.block_of[r] < 0;
  p.child_tip = ctx.tree.nodes[s].nchild == 0;
  p.clean = ctx.com.cleandata != 0;
  if (p.root_tip && p.child_tip && p.clean) {
    // Both ends are clean tips: the child's bases become vectors, the root keeps its codes.
    std::fill(p.L.tip, p.L.tip + static_cast<std::size_t>(d.npatt) * 4, 0.0);
    const unsigned char* code = tip_codes(ctx, s);
    for (int h = 0; h < d.npatt; h++) p.L.tip[h * 4 + code[h]] = 1;
  }
  prepare_pattern_blocks(ctx);
  space.terms.resize(terms_per_gene(p.K) * d.ngene);
  // The root's partials agree wherever its clade's columns do (partials of rescaled nodes are left
  // to the pattern-by-pattern products).
  if (space.clade_tables && !p.root_tip && !p.child_tip && ctx.store.nscale == 0) {
    p.root_classes = space.clades.of(ctx, r, s);
    if (p.root_classes) {
      const std::size_t need = static_cast<std::size_t>(p.K) * p.root_classes->count * 4;
      if (space.root_table.size() < need) resize_or_stop(space.root_table, need, "oom space");
      p.table = space.root_table.data();
    }
  }
  if (ctx.store.nscale > 0) {
    const std::size_t n = static_cast<std::size_t>(d.npatt);
    p.scale_known = space.scale_version == ctx.store.scale_version && space.scale_K == p.K &&
                    space.scale_offset.size() == n && space.scale_factor.size() == n * p.K;
    if (!p.scale_known) {
      space.scale_version = -1;
      resize_or_stop(space.scale_offset, n, "oom space");
      resize_or_stop(space.scale_factor, n * p.K, "oom space");
    }
    p.space_offset = space.scale_offset.data();
    p.space_factor = space.scale_factor.data();
    p.npatt = n;
  }
  return p;
}

/// Gene g's eigen system for the branch (its own under Mgene > 1, the child's kappa under
/// nhomo 2), its exponential terms' values and the matrices the products take.
void gene_products(LikelihoodContext& ctx, int g, const double xsub[], BranchProducts& p,
                   BranchSpace& space) {
  const SequenceData& d = ctx.data;
  const RunOptions& com = ctx.com;
  const int K = p.K;
  select_gene_values(ctx, g, true, xsub);
  if (com.nhomo == 2)
    SpectrumTN93(ctx.model, com.model, ctx.tree.nodes[p.s].node_kappa, 1, d.pi.data());
  double* terms = space.terms.data() + terms_per_gene(K) * g;
  for (int m = 1; m < 4; m++) terms[m - 1] = ctx.model.Root[m] * com.gene_rate[g];
  for (int k = 0; k < K; k++) {
    terms[3 + k] = p.classes ? ctx.classes.rK[k] : 1.0;
    terms[3 + K + k] = p.classes ? ctx.classes.freqK[k] : 1.0;
  }
  for (int j = 0; j < 4; j++)
    for (int m = 0; m < 4; m++) p.RU[j * 4 + m] = d.pi[j] * ctx.model.U[j * 4 + m];
  p.V = ctx.model.V.data();
  p.weights = terms + 3 + K;
  if (p.root_classes) {
    const CladeClasses& c = *p.root_classes;
    const int w0 = c.gene_first[g], W = c.gene_first[g + 1] - w0;
    // A class's table reads its own copy of the root's partials: the classes are shared out.
    // (A row, read from here and there in memory, costs about four node updates of a pattern.)
    for_blocks(ctx, static_cast<long>(W) * K * 4, K, [&](int k) {
      ctx.store.branch_kernel->root_table(
          p.table + (static_cast<std::size_t>(k) * c.count + w0) * 4,
          node_partials(ctx, p.r, p.classes ? k : 0), c.first.data() + w0, p.RU, W);
    });
  }
}

/// The products of one block in every class, with the patterns' scale offsets (the largest class
/// scale sum; each class's products multiplied by e^(its sum - the largest)), laid out as terms:
/// the constant one (the weighted sum of the classes' products of the zero eigenvalue), then the
/// other three of each class.
void block_products(LikelihoodContext& ctx, const BranchProducts& p, const PatternBlock& B) {
  const BranchKernel& kernel = *ctx.store.branch_kernel;
  const WorkLayout& L = p.L;
  const int h0 = B.h0, nh = B.nh, K = p.K;
  double* A = L.A + static_cast<std::size_t>(h0) * term_count(K);
  double* offset = L.offset + h0;
  // The block's own scratch: what the Newton passes read stays small enough to stay in cache.
  alignas(64) double sum[kRepeatBlock];
  alignas(64) double constant[kRepeatBlock];
  if (nh > kRepeatBlock) FatalError("single-branch likelihood: a pattern block is too long");
  const bool scaled = ctx.store.nscale > 0;
  double* known_offset = scaled ? p.space_offset + h0 : nullptr;
  if (!scaled) {
    std::fill(offset, offset + nh, 0.0);
  } else if (p.scale_known) {
    std::copy(known_offset, known_offset + nh, offset);
  } else {
    scale_sums(ctx, 0, h0, nh, offset);
    for (int c = 1; c < K; c++) {
      scale_sums(ctx, c, h0, nh, sum);
      for (int j = 0; j < nh; j++) offset[j] = std::max(offset[j], sum[j]);
    }
    std::copy(offset, offset + nh, known_offset);
  }
  // Class c's four products go to rows 3c to 3c + 3: its last three are then in place, and its
  // first is added into the constant term before class c - 1 writes its own last row there.
  for (int c = K - 1; c >= 0; c--) {
    const int copy = p.classes ? c : 0;
    double* Ac = A + static_cast<std::size_t>(3 * c) * nh;
    const double* rp =
        p.root_tip ? (p.clean ? nullptr : tip_vector(ctx, p.r)) : node_partials(ctx, p.r, copy);
    const double* sp = p.child_tip
                           ? (p.clean ? (p.root_tip ? L.tip : nullptr) : tip_vector(ctx, p.s))
                           : node_partials(ctx, p.s, copy);
    if (rp) rp += static_cast<std::size_t>(h0) * 4;
    if (sp) sp += static_cast<std::size_t>(h0) * 4;
    if (p.root_classes)
      kernel.products_root_table(
          Ac, p.root_classes->slot.data() + h0,
          p.table + static_cast<std::size_t>(copy) * p.root_classes->count * 4, sp, p.V, nh);
    else if (!rp)
      kernel.products_root_tip(Ac, tip_codes(ctx, p.r) + h0, sp, p.RU, p.V, nh);
    else if (!sp)
      kernel.products_child_tip(Ac, rp, tip_codes(ctx, p.s) + h0, p.RU, p.V, nh);
    else
      kernel.products(Ac, rp, sp, p.RU, p.V, nh);
    if (scaled && K > 1) {
      // Class c's products times e^(its scale sum - the largest), worked out once for as long as
      // the scale factors stay as they are (a factor of one leaves the products as they are).
      double* factor = p.space_factor + static_cast<std::size_t>(c) * p.npatt + h0;
      if (!p.scale_known) {
        scale_sums(ctx, c, h0, nh, sum);
        for (int j = 0; j < nh; j++)
          factor[j] = sum[j] == offset[j] ? 1.0 : std::exp(sum[j] - offset[j]);
      }
      for (int m = 0; m < 4; m++)
        for (int j = 0; j < nh; j++) Ac[m * nh + j] *= factor[j];
    }
    const double w = p.weights[c];
    if (c == K - 1)
      for (int j = 0; j < nh; j++) constant[j] = w * Ac[j];
    else
      for (int j = 0; j < nh; j++) constant[j] += w * Ac[j];
  }
  std::copy(constant, constant + nh, A);
}

/// The products are those of the current partials and model.
void finish_products(const LikelihoodContext& ctx, const BranchProducts& p, BranchSpace& space) {
  if (ctx.store.nscale > 0) {
    space.scale_version = ctx.store.scale_version;
    space.scale_K = p.K;
  }
  space.s = p.s;
  space.r = p.r;
  space.classes = p.classes;
  space.ready = true;
  space.version = ctx.store.partials_version;
}

/// Work of the products of one gene in node-update units: one pattern and class cost about two.
long products_work(const LikelihoodContext& ctx, int g, int K) {
  return static_cast<long>(ctx.data.pattern_start[g + 1] - ctx.data.pattern_start[g]) * K * 2;
}

/// The products of the branch from r to its child s, for every gene and class.
void prepare_products(LikelihoodContext& ctx, int s, int r, const double xsub[], bool classes,
                      BranchSpace& space) {
  BranchProducts p = begin_products(ctx, s, r, classes, space);
  space.done_ready = false;
  const auto& st = ctx.store;
  for (int g = 0; g < ctx.data.ngene; g++) {
    gene_products(ctx, g, xsub, p, space);
    const int first = st.gene_blocks[g], count = st.gene_blocks[g + 1] - first;
    for_blocks(ctx, products_work(ctx, g, p.K), count,
               [&](int i) { block_products(ctx, p, st.blocks[first + i]); });
  }
  finish_products(ctx, p, space);
}

void check_space(const LikelihoodContext& ctx, const BranchSpace& space, BranchForm form) {
  const std::size_t need = branch_space_size(ctx);
  const std::size_t per_gene = exponentials_per_gene(class_count(ctx, form_has_classes(form)));
  const bool sized = space.work.size() >= need && space.E.size() >= per_gene * ctx.data.ngene &&
                     space.block_sums.size() >= 3 * ctx.store.blocks.size() &&
                     space.block_small.size() >= ctx.store.blocks.size();
  if (sized) return;
  if (form == BranchForm::kClassDerivatives)
    FatalError("lfuntdd_SiteClass: not enough momery is allocated.\nLet me know");
  FatalError("single-branch likelihood: the work space is not sized for the data");
}

/// Gene g's weighted exponential terms of every class at length t, for f, f' and f''.
void gene_exponentials(BranchSpace& space, int g, int K, double t) {
  const double* terms = space.terms.data() + terms_per_gene(K) * g;
  const int T = term_count(K);
  double* E = space.E.data() + exponentials_per_gene(K) * g;
  for (int c = 0; c < K; c++) {
    const double rate = terms[3 + c], weight = terms[3 + K + c];
    for (int m = 1; m < 4; m++) {
      const double lambda = terms[m - 1] * rate;
      const double e = std::exp(lambda * t);
      const int r = c * 3 + m - 1;
      E[r] = weight * e;
      E[(T - 1) + r] = weight * lambda * e;
      E[2 * (T - 1) + r] = weight * lambda * lambda * e;
    }
  }
}

/// Block b of a single-branch pass (the exponentials of its gene worked out): each pattern's f
/// (and f', f''), its log plus scale offset, and the block's weighted sums into block_sums.
void block_pass(LikelihoodContext& ctx, BranchSpace& space, const WorkLayout& L, int K, bool derivs,
                int b) {
  const SequenceData& d = ctx.data;
  const auto& st = ctx.store;
  const int T = term_count(K);
  const PatternBlock& B = st.blocks[b];
  const int h0 = B.h0, nh = B.nh;
  const double* A = L.A + static_cast<std::size_t>(h0) * T;
  const double* E = space.E.data() + exponentials_per_gene(K) * B.gene;
  const double* w = d.pattern_weight.data() + h0;
  // Only f outlives the block (the guards read it): what the passes of one branch read and write
  // (products, weights, f) then stays small enough to stay in cache from one pass to the next.
  alignas(64) double d1[kRepeatBlock], d2[kRepeatBlock], lg[kRepeatBlock];
  if (nh > kRepeatBlock) FatalError("single-branch likelihood: a pattern block is too long");
  double* f = L.f + h0;
  const BranchKernel& kernel = *st.branch_kernel;
  const LogKernel& logk = *st.log_kernel;
  if (derivs)
    kernel.derivatives(f, d1, d2, A, T, E, nh);
  else
    kernel.values(f, A, T, E, nh);
  int small = 0;
  for (int i = 0; i < nh; i++) {
    if (w[i] == 0) {
      f[i] = 1;
      if (derivs) d1[i] = d2[i] = 0;
    } else if (f[i] < kSmall) {
      small++;
    }
  }
  space.block_small[b] = small;
  // A pattern that no class makes possible (f at or below 0, as a negative class rate can give)
  // counts at the likelihood's floor, as in a full evaluation, and adds nothing to the
  // derivatives; f keeps its value for the guards' messages.
  alignas(64) double floor_f[kRepeatBlock];
  const double* fv = f;
  if (small > 0) {
    bool floored = false;
    for (int i = 0; i < nh; i++) {
      floor_f[i] = f[i];
      if (!(f[i] > 0)) {
        floor_f[i] = kZeroLikelihood;
        if (derivs) d1[i] = d2[i] = 0;
        floored = true;
      }
    }
    if (floored) fv = floor_f;
  }
  double* sums = space.block_sums.data() + 3 * static_cast<std::size_t>(b);
  if (!derivs || space.derivative_values) {
    logk.log_block(lg, fv, nh);
    if (st.nscale > 0) {
      const double* offset = L.offset + h0;
      for (int i = 0; i < nh; i++) lg[i] += offset[i];
    }
    sums[0] = logk.weighted_sum(w, lg, nh);
  } else {
    sums[0] = std::numeric_limits<double>::quiet_NaN();
  }
  if (derivs) kernel.derivative_sums(sums + 1, fv, d1, d2, w, nh);
}

/// The guards of a pass, in pattern order, then -lnL (and the derivatives of -lnL) from the
/// blocks' sums added in block order.
double finish_pass(LikelihoodContext& ctx, BranchForm form, const BranchSpace& space,
                   const WorkLayout& L, double* dl, double* ddl) {
  const SequenceData& d = ctx.data;
  const auto& st = ctx.store;
  const bool derivs = form_has_derivatives(form);
  const int nblocks = static_cast<int>(st.blocks.size());
  std::FILE* con = ctx.console.out;
  for (int b = 0; b < nblocks; b++) {
    if (space.block_small[b] == 0) continue;
    const PatternBlock& B = st.blocks[b];
    for (int h = B.h0; h < B.h0 + B.nh; h++) {
      const double fh = L.f[h];
      if (d.pattern_weight[h] == 0 || !(fh < kSmall)) continue;
      switch (form) {
        case BranchForm::kDerivatives:
          std::fprintf(con, "too small: fh[%d] = %10.6e\n", h, fh);
          WriteTree(con, ctx.tree, d.seq_names, false, true);
          std::fputc('\n', con);
          // Nothing has been estimated: a batch script must see the run as failed.
          exit_after_message(-1,
                             "a site's likelihood fell below 1e-250 at this branch's length "
                             "in the branch-by-branch optimisation, and the run stops "
                             "without estimates; start from longer branch lengths, or fit "
                             "with method = 0");
        case BranchForm::kValue:
        case BranchForm::kClassValue:
          std::fprintf(con, "a bit too small: fh = %10.6e\n", fh);
          break;
        case BranchForm::kClassDerivatives:
          std::fprintf(con, "a bit small: fh = %10.6e\n", fh);
          break;
      }
    }
  }
  double lnL = 0, g = 0, H = 0;
  for (int b = 0; b < nblocks; b++) {
    const double* sums = space.block_sums.data() + 3 * static_cast<std::size_t>(b);
    lnL += sums[0];
    if (derivs) g += sums[1], H += sums[2];
  }
  if (derivs) {
    *dl = -g;
    *ddl = -H;
  }
  return -lnL;
}

/// The single-branch likelihood of `form` at length t: -lnL, and with derivatives those of -lnL.
double branch_likelihood(LikelihoodContext& ctx, BranchForm form, double t, int s, int r,
                         const double xsub[], double* dl, double* ddl, BranchSpace& space) {
  const bool classes = form_has_classes(form);
  const bool derivs = form_has_derivatives(form);
  const SequenceData& d = ctx.data;
  const int K = class_count(ctx, classes);
  if (classes && ctx.store.nclass_copies != K)
    FatalError("single-branch likelihood: the rate classes have no partials of their own");
  prepare_pattern_blocks(ctx);
  check_space(ctx, space, form);
  if (!space.ready || space.s != s || space.r != r || space.classes != classes ||
      space.version != ctx.store.partials_version)
    prepare_products(ctx, s, r, xsub, classes, space);
  (derivs ? space.derivative_calls : space.value_calls)++;
  const WorkLayout L = layout_of(space, d.npatt, K);
  // The derivatives at this very length were worked out with the products (PathPartials).
  if (derivs && space.done_ready && space.done_t == t &&
      (space.done_value || !space.derivative_values))
    return finish_pass(ctx, form, space, L, dl, ddl);
  space.done_ready = false;
  for (int g = 0; g < d.ngene; g++) gene_exponentials(space, g, K, t);
  // Node-update units; values and derivatives alike, so that both run on the same threads over
  // the same shares of blocks as the products (what those left in a core's cache is found there).
  const long work = static_cast<long>(d.npatt) * K * 2;
  for_blocks(ctx, work, static_cast<int>(ctx.store.blocks.size()),
             [&](int b) { block_pass(ctx, space, L, K, derivs, b); });
  return finish_pass(ctx, form, space, L, dl, ddl);
}

/// The nodes PathPartials recomputes below and at a, every node after its children.
void path_nodes(const LikelihoodContext& ctx, int v, std::vector<int>& list) {
  const Node& node = ctx.tree.nodes[v];
  for (int i = 0; i < node.nchild; i++) {
    const int c = node.child[i];
    if (ctx.tree.nodes[c].nchild > 0 && !ctx.store.still_valid[c]) path_nodes(ctx, c, list);
  }
  if (node.nchild > 0) list.push_back(v);
}

}  // namespace

std::size_t branch_space_size(const LikelihoodContext& ctx) {
  // At least 16 (16 + 2 npatt) bytes: the class-wise derivatives' own minimum.
  const std::size_t least = (16 * (16 + 2 * static_cast<std::size_t>(ctx.data.npatt)) + 7) / 8;
  return std::max(work_size(ctx.data.npatt, std::max(ctx.com.ncatG, 1)), least);
}

void size_branch_space(const LikelihoodContext& ctx, BranchSpace& space) {
  const int K = std::max(ctx.com.ncatG, 1);
  resize_or_stop(space.work, branch_space_size(ctx), "oom space");
  resize_or_stop(space.E, exponentials_per_gene(K) * ctx.data.ngene, "oom space");
  const std::size_t nblocks =
      ctx.data.npatt / 64 + static_cast<std::size_t>(ctx.data.ngene) + 1;  // blocks have >= 128
  resize_or_stop(space.block_sums, 3 * nblocks, "oom space");
  resize_or_stop(space.block_small, nblocks, "oom space");
  space.clades.clear();
  space.ready = false;
}

namespace {

/// A child of the moved path is read from a table when its clade has at most this share of
/// distinct columns (1 in 8).
constexpr int kChildTableShare = 8;

/// The children of the path's nodes that keep their partials and have few distinct columns, with
/// their clades' classes and where their tables start in the space's table store.
struct TabledChild {
  int v;
  const CladeClasses* classes;
  std::size_t at;
};

std::vector<TabledChild> tabled_children(LikelihoodContext& ctx, std::span<const int> path, int K,
                                         BranchSpace& space) {
  std::vector<TabledChild> list;
  if (!space.clade_tables || ctx.store.nscale > 0) return list;
  // On several threads the tables, worked out before the pass, cost more than they save in it.
  const long work = static_cast<long>(ctx.data.npatt) * K * static_cast<long>(path.size());
  if (likelihood_threads(ctx, work) > 1) return list;
  std::size_t at = 0;
  for (int v : path) {
    const Node& node = ctx.tree.nodes[v];
    if (node.nchild != 2) continue;
    for (int i = 0; i < 2; i++) {
      const int c = node.child[i];
      if (ctx.tree.nodes[c].nchild == 0 || ctx.store.block_of[c] < 0 ||
          std::find(path.begin(), path.end(), c) != path.end())
        continue;
      // A table is worked out before the pass, by itself: it pays where it holds few rows.
      const CladeClasses* classes = space.clades.of(ctx, c, v);
      if (!classes || classes->count * kChildTableShare > ctx.data.npatt) continue;
      list.push_back({c, classes, at});
      at += static_cast<std::size_t>(K) * classes->count * 4;
    }
  }
  if (space.child_tables.size() < at) resize_or_stop(space.child_tables, at, "oom space");
  return list;
}

/// Gene g's part of the children's tables (its matrices built), and the tables made known to the
/// pass.
void gene_child_tables(LikelihoodContext& ctx, int g, int K, std::span<const TabledChild> list,
                       BranchSpace& space) {
  if (list.empty()) return;
  auto& st = ctx.store;
  const PartialsKernel& kernel = *st.kernel;
  const std::size_t nn = ctx.tree.nodes.size();
  if (st.child_table.size() < nn) {
    st.child_table.resize(nn, nullptr);
    st.child_slot.resize(nn, nullptr);
    st.child_table_stride.resize(nn, 0);
  }
  for (const TabledChild& c : list) {
    const CladeClasses& cl = *c.classes;
    const int w0 = cl.gene_first[g], W = cl.gene_first[g + 1] - w0;
    const std::size_t stride = static_cast<std::size_t>(cl.count) * 4;
    double* T = space.child_tables.data() + c.at;
    for (int k = 0; k < K; k++)
      kernel.child_table(T + k * stride + static_cast<std::size_t>(w0) * 4,
                         node_partials(ctx, c.v, k), cl.first.data() + w0,
                         st.pmat.data() + (static_cast<std::size_t>(c.v) * K + k) * 16, W);
    st.child_table[c.v] = T;
    st.child_slot[c.v] = cl.slot.data();
    st.child_table_stride[c.v] = stride;
  }
}

void forget_child_tables(LikelihoodContext& ctx, std::span<const TabledChild> list) {
  for (const TabledChild& c : list) ctx.store.child_table[c.v] = nullptr;
}

}  // namespace

void PathPartials(LikelihoodContext& ctx, const double xsub[], int a, BranchSpace* space,
                  const double* t_first) {
  auto& st = ctx.store;
  std::vector<int>& list = st.node_list;
  list.clear();
  path_nodes(ctx, a, list);
  const bool classes = ctx.layout.function == LikelihoodFunction::kLfundG;
  const int K = classes ? ctx.com.ncatG : 1;
  if (classes && st.nclass_copies != K)
    FatalError("PathPartials: the rate classes have no partials of their own");
  int copies[kMaxRateClasses];
  double rates[kMaxRateClasses];
  BranchProducts p;
  if (space) {
    prepare_pattern_blocks(ctx);
    check_space(ctx, *space, classes ? BranchForm::kClassDerivatives : BranchForm::kDerivatives);
    p = begin_products(ctx, a, ctx.tree.tree.root, classes, *space);
    space->done_ready = false;
    // The pass below rescales the nodes it recomputes: scale factors of the path change.
    if (std::any_of(list.begin(), list.end(), [&](int v) { return st.scaled[v] != 0; }))
      p.scale_known = false;
  }
  const std::vector<TabledChild> tabled =
      space ? tabled_children(ctx, list, K, *space) : std::vector<TabledChild>{};
  for (int g = 0; g < ctx.data.ngene; g++) {
    select_gene_values(ctx, g, true, xsub);
    for (int k = 0; k < K; k++) {
      copies[k] = k;
      rates[k] = classes ? ctx.classes.rK[k] : 1.0;
    }
    branch_matrices_for(ctx, g, list, K, rates);
    if (!space) {
      kept_partials_pass(ctx, g, list, K, copies);
      continue;
    }
    // The products read a's partials while the pass has them in cache, and the derivatives at
    // t_first read the products while they are.
    gene_products(ctx, g, xsub, p, *space);
    if (t_first) gene_exponentials(*space, g, p.K, *t_first);
    gene_child_tables(ctx, g, K, tabled, *space);
    kept_partials_pass(ctx, g, list, K, copies, [&](int b) {
      block_products(ctx, p, st.blocks[b]);
      if (t_first) block_pass(ctx, *space, p.L, p.K, true, b);
    });
  }
  forget_child_tables(ctx, tabled);
  invalidate_partials(ctx);
  if (!space) return;
  finish_products(ctx, p, *space);
  if (t_first) {
    space->done_ready = true;
    space->done_t = *t_first;
    space->done_value = space->derivative_values;
  }
}

double lfunt(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
             BranchSpace& space) {
  return branch_likelihood(ctx, BranchForm::kValue, t, s, r, xsub, nullptr, nullptr, space);
}

double lfuntdd(LikelihoodContext& ctx, double t, int s, int r, const double xsub[], double* dl,
               double* ddl, BranchSpace& space) {
  return branch_likelihood(ctx, BranchForm::kDerivatives, t, s, r, xsub, dl, ddl, space);
}

double lfunt_SiteClass(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
                       BranchSpace& space) {
  return branch_likelihood(ctx, BranchForm::kClassValue, t, s, r, xsub, nullptr, nullptr, space);
}

double lfuntdd_SiteClass(LikelihoodContext& ctx, double t, int s, int r, const double xsub[],
                         double* dl, double* ddl, BranchSpace& space) {
  return branch_likelihood(ctx, BranchForm::kClassDerivatives, t, s, r, xsub, dl, ddl, space);
}

}  // namespace tavlik
