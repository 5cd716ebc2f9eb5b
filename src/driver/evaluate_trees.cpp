#include "driver/evaluate_trees.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "ancestral/ancestral_marginal.h"
#include "ancestral/site_rates.h"
#include "base/fatal_error.h"
#include "base/parallel.h"
#include "base/text_input.h"
#include "compare/compare_trees.h"
#include "driver/lnf_file.h"
#include "driver/report_parameters.h"
#include "likelihood/fit_tree.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_matrix.h"
#include "numeric/eigen.h"
#include "numeric/matrix_print.h"
#include "optim/numerical_hessian.h"
#include "search/parsimony.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

void write_pvalues_header(std::FILE* f, int ntree) {
  for (int i = 1; i <= ntree; i++) {
    std::fprintf(f, "ln_lkl%d\tSH%d\tFST.old%d\tFST.new%d\tBP(RELL)%d\tFHT.old%d\tFHT.new%d\t", i,
                 i, i, i, i, i, i);
    std::fflush(f);
  }
  for (int i = 1; i <= ntree; i++) {
    std::fprintf(f, "AU%d\twsh%d\t", i, i);
    std::fflush(f);
  }
}

/// The files of one call, opened before the trees.
struct EvaluationFiles {
  FileHandle tree;     ///< the tree file
  FileHandle rates;    ///< "rates" (rate classes only)
  FileHandle morvane;  ///< "in.morvane": the estimates of every tree
  FileHandle lnf;      ///< per-pattern log-likelihoods of every tree
};

/// What the fit of one tree found, as the report needs it.
struct TreeFit {
  int np = 0;
  double f = 0;            ///< -lnL at the estimates
  int status = 0;          ///< the optimiser's return code
  bool converged = false;  ///< status 0 and a plausible -lnL
};

/// The evaluation of the trees of one data set: one call of EvaluateTrees.
class TreeEvaluation {
 public:
  TreeEvaluation(RunContext& ctx, std::FILE* fout)
      : ctx_(ctx),
        com_(ctx.com),
        data_(ctx.data),
        lk_(ctx.lk),
        tree_(ctx.tree),
        fout_(fout),
        con_(ctx.console.out) {}

  int run();

 private:
  void open_files();
  bool read_tree(int itree);
  TreeFit fit(int itree);
  void report_estimates(int itree, const TreeFit& fit);
  std::vector<double> standard_errors(const TreeFit& fit);
  void report_tree(const TreeFit& fit, const std::vector<double>& var);
  void keep_parameters(int itree, const TreeFit& fit);
  void write_patterns(const TreeFit& fit);
  void after_trees(int trees_read);
  void write_tree(std::FILE* f, bool names, bool lengths) const;

  RunContext& ctx_;
  RunOptions& com_;
  SequenceData& data_;
  LikelihoodContext& lk_;
  TreeState& tree_;
  std::FILE* fout_;
  std::FILE* con_;
  EvaluationFiles files_;
  int ntree_ = -1;         ///< trees announced by the header; -1 when unknown
  int ntree_header_ = -1;  ///< the header's count as read
  bool nexus_ = false;
  std::vector<double> x_ = std::vector<double>(max_param_count(data_), 0.0);
  std::vector<double> site_lnL_;
  FitSpace space_;
  ParsimonyScratch parsimony_;
  double best_ = 0, first_ = 0;
  int best_tree_ = 0;
};

void TreeEvaluation::write_tree(std::FILE* f, bool names, bool lengths) const {
  TreeWriteOptions options;
  options.noisy = com_.noisy;
  WriteTree(f, tree_, data_.seq_names, names, lengths, options);
}

void TreeEvaluation::open_files() {
  if (com_.clock == 3) TipDates(lk_);
  if (const std::string why = unreadable_reason(com_.treefile);
      !why.empty() || !files_.tree.open(com_.treefile, "r"))
    FatalError("treefile not found",
               format_text("treefile = %s in the control file: %s", com_.treefile.c_str(),
                           why.empty() ? "it cannot be opened" : why.c_str()));
  skip_byte_order_mark(files_.tree.get());
  ReadTreeFileHeader(files_.tree.get(), data_.ns, ntree_, nexus_, false, ctx_.console);
  ntree_header_ = ntree_;
  if (ctx_.data_set == 0 && ntree_ > 0 && ctx_.files.pvalues)
    write_pvalues_header(ctx_.files.pvalues.get(), ntree_);
  if (com_.alpha != 0) {
    if (!files_.rates.open(kRatesFile, "w")) FatalError("rate file open err");
    if (com_.rho == 0 && com_.nhomo == 0 && com_.nparK == 0 &&
        !files_.morvane.open(kMorvaneFile, "w"))
      FatalError("file err");
  }
  if (!files_.lnf.open(kLnfFile, "w+")) FatalError("lnf file open error2");
  write_lnf_header(files_.lnf.get(), ntree_, data_.ls, data_.npatt);
  lk_.initials = ctx_.files.in_values.get();
  if (!com_.cleandata) TipPartials(lk_);
  site_lnL_.assign(data_.npatt, 0.0);
}

// Reads tree `itree` and writes its headings, its parsimony score and the rooted-tree warning;
// false when no tree could be read.
bool TreeEvaluation::read_tree(int itree) {
  const Console& console = ctx_.console;
  EvaluationMemory& mem = ctx_.eval;
  int haslength = 0, unlengthed = 0;
  // Only the end of a file of unknown length, after a tree, is the normal end of the trees;
  // any other tree that cannot be read is a failure the exit status reports.
  const bool ended = no_more_trees(files_.tree.get(), nexus_);
  if ((nexus_ && SkipNexusTreeLabel(files_.tree.get(), console) != 0) ||
      ReadaTreeN(files_.tree.get(), tree_, data_, haslength, true, console, &unlengthed) != 0) {
    std::fprintf(con_, "err or end of tree file.\n");
    if (!(ended && ntree_ < 0 && itree > 0)) {
      ctx_.note_failure();
      // What the terse line stands for, when it is not the end of the trees.
      if (ended && itree == 0)
        std::fprintf(con_, "%s holds no tree.\n", com_.treefile.c_str());
      else if (ended)
        std::fprintf(con_, "%s ends before tree %d.\n", com_.treefile.c_str(), itree + 1);
      else
        std::fprintf(con_,
                     "tree %d of %s cannot be read: it must name every species once, in "
                     "balanced parentheses, and end with \";\".\n",
                     itree + 1, com_.treefile.c_str());
    }
    return false;
  }
  if (com_.noisy) std::fprintf(con_, "\nTREE # %2d: ", itree + 1);
  std::fprintf(fout_, "\nTREE # %2d:  ", itree + 1);
  if (ctx_.files.rub) std::fprintf(ctx_.files.rub.get(), "\n\nTREE # %2d\n", itree + 1);
  if (com_.RateAncestor && ctx_.files.rst)
    std::fprintf(ctx_.files.rst.get(), "\n\nTREE # %2d\n", itree + 1);
  write_lnf_tree(files_.lnf.get(), itree);
  lk_.layout.natural_params = 0;

  if (mem.trees_read++ == 0 && (haslength == 1 || haslength == 3)) {
    if (com_.clock) {
      std::fprintf(con_, "\nBranch lengths in tree are ignored");
    } else {
      std::fprintf(con_, "\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?");
      com_.blength_mode = prompt_int(console, com_.blength_mode);
      // Any other answer would fit as 0 does but report the estimates without their branches.
      if (com_.blength_mode < 0 || com_.blength_mode > 2)
        FatalError(format_text("answer %d to \"tree has branch lengths.\" is not 0, 1 or 2",
                               com_.blength_mode),
                   "0 ignores the tree file's lengths, 1 starts from them, 2 keeps them fixed");
    }
  }
  // Fixed lengths (answer 2) are those of every tree: a later tree without lengths would be
  // evaluated with every branch of length 0.
  if (com_.blength_mode == 2 && !com_.clock && (haslength & 1) == 0)
    FatalError(format_text("tree %d has no branch lengths to keep fixed", itree + 1),
               "answer 2 (fixed) to the question of the first tree keeps the tree file's lengths "
               "for every tree: give this tree its lengths, or answer 0 or 1");
  if (com_.blength_mode == 2 && !com_.clock && unlengthed > 0)
    FatalError(format_text("tree %d: %d branch%s no length to keep fixed", itree + 1, unlengthed,
                           unlengthed == 1 ? " has" : "es have"),
               "answer 2 (fixed) keeps the tree file's lengths: give every branch its length "
               "(\":0\" for a branch of length 0), or answer 0 or 1");
  // Lengths read with the tree are the starting values (answer 1) or the fixed lengths
  // (answer 2) of every tree while the answer stands; either way they must be lengths.
  if (com_.blength_mode >= 1 && !com_.clock) {
    for (int v = 0; v < tree_.tree.nnode; v++) {
      if (v == tree_.tree.root) continue;
      const double b = tree_.nodes[v].blength;
      if (b < 0)
        FatalError("blength<0 in tree",
                   format_text("the branch above node %d has length %g in the tree file; lengths "
                               "used as %s must be 0 or more",
                               v + 1, b,
                               com_.blength_mode == 1 ? "starting values" : "fixed values"));
      if (com_.blength_mode == 2 && b > kMaxFixedValue)
        FatalError(format_text("fixed branch length %g in tree %d out of range: 0 to %g accepted",
                               b, itree + 1, kMaxFixedValue));
      if (com_.blength_mode == 1) x_[tree_.nodes[v].branch_no] = b;
    }
  }

  const double mp = com_.cleandata ? TreeLengthMP(tree_, data_, parsimony_) : -1;
  if (com_.noisy && data_.ns < 99) {
    write_tree(con_, false, false);
    std::fprintf(con_, " MP score: %.2f\n", mp);
  }
  write_tree(fout_, false, false);
  std::fprintf(fout_, "  MP score: %.2f", mp);

  const int root_sons = tree_.nodes[tree_.tree.root].nchild;
  if (!com_.clock && com_.nhomo <= 2 && root_sons <= 2 && data_.ns > 2) {
    std::fprintf(con_, "\nThis is a rooted tree, without clock.  Check.\n");
    if (com_.verbose) std::fprintf(fout_, "\nThis is a rooted tree.  Please check!");
  }
  std::fflush(fout_);
  std::fflush(files_.lnf.get());
  return true;
}

// Starting values (clamped, and from the second tree on the kept parameters), then the fit.
TreeFit TreeEvaluation::fit(int itree) {
  const EvaluationMemory& mem = ctx_.eval;
  double* x = x_.data();
  AssignPartials(lk_);
  int from_file = 0;
  InitParams(lk_, x, &from_file);
  TreeFit result;
  const int np = result.np = com_.np;
  const bool optimize = from_file != -1;
  if (optimize) clamp_starting_values(lk_, x);
  if (itree > 0 && !lk_.initials && (com_.nhomo == 0 || com_.nhomo == 2) &&
      static_cast<int>(mem.kept.size()) == np - com_.ntime) {
    const std::array<int, 2> classes = rate_class_block(lk_);
    const std::vector<double> fresh(x + classes[0], x + classes[0] + classes[1]);
    for (int i = com_.ntime; i < np; i++) {
      const double kept = mem.kept[i - com_.ntime];
      x[i] = kept > 0.001 ? kept : 0.001;
    }
    // Raising the kept class probabilities to 0.001 can leave the last class a negative rate,
    // where no site has a likelihood and the fit cannot move: such classes start afresh.
    if (!rate_classes_possible(lk_, x)) std::copy(fresh.begin(), fresh.end(), x + classes[0]);
  }
  if (com_.clock == 2) {
    for (std::FILE* f : {con_, fout_}) {
      std::fprintf(f, "\n%d substitution rates for branches assumed:\n",
                   lk_.layout.nbranch_classes);
      for (int b = 0; b < tree_.tree.nbranch; b++)
        std::fprintf(f, "%3d", lk_.layout.branch_class[tree_.tree.branch_nodes[b][1]]);
      std::fputc('\n', f);
    }
  }

  ctx_.opt.LikelihoodCalls = 0;
  result.f = evaluate_likelihood(lk_, x, np);
  if (com_.noisy) {
    std::fprintf(con_, "\nntime & nrate & np:%6d%6d%6d\n", com_.ntime, com_.nrate, np);
    if (com_.noisy > 2 && np < 50) {
      PrintBranches(con_, tree_.tree);
      std::fputc('\n', con_);
      PrintMatrix(con_, x, 1, np);
    }
    std::fprintf(con_, "\nlnL0 = %12.6f\n", -result.f);
  }

  if (optimize && np > 0) {
    set_fit_bounds(lk_, np, space_);
    FitRequest request;
    request.tolerance = 1e-7;
    request.trace = com_.noisy > 2 ? ctx_.files.rub.get() : nullptr;
    const FitResult r = fit_tree(lk_, x, np, result.f, request, space_);
    result.f = r.f;
    result.status = r.status;
    // The optimiser's last evaluation may have been at a point it did not keep (a rejected
    // step of a search that did not converge): the tree's lengths and ages are set from the
    // values it returns, which the report prints.
    if (com_.blength_mode != 2) TimesToBranches(lk_, x);
  }
  result.converged = result.status == 0 && result.f > 0 && result.f <= 1e7;
  // The optimiser keeps only points where the likelihood is a number (it starts from x pulled
  // into its bounds); a result that is not one must reach neither the report nor the next tree,
  // which starts from these values.
  bool finite = std::isfinite(result.f);
  for (int i = 0; i < np; i++) finite = finite && std::isfinite(x[i]);
  if (!finite && !optimize)
    FatalError(format_text("tree %d: the log-likelihood at the fixed values of %s is not a "
                           "number",
                           itree + 1, kInitialValuesFile));
  if (!finite)
    FatalError(format_text("tree %d: no starting point where the log-likelihood is a number",
                           itree + 1));
  return result;
}

// The lnL line, the branches and the estimates in natural form.
void TreeEvaluation::report_estimates(int itree, const TreeFit& fit) {
  double* x = x_.data();
  if (itree == 0 || fit.f < best_) {
    best_ = fit.f;
    best_tree_ = itree;
  }
  if (itree == 0) first_ = fit.f;
  if (com_.noisy) std::fprintf(con_, "Out...\nlnL  = %12.6f\n", -fit.f);
  std::fprintf(fout_, "\nlnL(ntime:%3d  np:%3d):%14.6f%+12.6f\n", com_.ntime, fit.np, -fit.f,
               first_ - fit.f);
  if (com_.blength_mode < 2) {
    PrintBranches(fout_, tree_.tree);
    std::fputc('\n', fout_);
  }

  // Fixed values from the initial-values file are in natural form already: converting them
  // again would report, and evaluate the pattern lines at, other frequencies.
  const bool natural = lk_.layout.natural_params;
  lk_.layout.natural_params = 1;
  if (!natural && (lk_.layout.nfreq_sets > 0 || com_.nparK >= 2)) to_natural_form(lk_, x);
  if (com_.clock)
    for (int v = data_.ns; v < tree_.tree.nnode; v++)
      if (v != tree_.tree.root) x[v - data_.ns] = tree_.nodes[v].age;
  for (int i = 0; i < fit.np; i++) std::fprintf(fout_, " %8.5f", x[i]);
  std::fputc('\n', fout_);
  std::fflush(fout_);
  if (files_.morvane) PrintMatrix(files_.morvane.get(), x, 1, fit.np);
}

// The inverted Hessian with standard errors on its diagonal (empty without getSE).
std::vector<double> TreeEvaluation::standard_errors(const TreeFit& fit) {
  const int np = fit.np;
  std::vector<double> var;
  if (!com_.getSE || np <= 0) return var;
  if (np > 100) std::fprintf(con_, "Calculating SE's\n");
  var.assign(static_cast<size_t>(np) * np, 0.0);
  std::vector<double> g(np);
  std::vector<int> work(np);
  auto objective = [&](const double* p, int n) { return evaluate_likelihood(lk_, p, n); };
  numerical_hessian(np, x_.data(), fit.f, g.data(), var.data(), objective, com_.Small_Diff);
  MatInverse(var.data(), np, np, work.data());
  std::fprintf(fout_, "SEs for parameters:\n");
  // A Hessian that could not be inverted leaves what it leaves; values that are not numbers
  // become 0, like a variance that is not positive.
  for (double& v : var)
    if (!std::isfinite(v)) v = 0;
  for (int i = 0; i < np; i++) {
    double& d = var[static_cast<size_t>(i) * (np + 1)];
    d = d > 0 ? std::sqrt(d) : 0;
    std::fprintf(fout_, " %8.5f", d);
  }
  std::fputc('\n', fout_);
  return var;
}

// The tree length, the trees with names, the parameter block and the convergence warning.
void TreeEvaluation::report_tree(const TreeFit& fit, const std::vector<double>& var) {
  // The optimiser's and the Hessian's last evaluations were at trial points: install the
  // estimates themselves before the tree and the parameters are reported.
  SetPar(lk_, x_.data());
  double length = 0;
  for (int v = 0; v < tree_.tree.nnode; v++)
    if (v != tree_.tree.root) length += tree_.nodes[v].blength;
  std::fprintf(fout_, "\ntree length = %9.5f%s\n", length, data_.ngene > 1 ? " (1st gene)" : "");
  std::fputc('\n', fout_);
  write_tree(fout_, true, false);
  std::fprintf(fout_, "\n\n");
  write_tree(fout_, true, true);
  std::fputc('\n', fout_);

  if (fit.np != com_.ntime || com_.clock)
    ReportParameters(lk_, fout_, x_.data(), var.empty() ? nullptr : var.data());
  if (!fit.converged) {
    std::fprintf(con_, "convergence?\n");
    std::fprintf(fout_, "check convergence..\n");
  }
}

void TreeEvaluation::keep_parameters(int itree, const TreeFit& fit) {
  std::vector<double>& kept = ctx_.eval.kept;
  const int np = fit.np;
  if (itree == 0) {
    kept.assign(x_.begin() + com_.ntime, x_.begin() + np);
  } else if (fit.status == 0 && static_cast<int>(kept.size()) == np - com_.ntime) {
    for (int i = com_.ntime; i < np; i++)
      kept[i - com_.ntime] = 0.2 * x_[i] + 0.8 * kept[i - com_.ntime];
  }
}

// The rate matrix of REV and UNREST, the tree's pattern lines in lnf and the coding-tree lengths.
void TreeEvaluation::write_patterns(const TreeFit& fit) {
  const int ks = com_.ntime + lk_.layout.ngene_rates;
  if (com_.model == REV) EigenREV(fout_, x_.data() + ks, data_.pi.data(), ctx_.model);
  if (com_.model == UNREST) SpectrumUNREST(fout_, x_.data() + ks, data_.pi.data(), ctx_.model);

  pattern_log_likelihoods(lk_, x_.data(), fit.np, site_lnL_);
  if (has_pattern_log_likelihoods(lk_)) write_lnf_patterns(files_.lnf.get(), lk_, site_lnL_);
  if (com_.RateAncestor) {
    // Rate classes always come with a gamma shape, so "rates" is open whenever they are used.
    if (lk_.layout.function != LikelihoodFunction::kLfun && files_.rates)
      SiteRates(lk_, files_.rates.get(), x_.data(), fit.np);
    if (com_.nhomo == 0 && com_.nparK == 0 && com_.model != UNREST && com_.rho == 0 &&
        ctx_.files.rst)
      AncestralSeq(lk_, AncestralFiles{ctx_.files.rst.get(), ctx_.files.rst1.get()}, x_.data());
  }

  if (com_.coding) {
    std::fprintf(fout_, "\nExpected tree length for codon models:\n");
    // Codon positions 2 and 3 as genes 2 and 3; without them (one gene) their rates count as 0.
    auto rate = [&](size_t g) { return g < com_.gene_rate.size() ? com_.gene_rate[g] : 0.0; };
    const double scale = 1 + rate(1) + rate(2);
    for (int v = 0; v < tree_.tree.nnode; v++) tree_.nodes[v].blength *= scale;
    std::fputc('\n', fout_);
    write_tree(fout_, true, true);
    std::fputc('\n', fout_);
  }
}

void TreeEvaluation::after_trees(int trees_read) {
  close_output(files_.morvane, kMorvaneFile);
  close_output(files_.rates, kRatesFile);
  files_.tree.close();
  if (trees_read == 0) {
    if (ntree_header_ == 0)
      std::fprintf(con_, "\nThe tree file header announces 0 trees: nothing to evaluate.\n");
    ctx_.note_failure();
  }
  ctx_.files.in_values.close();
  lk_.initials = nullptr;
  if (ntree_header_ > 2) {
    std::fprintf(fout_, "Best tree (#%d):%12.6f\n", best_tree_ + 1, -best_);
    if (best_tree_ == 0) ctx_.eval.best_is_first++;
    if (ctx_.files.rst)
      std::fprintf(ctx_.files.rst.get(), "\t%d\t%d", best_tree_ + 1, ctx_.eval.best_is_first);
  }
  if (ntree_ < 0 || trees_read < ntree_) {
    // The trees compared are the trees read: a header announcing more (or a tree that could not
    // be read, which ended the reading) must not lose the comparison of those.
    if (ntree_ > trees_read && trees_read > 0)
      std::fprintf(con_, "\n%d of the %d trees the tree file header announces were read.\n",
                   trees_read, ntree_);
    ntree_ = trees_read;
    rewrite_lnf_tree_count(files_.lnf.get(), ntree_);
  }
  std::fflush(fout_);
  if (ntree_ >= 2) {
    // A write that failed (a full disk) is said as such, not as a strange file when read back.
    check_output(files_.lnf, kLnfFile);
    std::rewind(files_.lnf.get());
    // A row of other trees than the header of "pvalues.out" names would put values under the
    // wrong columns: with fewer trees read than announced, the row is left out.
    const bool row_fits = ntree_header_ <= 0 || ntree_ == ntree_header_;
    CompareTreesContext compare{.data = data_,
                                .rng = ctx_.rng,
                                .space = ctx_.work.space,
                                .console = con_,
                                .pvalues = row_fits ? ctx_.files.pvalues.get() : nullptr,
                                .noisy = com_.noisy,
                                .threads = thread_count(com_.nthreads),
                                .chain = &ctx_.chain};
    CompareTrees(compare, files_.lnf.get(), fout_, ntree_);
    if (!has_pattern_log_likelihoods(lk_))
      std::fprintf(con_,
                   "\nRates correlated along the sites (rho, or nparK 3 or 4) give the sites no "
                   "log-likelihoods of their own: the trees are not compared.\n");
  }
  close_output(files_.lnf, kLnfFile);
}

int TreeEvaluation::run() {
  open_files();
  int itree = 0;
  for (; ntree_ < 0 || itree < ntree_; itree++) {
    if (!read_tree(itree)) break;
    const TreeFit result = fit(itree);
    report_estimates(itree, result);
    const std::vector<double> var = standard_errors(result);
    report_tree(result, var);
    keep_parameters(itree, result);
    write_patterns(result);
  }
  after_trees(itree);
  return 0;
}

}  // namespace

int EvaluateTrees(RunContext& ctx, std::FILE* fout) {
  return TreeEvaluation(ctx, fout).run();
}

}  // namespace tavlik
