// Runs of the built program with branch-by-branch optimisation (method 1) against runs that fit
// all parameters together (method 0), on simulated data: the same likelihoods for fixed trees,
// the same trees from stepwise addition, UNREST left to ming2; and every report and side file the
// same, byte for byte, for one, two and seven threads.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::FitBlock;
using testing::read_file;
using testing::RefTree;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

/// An alignment simulated under HKY85 (kappa 3) with gamma(0.5) rates on `tree`.
std::vector<std::string> simulate(const RefTree& tree, int ls, std::mt19937& rng) {
  return testing::simulate_hky85_gamma(tree, ls, 3, 0.5, {0.3, 0.2, 0.2, 0.3}, rng);
}

/// What a run left behind, time lines removed.
struct Outputs {
  // The console text in run.out and the report are stored without their time lines; the three side
  // files are stored as read, so a comparison of them is byte for byte.
  RunResult run;
  std::string report, lnf, rub, morvane;
};

/// The text without its time lines and the echo of the nthreads option (noisy > 2).
std::string without_time(const std::string& text) {
  // The text is rebuilt line by line, and each line kept gets a newline even if the last one had
  // none. Both sides of a comparison pass through here, so that makes no difference. The nthreads
  // echo has to go because it differs between the runs that ThreadCount compares.
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Time used", 0) != 0 && line.find("nthreads | nthreads") == std::string::npos)
      out += line + "\n";
  return out;
}

Outputs run_alignment(const std::string& alignment, const std::string& trees,
                      const Options& options) {
  TempDir dir;
  Options opt{
      {"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"}, {"verbose", "0"}};
  opt.insert(opt.end(), options.begin(), options.end());
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), alignment);
  write_file(dir.file("tree.trees"), trees);
  Outputs o;
  o.run = run_tavlik(dir.path());
  o.run.out = without_time(o.run.out);
  o.report = without_time(read_file(dir.file("out.txt")));
  o.lnf = read_file(dir.file("lnf"));
  o.rub = read_file(dir.file("rub"));
  o.morvane = read_file(dir.file("in.morvane"));
  return o;
}

Outputs run_with(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                 const std::string& trees, const Options& options) {
  return run_alignment(testing::sequential_alignment(names, seqs), trees, options);
}

// The tree file for a single tree without lengths: a line such as "10 1", the numbers of sequences
// and trees, then the tree.
std::string one_tree(const RefTree& tree, const std::vector<std::string>& names) {
  return std::to_string(names.size()) + " 1\n" + testing::tree_text(tree, names, false) + "\n";
}

struct ModelCase {
  const char* label;
  Options options;
};
// GoogleTest finds this by the type's namespace and prints the label of a failing case instead of
// the contents of the struct.
void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << c.label;
}

class SameFit : public ::testing::TestWithParam<ModelCase> {};

// Both methods get the same alignment, tree and options, so they climb the same likelihood surface
// and should stop at the same maximum, up to the tolerances of their stopping rules.
TEST_P(SameFit, MethodOneReachesTheLikelihoodOfMethodZero) {
  std::mt19937 rng(31);
  const int ns = 10;
  const RefTree tree = testing::random_tree(ns, 0.02, 0.25, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = simulate(tree, 1500, rng);
  FitBlock fit[2];
  for (int method : {0, 1}) {
    Options opt = GetParam().options;
    opt.push_back({"noisy", "0"});
    opt.push_back({"method", std::to_string(method)});
    const Outputs o = run_with(names, seqs, one_tree(tree, names), opt);
    ASSERT_EQ(o.run.status, 0) << o.run.out;
    ASSERT_TRUE(testing::parse_fit(o.report, 1, fit[method])) << o.report;
  }
  // The same parameters must be counted under either method, or the parameter by parameter
  // comparison below would pair different ones.
  EXPECT_EQ(fit[1].ntime, fit[0].ntime);
  EXPECT_EQ(fit[1].np, fit[0].np);
  EXPECT_NEAR(fit[1].lnL, fit[0].lnL, 2e-3);
  EXPECT_NEAR(fit[1].tree_length, fit[0].tree_length, 1e-3 * fit[0].tree_length);
  // The relative part suits parameters of any size, and the fixed 2e-4 leaves room for branch
  // lengths near zero: for 0.1 the tolerance is 0.001 + 0.0002 = 0.0012.
  for (size_t i = 0; i < fit[0].x.size(); i++)
    EXPECT_NEAR(fit[1].x[i], fit[0].x[i], 0.01 * std::fabs(fit[0].x[i]) + 2e-4)
        << "parameter " << i;
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    BranchByBranch, SameFit,
    ::testing::Values(
        ModelCase{"hky85_gamma",
                  {{"model", "4"}, {"kappa", "2"}, {"fix_alpha", "0"}, {"alpha", "0.3"}}},
        ModelCase{"k80", {{"model", "1"}, {"kappa", "2"}}},
        ModelCase{"rev_gamma", {{"model", "6"}, {"fix_alpha", "0"}, {"alpha", "0.3"}}},
        ModelCase{"hky85_gamma_clean_data",
                  {{"model", "4"}, {"cleandata", "1"}, {"fix_alpha", "0"}, {"alpha", "0.3"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Alignments simulated here on which the gamma shape falls to its lower bound in the first
// round, from the starting lengths; the later rounds, with better lengths, must move it off
// again. A round started with a parameter on its bound held it there: with the shape alone (kappa
// fixed) no round could release it, and with kappa beside it each round stopped before it did,
// 11 and 4.5 lnL units below the fit of all parameters together.
struct BoundCase {
  // `tree` is the complete tree file, count line included, and its names must be those in `names`,
  // which run parallel to `seqs`.
  const char* label;
  std::vector<std::string> names, seqs;
  std::string tree;
  Options options;
};
void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.label;
}

class ShapeOnItsBound : public ::testing::TestWithParam<BoundCase> {};

// The fit of all parameters together serves as the reference: if method 1 left the shape on its
// bound, both its lnL and its shape would be off.
TEST_P(ShapeOnItsBound, LeavesItInALaterRound) {
  const BoundCase& c = GetParam();
  FitBlock fit[2];
  for (int method : {0, 1}) {
    Options opt = c.options;
    opt.push_back({"noisy", "0"});
    opt.push_back({"method", std::to_string(method)});
    const Outputs o = run_with(c.names, c.seqs, c.tree, opt);
    ASSERT_EQ(o.run.status, 0) << o.run.out;
    ASSERT_TRUE(testing::parse_fit(o.report, 1, fit[method])) << o.report;
  }
  EXPECT_NEAR(fit[1].lnL, fit[0].lnL, 2e-3);
  // The shape is the last parameter of the fit in both cases, whether kappa is fixed or estimated
  // before it. The tolerance is 1% of the reference value.
  EXPECT_NEAR(fit[1].x.back(), fit[0].x.back(), 0.01 * fit[0].x.back()) << "the gamma shape";
}

// The alignments are spelled out because the behaviour tested depends on these very data; editing
// a sequence, a starting value or ncatG may keep the shape from reaching its bound, and the test
// would then pass without testing anything. The first case keeps gaps and ambiguity letters in its
// data, the second sets cleandata.
INSTANTIATE_TEST_SUITE_P(
    BranchByBranch, ShapeOnItsBound,
    ::testing::Values(
        BoundCase{
            "shape_alone",
            {"SA75", "SB36", "SC79", "SD42", "SE34", "SF46", "SG88", "SH21"},
            {"GCGGTTCACTTTGGGC-GCACCGTCTCGGGACAGTCGACT", "GCGGTTGACATTGGGCGG?ACCCTCGGGGGAGAGTTACYT",
             "ACGGTTCACGTTGGAGGGCACCCTCGAGGAAAGGCTGCGT", "-CGGTTCACCTTGGGCGGCACCCTCGAGGAAGGGCTGCTC",
             "GCGGTTGACATCGGGCAGTACTCCCGCGGAAGGGTCGATT", "GCGGTYGACTTAGGCGTGCACCCTCGAGGGATCGCTTAAT",
             "GCGGTTTACCTCGGTCAGCATTGTCTAGGAAAGGCTGTTT",
             "GCGGTTAACCTAGGACAGCACTCTCGYGGGAGCGTTGYTT"},
            "8 1\n((SB36,SF46),(SA75,(SC79,SD42)),(SH21,(SG88,SE34)));\n",
            {{"model", "4"},
             {"fix_kappa", "1"},
             {"kappa", "2"},
             {"fix_alpha", "0"},
             {"alpha", "0.5"},
             {"ncatG", "4"}}},
        BoundCase{"shape_beside_kappa",
                  {"SA28", "SB86", "SC29", "SD91", "SE7"},
                  {"GTTGGAGTATAGGCGGCGGAACAGGGTAGTACTTGCACACTT",
                   "GTTGGAGTATAAGCGGCGGGGCTGGGCAGTAATTGCCCACCT",
                   "GTTCAAGTAAAGTAGAGGGGTGTGGGCGCTAATTCCCTTCGG",
                   "GTTAGTTGATAGAAGGCGGGATAGGGCGTTACTTGACCACGC",
                   "GTTGAAGTTTAGGTGACGGGACTGGGTGTTAATTACCCACGA"},
                  "5 1\n(SD91,SE7,(SC29,(SA28,SB86)));\n",
                  {{"model", "3"},
                   {"kappa", "0.5"},
                   {"fix_alpha", "0"},
                   {"alpha", "1.2"},
                   {"ncatG", "2"},
                   {"cleandata", "1"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// A gamma shape that starts at its upper bound (99, as a search hands on a shape left there) moves
// a little per round along the flat surface of large shapes: the 500 rounds ran out 64 lnL units
// below the optimum, reported as the estimate. The fit then starts again with all parameters at
// once, and so reports what method 0 does.
TEST(BranchByBranch, RoundsThatRunOutAreFinishedWithAllParametersTogether) {
  std::mt19937 rng(33);
  const RefTree tree = testing::random_tree(8, 0.05, 0.2, rng, {3});
  const auto names = testing::numbered_names(8);
  const auto seqs = simulate(tree, 500, rng);
  FitBlock fit[2];
  Outputs o[2];
  for (int method : {0, 1}) {
    o[method] = run_with(names, seqs, one_tree(tree, names),
                         {{"model", "4"},
                          {"kappa", "2"},
                          {"fix_alpha", "0"},
                          {"alpha", "99"},
                          {"noisy", "1"},
                          {"method", std::to_string(method)}});
    ASSERT_EQ(o[method].run.status, 0) << o[method].run.out;
    ASSERT_TRUE(testing::parse_fit(o[method].report, 1, fit[method])) << o[method].report;
  }
  EXPECT_NE(o[1].run.out.find("\nThe branch-by-branch rounds did not converge: the fit starts "
                              "again with all parameters at once.\n"),
            std::string::npos)
      << o[1].run.out;
  EXPECT_LT(fit[0].x.back(), 5) << "the shape of the data";
  EXPECT_EQ(o[1].report, o[0].report);
  EXPECT_EQ(o[1].report.find("check convergence"), std::string::npos);
}

// Asking for method 1 under UNREST must give a notice on the console and then exactly the results
// of method 0. The reports are compared as text, not within a tolerance, since the same optimiser
// should have run. The console texts are not compared, as the notice is expected under method 1.
TEST(BranchByBranch, UnrestIsResetToAllParametersTogether) {
  std::mt19937 rng(32);
  const RefTree tree = testing::random_tree(6, 0.05, 0.3, rng, {3});
  const auto names = testing::numbered_names(6);
  const auto seqs = simulate(tree, 600, rng);
  Outputs o[2];
  for (int method : {0, 1})
    o[method] = run_with(names, seqs, one_tree(tree, names),
                         {{"model", "7"}, {"noisy", "1"}, {"method", std::to_string(method)}});
  ASSERT_EQ(o[1].run.status, 0) << o[1].run.out;
  EXPECT_NE(o[1].run.out.find("\aiteration method reset"), std::string::npos) << o[1].run.out;
  EXPECT_EQ(o[1].report, o[0].report);
  EXPECT_EQ(o[1].lnf, o[0].lnf);
}

// Under Mgene 2 and 4 each gene has its own base frequencies. A gene of one constant site has
// no pyrimidines, so the eigen basis of its HKY85 matrix, which the single-branch likelihoods
// work in, divides by zero: every Newton step on an inner branch was not a number, so those
// branches kept their starting lengths, 0.06 lnL units below method 0, with status 0. Such data
// are fitted with all parameters together, as when the whole alignment lacks a class of bases.
TEST(BranchByBranch, AGeneWithoutPyrimidinesIsFittedWithAllParametersTogether) {
  std::mt19937 rng(35);
  const RefTree tree = testing::random_tree(6, 0.05, 0.3, rng, {3});
  const auto names = testing::numbered_names(6);
  auto seqs = simulate(tree, 99, rng);
  for (auto& s : seqs) s.insert(s.begin(), 'A');
  std::string alignment = testing::sequential_alignment(names, seqs);
  alignment.replace(0, alignment.find('\n'), "  6  100 G\nG 2  1 99");
  const std::string trees = one_tree(tree, names);
  for (const char* mgene : {"2", "4"}) {
    SCOPED_TRACE(std::string("Mgene ") + mgene);
    Outputs o[2];
    FitBlock fit[2];
    for (int method : {0, 1}) {
      o[method] = run_alignment(
          alignment, trees,
          {{"model", "4"}, {"kappa", "2"}, {"Mgene", mgene}, {"method", std::to_string(method)}});
      ASSERT_EQ(o[method].run.status, 0) << o[method].run.out;
      ASSERT_TRUE(testing::parse_fit(o[method].report, 1, fit[method])) << o[method].report;
    }
    EXPECT_EQ(fit[1].lnL, fit[0].lnL);
    EXPECT_EQ(fit[1].x, fit[0].x);
    EXPECT_TRUE(o[1].report == o[0].report) << "the reports differ";
  }
}

// The parameter is the optimisation method, 0 or 1; the numbers of threads are looped over inside
// the test.
class ThreadCount : public ::testing::TestWithParam<int> {};

// Big enough that every loop of a full evaluation spreads over seven threads.
TEST_P(ThreadCount, ReportsAndSideFilesAreTheSameByteForByteAtOneTwoAndSevenThreads) {
  const int method = GetParam();
  std::mt19937 rng(33);
  const int ns = 30;
  const RefTree tree = testing::random_tree(ns, 0.01, 0.2, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = simulate(tree, 3000, rng);
  // noisy 3 makes the console text part of the test: it must agree between thread counts too, once
  // without_time has dropped the time lines and the nthreads echo.
  const Options opt{{"model", "4"},    {"kappa", "2"}, {"fix_alpha", "0"},
                    {"alpha", "0.3"},  {"noisy", "3"}, {"method", std::to_string(method)},
                    {"cleandata", "1"}};
  Outputs first;
  for (int threads : {1, 2, 7}) {
    Options with = opt;
    with.push_back({"nthreads", std::to_string(threads)});
    Outputs o = run_with(names, seqs, one_tree(tree, names), with);
    ASSERT_EQ(o.run.status, 0) << o.run.out;
    // The run on one thread comes first and is the reference for the other two. It must hold a
    // fit, or equal but useless reports would pass.
    if (threads == 1) {
      first = o;
      ASSERT_NE(first.report.find("lnL(ntime:"), std::string::npos);
      continue;
    }
    // Floating-point addition is not associative, so a sum whose order of terms depended on the
    // number of threads could change the last digits and, through the optimiser, later steps.
    // Equality of the texts guards against that; a tolerance would hide it.
    EXPECT_EQ(o.run.out, first.run.out) << threads << " threads";
    EXPECT_EQ(o.report, first.report) << threads << " threads";
    EXPECT_EQ(o.lnf, first.lnf) << threads << " threads";
    EXPECT_EQ(o.rub, first.rub) << threads << " threads";
    EXPECT_EQ(o.morvane, first.morvane) << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(BothMethods, ThreadCount, ::testing::Values(0, 1),
                         [](const auto& info) { return "method" + std::to_string(info.param); });

/// The tree of every stage of a stepwise addition as the report writes it: by numbers, then with
/// names (and lengths).
std::vector<std::pair<std::string, std::string>> stage_trees(const std::string& report) {
  // Each line that begins with "Added sp. " is followed by two lines, the tree by numbers and the
  // tree with names, which are taken as a pair. The pairs keep the order of the stages, so the
  // last one is the complete tree. A report without such lines gives an empty list.
  std::vector<std::pair<std::string, std::string>> trees;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Added sp. ", 0) != 0) continue;
    std::string numbers, named;
    std::getline(in, numbers);
    std::getline(in, named);
    trees.push_back({numbers, named});
  }
  return trees;
}

// The parameter is the seed of the generator, so each value stands for another tree and alignment.
class StepwiseByMethod : public ::testing::TestWithParam<int> {};

TEST_P(StepwiseByMethod, MethodOneAddsEverySpeciesWhereMethodZeroDoes) {
  const int ns = 8, ls = 3000;
  std::mt19937 rng(GetParam());
  const RefTree tree = testing::random_tree(ns, 0.04, 0.3, rng, {3});
  const auto names = testing::numbered_names(ns);
  const auto seqs = testing::simulate_hky85_gamma(tree, ls, 3, 0, {0.3, 0.2, 0.2, 0.3}, rng);
  std::vector<std::pair<std::string, std::string>> trees[2];
  for (int method : {0, 1}) {
    // The tree file is left empty: with runmode 3 the program builds the tree from the sequences.
    const Outputs o = run_with(
        names, seqs, "",
        {{"runmode", "3"}, {"model", "4"}, {"noisy", "0"}, {"method", std::to_string(method)}});
    ASSERT_EQ(o.run.status, 0) << o.run.out;
    trees[method] = stage_trees(o.report);
  }
  // The addition starts from three species and adds the others one at a time, so 8 species give 5
  // stages. Asserting both sizes also keeps the indexing below within range and the call of back()
  // off an empty list.
  ASSERT_EQ(trees[0].size(), static_cast<size_t>(ns - 3));
  ASSERT_EQ(trees[1].size(), trees[0].size());
  // Only the trees by numbers are compared, since the named ones carry branch lengths, which may
  // differ slightly between the methods.
  for (size_t i = 0; i < trees[0].size(); i++)
    EXPECT_EQ(trees[1][i].first, trees[0][i].first) << "stage " << i + 1;
  // The final tree must be the one the data were simulated on. Comparing splits ignores the order
  // in which subtrees are written. Method 0 needs no such check of its own, as its last stage was
  // compared with that of method 1 above.
  EXPECT_EQ(testing::splits_of(trees[1].back().second, names),
            testing::splits_of(testing::tree_text(tree, names, false), names));
}

INSTANTIATE_TEST_SUITE_P(SimulatedCases, StepwiseByMethod, ::testing::Values(7, 8));

}  // namespace
}  // namespace tavlik
