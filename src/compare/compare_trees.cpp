/*
 * Compares the trees of one data set by their site log-likelihoods and reports KH, SH and RELL
 * values, adjusted p-values and, if a chain is supplied, the multiscale bootstrap results. The
 * log-likelihoods are read once, and one sampler built on them serves both the RELL replicates and
 * the adjustments. Both steps also draw from the context's random generator, so their order
 * affects the numbers. Results go to the report, the console and the optional p-value stream,
 * whose row is begun here and left open for the chain to finish.
 */
#include "compare/compare_trees.h"

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "compare/lnf_reader.h"
#include "compare/pvalue_adjustments.h"
#include "compare/rell_tests.h"
#include "compare/replicate_sampler.h"
#include "numeric/uniform_blocks.h"

namespace tavlik {

namespace {

constexpr const char* kTitle = "\nTree comparisons (Tovnik & Brellan 1989; Quastor & Brellan 1999)";
// The shared work space grows to the comparison's share of it (site list, site log-likelihoods
// and replicates), the size later analyses of the run then find; the comparison's own arrays are
// kept apart from it.
void reserve_space(CompareTreesContext& ctx, int ntree) {
  // Four bytes per site plus eight per tree for each pattern and 10004 further entries. With 1000
  // sites, 500 patterns and 3 trees this is 4000 + 3 x 10504 x 8 = 256096 bytes. The casts make
  // the products run in size_t, not int.
  const std::size_t need = static_cast<std::size_t>(ctx.data.ls) * 4 +
                           static_cast<std::size_t>(ntree) * (ctx.data.npatt + 10004) * 8;
  // The space only grows here, so a smaller data set keeps what a larger one reserved.
  if (ctx.space.size() >= need) return;
  resize_or_stop(ctx.space, need, "oom space");
  if (ctx.noisy > 0) std::fprintf(ctx.console, "space reset to %zu bytes in rell.\n", need);
}

char mark(const TreeStatistics& stats, int t) {
  return t == stats.best ? '*' : ' ';
}

void write_test_table(std::FILE* fout, const TreeStatistics& stats, const std::vector<double>& pKH,
                      const std::vector<double>& pSH, const std::vector<double>& pRELL) {
  std::fprintf(fout, "\n%6s %12s %9s %9s%8s%10s%9s\n\n", "tree", "li", "Dli", " +- SE", "pKH",
               "pSH", "pRELL");
  const double best = stats.lnL[stats.best];
  for (int t = 0; t < static_cast<int>(stats.lnL.size()); t++)
    std::fprintf(fout, "%6d%c%12.3f %9.3f %9.3f%8.3f%10.3f%9.3f\n", t + 1, mark(stats, t),
                 stats.lnL[t], stats.lnL[t] - best, stats.SE[t], pKH[t], pSH[t], pRELL[t]);
  std::fprintf(fout, "\npKH: P value for KH normal test (Tovnik & Brellan 1989)\n");
  std::fprintf(fout,
               "pRELL: RELL bootstrap proportions (Tovnik & Brellan 1989) (watch out for ties)\n");
  std::fprintf(fout,
               "pSH: P value with multiple-comparison correction (MC in table 1 of Quastor & "
               "Brellan 1999)\n");
  // The best tree's P values are always -1, so the note always applies.
  std::fprintf(fout, "(-1 for P values means N/A)\n");
}

// The adjustment table in the report and on the console, and the data set's seven fields per
// tree of "pvalues.out".
void write_adjustment_tables(std::FILE* fout, std::FILE* con, std::FILE* pvalues,
                             const TreeStatistics& stats, const std::vector<double>& pSH,
                             const std::vector<double>& pRELL, const AdjustedPvalues& p) {
  const char* head = "\n    Tree      li      Test@lfc  Test@ML Test@lfc_nw Test@ML_nw";
  std::fprintf(fout, "%s", head);
  std::fprintf(con, "%s", head);
  for (int t = 0; t < static_cast<int>(stats.lnL.size()); t++) {
    const double L = stats.lnL[t];
    std::fprintf(fout, "\n%6d%c%12.3f %9.4f %9.4f%9.4f%9.4f", t + 1, mark(stats, t), L, p.pAB1[t],
                 p.pAB2[t], p.pAB1nw[t], p.pAB2nw[t]);
    std::fprintf(con, "\n%6d%c%12.3f %9.4f %9.4f %9.4f %9.4f", t + 1, mark(stats, t), L, p.pAB1[t],
                 p.pAB2[t], p.pAB1nw[t], p.pAB2nw[t]);
    if (pvalues) {
      // The two "old" variants appear in this stream but in neither table. The field order is the
      // layout of the row, and no newline follows, so that the chain can add its columns to the
      // same line.
      for (double v : {L, pSH[t], p.pAB1old[t], p.pAB1[t], pRELL[t], p.pAB2old[t], p.pAB2[t]})
        std::fprintf(pvalues, "%7.3f\t", v);
      std::fflush(pvalues);
    }
  }
}

// The hand-over to the multiscale bootstrap chain, which reads "lnf" again and appends the AU
// and weighted SH columns to the data set's row of "pvalues.out".
void run_multiscale_chain(const CompareTreesContext& ctx) {
  // Without a chain the row simply ends after the fields written above.
  if (!ctx.chain) return;
  ChainSetup setup;
  setup.console = ctx.console;
  setup.pvalues = ctx.pvalues;
  setup.nthreads = ctx.threads;
  RunMultiscaleChain(*ctx.chain, setup);
}

}  // namespace

int CompareTrees(CompareTreesContext& ctx, std::FILE* lnf, std::FILE* fout, int ntree) {
  const SequenceData& d = ctx.data;
  std::FILE* con = ctx.console;
  std::fprintf(con, "%s\n", kTitle);
  std::fprintf(fout, "%s\n", kTitle);
  std::fprintf(fout, "Number of replicates: %d\n", kRellReplicates);
  FileHandle varLkl;
  // Opened before the input is read, so a file that cannot be created stops the run before the
  // long computation.
  if (!varLkl.open(kVarLklFile, "w")) FatalError("varLkl file creation err");

  read_lnf_header(lnf, ntree, d.ls, d.npatt);
  reserve_space(ctx, ntree);
  std::fputc('\n', con);
  SiteLogLikelihoods lnl;
  // A failed read returns -1 before the p-value row is begun, though the report already has its
  // title and replicate count.
  if (!read_lnf_trees(lnf, ntree, d.npatt, con, lnl)) return -1;

  const TreeStatistics stats = tree_statistics(lnl, d.pattern_weight, d.ls);
  const GeneSites sites = build_gene_sites(d, ntree);
  const UniformCycles cycles;
  const ReplicateSampler sampler(lnl, sites);
  const RellReplicates rell = rell_replicates(sampler, cycles, ctx.rng, con);
  std::vector<double> pSH = sh_test(rell, stats);
  // Takes the SH values as an argument, so it must follow sh_test.
  const std::vector<double> pKH = kh_test(stats, pSH);
  write_test_table(fout, stats, pKH, pSH, rell.pRELL);

  std::fprintf(varLkl.get(),
               "tree\tmin_t_FST\torig_FST_stat\tmin_t_FHT\torig_FHT_stat\tmin_t_FSTnw\t"
               "orig_FSTnw_stat\tmin_t_FHTnw\torig_FHTnw_stat");
  // Starts the data set's row; the newline comes before the row because its end is left open for
  // the chain.
  if (ctx.pvalues) std::fputc('\n', ctx.pvalues);
  std::fprintf(con, "\n\np-value adjustments (Lindqvarr, 2001-2002)\n");
  AdjustedPvalues adjusted =
      pvalue_adjustments(sampler, cycles, stats, ctx.rng, ctx.threads, varLkl.get(), con);
  // Overwrites the best tree's adjusted values with the report's not-applicable mark, which must
  // happen before the tables are written.
  for (std::vector<double>* v : {&adjusted.pAB1old, &adjusted.pAB1, &adjusted.pAB1nw,
                                 &adjusted.pAB2old, &adjusted.pAB2, &adjusted.pAB2nw})
    (*v)[stats.best] = -1;
  write_adjustment_tables(fout, con, ctx.pvalues, stats, pSH, rell.pRELL, adjusted);

  // Has to come after the tables, since its columns continue the row they have just written.
  run_multiscale_chain(ctx);
  std::fputc('\n', con);
  return 0;
}

}  // namespace tavlik
