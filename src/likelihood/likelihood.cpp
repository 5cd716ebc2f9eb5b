#include "likelihood/likelihood.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "data/nucleotide_code.h"
#include "kernel/partials_kernel.h"
#include "likelihood/parameters.h"
#include "model/rate_matrix.h"
#include "numeric/matrix_print.h"

namespace tavlik {
namespace {

/// Keeping one copy of the partials per rate class lets an evaluation that moved only branches
/// recompute just their paths; above this size one copy is kept and classes are recomputed.
constexpr double kPerClassBudgetBytes = 2.0 * 1024 * 1024 * 1024;
/// A node with more tips below it than this is rescaled (nucleotide data).
constexpr int kScaleSize = 201;
constexpr double kZeroLikelihood = 1e-70;

size_t block_size(const LikelihoodContext& ctx) {
  return static_cast<size_t>(ctx.data.npatt) * 4;
}

double* block(LikelihoodContext& ctx, int v, int copy) {
  auto& s = ctx.store;
  return s.lkl1.data() + (static_cast<size_t>(copy) * s.nblocks + s.block_of[v]) * block_size(ctx);
}

int class_count(const LikelihoodContext& ctx) {
  return (ctx.com.alpha != 0 || ctx.com.nparK != 0) ? ctx.com.ncatG : 1;
}

double* scale_row(LikelihoodContext& ctx, int v, int copy) {
  auto& s = ctx.store;
  return s.scale.data() + (static_cast<size_t>(copy) * s.nscale + s.scale_row[v]) * ctx.data.npatt;
}

/// Sum of the scale factors of all rescaled nodes at pattern h in class copy `copy`.
double scale_sum(const LikelihoodContext& ctx, int copy, int h) {
  const auto& s = ctx.store;
  double sum = 0;
  for (int r = 0; r < s.nscale; r++)
    sum += s.scale[(static_cast<size_t>(copy) * s.nscale + r) * ctx.data.npatt + h];
  return sum;
}

const PMatContext pmat_context(LikelihoodContext& ctx) {
  return PMatContext{ctx.model, ctx.com, ctx.data.pi.data(), ctx.console};
}

/// Recomputes the partials of node v (which has children) for the patterns [h0, h0 + nh), in
/// class copy `copy`, with branch lengths multiplied by `rate`.
void node_update(LikelihoodContext& ctx, int v, int copy, int h0, int nh, double rate,
                 double gene_rate) {
  const PartialsKernel& kernel = *ctx.store.kernel;
  const Node& node = ctx.tree.nodes[v];
  const PMatContext pc = pmat_context(ctx);
  double* out = block(ctx, v, copy) + static_cast<size_t>(h0) * 4;
  double P[16];
  for (int i = 0; i < node.nchild; i++) {
    const int s = node.child[i];
    const Node& son = ctx.tree.nodes[s];
    BranchPMat(P, son.blength * gene_rate * rate, BranchValues{son.node_kappa, son.node_pi}, pc);
    if (son.nchild == 0 && ctx.com.cleandata) {
      const auto* code = reinterpret_cast<const unsigned char*>(ctx.data.seqs[s].data()) + h0;
      (i == 0 ? kernel.tip_set : kernel.tip_mul)(out, code, P, nh);
    } else {
      const double* in = son.nchild == 0 ? ctx.store.lkl0.data() +
                                               (static_cast<size_t>(s) * ctx.data.npatt + h0) * 4
                                         : block(ctx, s, copy) + static_cast<size_t>(h0) * 4;
      (i == 0 ? kernel.inner_set : kernel.inner_mul)(out, in, P, nh);
    }
  }
  if (node.nchild == 0) return;
  if (ctx.store.nscale > 0 && ctx.store.scaled[v]) {
    double* row = scale_row(ctx, v, copy);
    for (int h = h0; h < h0 + nh; h++) {
      double* p = block(ctx, v, copy) + static_cast<size_t>(h) * 4;
      const double m = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
      if (m >= 1e-300) {
        for (int j = 0; j < 4; j++) p[j] /= m;
        row[h] = std::log(m);
      } else {
        row[h] = -500;
      }
    }
  }
}

/// The partials of every node that needs it for gene g and class copy `copy`, children first.
void tree_partials(LikelihoodContext& ctx, int g, int copy, double rate) {
  const int h0 = ctx.data.pattern_start[g];
  const int nh = ctx.data.pattern_start[g + 1] - h0;
  if (nh <= 0) return;
  const double gene_rate = ctx.com.gene_rate[g];
  const auto& s = ctx.store;
  for (int v : ctx.tree.postorder) {
    if (ctx.tree.nodes[v].nchild == 0 || !s.dirty[v] || s.still_valid[v]) continue;
    node_update(ctx, v, copy, h0, nh, rate, gene_rate);
  }
}

/// Decides which nodes this evaluation recomputes. Called after SetPar: when the previous
/// evaluation had the same parameters apart from branch lengths, only the nodes above a changed
/// branch are dirty; otherwise all are.
void mark_dirty(LikelihoodContext& ctx, const double x[], int np) {
  auto& s = ctx.store;
  const TreeState& t = ctx.tree;
  const int nn = t.tree.nnode;
  const int ntime = ctx.com.ntime;
  const int tail = np - ntime;
  bool same = s.incremental && s.cache_valid && static_cast<int>(s.last_x_tail.size()) == tail &&
              static_cast<int>(s.last_blength.size()) == nn &&
              (s.nclass_copies == class_count(ctx) || class_count(ctx) == 1) &&
              s.last_natural_params == ctx.layout.natural_params;
  for (int i = 0; same && i < tail; i++) same = s.last_x_tail[i] == x[ntime + i];
  s.dirty.assign(nn, same ? 0 : 1);
  if (same) {
    for (int v = 0; v < nn; v++) {
      if (v == t.tree.root || t.nodes[v].blength == s.last_blength[v]) continue;
      for (int u = t.nodes[v].parent; u >= 0 && !s.dirty[u]; u = t.nodes[u].parent) s.dirty[u] = 1;
    }
  }
  s.last_x_tail.assign(x + ntime, x + np);
  s.last_natural_params = ctx.layout.natural_params;
  s.last_blength.resize(nn);
  for (int v = 0; v < nn; v++) s.last_blength[v] = t.nodes[v].blength;
  s.cache_valid = true;
}

/// Site likelihood of pattern h at the root from the partials of class copy `copy`.
double root_likelihood(LikelihoodContext& ctx, int copy, int h) {
  const double* p = block(ctx, ctx.tree.tree.root, copy) + static_cast<size_t>(h) * 4;
  const double* pi = ctx.data.pi.data();
  return pi[0] * p[0] + pi[1] * p[1] + pi[2] * p[2] + pi[3] * p[3];
}

// The one-time diagnostic of a site likelihood that is not positive: x as one row, the message
// and the pattern's data.
void report_site(const LikelihoodContext& ctx, const double x[], int np, const std::string& message,
                 int h) {
  PrintMatrix(ctx.console.out, x, 1, np);
  std::fputs(message.c_str(), ctx.console.out);
  PrintSiteData(ctx, ctx.console.out, h);
  std::fputc('\n', ctx.console.out);
}

bool several_genes_switch(const LikelihoodContext& ctx) {
  return ctx.com.Mgene > 1;
}

}  // namespace

void AssignPartials(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  const int nn = ctx.tree.tree.nnode;
  s.block_of.assign(std::max(nn, ctx.tree.capacity()), -1);
  s.nblocks = 0;
  for (int v = 0; v < nn; v++)
    if (ctx.tree.nodes[v].nchild > 0) s.block_of[v] = s.nblocks++;
  const int K = class_count(ctx);
  const double per_class = static_cast<double>(s.nblocks) * block_size(ctx) * K * sizeof(double);
  s.nclass_copies =
      (K > 1 && (per_class <= kPerClassBudgetBytes || ctx.layout.per_class_partials)) ? K : 1;
  const size_t partials = static_cast<size_t>(s.nclass_copies) * s.nblocks * block_size(ctx);
  // The partials are recomputed before use: a larger area is taken fresh, not copied from the old.
  if (partials > s.lkl1.capacity()) {
    s.lkl1.clear();
    s.lkl1.shrink_to_fit();
  }
  resize_or_stop(s.lkl1, partials, "oom lkl1");
  resize_or_stop(s.fhK, static_cast<size_t>(K) * ctx.data.npatt, "oom lkl1");
  s.still_valid.assign(nn, 0);
  s.scaled.assign(nn, 0);
  s.scale_row.assign(nn, -1);
  s.nscale = 0;
  invalidate_partials(ctx);
}

void TipPartials(LikelihoodContext& ctx) {
  const int ns = ctx.data.ns, npatt = ctx.data.npatt;
  assign_or_stop(ctx.store.lkl0, static_cast<size_t>(ns) * npatt * 4, 0.0, "oom lkl0");
  for (int i = 0; i < ns; i++) {
    double* tip = ctx.store.lkl0.data() + static_cast<size_t>(i) * npatt * 4;
    for (int h = 0; h < npatt; h++) {
      const char c = ctx.data.seqs[i][h];
      const int index = nuc_alphabet_index(c);
      if (index < 0) {
        std::fprintf(ctx.console.out, "Character %d\n", static_cast<unsigned char>(c));
        exit_after_message(-1);
      }
      for (int k = 0; k < kNucSetSize[index]; k++) tip[h * 4 + kNucSet[index][k]] = 1;
    }
  }
  invalidate_partials(ctx);
}

void MarkScaledNodes(LikelihoodContext& ctx) {
  auto& s = ctx.store;
  const TreeState& t = ctx.tree;
  const int nn = t.tree.nnode;
  s.scaled.assign(nn, 0);
  s.scale_row.assign(nn, -1);
  s.nscale = 0;
  std::vector<int> size(nn, 0);
  for (int v : t.postorder) {
    const Node& node = t.nodes[v];
    if (node.nchild == 0) continue;
    for (int i = 0; i < node.nchild; i++) {
      const int c = node.child[i];
      size[v] += (t.nodes[c].nchild == 0 || s.scaled[c]) ? 1 : size[c];
    }
    if (v != t.tree.root && size[v] > kScaleSize) s.scaled[v] = 1;
  }
  for (int v = 0; v < nn; v++)
    if (s.scaled[v]) s.scale_row[v] = s.nscale++;
  if (s.nscale > 0) {
    assign_or_stop(s.scale, static_cast<size_t>(s.nscale) * ctx.data.npatt * s.nclass_copies, 0.0,
                   "oom nscale");
    if (ctx.com.noisy) {
      std::fprintf(ctx.console.out, "\n%d nodes used for scaling: ", s.nscale);
      for (int v = 0; v < nn; v++)
        if (s.scaled[v]) std::fprintf(ctx.console.out, " %2d", v + 1);
    }
  }
  invalidate_partials(ctx);
}

void SelectRateClass(LikelihoodContext& ctx, int k) {
  ctx.classes.current_rate = ctx.classes.rK[k];
}

void NodePartials(LikelihoodContext& ctx, int v, int g) {
  const Node& node = ctx.tree.nodes[v];
  for (int i = 0; i < node.nchild; i++) {
    const int c = node.child[i];
    if (ctx.tree.nodes[c].nchild > 0 && !ctx.store.still_valid[c]) NodePartials(ctx, c, g);
  }
  const int h0 = ctx.data.pattern_start[g];
  const int nh = ctx.data.pattern_start[g + 1] - h0;
  if (nh > 0 && node.nchild > 0)
    node_update(ctx, v, 0, h0, nh, ctx.classes.current_rate, ctx.com.gene_rate[g]);
}

double* node_partials(LikelihoodContext& ctx, int v) {
  return block(ctx, v, 0);
}

void invalidate_partials(LikelihoodContext& ctx) {
  ctx.store.cache_valid = false;
}

void PrintSiteData(const LikelihoodContext& ctx, std::FILE* fout, int h) {
  for (int i = 0; i < ctx.data.ns; i++) {
    const int c = static_cast<unsigned char>(ctx.data.seqs[i][h]);
    if (ctx.com.cleandata)
      std::fputc(c < static_cast<int>(kNucAlphabet.size()) ? kNucAlphabet[c] : '?', fout);
    else
      std::fputc(c, fout);
  }
}

double lfun(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL) {
  SetPar(ctx, x);
  ctx.opt.LikelihoodCalls++;
  mark_dirty(ctx, x, np);
  const SequenceData& d = ctx.data;
  double lnL = 0;
  bool reported = false;
  for (int g = 0; g < d.ngene; g++) {
    if (several_genes_switch(ctx)) SelectGene(ctx, g, true, true, false, x + ctx.com.ntime);
    tree_partials(ctx, g, 0, 1.0);
    for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
      const double w = d.pattern_weight[h];
      if (w == 0) continue;
      double fh = root_likelihood(ctx, 0, h);
      if (fh <= 0) {
        if (!reported)
          report_site(ctx, x, np, format_text("\alfun: h=%4d  fh=%9.6e\nData: ", h + 1, fh), h);
        reported = true;
        fh = kZeroLikelihood;
      }
      const double lh = std::log(fh) + scale_sum(ctx, 0, h);
      lnL += lh * w;
      if (!site_lnL.empty()) site_lnL[h] = lh;
    }
  }
  return -lnL;
}

int fx_r(LikelihoodContext& ctx, const double x[], int np) {
  SetPar(ctx, x);
  mark_dirty(ctx, x, np);
  const SequenceData& d = ctx.data;
  const int K = ctx.com.ncatG;
  auto& s = ctx.store;
  if (s.nclass_copies != K) std::fill(s.dirty.begin(), s.dirty.end(), 1);
  bool reported = false;
  for (int g = 0; g < d.ngene; g++) {
    if (several_genes_switch(ctx))
      SelectGene(ctx, g, true, true, ctx.com.alpha_count > 1, x + ctx.com.ntime);
    for (int k = 0; k < K; k++) {
      const int copy = s.nclass_copies == K ? k : 0;
      SelectRateClass(ctx, k);
      tree_partials(ctx, g, copy, ctx.classes.current_rate);
      for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
        if (d.pattern_weight[h] == 0) continue;
        double fh = root_likelihood(ctx, copy, h);
        if (fh < 0) {
          if (fh < -1e-10 && !reported) {
            report_site(ctx, x, np, format_text("\nfx_r: h=%3d  fhK=%9.6e\nData: ", h + 1, fh), h);
            reported = true;
          }
          fh = kZeroLikelihood;
        }
        s.fhK[static_cast<size_t>(k) * d.npatt + h] =
            s.nscale > 0 ? std::log(fh) + scale_sum(ctx, copy, h) : fh;
      }
    }
  }
  // With one copy the partials now hold the last class only: the next call starts afresh.
  if (s.nclass_copies != K) s.cache_valid = false;
  return 0;
}

double lfundG(LikelihoodContext& ctx, const double x[], int np, std::span<double> site_lnL) {
  fx_r(ctx, x, np);
  ctx.opt.LikelihoodCalls++;
  const SequenceData& d = ctx.data;
  const int K = ctx.com.ncatG;
  auto& fhK = ctx.store.fhK;
  const bool rescaled = ctx.store.nscale > 0;
  double lnL = 0;
  bool reported = false;
  for (int h = 0; h < d.npatt; h++) {
    const double w = d.pattern_weight[h];
    if (w == 0) continue;
    double top = 0;
    if (rescaled) {
      int c = 0;
      for (int k = 1; k < K; k++)
        if (fhK[k * d.npatt + h] > fhK[c * d.npatt + h]) c = k;
      top = fhK[c * d.npatt + h];
      lnL += top * w;
      for (int k = 0; k < K; k++)
        fhK[k * d.npatt + h] = k == c ? 1 : std::exp(fhK[k * d.npatt + h] - top);
    }
    double fh = 0;
    for (int k = 0; k < K; k++) fh += ctx.classes.freqK[k] * fhK[k * d.npatt + h];
    if (fh <= 0) {
      if (!reported)
        report_site(ctx, x, np, format_text("\nlfundG: h=%4d  fhK=%9.6e\ndata: ", h, fh), h);
      reported = true;
      fh = kZeroLikelihood;
    }
    lnL += std::log(fh) * w;
    if (!site_lnL.empty()) site_lnL[h] = std::log(fh) + top;
  }
  return -lnL;
}

double lfunAdG(LikelihoodContext& ctx, const double x[], int np) {
  fx_r(ctx, x, np);
  ctx.opt.LikelihoodCalls++;
  const SequenceData& d = ctx.data;
  const int K = ctx.com.ncatG;
  auto& fhK = ctx.store.fhK;
  double lnL = 0;
  if (ctx.store.nscale > 0) {
    for (int h = 0; h < d.npatt; h++) {
      const double f0 = fhK[h];
      lnL += f0 * d.pattern_weight[h];
      fhK[h] = 1;
      for (int k = 1; k < K; k++) fhK[k * d.npatt + h] = std::exp(fhK[k * d.npatt + h] - f0);
    }
  }
  double a[kMaxRateClasses], next[kMaxRateClasses];
  bool reported = false;
  for (int i = 0; i < d.ls; i++) {
    const int h = d.site_pattern[i];
    if (i == 0) {
      for (int k = 0; k < K; k++) a[k] = fhK[k * d.npatt + h];
    } else {
      for (int k = 0; k < K; k++) {
        double t = 0;
        for (int j = 0; j < K; j++) t += ctx.classes.MK[k * K + j] * a[j];
        next[k] = fhK[k * d.npatt + h] * t;
      }
      std::copy(next, next + K, a);
    }
    double sum = 0;
    for (int k = 0; k < K; k++) sum += a[k];
    const bool nothing_left = !(sum > 0);  // every class impossible at this site
    if (sum < 1e-40 || nothing_left) {
      if (!reported) {
        std::fprintf(ctx.console.out, "h,fh%6d %12.4e\n", i + 1, sum);
        PrintSiteData(ctx, ctx.console.out, h);
        reported = true;
      }
      sum = kZeroLikelihood;
    }
    if (nothing_left) {
      // Dividing by the floor would leave the chain at zero (or not a number) for every later
      // site: the site keeps its floor, and the chain restarts from the class frequencies.
      for (int k = 0; k < K; k++) a[k] = ctx.classes.freqK[k];
    } else {
      for (int k = 0; k < K; k++) a[k] /= sum;
    }
    lnL += std::log(sum);
  }
  double last = 0;
  for (int k = 0; k < K; k++) last += ctx.classes.freqK[k] * a[k];
  lnL += std::log(last);
  return -lnL;
}

double evaluate_likelihood(LikelihoodContext& ctx, const double x[], int np) {
  switch (ctx.layout.function) {
    case LikelihoodFunction::kLfun:
      return lfun(ctx, x, np);
    case LikelihoodFunction::kLfundG:
      return lfundG(ctx, x, np);
    case LikelihoodFunction::kLfunAdG:
      return lfunAdG(ctx, x, np);
  }
  return 0;
}

double pattern_log_likelihoods(LikelihoodContext& ctx, const double x[], int np,
                               std::span<double> site_lnL) {
  switch (ctx.layout.function) {
    case LikelihoodFunction::kLfun:
      return lfun(ctx, x, np, site_lnL);
    case LikelihoodFunction::kLfundG:
      return lfundG(ctx, x, np, site_lnL);
    case LikelihoodFunction::kLfunAdG:
      break;
  }
  return lfunAdG(ctx, x, np);
}

bool has_pattern_log_likelihoods(const LikelihoodContext& ctx) {
  return ctx.layout.function != LikelihoodFunction::kLfunAdG;
}

void SiteLikelihoods(LikelihoodContext& ctx, const double x[], double* lnL, double fh[]) {
  SetPar(ctx, x);
  invalidate_partials(ctx);
  const SequenceData& d = ctx.data;
  std::fill(fh, fh + d.npatt, 0.0);
  std::fill(ctx.store.dirty.begin(), ctx.store.dirty.end(), 1);
  ctx.store.dirty.resize(ctx.tree.tree.nnode, 1);
  const int K = ctx.com.alpha > 0 ? ctx.com.ncatG : 1;
  for (int g = 0; g < d.ngene; g++) {
    if (several_genes_switch(ctx))
      SelectGene(ctx, g, true, true, ctx.com.alpha_count > 1, x + ctx.com.ntime);
    for (int k = 0; k < K; k++) {
      double weight = 1, rate = 1;
      if (ctx.com.alpha > 0) {
        SelectRateClass(ctx, k);
        weight = ctx.classes.freqK[k];
        rate = ctx.classes.current_rate;
      }
      tree_partials(ctx, g, 0, rate);
      for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++)
        fh[h] += weight * root_likelihood(ctx, 0, h);
    }
  }
  double sum = 0;
  for (int h = 0; h < d.npatt; h++) sum += std::log(fh[h]) * d.pattern_weight[h];
  *lnL = -sum;
}

}  // namespace tavlik
