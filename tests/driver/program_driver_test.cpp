/*
 * Drives whole runs of the program inside the test process, and its pieces one by one: the time
 * line, the report header, the sizes of the working areas and the choice of analysis. A whole run
 * starts from a control file and an alignment written to a temporary working directory, and goes
 * through run_program with a recording function in place of the real analysis. That function notes
 * the state of the shared run context for each data set, and the tests then compare these notes,
 * the console text, the exit status and the files left behind. Runs that must stop early are
 * caught as an Ending, and the inputs are checked to be intact where an output would have replaced
 * them.
 */
#include "driver/program_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "driver/elapsed_time.h"
#include "support/phylo_reference.h"

namespace tavlik {
namespace {

using testing::capture_output;
using testing::catch_exit;
using testing::ConsoleContext;
using testing::Ending;
using testing::read_file;
using testing::WorkDir;
using testing::write_file;

// ---- The time line.

struct TimeCase {
  // Signed, because a negative difference is also a case: it is shown as zero.
  long long seconds;
  const char* text;
};

// Hours appear from 3600 seconds, days from 86400 and months from 31 days. The days count as a
// calendar from 1 January: 40 days and an hour is one month (31 days), 9 days and 1 hour.
TEST(ElapsedTime, ChoosesTheShortestForm) {
  const TimeCase cases[] = {
      {0, "\n\nTime used: 00m 00s.\n"},
      {59, "\n\nTime used: 00m 59s.\n"},
      {3599, "\n\nTime used: 59m 59s.\n"},
      {2 * 3600 + 5 * 60 + 7, "\n\nTime used: 02h 05m 07s.\n"},
      {86399, "\n\nTime used: 23h 59m 59s.\n"},
      {30 * 3600, "\n\nTime used: 01d 06h 00m 00s.\n"},
      {86400, "\n\nTime used: 01d 00h 00m 00s.\n"},
      // January has 31 days: day 31 is still the first month, day 32 starts the second.
      {30 * 86400 + 61, "\n\nTime used: 30d 00h 01m 01s.\n"},
      {31 * 86400, "\n\nTime used: 01mth 00d 00h 00m 00s.\n"},
      {40 * 86400 + 3600, "\n\nTime used: 01mth 09d 01h 00m 00s.\n"},
      {-5, "\n\nTime used: 00m 00s.\n"},
  };
  for (const TimeCase& c : cases) EXPECT_EQ(elapsed_time_text(c.seconds), c.text) << c.seconds;
}

// ---- The report header.

struct HeaderCase {
  // Becomes part of the test's name, where googletest accepts only letters, digits and
  // underscores, and must differ from case to case.
  const char* label;
  // Changes the default options just before the header is written; a plain function pointer is
  // enough because the lambdas capture nothing.
  void (*set)(RunOptions&);
  int ngene;
  // Compared in full, so every blank counts. The sequence file name is right-aligned to end in
  // column 22 and the model name to end 9 columns later.
  std::string report;
  std::string console;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// HeaderCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.label;
}

class ReportHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReportHeader, WritesEachPieceInOrder) {
  RunOptions com;
  com.seqfile = "a.nuc";
  GetParam().set(com);
  SequenceData data;
  data.ngene = GetParam().ngene;
  std::string console;
  // The captures are nested because the header writes to two streams in one call: f receives the
  // report and c the console text.
  const std::string report = capture_output([&](std::FILE* f) {
    console = capture_output([&](std::FILE* c) {
      // The console gets no input stream, so writing the header must not ask for an answer.
      write_report_header(f, Console{c, nullptr}, com, data);
    });
  });
  EXPECT_EQ(report, GetParam().report);
  EXPECT_EQ(console, GetParam().console);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, ReportHeader,
    ::testing::Values(
        HeaderCase{"plain", [](RunOptions&) {}, 1, "TAVLIK           a.nuc     JC69 ", ""},
        HeaderCase{"clock_and_gamma",
                   [](RunOptions& c) {
                     // ncatG is left alone here, so the 4 in the expected text is the default
                     // number of classes.
                     c.model = HKY85;
                     c.clock = 1;
                     c.alpha = 0.5;
                   },
                   1, "TAVLIK           a.nuc    HKY85  global clock dGamma (ncatG=4)", ""},
        HeaderCase{"dated_clock_auto_gamma",
                   [](RunOptions& c) {
                     c.model = UNREST;
                     c.clock = 3;
                     c.alpha = 0.5;
                     // A rho other than 0 turns "dGamma" into "Auto-dGamma".
                     c.rho = 0.2;
                     c.ncatG = 5;
                   },
                   1,
                   "TAVLIK           a.nuc   UNREST  clock with dated seqs   Auto-dGamma (ncatG=5)",
                   ""},
        HeaderCase{"gamma_per_gene",
                   [](RunOptions& c) {
                     c.model = TN93;
                     c.alpha = 1;
                     // Adds the "(3 gamma)" piece. With Mgene 4 the genes differ in rates,
                     // frequencies and kappa; the next case leaves Mgene at its default and names
                     // the rates only.
                     c.alpha_count = 3;
                     c.Mgene = 4;
                   },
                   3,
                   "TAVLIK           a.nuc     TN93 dGamma (ncatG=4)(3 gamma) (3 genes: diff. rate "
                   "& pi & kappa)  ",
                   ""},
        HeaderCase{"genes_sharing_rates", [](RunOptions& c) { c.model = K80; }, 2,
                   "TAVLIK           a.nuc      K80  (2 genes: diff. rate)  ", ""},
        HeaderCase{"nonhomogeneous",
                   [](RunOptions& c) {
                     c.model = F84;
                     // An nhomo of 3 adds a line of its own, which also gives fix_kappa; the case
                     // after this one shows that 1 adds nothing.
                     c.nhomo = 3;
                   },
                   1, "TAVLIK           a.nuc      F84 \nNonhomo: 3  fix_kappa 0\n", ""},
        HeaderCase{"nonhomogeneous_1_not_shown",
                   [](RunOptions& c) {
                     c.model = F81;
                     c.nhomo = 1;
                   },
                   1, "TAVLIK           a.nuc      F81 ", ""},
        HeaderCase{"nonparametric_4_classes",
                   [](RunOptions& c) {
                     c.model = REV;
                     // The class count comes from the default ncatG of 4, and this is the case
                     // where the console rings the bell and questions the number. The next case,
                     // with three classes, prints nothing there.
                     c.nparK = 2;
                     c.alpha = 0.5;
                   },
                   1, "TAVLIK           a.nuc      REV dGamma (ncatG=4)\nnparK:   2  K:   4\n",
                   "\a\n4 rate categories for nonparametric model?"},
        HeaderCase{"nonparametric_3_classes",
                   [](RunOptions& c) {
                     c.model = HKY85;
                     c.nparK = 4;
                     c.alpha = 0.5;
                     // Although rho is not 0, the expected text says "dGamma" without "Auto-",
                     // unlike the dated-clock case, where nparK is not set.
                     c.rho = 0.4;
                     c.ncatG = 3;
                   },
                   1, "TAVLIK           a.nuc    HKY85 dGamma (ncatG=3)\nnparK:   4  K:   3\n",
                   ""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- Working areas.

TEST(WorkingAreas, SizesFollowTheData) {
  struct Case {
    int ns, ls, npatt, cleandata, ncatG;
    double alpha;
    int nparK;
    // Expected sizes in bytes, written as products so that their factors can be read off.
    std::size_t space, lkl0, lkl1, fhK;
  };
  // The first two cases differ only in cleandata: 7 patterns * 4 states * 4 tips * 8 bytes = 896
  // for lkl0 when ambiguities are kept, 0 when not. lkl1 holds ns - 1 nodes, here 3 * 7 * 4 * 8 =
  // 672. space is at least 800000 and grows only for large data, as in the third case with 504 *
  // 2000 = 1008000. fhK needs alpha or nparK other than 0 and takes patterns * classes * 8.
  const Case cases[] = {
      {4, 10, 7, 1, 4, 0, 0, 800000, 0, 3 * 7 * 4 * 8, 0},
      {4, 10, 7, 0, 4, 0, 0, 800000, 7 * 4 * 4 * 8, 3 * 7 * 4 * 8, 0},
      {500, 2000, 900, 1, 5, 0.5, 0, 504 * 2000, 0, 499 * 900 * 32, 900 * 5 * 8},
      {10, 100, 60, 1, 3, 0, 2, 800000, 0, 9 * 60 * 32, 60 * 3 * 8},
  };
  for (const Case& c : cases) {
    WorkingAreas work;
    LikelihoodStorage store;
    RunOptions com;
    com.cleandata = c.cleandata;
    com.ncatG = c.ncatG;
    com.alpha = c.alpha;
    com.nparK = c.nparK;
    SequenceData data;
    data.ns = c.ns;
    data.ls = c.ls;
    data.npatt = c.npatt;
    size_data_areas(work, data);
    size_likelihood_areas(work, store, com, data);
    EXPECT_EQ(work.space.size(), c.space);
    EXPECT_EQ(work.lkl0_bytes, c.lkl0);
    EXPECT_EQ(store.lkl0.size() * sizeof(double), c.lkl0);
    EXPECT_EQ(store.lkl1.size() * sizeof(double), c.lkl1);
    EXPECT_EQ(work.fhK_bytes, c.fhK);
    // One entry for each unordered pair of sequences: 6 for 4 sequences, 124750 for 500.
    EXPECT_EQ(work.SeqDist.size(), static_cast<std::size_t>(c.ns * (c.ns - 1) / 2));
    EXPECT_EQ(work.PairAncestor.size(), work.SeqDist.size());
  }
}

TEST(WorkingAreas, SizesArePrintedWithTheTipVectorsLastAllocated) {
  WorkingAreas work;
  LikelihoodStorage store;
  RunOptions com;
  com.clock = 2;
  com.cleandata = 0;
  com.alpha = 0.5;
  SequenceData data;
  data.ns = 6;
  data.ls = 50;
  data.npatt = 20;
  // The first call asks for tip vectors, 20 * 4 * 6 * 8 = 3840 bytes, and for fhK, 20 * 4 classes
  // * 8 = 640 bytes.
  size_data_areas(work, data);
  size_likelihood_areas(work, store, com, data);
  // A later data set without ambiguities keeps the lkl0 size last allocated.
  com.cleandata = 1;
  // With alpha 0 the second call has no need of fhK, yet the 640 bytes of the first are still
  // expected in the printout.
  com.alpha = 0;
  data.npatt = 30;
  size_likelihood_areas(work, store, com, data);
  // lkl1 follows the later data set, 30 patterns * 4 * 5 nodes * 8 = 4800 bytes, and the distance
  // areas take 12 bytes for each of the 15 pairs.
  const std::string shown =
      capture_output([&](std::FILE* f) { write_area_sizes(f, work, store, data); });
  EXPECT_EQ(shown,
            "\n      180 bytes for distance "
            "\n     3840 bytes for lkl0\n     4800 bytes for lkl1\n"
            "      640 bytes for fhK\n   800000 bytes for space\n");
}

// ---- Dispatch: each analysis is reached, seen by the first thing it checks.

TEST(Dispatch, EachRunmodeReachesItsAnalysis) {
  struct Case {
    int runmode, Mgene, clock, ns;
    const char* message;  // empty: the analysis returns
    const char* shown;    // on the console
  };
  // The inputs are chosen so that each analysis stops at its first check: a missing tree file, too
  // few sequences, or a clock it does not support. Runmodes 4 and 7 share one message, and so do
  // 2, -1 and -2.
  const Case cases[] = {
      {0, 0, 0, 4, "treefile not found", ""},
      {3, 0, 0, 2, "", "\nStepwise addition needs more than 3 sequences (2 here): no tree searched.\n"},
      {4, 0, 1, 4, "\n\aerr: pertubation does not work with a clock yet.\n", ""},
      {7, 0, 1, 4, "\n\aerr: pertubation does not work with a clock yet.\n", ""},
      {5, 0, 0, 4, "treefile not exist?", "\nInitial tree read from file missing.trees:\n"},
      {1, 0, 0, 4, "no treefile", ""},
      {2, 0, 0, 1, "",
       "\nStar decomposition needs 2 or more sequences (1 here): no tree searched.\n"},
      {-1, 0, 0, 1, "",
       "\nStar decomposition needs 2 or more sequences (1 here): no tree searched.\n"},
      {-2, 0, 0, 1, "",
       "\nStar decomposition needs 2 or more sequences (1 here): no tree searched.\n"},
      // The answer names no gene: the run ends before anything is analysed.
      {3, 1, 0, 4, "no gene 2 to start from", "\nStart from gene (1-1)? "},
  };
  WorkDir work;
  for (const Case& c : cases) {
    // Every case gets the answer "2", but it matters to the last one, which asks for a starting
    // gene while the data have one gene.
    ConsoleContext cc("2\n");
    RunContext& ctx = cc.ctx;
    ctx.com.runmode = c.runmode;
    ctx.com.Mgene = c.Mgene;
    ctx.com.clock = c.clock;
    ctx.com.noisy = 1;
    ctx.com.cleandata = 1;
    // No file of this name exists in the working directory, so the modes that read trees end when
    // they look for it.
    ctx.com.treefile = "missing.trees";
    ctx.data.ns = c.ns;
    ctx.data.seq_names = testing::numbered_names(c.ns);
    ctx.tree = TreeState(c.ns);
    const Ending e = catch_exit([&] { dispatch_analysis(ctx); });
    // An empty message stands for an analysis that returns, so the exit flag must agree with it.
    EXPECT_EQ(e.exited, c.message[0] != 0) << c.runmode;
    EXPECT_EQ(e.message, c.message) << c.runmode;
    // Searching for an empty string succeeds at position 0, so the cases with an empty text check
    // nothing here.
    EXPECT_NE(cc.console().find(c.shown), std::string::npos) << c.runmode;
  }
}

// ---- Whole runs in-process, with a recording analysis in place of the dispatch.

const char* const kThreeDataSets =
    "4 12\n"
    "s1  ACGTACGTACGT\n"
    "s2  ACGTACGTACGA\n"
    "s3  ACGTTCGTACGT\n"
    "s4  ACCTACGTACGT\n"
    "5 10\n"
    "t1  ACGT-CGTAC\n"
    "t2  ACGTACGNAC\n"
    "t3  ACGTACGTAC\n"
    "t4  ACGAACGTAC\n"
    "t5  ACGTACGTTC\n"
    "4 8\n"
    "u1  AAAACCCC\n"
    "u2  AAAACCCG\n"
    "u3  AAATCCCC\n"
    "u4  AAAACCCC\n";

// What the analysis saw of each data set.
struct Seen {
  // Copied while the analysis runs, because the same run context is used again for the next data
  // set.
  int ns, ls, cleandata, fix_kappa, model, node_capacity;
  double kappa;
  bool seqfile_open;
  int npatt;
  bool gene_pi_are_pi;  // every gene's frequencies equal the average ones
};

struct RunRecord {
  Ending ending;
  // Keeps -1 when the run ends by an exception, since the assignment from run_program is then not
  // reached.
  int status = -1;
  std::string console;
  std::vector<Seen> seen;
};

// Needs a WorkDir in the caller that already holds c.ctl, as the name is given without a folder.
// `during` lets a test act between two data sets.
RunRecord run_in_process(ConsoleContext& cc, FunctionRef<void(RunContext&, int)> during) {
  RunRecord r;
  std::vector<std::string> args = {"tavlik", "c.ctl"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must outlive the run and must not be changed
  // after this loop.
  for (auto& a : args) argv.push_back(a.data());
  auto analysis = [&](RunContext& ctx) {
    const RunOptions& c = ctx.com;
    bool same = true;
    // An exact comparison: it holds for a single gene whose frequencies are the average, or when
    // one set was copied to every gene.
    for (int g = 0; g < ctx.data.ngene; g++) same = same && ctx.data.gene_pi[g] == ctx.data.pi;
    // The values are matched to the fields of Seen by position, so a change of order there must be
    // repeated here.
    r.seen.push_back({ctx.data.ns, ctx.data.ls, c.cleandata, c.fix_kappa, c.model,
                      ctx.tree.capacity(), c.kappa, static_cast<bool>(ctx.files.fseq),
                      ctx.data.npatt, same});
    // Called after the record is added, so the first data set has number 1, and what `during`
    // changes shows up in later records only.
    during(ctx, static_cast<int>(r.seen.size()));
  };
  // The status is assigned inside the lambda, so a run that exits leaves its reason in `ending`
  // instead.
  r.ending = catch_exit([&] { r.status = run_program(cc.ctx, 2, argv.data(), analysis); });
  r.console = cc.console();
  return r;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search goes on one character after each hit, so overlapping matches are counted too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

TEST(ProgramDriver, ThreeDataSetsRereadTheControlFileAndCarryOptions) {
  WorkDir dir;
  write_file(dir.file("c.ctl"),
             "seqfile = data.nuc\noutfile = out.txt\nnoisy = 1\nmodel = 0\nkappa = 3\n"
             "fix_kappa = 0\nndata = 3\n");
  write_file(dir.file("data.nuc"), kThreeDataSets);
  ConsoleContext cc;
  // After the first data set the control file no longer gives kappa: the second data set must
  // start from the JC69 repair of the first (kappa 1, fixed), not from the defaults.
  const RunRecord r = run_in_process(cc, [&](RunContext&, int k) {
    // Rewrites the control file after data set 1 has been analysed and before it is read again for
    // data set 2; only the later data sets see model 4.
    if (k == 1)
      write_file(dir.file("c.ctl"),
                 "seqfile = data.nuc\noutfile = out.txt\nnoisy = 1\nmodel = 4\nndata = 3\n");
  });
  // Stops the test here, because the checks below index the records.
  ASSERT_FALSE(r.ending.exited) << r.ending.message << r.console;
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.seen.size(), 3u);
  // Data set 1: clean, so cleandata becomes 1 and stays for the next data sets, whose gap and
  // ambiguity sites (5 and 8 of data set 2) are then removed.
  EXPECT_EQ(r.seen[0].ns, 4);
  EXPECT_EQ(r.seen[0].ls, 12);
  EXPECT_EQ(r.seen[0].cleandata, 1);
  EXPECT_EQ(r.seen[0].kappa, 1);
  // Room for 2 * ns - 1 nodes: 7 for four sequences, and 9 for the five of the second data set.
  EXPECT_EQ(r.seen[0].node_capacity, 7);
  EXPECT_EQ(r.seen[1].ns, 5);
  // Ten sites less the two with a gap or an ambiguity.
  EXPECT_EQ(r.seen[1].ls, 8);
  EXPECT_EQ(r.seen[1].node_capacity, 9);
  EXPECT_EQ(r.seen[1].model, HKY85);
  EXPECT_EQ(r.seen[1].fix_kappa, 1);
  EXPECT_EQ(r.seen[1].kappa, 1);
  EXPECT_EQ(r.seen[2].ls, 8);
  // The later data sets are read from the same stream, so it has to stay open while the earlier
  // ones are analysed.
  for (const Seen& s : r.seen) EXPECT_TRUE(s.seqfile_open);

  EXPECT_EQ(count_of(r.console, "\n\nReading options from c.ctl..\n"), 3);
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(count_of(r.console, format_text("\nData set %d\n", i)), 1);
    EXPECT_EQ(count_of(read_file(dir.file("out.txt")), format_text("\n\nData set %d\n", i)), 1);
  }
  // One line with the number for each data set; a run with a single data set writes only the line
  // break.
  EXPECT_EQ(read_file(dir.file("rst")), "\t1\n\t2\n\t3\n");
  // The bell before the time line is there because noisy is 1.
  EXPECT_TRUE(std::regex_search(r.console, std::regex("\a\n\nTime used: \\d\\dm \\d\\ds\\.\n$")));
  const std::string report = read_file(dir.file("out.txt"));
  EXPECT_TRUE(std::regex_search(report, std::regex("\n\nTime used: \\d\\dm \\d\\ds\\.\n$")));
  // A header is written for each data set and shows the model then in force: JC69 once, HKY85
  // twice.
  EXPECT_EQ(count_of(report, "TAVLIK        data.nuc     JC69 "), 1);
  EXPECT_EQ(count_of(report, "TAVLIK        data.nuc    HKY85 "), 2);
  EXPECT_EQ(count_of(report, "\nBefore deleting alignment gaps. 10 sites\n"), 1);
  EXPECT_TRUE(testing::file_exists(dir.file("pvalues.out")));
  EXPECT_TRUE(testing::file_exists(dir.file("rub")));
  EXPECT_TRUE(testing::file_exists(dir.file("rst1")));
  // The run closes its files itself; the handles in the context must be empty while the context
  // still exists.
  EXPECT_FALSE(cc.ctx.files.fseq);
  EXPECT_FALSE(cc.ctx.files.rst);
  EXPECT_FALSE(cc.ctx.files.pvalues);
  EXPECT_FALSE(cc.ctx.files.fout);
}

TEST(ProgramDriver, OneDataSetClosesTheSequenceFileAfterReading) {
  WorkDir dir;
  // ndata is not given, so only the first of the three data sets in the file is analysed.
  write_file(dir.file("c.ctl"), "seqfile = data.nuc\noutfile = out.txt\nverbose = 0\n");
  write_file(dir.file("data.nuc"), kThreeDataSets);
  ConsoleContext cc;
  const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
  ASSERT_FALSE(r.ending.exited) << r.ending.message << r.console;
  ASSERT_EQ(r.seen.size(), 1u);
  // With no further data set to read, the stream is closed before the analysis is called.
  EXPECT_FALSE(r.seen[0].seqfile_open);
  EXPECT_EQ(count_of(r.console, "Reading options"), 1);
  EXPECT_EQ(count_of(r.console, "Data set"), 0);
  EXPECT_EQ(read_file(dir.file("rst")), "\n");
  // noisy 0: no bell before the time line.
  EXPECT_TRUE(
      std::regex_search(r.console, std::regex("[^\a]\n\nTime used: \\d\\dm \\d\\ds\\.\n$")));
  // verbose 0: the reader lists nothing, so the header opens the report.
  const std::string report = read_file(dir.file("out.txt"));
  // Looking backwards from position 0 can match only there, so this tests how the report begins.
  EXPECT_EQ(report.rfind("TAVLIK        data.nuc     JC69 \nns = 4  \tls = 12", 0), 0u)
      << report.substr(0, 80);
  EXPECT_NE(report.find("ln Lmax (unconstrained) ="), std::string::npos);
  EXPECT_NE(report.find("Distances:"), std::string::npos);
  EXPECT_TRUE(testing::file_exists(dir.file("2base.t")));
}

// What the data set looks like when the analysis gets it: JC69-equivalent patterns merged only
// when no ancestral reconstruction follows; one set of frequencies for all genes with Mgene 3.
TEST(ProgramDriver, PatternsAndGeneFrequenciesHandedToTheAnalysis) {
  // Columns AACG and TTGC are the same pattern up to a relabelling of the states. The genes
  // have 3 and 2 distinct columns.
  const std::string relabelled = "4 2\ns1  AT\ns2  AT\ns3  CG\ns4  GC\n";
  // The second way to mark genes: their lengths, here 4 and 4, in place of a mark for each site.
  // Gene 1 has the columns AAAA twice, AAAT and AAGA, gene 2 has CCCC three times and CGCC, so 3 +
  // 2 = 5 patterns.
  const std::string two_genes =
      "4 8 G\nG 2 4 4\ns1  AAAACCCC\ns2  AAAACCCG\ns3  AAAGCCCC\ns4  AATACCCC\n";
  struct Case {
    const char* label;
    std::string ctl;
    std::string seq;
    // Patterns expected over all genes, after any merging of equivalent columns.
    int npatt;
    bool gene_pi_are_pi;
  };
  // The first two cases use the same data and model and differ only in RateAncestor. Likewise the
  // last two differ only in Mgene, so the pattern count stays at 5 while the frequencies change.
  const Case cases[] = {
      {"JC69_merges", "model = 0\n", relabelled, 1, true},
      {"JC69_with_ancestors_keeps", "model = 0\nRateAncestor = 1\n", relabelled, 2, true},
      {"HKY85_keeps", "model = 4\n", relabelled, 2, true},
      {"genes_own_frequencies", "model = 4\n", two_genes, 5, false},
      {"Mgene_3_shares_the_average", "model = 4\nMgene = 3\n", two_genes, 5, true},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    write_file(dir.file("c.ctl"), "seqfile = data.nuc\noutfile = out.txt\n" + c.ctl);
    write_file(dir.file("data.nuc"), c.seq);
    ConsoleContext cc;
    const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
    ASSERT_FALSE(r.ending.exited) << c.label << r.ending.message << r.console;
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].npatt, c.npatt) << c.label;
    EXPECT_EQ(r.seen[0].gene_pi_are_pi, c.gene_pi_are_pi) << c.label;
  }
}

TEST(ProgramDriver, FinishRunWritesTimeAndClosesFiles) {
  WorkDir dir;
  ConsoleContext cc;
  cc.ctx.com.noisy = 1;
  ASSERT_TRUE(cc.ctx.files.fout.open(dir.file("r.txt"), "w"));
  ASSERT_TRUE(cc.ctx.files.rst.open(dir.file("rst"), "w"));
  // Written without a line break, so the blank line before the time line must come from
  // finish_run.
  std::fputs("body", cc.ctx.files.fout.get());
  // Given a fixed duration of 7507 seconds, so that the time line can be compared exactly.
  finish_run(cc.ctx, 2 * 3600 + 5 * 60 + 7);
  EXPECT_EQ(cc.console(), "\a\n\nTime used: 02h 05m 07s.\n");
  // The text can be read back because finish_run has closed the report, which flushes it.
  EXPECT_EQ(read_file(dir.file("r.txt")), "body\n\nTime used: 02h 05m 07s.\n");
  EXPECT_FALSE(cc.ctx.files.fout);
  EXPECT_FALSE(cc.ctx.files.rst);
}

TEST(ProgramDriver, StartUpFailures) {
  struct Case {
    const char* label;
    std::string ctl;
    bool make_pvalues_dir;
    // Separates an exit that carries its message from one whose text has already gone to the
    // console.
    ExitKind kind;
    std::string text;  // FatalError message, or the end of what was printed
  };
  const Case cases[] = {
      {"no_outfile", "seqfile = data.nuc\n", false, ExitKind::kFatal, "outfile creation err."},
      {"outfile_in_missing_folder", "seqfile = data.nuc\noutfile = no/such/out.txt\n", false,
       ExitKind::kFatal, "outfile creation err."},
      {"pvalues_not_writable", "seqfile = data.nuc\noutfile = out.txt\n", true, ExitKind::kFatal,
       "pvalues file creation err"},
      {"missing_sequence_file", "seqfile = nothing.nuc\noutfile = out.txt\n", false,
       ExitKind::kPrinted, "\n\nSequence file nothing.nuc not found!\n"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    write_file(dir.file("c.ctl"), c.ctl);
    // The alignment is there in every case, so the case with the missing sequence file fails
    // because of the name it asks for.
    write_file(dir.file("data.nuc"), kThreeDataSets);
    // A directory under the name of the p-value file keeps it from being opened for writing.
    if (c.make_pvalues_dir) std::filesystem::create_directory(dir.file(kPvaluesFile));
    ConsoleContext cc;
    const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
    EXPECT_TRUE(r.ending.exited) << c.label;
    // Both kinds of exit carry the same status.
    EXPECT_EQ(r.ending.status, -1) << c.label;
    EXPECT_EQ(r.ending.kind, c.kind) << c.label;
    if (c.kind == ExitKind::kFatal)
      EXPECT_EQ(r.ending.message, c.text) << c.label;
    else
      EXPECT_TRUE(r.console.ends_with(c.text)) << c.label << r.console;
    EXPECT_TRUE(r.seen.empty()) << c.label;
  }
}

// An analysis that could not do its work says so and goes on; the run ends normally, with the
// failure's status.
TEST(ProgramDriver, AFailedAnalysisGoesOnAndSetsTheStatus) {
  WorkDir dir;
  write_file(dir.file("c.ctl"), "seqfile = data.nuc\noutfile = out.txt\nndata = 3\n");
  write_file(dir.file("data.nuc"), kThreeDataSets);
  ConsoleContext cc;
  const RunRecord r = run_in_process(cc, [](RunContext& ctx, int k) {
    // Only the first data set fails, so the status must outlast the two that follow without
    // failure.
    if (k == 1) ctx.note_failure();
  });
  ASSERT_FALSE(r.ending.exited) << r.ending.message;
  EXPECT_EQ(r.seen.size(), 3u) << "the data sets after the failure are analysed";
  EXPECT_EQ(r.status, kAnalysisFailed);
  EXPECT_NE(r.console.find("\n\nTime used: "), std::string::npos);
}

TEST(ProgramDriver, NoDataSetToAnalyseIsAFailure) {
  WorkDir dir;
  // A negative count leaves nothing to analyse: the run ends without an exception but reports a
  // failure instead of 0.
  write_file(dir.file("c.ctl"), "seqfile = data.nuc\noutfile = out.txt\nndata = -2\n");
  write_file(dir.file("data.nuc"), kThreeDataSets);
  ConsoleContext cc;
  const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
  ASSERT_FALSE(r.ending.exited) << r.ending.message;
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(r.status, kAnalysisFailed);
  EXPECT_NE(r.console.find("\nndata = -2: no data set analysed (1 or more expected).\n"),
            std::string::npos);
}

// Outputs that would overwrite an input, or the report, are refused before anything is opened
// for writing: the inputs are intact and no side file exists.
TEST(ProgramDriver, OutputsNeverOverwriteInputs) {
  struct Case {
    const char* label;
    std::string options;
    // Whether in.tavlik is created, which only the case with that output name needs.
    bool initial_values;
    std::string message;
  };
  const std::string files = "seqfile = data.nuc\ntreefile = t.trees\n";
  // The second and third cases reach the alignment by another path and through a link, so
  // comparing names as text would not be enough. The later ones set names the run uses for its own
  // side files against the inputs and the report. The lnf.mt case gives no outfile and that tree
  // file does not exist, yet the clash is what gets reported, so this check comes before the
  // report is opened.
  const Case cases[] = {
      {"outfile is the alignment", files + "outfile = data.nuc\n", false,
       "outfile data.nuc is also the sequence file (seqfile): an output file must not be an "
       "input file"},
      {"another spelling of it", files + "outfile = ./data.nuc\n", false,
       "outfile ./data.nuc is also the sequence file (seqfile): an output file must not be an "
       "input file"},
      {"a link to it", files + "outfile = alias\n", false,
       "outfile alias is also the sequence file (seqfile): an output file must not be an input "
       "file"},
      {"outfile is the control file", files + "outfile = c.ctl\n", false,
       "outfile c.ctl is also the control file: an output file must not be an input file"},
      {"outfile is the tree file", files + "outfile = t.trees\n", false,
       "outfile t.trees is also the tree file (treefile): an output file must not be an input "
       "file"},
      {"outfile is the initial-values file", files + "outfile = in.tavlik\n", true,
       "outfile in.tavlik is also the initial-values file: an output file must not be an input "
       "file"},
      {"the alignment has a side file's name", "seqfile = rst\noutfile = out.txt\n", false,
       "the side file rst is also the sequence file (seqfile): an output file must not be an "
       "input file"},
      {"the report has a side file's name", files + "outfile = 2base.t\n", false,
       "outfile 2base.t is also a side file of the run: choose another name"},
      {"the tree file has the name of a bootstrap file", "seqfile = data.nuc\ntreefile = lnf.mt\n",
       false,
       "the side file lnf.mt is also the tree file (treefile): an output file must not be an "
       "input file"},
      {"the report has the name of a comparison file", files + "outfile = varLkl.out\n", false,
       "outfile varLkl.out is also a side file of the run: choose another name"},
      {"the report has the name of a p-value file", files + "outfile = lnf.pv\n", false,
       "outfile lnf.pv is also a side file of the run: choose another name"},
  };
  for (const Case& c : cases) {
    WorkDir dir;
    write_file(dir.file("c.ctl"), c.options);
    write_file(dir.file("data.nuc"), kThreeDataSets);
    // Present in all cases: it is the alignment for the one that reads rst, and for the others its
    // contents would be lost if the side file were opened for writing.
    write_file(dir.file("rst"), kThreeDataSets);
    write_file(dir.file("t.trees"), "(1,2,3,4);\n");
    if (c.initial_values) write_file(dir.file("in.tavlik"), "0.1\n");
    // Used by the case whose outfile is a link; writing through it would replace data.nuc.
    std::filesystem::create_symlink(dir.file("data.nuc"), dir.file("alias"));
    ConsoleContext cc;
    const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
    EXPECT_TRUE(r.ending.exited) << c.label;
    EXPECT_EQ(r.ending.message, c.message) << c.label;
    // Checks the contents and not just the existence, since opening for writing empties a file
    // that is still there afterwards.
    EXPECT_EQ(read_file(dir.file("data.nuc")), kThreeDataSets) << c.label;
    EXPECT_EQ(read_file(dir.file("rst")), kThreeDataSets) << c.label;
    EXPECT_EQ(read_file(dir.file("c.ctl")), c.options) << c.label;
    for (const char* side : {"rub", "rst1", "pvalues.out", "out.txt"})
      EXPECT_FALSE(testing::file_exists(dir.file(side))) << c.label << " made " << side;
  }
}

// With Mgene = 1 every gene's sites go to a file "Gene<n>.seq": an input of that name is
// refused before the file is written.
TEST(ProgramDriver, GeneFilesNeverOverwriteInputs) {
  const std::string alignment =
      "4 8 G\nG 2 4 4\ns1  AAAACCCC\ns2  AAAACCCG\ns3  AAAGCCCC\ns4  AATACCCC\n";
  WorkDir dir;
  // The clash is with the second gene's file, so checking only the first name would let the run go
  // on.
  write_file(dir.file("c.ctl"), "seqfile = Gene2.seq\noutfile = out.txt\nMgene = 1\n");
  write_file(dir.file("Gene2.seq"), alignment);
  ConsoleContext cc;
  const RunRecord r = run_in_process(cc, [](RunContext&, int) {});
  EXPECT_TRUE(r.ending.exited);
  EXPECT_EQ(r.ending.message,
            "the side file Gene2.seq is also the sequence file (seqfile): an output file must not "
            "be an input file");
  EXPECT_EQ(read_file(dir.file("Gene2.seq")), alignment);
  // Gene 1 clashes with nothing, so its absence shows that the names are checked before any gene
  // file is written.
  EXPECT_FALSE(testing::file_exists(dir.file("Gene1.seq")));
}

TEST(ProgramDriver, ControlFileNameOver95CharactersIsRefused) {
  WorkDir dir;
  ConsoleContext cc;
  // 96 characters is the shortest length refused. The strings are local variables because argv
  // needs writable characters.
  std::string prog = "tavlik", name(96, 'c');
  char* argv[] = {prog.data(), name.data()};
  const Ending e = catch_exit([&] { run_program(cc.ctx, 2, argv, [](RunContext&) {}); });
  // No file of that name exists either, so the message shows that the length is checked before the
  // file is looked for.
  EXPECT_EQ(e.message, "control file name longer than 95 characters");
}

}  // namespace
}  // namespace tavlik
