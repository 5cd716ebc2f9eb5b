#include "likelihood/parameters.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/fatal_error.h"
#include "base/model_tables.h"
#include "distance/least_squares_lengths.h"
#include "likelihood/likelihood.h"
#include "model/rate_matrix.h"
#include "numeric/matrix_print.h"
#include "numeric/uniform_random.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

/// Below this many sequences the starting branch lengths come from least squares.
constexpr int kLeastSquaresLimit = 50;
/// The initial-values file, as messages name it.
constexpr const char* kInitialValuesName = "in.tavlik";

// Nodes numbered from ns upwards. The count fixes the size of the clock's times block, so the tree
// must be set before it is asked for.
int internal_nodes(const LikelihoodContext& ctx) {
  return ctx.tree.tree.nnode - ctx.data.ns;
}

// Right only once ntime and ngene_rates hold the current tree's counts. With ntime = 7 and two
// gene rates, the substitution rates start at x[9].
int subst_offset(const LikelihoodContext& ctx) {
  return ctx.com.ntime + ctx.layout.ngene_rates;
}

int freq_offset(const LikelihoodContext& ctx) {
  return subst_offset(ctx) + ctx.com.nrate;
}

// Each frequency set takes three slots, the fourth frequency being implied, so four sets push the
// rate-class block back by 12.
int class_offset(const LikelihoodContext& ctx) {
  return freq_offset(ctx) + 3 * ctx.layout.nfreq_sets;
}

// Works from the options alone and stores nothing; InitParams puts the result in com.nrate, on
// which the later offsets rest. The nhomo tests come first, so a kappa per branch takes precedence
// over a kappa per gene.
int substitution_rate_count(const LikelihoodContext& ctx) {
  const RunOptions& com = ctx.com;
  const int nbranch = ctx.tree.tree.nbranch;
  if (com.nhomo == 2) return nbranch;
  // A fixed kappa still takes one slot here: SetPar reads x[ks] for every branch in that case, so
  // a count of 0 would make it read the next block.
  if (com.nhomo >= 3) return com.fix_kappa ? 1 : nbranch;
  if (com.fix_kappa) {
    if (com.Mgene >= 3)
      FatalError("Mgene options",
                 format_text("Mgene = %d (a kappa per gene) needs fix_kappa = 0", com.Mgene));
    return 0;
  }
  // The blocks per gene lie one after another, which is what lets SelectGene step to gene g by
  // adding per * g.
  const int per = kParamsPerModel[com.model];
  return com.Mgene >= 3 ? per * ctx.data.ngene : per;
}

// With nhomo 3 there is a set per sequence, one for the root when it is not a sequence, and one
// shared by internal nodes when there are several. Five sequences and four internal nodes, root
// included, give 5 + 1 + 1 = 7 sets. SetPar's choice of set must agree with this count.
int frequency_set_count(const LikelihoodContext& ctx) {
  const TreeState& t = ctx.tree;
  switch (ctx.com.nhomo) {
    case 1:
      return 1;
    case 3: {
      const int a = t.tree.root >= ctx.data.ns ? 1 : 0;
      const int b = internal_nodes(ctx) > 1 ? 1 : 0;
      return ctx.data.ns + a + b;
    }
    default:
      return ctx.com.nhomo >= 4 ? t.tree.nnode : 0;
  }
}

/// Local clock: the branch-rate class of every branch, from the tree's marks or from the user.
void local_clock_classes(LikelihoodContext& ctx) {
  // Classes are stored by the node below the branch, not by branch number, because TimesToBranches
  // looks them up per node. The root keeps class 0 but has no branch, so it is left out of the
  // checks and of the class count.
  TreeState& t = ctx.tree;
  const int nn = t.tree.nnode, nb = t.tree.nbranch;
  auto& cls = ctx.layout.branch_class;
  cls.assign(nn, 0);
  bool marked = false;
  for (int v = 0; v < nn; v++)
    if (v != t.tree.root && t.nodes[v].mark != 0) marked = true;
  // One non-zero mark is enough to take all classes from the tree; unmarked branches then fall in
  // class 0. Only a tree without marks leads to the prompts.
  if (marked) {
    for (int v = 0; v < nn; v++) {
      if (v == t.tree.root) continue;
      const int m = t.nodes[v].mark;
      if (m < 0 || m > nb - 1)
        FatalError("branch label in the tree.",
                   format_text("the mark #%d after node %d of the tree: with clock = 2 the marks "
                               "number the branch rate classes 0 to %d",
                               m, v + 1, nb - 1));
      cls[v] = m;
    }
    std::fprintf(ctx.console.out, "\nUsing branch marks in the tree file. Stop if wrong");
  } else {
    std::fputc('\n', ctx.console.out);
    PrintBranches(ctx.console.out, t.tree);
    std::fputc('\n', ctx.console.out);
    for (int b = 0; b < nb; b++) {
      const int father = t.tree.branch_nodes[b][0], son = t.tree.branch_nodes[b][1];
      std::fprintf(ctx.console.out, "Branch %2d: %2d..%-2d? ", b + 1, father + 1, son + 1);
      const int c = prompt_int(ctx.console, 0);
      if (c < 0 || c > nb - 1)
        FatalError("branch label in the tree.",
                   format_text("the answer %d for branch %d: the branch rate classes are 0 to %d",
                               c, b + 1, nb - 1));
      cls[son] = c;
    }
  }
  // The count is the highest class plus one, not the number of classes in use: marks 0 and 3 alone
  // give 4 classes, and the two unused ones still get a slot in x.
  int nclass = 0;
  for (int v = 0; v < nn; v++)
    if (v != t.tree.root) nclass = std::max(nclass, cls[v] + 1);
  ctx.layout.nbranch_classes = nclass;
  std::fprintf(ctx.console.out, "\n\n%d rates for branches. ", nclass);
}

/// Smallest fixed F84 kappa whose rate matrix has no negative rate: -min(piY, piR) over the
/// frequencies the run uses (the data's and every gene's), or 0 when the frequencies are
/// estimated (nhomo 1, 3, 4).
double f84_kappa_floor(const LikelihoodContext& ctx) {
  // nhomo 2 varies only kappa between branches, so it goes on to use the data's frequencies.
  const int nhomo = ctx.com.nhomo;
  if (nhomo == 1 || nhomo >= 3) return 0;
  // Frequencies 0.1, 0.2, 0.3, 0.4 give the sums 0.3 and 0.7, so the smallest kappa accepted is
  // -0.3.
  auto smaller_class = [](const std::array<double, 4>& p) {
    return std::min(p[0] + p[1], p[2] + p[3]);
  };
  double least = smaller_class(ctx.data.pi);
  for (int g = 0; g < ctx.data.ngene && ctx.data.ngene > 1; g++)
    least = std::min(least, smaller_class(ctx.data.gene_pi[g]));
  return -least;
}

/// A fixed F84 kappa below f84_kappa_floor ends the run; `where` names its source.
void check_f84_kappa(const LikelihoodContext& ctx, double kappa, const char* where) {
  const double floor = f84_kappa_floor(ctx);
  // Written as a negated comparison so that a NaN kappa is refused as well.
  if (!(kappa >= floor))
    FatalError(
        format_text("kappa = %g for F84 %s out of range: with these base frequencies, "
                    "%.6f or above accepted",
                    kappa, where, floor));
}

/// Checks the values read from the initial-values file before they are used (values[i] goes to
/// x[offset + i]): every one must be a number; fixed values must moreover be values the model
/// can take, frequencies and class probabilities when `natural` (otherwise they are the
/// optimiser's variables, which any number is). `shift` is the number of file values before
/// values[0].
void check_initial_values(const LikelihoodContext& ctx, const std::vector<double>& values,
                          int offset, bool fixed, bool natural, int shift) {
  const RunOptions& com = ctx.com;
  const int kg = com.ntime, ks = subst_offset(ctx), kf = freq_offset(ctx), kc = class_offset(ctx);
  const int kr = kc + com.alpha_count + (com.fix_rho ? 0 : 1);  // nparK rates, then probabilities
  auto refuse = [&](int i, const char* what, const char* accepted) {
    FatalError(format_text("%s: value #%d (%g) is a %s out of range: %s accepted",
                           kInitialValuesName, i + 1 + shift, values[i], what, accepted));
  };
  for (int i = 0; i < static_cast<int>(values.size()); i++) {
    const double v = values[i];
    const int j = offset + i;
    if (!std::isfinite(v))
      FatalError(
          format_text("%s: value #%d (%g) is not a number", kInitialValuesName, i + 1 + shift, v));
    if (!fixed) continue;
    if (j < kg) {
      if (v < 0 || v > kMaxFixedValue) refuse(i, "branch length or time", "0 to 1e6");
    } else if (j < ks) {
      if (!(v > 0) || v > kMaxFixedValue) refuse(i, "gene rate", "above 0, up to 1e6");
    } else if (j < kf) {
      if (com.model == F84) check_f84_kappa(ctx, v, "in the initial-values file");
      if (com.model != F84 && !(v > 0)) refuse(i, "substitution rate", "above 0, up to 1e6");
      if (v > kMaxFixedValue) refuse(i, "substitution rate", "up to 1e6");
    } else if (j < kc) {
      if (!natural) continue;  // the optimiser's variables, any number
      // A set of three frequencies, the fourth implied.
      const int first = kf + (j - kf) / 3 * 3;
      double sum = 0;
      for (int m = first; m < first + 3; m++)
        if (m - offset >= 0 && m - offset < static_cast<int>(values.size()))
          sum += values[m - offset];
      if (v < 0 || sum > 1 + 1e-6)
        refuse(i, "base frequency", "0 or above, three summing to 1 or less");
    } else if (j < kc + com.alpha_count) {
      if (!(v > 0) || v > kMaxFixedValue) refuse(i, "gamma shape", "above 0, up to 1e6");
    } else if (j < kr) {
      if (std::fabs(v) > 1) refuse(i, "rho", "-1 to 1");
    } else if (j < kr + com.ncatG - 1) {
      if (v < 0 || v > kMaxFixedValue) refuse(i, "rate-class rate", "0 to 1e6");
    } else {
      if (!natural) continue;
      const int K = com.ncatG, first = kr + (K - 1) + (j - kr - (K - 1)) / (K - 1) * (K - 1);
      double sum = 0;
      for (int m = first; m < first + K - 1; m++)
        if (m - offset >= 0 && m - offset < static_cast<int>(values.size()))
          sum += values[m - offset];
      if (v < 0 || sum > 1 + 1e-6)
        refuse(i, "rate-class probability", "0 or above, a set summing to 1 or less");
    }
  }
}

/// The free rate classes that x gives (nothing is installed).
RateClasses trial_rate_classes(const LikelihoodContext& ctx, const double x[]) {
  const RunOptions& com = ctx.com;
  const std::array<int, 2> block = rate_class_block(ctx);
  RateClasses trial = ctx.classes;
  install_rate_classes(std::span<const double>(x + block[0], block[1]), com.ncatG, com.nparK,
                       ctx.layout.natural_params != 0, trial, nullptr);
  return trial;
}

/// Values of free rate classes read from the initial-values file (x holds them at their places)
/// must leave every class a rate of 0 or more: a fit that starts where no class rate is possible
/// could not leave that point.
void check_initial_rate_classes(const LikelihoodContext& ctx, const double x[]) {
  if (rate_classes_possible(ctx, x)) return;
  const int K = ctx.com.ncatG;
  const double last = trial_rate_classes(ctx, x).rK[K - 1];
  if (!std::isfinite(last))
    FatalError(format_text("%s: the rate-class values give class %d the probability 0, which "
                           "leaves it no rate (the rates must average 1): every class needs a "
                           "probability above 0",
                           kInitialValuesName, K));
  FatalError(
      format_text("%s: the rate-class values give class %d the rate %g: the other "
                  "classes' rates, weighted by their probabilities, may sum to 1 at most",
                  kInitialValuesName, K, last));
}

/// Length of x for the counts already laid out (times, gene rates, substitution rates,
/// frequency sets) and the rate-class options.
int parameter_count(const LikelihoodContext& ctx) {
  // Must count exactly what InitParams writes, which compares the two at its end. Rho and the free
  // classes count only when there are rate classes at all, even if fix_rho is 0.
  const RunOptions& com = ctx.com;
  int n = class_offset(ctx);
  if (com.alpha > 0 || com.nparK > 0) {
    n += com.alpha_count + (com.fix_rho ? 0 : 1);
    if (com.nparK > 0) n += rate_class_param_count(com.ncatG, com.nparK);
  }
  return n;
}

/// Pre-order over the internal nodes below the root, children in stored order.
template <class Visit>
void internal_preorder(const TreeState& t, int v, Visit&& visit) {
  // This order decides which x entry belongs to which node under a clock. A node is visited before
  // its descendants, so a visitor can rely on its parent's age being set. Reordering the children
  // of a node changes the meaning of x.
  const Node& node = t.nodes[v];
  for (int i = 0; i < node.nchild; i++) {
    const int c = node.child[i];
    if (t.nodes[c].nchild == 0) continue;
    visit(c, v);
    internal_preorder(t, c, visit);
  }
}

}  // namespace

std::array<int, 2> rate_class_block(const LikelihoodContext& ctx) {
  const RunOptions& com = ctx.com;
  if (com.nparK <= 0) return {0, 0};
  return {class_offset(ctx) + com.alpha_count + (com.fix_rho ? 0 : 1),
          rate_class_param_count(com.ncatG, com.nparK)};
}

bool rate_classes_possible(const LikelihoodContext& ctx, const double x[]) {
  return ctx.com.nparK <= 0 || !has_impossible_rate(trial_rate_classes(ctx, x), ctx.com.ncatG);
}

int max_param_count(const SequenceData& data) {
  // A rooted binary tree of ns tips has 2 * ns - 1 nodes. For 5 sequences and one gene that is 9,
  // and the bound is 18 + 1 + 11 + 27 + 1 + 1 = 59 plus the square of kMaxRateClasses.
  const long long nodes = 2LL * std::max(data.ns, 1) - 1;
  const long long genes = std::max(data.ngene, 1);
  // Times (branches, or ages with local-clock rates), gene rates, substitution rates (one per
  // branch, or 11 per gene), three frequency variables per node, one shape per gene and rho, and
  // the free rate classes.
  const long long bound = 2 * nodes + genes + std::max(nodes, 11 * genes) + 3 * nodes + genes + 1 +
                          static_cast<long long>(kMaxRateClasses) * kMaxRateClasses;
  // The sum is formed in 64 bits and clamped before narrowing, so a huge data set cannot overflow
  // int; small ones still get at least kMaxParams.
  return static_cast<int>(std::clamp<long long>(bound, kMaxParams, 1LL << 30));
}

int InitParams(LikelihoodContext& ctx, double x[], int* from_file) {
  RunOptions& com = ctx.com;
  TreeState& t = ctx.tree;
  ParamLayout& lay = ctx.layout;
  const int nbranch = t.tree.nbranch;

  // 1. The likelihood function.
  if (com.alpha == 0 && com.nparK == 0)
    lay.function = LikelihoodFunction::kLfun;
  else if (com.nparK == 1 || com.nparK == 2 || (com.alpha > 0 && com.rho == 0))
    lay.function = LikelihoodFunction::kLfundG;
  else
    lay.function = LikelihoodFunction::kLfunAdG;

  // 2. Per-class partials for the branch-by-branch optimiser.
  lay.per_class_partials =
      com.method == 1 && com.blength_mode != 2 && lay.function == LikelihoodFunction::kLfundG;
  if (lay.per_class_partials && com.ncatG > 1) {
    AssignPartials(ctx);
    const long bytes = static_cast<long>(internal_nodes(ctx)) * ctx.data.npatt * 4 * com.ncatG *
                       static_cast<long>(sizeof(double));
    // Told when the size changes: once for trees of one size, once per stage of a search.
    if (bytes != lay.adjusted_bytes)
      std::fprintf(ctx.console.out, "\n%9ld bytes for lkl1, adjusted\n", bytes);
    lay.adjusted_bytes = bytes;
  }

  // 3. Rescaling of large subtrees.
  MarkScaledNodes(ctx);

  // 4. Counts.
  lay.ngene_rates = com.fix_rgene ? 0 : ctx.data.ngene - 1;
  com.nrate = substitution_rate_count(ctx);
  lay.nfreq_sets = frequency_set_count(ctx);

  // 5. The times block.
  const int ninternal = internal_nodes(ctx);
  switch (com.clock) {
    case 0:
      com.ntime = nbranch;
      break;
    case 1:
      com.ntime = ninternal;
      break;
    case 2:
      local_clock_classes(ctx);
      com.ntime = lay.nbranch_classes + ninternal - 1;
      if (com.ntime > nbranch)
        std::fprintf(ctx.console.out, "\a\nntime=%d, too many rates??\n", com.ntime);
      break;
    default:
      com.ntime = ninternal + 1;
      break;
  }
  if (com.blength_mode == 2) com.ntime = 0;

  // The length of x is known now; nothing is written to x before it is checked.
  const int np = parameter_count(ctx);
  if (np > max_param_count(ctx.data))
    FatalError("raise NP and recompile",
               format_text("the tree of %d species has %d parameters, more than the %d this data "
                           "set's parameter vector holds: please report this with the control "
                           "file",
                           ctx.data.ns, np, max_param_count(ctx.data)));

  // 6. Starting times.
  if (com.clock == 0) {
    if (com.blength_mode == 0) {
      for (int b = 0; b < com.ntime; b++) x[b] = 0.02 * Uniform01(ctx.rng);
      if (ctx.data.ns < kLeastSquaresLimit && ctx.SeqDist && ctx.PairAncestor) {
        DistanceFit fit{t, ctx.data.ns, *ctx.SeqDist, *ctx.PairAncestor,
                        OptimizerSettings{com.noisy, com.Small_Diff, ctx.console.out}};
        double ss = 0;
        LSDistance(fit, &ss, x, [&](const double* v, int) { return testx(ctx, v); });
      }
    }
  } else if (com.ntime > 0) {
    x[0] = 1;
    for (int i = 1; i < ninternal; i++) x[i] = 0.8;
    for (int i = ninternal; i < com.ntime; i++) x[i] = 1;
    if (com.clock == 3) {
      SetDivTime_OldSon(ctx, t.tree.root);
      // Tips dated more than one time unit apart: the root starts one unit above the oldest, and
      // the rate so that the root stays one substitution per site deep, as the other clock
      // starts put it. At rate 1 a root 20 units old starts every branch at saturation, where the
      // likelihood is flat and the optimiser stops where it started.
      if (x[0] < root_age_floor(ctx)) {
        x[0] = ctx.layout.lower_age[t.tree.root] + 1;
        for (int i = ninternal; i < com.ntime; i++) x[i] = 1 / x[0];
      }
    }
  }

  // 7. Gene rates.
  int k = com.ntime;
  for (int g = 0; g < lay.ngene_rates; g++) x[k++] = 1;

  // 8. Substitution rates: the current kappa (the control file's, or the last fit's). A fixed
  // F84 kappa must keep every rate of the matrix non-negative for these frequencies.
  if (com.model == F84 && com.fix_kappa && com.nhomo <= 1)
    check_f84_kappa(ctx, com.kappa, "in the control file");
  if (com.model <= TN93)
    SpectrumTN93(ctx.model, com.model, com.kappa, com.kappa, ctx.data.pi.data());
  if ((com.model == REV || com.model == UNREST) && com.nrate > 0) {
    const int per = kParamsPerModel[com.model];
    for (int block = 0; block < com.nrate / per; block++) {
      double* r = x + k + block * per;
      for (int i = 0; i < per; i++) r[i] = 0.2 + 0.1 * Uniform01(ctx.rng);
      if (com.model == REV) {
        r[0] = 1;
      } else {
        r[0] = r[3] = r[8] = 1;  // T->C, C->T, A->G
      }
    }
  } else {
    for (int i = 0; i < com.nrate; i++) x[k + i] = com.kappa;
  }
  k += com.nrate;

  // 9. Frequency variables: equal frequencies.
  for (int i = 0; i < 3 * lay.nfreq_sets; i++) x[k++] = 0;

  // 10, 11. Rate classes.
  if (com.alpha > 0 || com.nparK > 0) {
    RateClasses& rc = ctx.classes;
    if (com.rho != 0)
      AutoGammaCategories(rc.MK.data(), rc.freqK.data(), rc.rK.data(), com.alpha, com.rho,
                          com.ncatG, ctx.console.out);
    else
      GammaCategories(rc.freqK.data(), rc.rK.data(), com.alpha, com.alpha, com.ncatG);
    for (int i = 0; i < com.alpha_count; i++) x[k++] = com.alpha;
    if (!com.fix_rho) x[k++] = com.rho;
    if (com.nparK > 0) {
      const int K = com.ncatG;
      for (int i = 0; i < K - 1; i++) x[k++] = rc.rK[i];
      const int nprob = rate_class_param_count(K, com.nparK) - (K - 1);
      for (int i = 0; i < nprob; i++) x[k++] = 0;
    }
  }
  if (k != np) FatalError(format_text("InitParams: %d parameters laid out, %d counted", k, np));
  com.np = np;

  // 12. Values from the initial-values file.
  *from_file = 0;
  if (ctx.initials) ReadInitials(ctx, x, from_file);
  invalidate_partials(ctx);
  return 0;
}

int TimesToBranches(LikelihoodContext& ctx, const double x[]) {
  TreeState& t = ctx.tree;
  const RunOptions& com = ctx.com;
  const int root = t.tree.root, ns = ctx.data.ns;
  if (com.clock == 0) {
    for (int v = 0; v < t.tree.nnode; v++)
      if (v != root) t.nodes[v].blength = x[t.nodes[v].branch_no];
  } else {
    const double r = com.clock == 3 ? x[com.ntime - 1] : 1.0;
    // Ages are in natural form when they are fixed values; a tree search fixes only the
    // substitution parameters (natural form too) and estimates the ages as proportions.
    if (ctx.layout.natural_params && com.runmode <= 0) {
      for (int v = ns; v < t.tree.nnode; v++) t.nodes[v].age = x[v - ns];
    } else {
      t.nodes[root].age = x[0];
      int k = 1;
      const auto& bound = ctx.layout.lower_age;
      internal_preorder(t, root, [&](int c, int parent) {
        const double pa = t.nodes[parent].age;
        if (com.clock == 3)
          t.nodes[c].age = bound[c] + x[k++] * (pa - bound[c]);
        else
          t.nodes[c].age = x[k++] * pa;
      });
    }
    for (int v = 0; v < t.tree.nnode; v++)
      if (v != root) t.nodes[v].blength = r * (t.nodes[t.nodes[v].parent].age - t.nodes[v].age);
    if (com.clock == 2) {
      const int k = internal_nodes(ctx);
      for (int v = 0; v < t.tree.nnode; v++) {
        const int c = v == root ? 0 : ctx.layout.branch_class[v];
        if (c > 0) t.nodes[v].blength *= x[k + c - 1];
      }
    }
  }
  for (int v = 0; v < t.tree.nnode; v++)
    if (v != root && t.nodes[v].blength < -1e-6) return -1;
  return 0;
}

int SetPar(LikelihoodContext& ctx, const double x[]) {
  RunOptions& com = ctx.com;
  TreeState& t = ctx.tree;
  const ParamLayout& lay = ctx.layout;
  double* pi = ctx.data.pi.data();

  ctx.store.partials_version++;  // the model and the branches change
  if (com.blength_mode != 2) TimesToBranches(ctx, x);
  if (com.np == com.ntime) return 0;

  for (int g = 0; g < lay.ngene_rates; g++) com.gene_rate[g + 1] = x[com.ntime + g];

  const int ks = subst_offset(ctx);
  double kappa1 = com.kappa, kappa2 = com.kappa;
  if (!com.fix_kappa && com.model != REV && com.model != UNREST) {
    com.kappa = kappa1 = kappa2 = x[ks];
    if (com.model == TN93) kappa2 = x[ks + 1];
  }
  if (com.model == JC69 || com.model == F81) kappa1 = kappa2 = 1;

  const int kf = freq_offset(ctx);
  if (com.nhomo == 1) {
    if (lay.natural_params) {
      pi[0] = x[kf], pi[1] = x[kf + 1], pi[2] = x[kf + 2];
    } else {
      FreqTransform(x + kf, pi, 4, false);
    }
    // Fixed frequencies may sum a hair above 1 (their check allows for rounding): the fourth
    // is then 0, never negative.
    pi[3] = std::max(0.0, 1 - pi[0] - pi[1] - pi[2]);
    if (com.model <= TN93) SpectrumTN93(ctx.model, com.model, kappa1, kappa2, pi);
  }
  if (com.nhomo == 2)
    for (int v = 0; v < t.tree.nnode; v++)
      if (v != t.tree.root) t.nodes[v].node_kappa = x[ks + t.nodes[v].branch_no];

  if (com.model <= TN93 && com.nhomo <= 1 && com.Mgene <= 1) {
    ScaleTN93(ctx.model, com.model, kappa1, kappa2, pi);
  } else if (com.nhomo < 3) {
    if (com.Mgene <= 1) {
      if (com.model == REV) EigenREV(nullptr, x + ks, pi, ctx.model);
      if (com.model == UNREST) SpectrumUNREST(nullptr, x + ks, pi, ctx.model);
    }
  } else {
    const int ns = ctx.data.ns, root = t.tree.root;
    const bool several_internal = internal_nodes(ctx) > 1;
    for (int v = 0; v < t.tree.nnode; v++) {
      Node& node = t.nodes[v];
      if (v != root) node.node_kappa = com.fix_kappa ? x[ks] : x[ks + node.branch_no];
      int set = v;
      if (com.nhomo == 3) {
        if (v < ns && node.nchild == 0)
          set = v;
        else if (v == root && root >= ns && several_internal)
          set = ns + 1;
        else
          set = ns;
      }
      const double* f = x + kf + 3 * set;
      if (lay.natural_params) {
        node.node_pi[0] = f[0], node.node_pi[1] = f[1], node.node_pi[2] = f[2];
      } else {
        double q[4];
        FreqTransform(f, q, 4, false);
        node.node_pi[0] = q[0], node.node_pi[1] = q[1], node.node_pi[2] = q[2];
      }
      node.node_pi[3] = std::max(0.0, 1 - node.node_pi[0] - node.node_pi[1] - node.node_pi[2]);
    }
    std::copy(t.nodes[root].node_pi.begin(), t.nodes[root].node_pi.end(), pi);
  }

  // Rate classes.
  if (com.alpha_count > 1) return 0;
  if (com.nparK == 0 && (com.alpha == 0 || (com.fix_alpha && com.fix_rho))) return 0;
  int k = class_offset(ctx);
  RateClasses& rc = ctx.classes;
  if (!com.fix_alpha) {
    com.alpha = x[k++];
    if (com.fix_rho)
      GammaCategories(rc.freqK.data(), rc.rK.data(), com.alpha, com.alpha, com.ncatG);
  }
  if (!com.fix_rho) {
    com.rho = x[k++];
    AutoGammaCategories(rc.MK.data(), rc.freqK.data(), rc.rK.data(), com.alpha, com.rho, com.ncatG,
                        ctx.console.out);
  }
  if (com.nparK > 0)
    install_rate_classes(
        std::span<const double>(x + k, rate_class_param_count(com.ncatG, com.nparK)), com.ncatG,
        com.nparK, lay.natural_params != 0, rc, ctx.console.out);
  return 0;
}

// Overwrites the shared frequencies, model and rate classes with those of gene g; they stay that
// way until the next call, so patterns of another gene must not be evaluated in between. xsub
// points at the gene rates, that is, past the times.
int SelectGene(LikelihoodContext& ctx, int g, bool set_pi, bool set_eigen, bool set_alpha,
               const double xsub[]) {
  RunOptions& com = ctx.com;
  const ParamLayout& lay = ctx.layout;
  const int per = kParamsPerModel[com.model];
  // With two gene rates, two rates per gene and g = 1, sub is xsub + 2 + 2. When Mgene is 2 or
  // less, all genes share the block at xsub + 2.
  const double* sub = xsub + lay.ngene_rates + (com.Mgene > 2 ? per * g : 0);
  double kappa1 = com.kappa, kappa2 = com.kappa;
  // A fixed kappa has no slot, so sub[0] would already belong to the next block.
  if (!(com.Mgene == 2 && com.fix_kappa) && per > 0 && com.model != REV) {
    kappa1 = sub[0];
    kappa2 = com.model == TN93 ? sub[1] : kappa1;
  }
  if (com.model == JC69 || com.model == F81) kappa1 = kappa2 = 1;
  double* pi = ctx.data.pi.data();
  if (set_pi) std::copy(ctx.data.gene_pi[g].begin(), ctx.data.gene_pi[g].end(), pi);
  if (set_eigen) {
    if (com.model == K80) com.kappa = kappa1;
    if (com.model <= TN93)
      SpectrumTN93(ctx.model, com.model, kappa1, kappa2, pi);
    else if (com.model == REV)
      EigenREV(nullptr, sub, pi, ctx.model);
  }
  if (set_alpha) {
    // The shapes are looked for directly behind the substitution rates, so this place is right
    // only when x holds no frequency sets.
    com.alpha = xsub[lay.ngene_rates + com.nrate + g];
    GammaCategories(ctx.classes.freqK.data(), ctx.classes.rK.data(), com.alpha, com.alpha,
                    com.ncatG);
  }
  return 0;
}

void select_gene_values(LikelihoodContext& ctx, int g, bool with_alpha, const double xsub[]) {
  // A single shape is shared by all genes and was installed by SetPar, so only several shapes call
  // for work here.
  const bool alphas = with_alpha && ctx.com.alpha_count > 1;
  if (ctx.com.Mgene > 1)
    SelectGene(ctx, g, true, true, alphas, xsub);
  else if (alphas)
    SelectGene(ctx, g, false, false, true, xsub);
}

double root_age_floor(const LikelihoodContext& ctx) {
  constexpr double kYoungestRoot = 5e-5;
  const auto& bound = ctx.layout.lower_age;
  const int root = ctx.tree.tree.root;
  if (ctx.com.clock != 3 || root < 0 || root >= static_cast<int>(bound.size()))
    return kYoungestRoot;
  return bound[root] + kYoungestRoot;
}

int ParamBounds(LikelihoodContext& ctx, int np, std::span<std::array<double, 2>> xb) {
  const RunOptions& com = ctx.com;
  const ParamLayout& lay = ctx.layout;
  auto set = [&](int i, double lo, double hi) {
    if (i < np) xb[i][0] = lo, xb[i][1] = hi;
  };
  int k = 0;
  if (com.clock == 0) {
    for (; k < com.ntime; k++) set(k, 4e-6, 99);
  } else if (com.ntime > 0) {
    const double floor = root_age_floor(ctx);
    set(k++, floor, floor < 99 ? 99.0 : floor + 99);
    const int ninternal = internal_nodes(ctx);
    for (int i = 1; i < ninternal; i++) set(k++, 1e-5, 0.999999);
    for (; k < com.ntime; k++) set(k, 4e-6, 99);
  }
  for (int i = 0; i < lay.ngene_rates; i++) set(k++, 1e-4, 999);
  for (int i = 0; i < com.nrate; i++) set(k++, 1e-5, 999);
  for (int i = 0; i < 3 * lay.nfreq_sets; i++) set(k++, -19, 9);
  for (int i = 0; i < com.alpha_count; i++) set(k++, 0.04, 99);
  if (!com.fix_rho && (com.alpha > 0 || com.nparK > 0)) set(k++, -0.2, 0.99);
  if (com.nparK > 0) {
    const int K = com.ncatG;
    for (int i = 0; i < K - 1; i++) set(k++, 1e-5, 999);
    const int nprob = rate_class_param_count(K, com.nparK) - (K - 1);
    for (int i = 0; i < nprob; i++) set(k++, -19, 9);
  }
  if (com.noisy > 2 && np < 20) {
    std::fprintf(ctx.console.out, "\nBounds (np=%d):\n", np);
    for (int i = 0; i < np; i++) std::fprintf(ctx.console.out, " %10.6f", xb[i][0]);
    std::fputc('\n', ctx.console.out);
    for (int i = 0; i < np; i++) std::fprintf(ctx.console.out, " %10.6f", xb[i][1]);
    std::fputc('\n', ctx.console.out);
  }
  return 0;
}

namespace {

// Fixed values under a clock give every internal node its age: no node may be older than its
// parent, or its branch would have a negative length.
void check_fixed_ages(const LikelihoodContext& ctx, const double x[]) {
  const TreeState& t = ctx.tree;
  const int ns = ctx.data.ns;
  auto age = [&](int v) { return v < ns ? t.nodes[v].age : x[v - ns]; };
  for (int v = 0; v < t.tree.nnode; v++) {
    const int p = t.nodes[v].parent;
    if (v == t.tree.root || p < 0 || age(v) <= age(p)) continue;
    FatalError(format_text("%s: node %d is given the age %g, older than its parent node %d (%g)",
                           kInitialValuesName, v + 1, age(v), p + 1, age(p)),
               "fixed values under a clock give the internal nodes their ages, in node order "
               "with the root's first: each must be at most its parent's age");
  }
}

}  // namespace

int ReadInitials(LikelihoodContext& ctx, double x[], int* from_file) {
  RunOptions& com = ctx.com;
  ParamLayout& lay = ctx.layout;
  std::FILE* f = ctx.initials;
  *from_file = 0;
  if (!f) return 0;
  const bool search = com.runmode > 0;
  const int call = lay.initials_calls++;
  if (search && call > 0) {
    if (!lay.saved_initials.empty())
      std::copy(lay.saved_initials.begin(), lay.saved_initials.end(), x + com.ntime);
    return 0;
  }
  if (search && com.coding && com.model != 0) FatalError("option or in.wexdar");
  const int count = search ? com.np - com.ntime : com.np;
  if (count <= 0) return 0;
  std::fprintf(ctx.console.out, "\nReading initials/paras from file (np=%d). Stop if wrong.\n",
               count);
  std::vector<double> values(count);
  auto read_value = [&](int position, double& v) {
    if (std::fscanf(f, "%lf", &v) != 1) {
      std::fprintf(ctx.console.out, "err at #%d. Edit or remove it.\n", position + 1);
      exit_after_message(
          -1, format_text("%s holds no number at value #%d: %d values are read from it%s",
                          kInitialValuesName, position + 1, count,
                          search ? " for the search" : ", one set for each tree in turn"));
    }
  };
  read_value(0, values[0]);
  *from_file = 1;
  int start = 1;
  if (values[0] == -1) {
    *from_file = -1;
    lay.natural_params = 1;
    start = 0;
  }
  for (int i = start; i < count; i++) read_value(i, values[i]);
  // Values of a tree search are kept fixed for the whole search, as fixed values are.
  // Frequencies and class probabilities are in natural form after the -1 mark, and otherwise
  // the optimiser's variables (also the values a search keeps fixed).
  check_initial_values(ctx, values, search ? com.ntime : 0, *from_file == -1 || search,
                       *from_file == -1,
                       start == 0 ? 1 : 0);
  if (search) {
    lay.saved_initials = values;
    std::copy(values.begin(), values.end(), x + com.ntime);
    ctx.initials = nullptr;  // later trees read nothing; the owner closes the file
    PrintMatrix(ctx.console.out, values.data(), 1, count);
    std::fprintf(ctx.console.out, "Those are fixed for tree search.  Stop if wrong.");
  } else {
    std::copy(values.begin(), values.end(), x);
    if (*from_file == -1 && com.clock && com.ntime > 0) check_fixed_ages(ctx, x);
  }
  check_initial_rate_classes(ctx, x);
  return 0;
}

// Returns -1 as soon as a branch length lies outside 4e-7 to 20, and 0 if all are inside. These
// limits are separate from the optimiser's in ParamBounds.
int testx(const LikelihoodContext& ctx, const double x[]) {
  if (ctx.com.clock) FatalError("testx: clock not supported");
  for (int i = 0; i < ctx.com.ntime; i++)
    if (x[i] < 4e-7 || x[i] > 20) return -1;
  return 0;
}

// Takes each sequence's date from the end of its name and turns it into an age counted back from
// the youngest tip. It has to run before SetDivTime_OldSon, which builds the bounds of internal
// nodes from these tip ages.
void TipDates(LikelihoodContext& ctx) {
  const int ns = ctx.data.ns;
  std::vector<double> dates(ns);
  for (int i = 0; i < ns; i++) {
    const std::string& name = ctx.data.seq_names[i];
    // Steps back over trailing digits and dots: a name ending in "_1995.5" gives 1995.5. A name
    // without them leaves an empty string, which atof reads as 0.
    size_t start = name.size();
    while (start > 0 &&
           (std::isdigit(static_cast<unsigned char>(name[start - 1])) || name[start - 1] == '.'))
      start--;
    dates[i] = std::atof(name.c_str() + start);
    if (dates[i] < 0) FatalError("date<0");
    std::fprintf(ctx.console.out, "%9.2f for species %d (%s)\n", dates[i], i + 1, name.c_str());
  }
  const double youngest = *std::max_element(dates.begin(), dates.end());
  const double oldest = *std::min_element(dates.begin(), dates.end());
  ParamLayout& lay = ctx.layout;
  lay.youngest_date = youngest;
  lay.time_unit = 100;
  // Sized for the largest tree the storage can hold, so node numbers stay in range when the tree
  // changes; internal nodes start at 0.
  lay.lower_age.assign(ctx.tree.capacity(), 0.0);
  for (int i = 0; i < ns; i++) {
    // With a youngest date of 2000, a tip dated 1990 gets age 10 / 100 = 0.1 and the youngest gets
    // 0. A fitted rate is therefore per 100 date units.
    ctx.tree.nodes[i].age = (youngest - dates[i]) / lay.time_unit;
    lay.lower_age[i] = ctx.tree.nodes[i].age;
  }
  if (ctx.com.noisy)
    std::fprintf(ctx.console.out, "\nDates range: (%.2f, %.2f), (0, %.2f) after scale\n", youngest,
                 oldest, (youngest - oldest) / lay.time_unit);
}

// Sets the lower age bound of v and of all nodes below it by visiting children first. A node's
// bound is the age of the oldest tip under it: tips of age 0.1 and 0.3 give 0.3, and that value is
// passed up to the ancestors.
void SetDivTime_OldSon(LikelihoodContext& ctx, int v) {
  if (ctx.com.clock != 3) FatalError("SetDivTime_OldSon");
  auto& bound = ctx.layout.lower_age;
  if (static_cast<int>(bound.size()) < ctx.tree.capacity()) bound.resize(ctx.tree.capacity(), 0.0);
  const Node& node = ctx.tree.nodes[v];
  double largest = 0;
  for (int i = 0; i < node.nchild; i++) {
    const int c = node.child[i];
    const Node& son = ctx.tree.nodes[c];
    if (son.nchild > 0) {
      if (c < ctx.data.ns) std::fprintf(ctx.console.out, "ison<ns for clock=3. not implemented.");
      SetDivTime_OldSon(ctx, c);
    } else {
      bound[c] = son.age;
    }
    // bound[c] is filled by either branch above, by the recursion or from the tip's age, so it is
    // current when read here.
    largest = std::max(largest, bound[c]);
  }
  bound[v] = largest;
}

}  // namespace tavlik
