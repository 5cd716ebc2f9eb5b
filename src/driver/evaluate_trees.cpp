#include "driver/evaluate_trees.h"

#include <algorithm>
#include <cmath>

#include "driver/lnf_file.h"
#include "driver/report_parameters.h"
#include "numeric/eigen.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_matrix.h"
#include "base/fatal_error.h"
#include "numeric/matrix_print.h"
#include "optim/ming2.h"
#include "optim/numerical_hessian.h"
#include "search/parsimony.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

/// Writes the tree to f: with species names or numbers, with or without branch lengths.
void write_tree(std::FILE* f, const RunContext& ctx, bool names, bool lengths) {
  TreeWriteOptions options;
  options.noisy = ctx.com.noisy;
  WriteTree(f, ctx.tree, ctx.data.seq_names, names, lengths, options);
}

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

double clamp_value(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;  // also a value that is not a number
  return v > hi ? hi : v;
}

}  // namespace

void clamp_starting_values(const LikelihoodContext& lk, double x[]) {
  const RunOptions& com = lk.com;
  int k = 0;
  for (int i = 0; i < com.ntime; i++, k++) x[k] = clamp_value(x[k], 0.00006, 5);
  for (int i = 0; i < lk.layout.ngene_rates; i++, k++) x[k] = clamp_value(x[k], 0.001, 9);
  for (int i = 0; i < com.nrate; i++, k++) x[k] = clamp_value(x[k], 0.05, 50);
  k += 3 * lk.layout.nfreq_sets;
  for (int i = 0; i < com.alpha_count; i++, k++) x[k] = clamp_value(x[k], 0.08, 99);
  if (!com.fix_rho && (com.alpha > 0 || com.nparK > 0)) {
    x[k] = clamp_value(x[k], -0.1, 0.9);
    k++;
  }
  if (com.nparK)
    for (int i = 0; i < com.ncatG - 1; i++, k++) x[k] = clamp_value(x[k], 0.05, 50);
}

void to_natural_form(const LikelihoodContext& lk, double x[]) {
  const RunOptions& com = lk.com;
  auto convert = [](double* y, int n) {
    double s = 1;
    for (int i = 0; i < n; i++) s += std::exp(y[i]);
    for (int i = 0; i < n; i++) y[i] = std::exp(y[i]) / s;
  };
  int k = com.ntime + lk.layout.ngene_rates + com.nrate;
  for (int set = 0; set < lk.layout.nfreq_sets; set++, k += 3) convert(x + k, 3);
  if (com.nparK >= 2) {
    const int K = com.ncatG;
    k += com.alpha_count + (com.fix_rho ? 0 : 1) + K - 1;
    const int sets = com.nparK == 2 ? 1 : com.nparK == 3 ? K - 1 : K;
    for (int s = 0; s < sets; s++, k += K - 1) convert(x + k, K - 1);
  }
}

int EvaluateTrees(RunContext& ctx, std::FILE* fout) {
  RunOptions& com = ctx.com;
  SequenceData& data = ctx.data;
  LikelihoodContext& lk = ctx.lk;
  TreeState& tree = ctx.tree;
  EvaluationMemory& mem = ctx.eval;
  const Console& console = ctx.console;
  std::FILE* con = console.out;

  if (com.clock == 3) TipDates(lk);
  FileHandle ftree;
  if (!ftree.open(com.treefile, "r")) FatalError("treefile not found");
  int ntree = -1;
  bool nexus = false;
  ReadTreeFileHeader(ftree.get(), data.ns, ntree, nexus, false, console);
  const int ntree_header = ntree;
  if (ctx.data_set == 0 && ntree > 0 && ctx.files.pvalues)
    write_pvalues_header(ctx.files.pvalues.get(), ntree);

  FileHandle frates, fmorvane, flnf;
  if (com.alpha != 0) {
    if (!frates.open("rates", "w")) FatalError("rate file open err");
    if (com.rho == 0 && com.nhomo == 0 && com.nparK == 0 && !fmorvane.open("in.morvane", "w"))
      FatalError("file err");
  }
  if (!flnf.open(kLnfFile, "w+")) FatalError("lnf file open error2");
  write_lnf_header(flnf.get(), ntree, data.ls, data.npatt);
  lk.initials = ctx.files.in_values.get();
  if (!com.cleandata) TipPartials(lk);

  std::vector<double> x(kMaxParams, 0.0);
  std::vector<double> site_lnL(data.npatt);
  std::vector<std::array<double, 2>> xb;
  Ming2Space space;
  OptimizerSettings settings;
  settings.noisy = com.noisy;
  settings.Small_Diff = com.Small_Diff;
  settings.console = con;
  auto objective = [&](const double* p, int n) { return evaluate_likelihood(lk, p, n); };

  ParsimonyScratch parsimony;
  double best = 0, first = 0;
  int best_tree = 0, itree = 0;
  for (; ntree < 0 || itree < ntree; itree++) {
    int haslength = 0;
    if ((nexus && SkipNexusTreeLabel(ftree.get(), console) != 0) ||
        ReadaTreeN(ftree.get(), tree, data, haslength, true, console) != 0) {
      std::fprintf(con, "err or end of tree file.\n");
      break;
    }
    if (com.noisy) std::fprintf(con, "\nTREE # %2d: ", itree + 1);
    std::fprintf(fout, "\nTREE # %2d:  ", itree + 1);
    if (ctx.files.rub) std::fprintf(ctx.files.rub.get(), "\n\nTREE # %2d\n", itree + 1);
    if (com.RateAncestor && ctx.files.rst)
      std::fprintf(ctx.files.rst.get(), "\n\nTREE # %2d\n", itree + 1);
    write_lnf_tree(flnf.get(), itree);
    lk.layout.natural_params = 0;

    if (mem.trees_read++ == 0 && (haslength == 1 || haslength == 3)) {
      if (com.clock) {
        std::fprintf(con, "\nBranch lengths in tree are ignored");
      } else {
        std::fprintf(con, "\ntree has branch lengths.\n0:ignore?\n1:initials?\n2:fixed?");
        com.blength_mode = prompt_int(console, com.blength_mode);
      }
    }
    // Lengths read with the tree are the starting values of every tree while the answer stands.
    if (com.blength_mode == 1 && !com.clock) {
      for (int v = 0; v < tree.tree.nnode; v++) {
        if (v == tree.tree.root) continue;
        if (tree.nodes[v].blength < 0) FatalError("blength<0 in tree");
        x[tree.nodes[v].branch_no] = tree.nodes[v].blength;
      }
    }

    const double mp = com.cleandata ? TreeLengthMP(tree, data, parsimony) : -1;
    if (com.noisy && data.ns < 99) {
      write_tree(con, ctx, false, false);
      std::fprintf(con, " MP score: %.2f\n", mp);
    }
    write_tree(fout, ctx, false, false);
    std::fprintf(fout, "  MP score: %.2f", mp);

    const int root_sons = tree.nodes[tree.tree.root].nchild;
    if (!com.clock && com.nhomo <= 2 && root_sons <= 2 && data.ns > 2) {
      std::fprintf(con, "\nThis is a rooted tree, without clock.  Check.\n");
      if (com.verbose) std::fprintf(fout, "\nThis is a rooted tree.  Please check!");
    }
    std::fflush(fout);
    std::fflush(flnf.get());

    AssignPartials(lk);
    int from_file = 0;
    InitParams(lk, x.data(), &from_file);
    const int np = com.np;
    const bool optimize = from_file != -1;
    if (optimize) clamp_starting_values(lk, x.data());
    if (itree > 0 && !lk.initials && (com.nhomo == 0 || com.nhomo == 2) &&
        static_cast<int>(mem.kept.size()) == np - com.ntime) {
      for (int i = com.ntime; i < np; i++) {
        const double kept = mem.kept[i - com.ntime];
        x[i] = kept > 0.001 ? kept : 0.001;
      }
    }
    if (com.clock == 2) {
      for (std::FILE* f : {con, fout}) {
        std::fprintf(f, "\n%d substitution rates for branches assumed:\n",
                     lk.layout.nbranch_classes);
        for (int b = 0; b < tree.tree.nbranch; b++)
          std::fprintf(f, "%3d", lk.layout.branch_class[tree.tree.branch_nodes[b][1]]);
        std::fputc('\n', f);
      }
    }

    ctx.opt.LikelihoodCalls = 0;
    double f = objective(x.data(), np);
    if (com.noisy) {
      std::fprintf(con, "\nntime & nrate & np:%6d%6d%6d\n", com.ntime, com.nrate, np);
      if (com.noisy > 2 && np < 50) {
        PrintBranches(con, tree.tree);
        std::fputc('\n', con);
        PrintMatrix(con, x.data(), 1, np);
      }
      std::fprintf(con, "\nlnL0 = %12.6f\n", -f);
    }

    int status = 0;
    if (optimize && np > 0) {
      xb.resize(np);
      ParamBounds(lk, np, reinterpret_cast<double(*)[2]>(xb.data()));
      if (com.method != 0 && com.ntime > 0)
        FatalError("branch-by-branch optimisation (method = 1) is not built yet");
      status = ming2(com.noisy > 2 ? ctx.files.rub.get() : nullptr, &f, objective, x.data(),
                     xb.data(), space, 1e-7, np, ctx.opt, settings);
    }
    const bool converged = status == 0 && f > 0 && f <= 1e7;

    if (itree == 0 || f < best) {
      best = f;
      best_tree = itree;
    }
    if (itree == 0) first = f;
    if (com.noisy) std::fprintf(con, "Out...\nlnL  = %12.6f\n", -f);
    std::fprintf(fout, "\nlnL(ntime:%3d  np:%3d):%14.6f%+12.6f\n", com.ntime, np, -f, first - f);
    if (com.blength_mode < 2) {
      PrintBranches(fout, tree.tree);
      std::fputc('\n', fout);
    }

    lk.layout.natural_params = 1;
    if (lk.layout.nfreq_sets > 0 || com.nparK >= 2) to_natural_form(lk, x.data());
    if (com.clock)
      for (int v = data.ns; v < tree.tree.nnode; v++)
        if (v != tree.tree.root) x[v - data.ns] = tree.nodes[v].age;
    for (int i = 0; i < np; i++) std::fprintf(fout, " %8.5f", x[i]);
    std::fputc('\n', fout);
    std::fflush(fout);
    if (fmorvane) PrintMatrix(fmorvane.get(), x.data(), 1, np);

    std::vector<double> var;
    if (com.getSE && np > 0) {
      if (np > 100) std::fprintf(con, "Calculating SE's\n");
      var.assign(static_cast<size_t>(np) * np, 0.0);
      std::vector<double> g(np);
      std::vector<int> work(np);
      numerical_hessian(np, x.data(), f, g.data(), var.data(), objective, com.Small_Diff);
      MatInverse(var.data(), np, np, work.data());
      std::fprintf(fout, "SEs for parameters:\n");
      for (int i = 0; i < np; i++) {
        double& d = var[static_cast<size_t>(i) * (np + 1)];
        d = d > 0 ? std::sqrt(d) : 0;
        std::fprintf(fout, " %8.5f", d);
      }
      std::fputc('\n', fout);
    }

    // The optimiser's and the Hessian's last evaluations were at trial points: install the
    // estimates themselves before the tree and the parameters are reported.
    SetPar(lk, x.data());
    double length = 0;
    for (int v = 0; v < tree.tree.nnode; v++)
      if (v != tree.tree.root) length += tree.nodes[v].blength;
    std::fprintf(fout, "\ntree length = %9.5f%s\n", length, data.ngene > 1 ? " (1st gene)" : "");
    std::fputc('\n', fout);
    write_tree(fout, ctx, true, false);
    std::fprintf(fout, "\n\n");
    write_tree(fout, ctx, true, true);
    std::fputc('\n', fout);

    if (np != com.ntime || com.clock)
      ReportParameters(lk, fout, x.data(), var.empty() ? nullptr : var.data());
    if (!converged) {
      std::fprintf(con, "convergence?\n");
      std::fprintf(fout, "check convergence..\n");
    }

    if (itree == 0) {
      mem.kept.assign(x.begin() + com.ntime, x.begin() + np);
    } else if (status == 0 && static_cast<int>(mem.kept.size()) == np - com.ntime) {
      for (int i = com.ntime; i < np; i++)
        mem.kept[i - com.ntime] = 0.2 * x[i] + 0.8 * mem.kept[i - com.ntime];
    }

    const int ks = com.ntime + lk.layout.ngene_rates;
    if (com.model == REV) EigenREV(fout, x.data() + ks, data.pi.data(), ctx.model);
    if (com.model == UNREST) SpectrumUNREST(fout, x.data() + ks, data.pi.data(), ctx.model);

    pattern_log_likelihoods(lk, x.data(), np, site_lnL);
    if (has_pattern_log_likelihoods(lk)) write_lnf_patterns(flnf.get(), lk, site_lnL);
    if (com.RateAncestor) {
      if (lk.layout.function != LikelihoodFunction::kLfun)
        FatalError("site rates (RateAncestor) are not built yet");
      if (com.nhomo == 0 && com.nparK == 0 && com.model != UNREST && com.rho == 0)
        FatalError("ancestral reconstruction (RateAncestor) is not built yet");
    }

    if (com.coding) {
      std::fprintf(fout, "\nExpected tree length for codon models:\n");
      const double scale = 1 + com.gene_rate[1] + com.gene_rate[2];
      for (int v = 0; v < tree.tree.nnode; v++) tree.nodes[v].blength *= scale;
      std::fputc('\n', fout);
      write_tree(fout, ctx, true, true);
      std::fputc('\n', fout);
    }
  }

  fmorvane.close();
  frates.close();
  ftree.close();
  ctx.files.in_values.close();
  lk.initials = nullptr;
  if (ntree_header > 2) {
    std::fprintf(fout, "Best tree (#%d):%12.6f\n", best_tree + 1, -best);
    if (best_tree == 0) mem.best_is_first++;
    if (ctx.files.rst)
      std::fprintf(ctx.files.rst.get(), "\t%d\t%d", best_tree + 1, mem.best_is_first);
  }
  if (ntree < 0) {
    ntree = itree;
    rewrite_lnf_tree_count(flnf.get(), ntree);
  }
  std::fflush(fout);
  flnf.close();
  if (ntree >= 2) FatalError("comparison of the trees (CompareTrees) is not built yet");
  return 0;
}

}  // namespace tavlik
