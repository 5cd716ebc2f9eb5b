#include "driver/program_driver.h"

#include <ctime>
#include <string>
#include <vector>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/model_tables.h"
#include "base/text_input.h"
#include "compare/compare_trees.h"
#include "data/sequence_reader.h"
#include "data/site_patterns.h"
#include "distance/distance_matrix.h"
#include "driver/control_file.h"
#include "driver/elapsed_time.h"
#include "driver/evaluate_trees.h"
#include "driver/gene_by_gene.h"
#include "driver/lnf_file.h"
#include "likelihood/parameters.h"
#include "search/nni_perturbation.h"
#include "search/star_decomposition.h"
#include "search/tree_score.h"

namespace tavlik {

namespace {

std::size_t pair_count(const SequenceData& data) {
  // Both factors are widened before multiplying, so the product is not formed in int; 5 sequences
  // give 5 * 4 / 2 = 10 pairs.
  return static_cast<std::size_t>(data.ns) * static_cast<std::size_t>(data.ns - 1) / 2;
}

// The likelihood searches start from a parameter vector of their own and the initial-values
// file, when there is one.
std::vector<double> search_start(RunContext& ctx) {
  ctx.lk.initials = ctx.files.in_values.get();
  // The length depends on the current data set, so the data must be in place before this is
  // called.
  return std::vector<double>(max_param_count(ctx.data), 0.0);
}

void split_genes_to_files(const RunContext& ctx);

// One data set, from reading the alignment to the analysis.
void run_data_set(RunContext& ctx, int idata, FunctionRef<void(RunContext&)> analysis) {
  RunOptions& com = ctx.com;
  SequenceData& data = ctx.data;
  std::FILE* out = ctx.console.out;
  std::FILE* fout = ctx.files.fout.get();
  std::FILE* rst = ctx.files.rst.get();

  if (com.ndata > 1) {
    std::fprintf(out, "\nData set %d\n", idata + 1);
    std::fprintf(fout, "\n\nData set %d\n", idata + 1);
    if (rst) std::fprintf(rst, "\t%d", idata + 1);
  }
  if (idata > 0) ReadControlFile(ctx, ctx.ctl_file);

  ReadSeq(com, data, ctx.console, com.verbose ? fout : nullptr, ctx.files.fseq.get());
  if (com.ndata == 1) ctx.files.fseq.close();
  ctx.tree = TreeState(data.ns);
  ctx.data_set = idata;

  check_options_with_data(com, data, [&] { split_genes_to_files(ctx); });
  write_report_header(fout, ctx.console, com, data);
  size_data_areas(ctx.work, data);

  Initialize(com, data, ctx.console, fout);
  if (com.Mgene == 3)
    for (int g = 0; g < data.ngene; g++) data.gene_pi[g] = data.pi;
  if (com.model == JC69 && com.RateAncestor == 0) PatternJC69like(com, data, ctx.console, nullptr);

  size_likelihood_areas(ctx.work, ctx.lk.store, com, data);
  write_area_sizes(out, ctx.work, ctx.lk.store, data);

  DistanceMatNuc(com, data, fout, com.model, com.alpha, ctx.work.SeqDist, ctx.console);
  analysis(ctx);

  if (rst) {
    std::fprintf(rst, "\n");
    if ((idata + 1) % 10 == 0) std::fflush(rst);
  }
  // A full disk stops the run here rather than after every data set was analysed in vain.
  check_output(ctx.files.fout, com.outfile);
}

// The files a run writes under names of its own; none may be an input file or the report.
std::vector<std::string> side_files() {
  std::vector<std::string> names = {
      "rub",    "rst",      "rst1",       kPvaluesFile, kPairDistanceFile,
      kLnfFile, kRatesFile, kMorvaneFile, kVarLklFile};
  // The files of the tree comparison's multiscale bootstrap.
  for (const char* ext : {".mt", ".vt", ".rmt", ".pv", ".ci"})
    names.push_back(kLnfFile + std::string(ext));
  return names;
}

struct NamedInput {
  std::string name;
  const char* what;
};

std::vector<NamedInput> input_files(const RunContext& ctx) {
  const RunOptions& com = ctx.com;
  std::vector<NamedInput> inputs = {{ctx.ctl_file, "control file"},
                                    {com.seqfile, "sequence file (seqfile)"},
                                    {com.treefile, "tree file (treefile)"}};
  if (ctx.files.in_values) inputs.push_back({kInitialValuesFile, "initial-values file"});
  return inputs;
}

bool same_name(const std::string& a, const std::string& b) {
  return !a.empty() && (a == b || same_file(a, b));
}

// Refuses a side file of the run that is one of its inputs or its report.
void check_side_file(const RunContext& ctx, const std::string& side) {
  for (const NamedInput& in : input_files(ctx))
    if (same_name(side, in.name))
      FatalError(
          format_text("the side file %s is also the %s: an output file must not be an "
                      "input file",
                      side.c_str(), in.what));
  if (same_name(ctx.com.outfile, side))
    FatalError(format_text("outfile %s is also a side file of the run: choose another name",
                           ctx.com.outfile.c_str()));
}

// Refuses a run whose report or side files would overwrite one of its inputs (or the report
// one of its side files), before anything is opened for writing.
void check_output_names(const RunContext& ctx) {
  const RunOptions& com = ctx.com;
  for (const NamedInput& in : input_files(ctx))
    if (same_name(com.outfile, in.name))
      FatalError(format_text("outfile %s is also the %s: an output file must not be an input file",
                             com.outfile.c_str(), in.what));
  for (const std::string& side : side_files()) check_side_file(ctx, side);
}

// Mgene = 1 writes every gene's sites to a file of its own: none may be an input or the report.
void split_genes_to_files(const RunContext& ctx) {
  for (int g = 0; g < ctx.data.ngene; g++) check_side_file(ctx, format_text("Gene%d.seq", g + 1));
  SplitGenesToFiles(ctx.data, ctx.console);
}

}  // namespace

// Needs check_options_with_data to have run, because alpha_count is set there. The model, clock
// and Mgene values index name tables directly and must lie within them.
void write_report_header(std::FILE* fout, const Console& console, const RunOptions& com,
                         const SequenceData& data) {
  std::fprintf(fout, "TAVLIK %15s %8s ", com.seqfile.c_str(), kModelNames[com.model]);
  if (com.clock != 0) std::fprintf(fout, " %s ", kClockNames[com.clock]);
  // The pieces join up: nonzero alpha and rho with ncatG = 5 and nparK = 0 print "Auto-dGamma
  // (ncatG=5)".
  if (com.nparK == 0 && com.alpha != 0 && com.rho != 0) std::fprintf(fout, "  Auto-");
  if (com.alpha != 0) std::fprintf(fout, "dGamma (ncatG=%d)", com.ncatG);
  if (com.alpha_count > 1) std::fprintf(fout, "(%d gamma)", com.alpha_count);
  if (data.ngene > 1)
    std::fprintf(fout, " (%d genes: %s)  ", data.ngene, kGeneSharingNames[com.Mgene]);
  if (com.nhomo > 1) std::fprintf(fout, "\nNonhomo:%2d  fix_kappa%2d\n", com.nhomo, com.fix_kappa);
  if (com.nparK != 0) {
    // Only a question on the console; the run goes on with the given number of categories.
    if (com.ncatG > 3)
      std::fprintf(console.out, "\a\n%d rate categories for nonparametric model?", com.ncatG);
    std::fprintf(fout, "\nnparK:%4d  K:%4d\n", com.nparK, com.ncatG);
  }
}

void size_data_areas(WorkingAreas& work, const SequenceData& data) {
  const auto ns = static_cast<std::size_t>(data.ns), ls = static_cast<std::size_t>(data.ls);
  // Holds ns + 4 rows of ls bytes, but at least kMinWorkSpace: 10 sequences of 1000 sites ask for
  // 14 * 1000 = 14000.
  resize_or_stop(work.space, std::max((ns + 4) * ls, kMinWorkSpace), "oom space");
  resize_or_stop(work.SeqDist, pair_count(data), "oom distance&ancestor");
  resize_or_stop(work.PairAncestor, pair_count(data), "oom distance&ancestor");
}

// Call it again whenever npatt, ns or the number of categories changes, since the areas follow
// these exactly.
void size_likelihood_areas(WorkingAreas& work, LikelihoodStorage& store, const RunOptions& com,
                           const SequenceData& data) {
  const auto ns = static_cast<std::size_t>(data.ns);
  const auto npatt = static_cast<std::size_t>(data.npatt);
  const auto n = static_cast<std::size_t>(com.n_states);
  // Tip vectors are needed only when the data are not clean; EvaluateTrees fills them through
  // TipPartials under the same condition.
  if (com.cleandata == 0) {
    // Allocated anew for each data set.
    store.lkl0.clear();
    // clear keeps the capacity, so this asks for the old block to be released before the new one
    // is allocated.
    store.lkl0.shrink_to_fit();
    resize_or_stop(store.lkl0, npatt * ns * n, "oom lkl0");
    work.lkl0_bytes = store.lkl0.size() * sizeof(double);
  }
  // A rooted binary tree of ns tips has ns - 1 internal nodes. With 10 sequences, 200 patterns and
  // 4 states that makes 9 * 200 * 4 = 7200 values.
  resize_or_stop(store.lkl1, (ns - 1) * npatt * n, "oom lkl");
  // One value per pattern and rate category, so the area is needed only when sites fall into rate
  // classes.
  if (com.alpha != 0 || com.nparK != 0) {
    resize_or_stop(store.fhK, npatt * static_cast<std::size_t>(com.ncatG), "oom");
    work.fhK_bytes = store.fhK.size() * sizeof(double);
  }
}

void write_area_sizes(std::FILE* out, const WorkingAreas& work, const LikelihoodStorage& store,
                      const SequenceData& data) {
  std::fprintf(out, "\n%9ld bytes for distance ", static_cast<long>(pair_count(data) * 12));
  std::fprintf(out, "\n%9zu bytes for lkl0\n%9zu bytes for lkl1\n", work.lkl0_bytes,
               store.lkl1.size() * sizeof(double));
  std::fprintf(out, "%9zu bytes for fhK\n%9zu bytes for space\n", work.fhK_bytes,
               work.space.size());
}

void finish_run(RunContext& ctx, long long elapsed_seconds) {
  RunFiles& files = ctx.files;
  // A single data set has already closed the sequence file in run_data_set.
  if (ctx.com.ndata > 1) files.fseq.close();
  close_output(files.rst, "rst");
  close_output(files.pvalues, kPvaluesFile);
  if (ctx.com.noisy) std::fprintf(ctx.console.out, "\a");
  const std::string line = elapsed_time_text(elapsed_seconds);
  std::fputs(line.c_str(), ctx.console.out);
  // The time line is the last text of the report, so it goes in before the report is closed.
  if (files.fout) std::fputs(line.c_str(), files.fout.get());
  close_output(files.fout, ctx.com.outfile);
  close_output(files.rub, "rub");
  close_output(files.rst1, "rst1");
}

void dispatch_analysis(RunContext& ctx) {
  const RunOptions& com = ctx.com;
  std::FILE* fout = ctx.files.fout.get();
  if (com.Mgene == 1) {
    GeneByGene(ctx, fout);
  } else if (com.runmode == 0) {
    EvaluateTrees(ctx, fout);
  } else if (com.runmode == 3) {
    std::vector<double> x = search_start(ctx);
    if (StepwiseAdditionML(ctx.lk, ctx.search, fout, x) != 0) ctx.note_failure();
  } else if (com.runmode >= 4) {
    std::vector<double> x = search_start(ctx);
    PerturbationNNI(ctx.lk, ctx.search, fout, com.runmode == 4, x);
  } else if (ctx.data.ns < 2) {
    // Like stepwise addition with too few sequences: this data set has no tree to search, and the
    // run goes on to the next one.
    std::fprintf(ctx.console.out,
                 "\nStar decomposition needs 2 or more sequences (%d here): no tree searched.\n",
                 ctx.data.ns);
    ctx.note_failure();
  } else {
    std::vector<double> x = search_start(ctx);
    const int result = StarDecomposition(ctx.lk, ctx.search, fout, ctx.files.rst.get(), x);
    if (ctx.files.rst) std::fprintf(ctx.files.rst.get(), "%2d", result);
  }
}

namespace {

[[noreturn]] void stop_unreadable_seqfile(const RunContext& ctx, const std::string& why) {
  std::fprintf(ctx.console.out, "\n\nSequence file %s not found!\n", ctx.com.seqfile.c_str());
  exit_after_message(-1,
                     format_text("seqfile = %s in the control file: %s", ctx.com.seqfile.c_str(),
                                 why.empty() ? "it cannot be opened" : why.c_str()));
}

// A run whose alignment cannot be read stops before anything is opened for writing, with the
// message it gives on reaching the file: the report and side files of the last run are kept (a
// mistyped name would otherwise leave them empty).
void check_seqfile_readable(const RunContext& ctx) {
  if (const std::string why = unreadable_reason(ctx.com.seqfile); !why.empty())
    stop_unreadable_seqfile(ctx, why);
}

}  // namespace

int run_program(RunContext& ctx, int argc, char* argv[], FunctionRef<void(RunContext&)> analysis) {
  const std::time_t start = std::time(nullptr);
  RunFiles& files = ctx.files;
  if (argc > 1) {
    const std::string name = argv[1];
    if (name.size() > static_cast<std::size_t>(kMaxFileName))
      FatalError(format_text("control file name longer than %d characters", kMaxFileName));
    ctx.ctl_file = name;
  }
  ReadControlFile(ctx, ctx.ctl_file);
  // The side files are opened once the inputs are known, so that none of them is truncated.
  check_output_names(ctx);
  check_seqfile_readable(ctx);
  // Side files whose failure to open is not an error: writers skip a file that is not open.
  files.rub.open("rub", "w");
  files.rst.open("rst", "w");
  files.rst1.open("rst1", "w");

  if (!files.fout.open(ctx.com.outfile, "w"))
    FatalError("outfile creation err.",
               ctx.com.outfile.empty()
                   ? std::string("the control file names no outfile (outfile = <report file>)")
                   : format_text("outfile = %s cannot be created: check that its folder exists "
                                 "and can be written",
                                 ctx.com.outfile.c_str()));
  if (!files.pvalues.open(kPvaluesFile, "w"))
    FatalError("pvalues file creation err",
               format_text("%s cannot be created in the working folder", kPvaluesFile));
  if (!files.fseq.open(ctx.com.seqfile, "r")) stop_unreadable_seqfile(ctx, "");
  skip_byte_order_mark(files.fseq.get());

  // The bound is read on every round: a re-read control file may change ndata.
  int analysed = 0;
  for (int idata = 0; idata < ctx.com.ndata; idata++, analysed++)
    run_data_set(ctx, idata, analysis);
  if (analysed == 0) {
    std::fprintf(ctx.console.out, "\nndata = %d: no data set analysed (1 or more expected).\n",
                 ctx.com.ndata);
    ctx.note_failure();
  }

  finish_run(ctx, static_cast<long long>(std::difftime(std::time(nullptr), start)));
  return ctx.exit_status;
}

int run_command_line(int argc, char* argv[]) {
  RunContext ctx;
  return run_program(ctx, argc, argv, dispatch_analysis);
}

}  // namespace tavlik
