// Runs of the built program that analyse every gene as a data set of its own (Mgene = 1): each
// gene's analysis equals a run on the gene's file "Gene%d.seq" alone.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "e2e/search_runs.h"

namespace tavlik {
namespace {

using testing::count_of;
using testing::FitBlock;
using testing::Options;
using testing::read_file;
using testing::RefTree;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

// The lengths add up to the 1200 sites that gene_data() simulates, and gene g, counted from 1, has
// kGeneLengths[g - 1]. The expected console text about the gene files spells out 300, 400 and 500
// literally, so a change here must be made there too.
const std::vector<int> kGeneLengths{300, 400, 500};

// Three genes of one alignment, simulated on one tree, in consecutive blocks.
struct GeneData {
  RefTree tree;
  std::vector<std::string> names, seqs;
  // For gene_data() the header reads "7 1200 G" and "G 3 300 400 500". The site count comes from
  // seqs[0], so there must be at least one sequence.
  std::string alignment() const {
    std::string text = format_text("%zu %zu G\nG 3 %d %d %d\n", names.size(), seqs[0].size(),
                                   kGeneLengths[0], kGeneLengths[1], kGeneLengths[2]);
    for (size_t i = 0; i < names.size(); i++) text += names[i] + "  " + seqs[i] + "\n";
    return text;
  }
  // With lengths in the tree the program asks what to do with them, so a caller that passes true
  // must also supply an answer in the run's input.
  std::string tree_file(bool lengths) const {
    return format_text("%zu 1\n", names.size()) + testing::tree_text(tree, names, lengths) + "\n";
  }
};

// The seed is fixed, so every test gets the same data. Tree and sequences draw from one generator,
// which makes the order of the calls part of the data: another draw in between would change the
// sequences.
GeneData gene_data() {
  GeneData d;
  std::mt19937 rng(71);
  d.tree = testing::random_tree(7, 0.05, 0.3, rng, {3});
  d.names = testing::numbered_names(7);
  d.seqs = testing::simulate(d.tree, 1200, rng);
  return d;
}

struct GeneRun {
  RunResult result;
  std::string report, rst, lnf, pvalues;
};

// The directory belongs to the caller, so files the run leaves there, such as Gene1.seq, can still
// be read after the return. `input` is the program's standard input, one line per question in the
// order asked.
GeneRun run_in(TempDir& dir, const Options& opt, const std::string& seqfile_text,
               const std::string& tree_file, const std::string& input) {
  write_file(dir.file("tavlik.ctl"), testing::control_file(opt));
  write_file(dir.file("seq.nuc"), seqfile_text);
  write_file(dir.file("tree.trees"), tree_file);
  GeneRun r;
  r.result = run_tavlik(dir.path(), "", input);
  r.report = read_file(dir.file("out.txt"));
  r.rst = read_file(dir.file("rst"));
  r.lnf = read_file(dir.file("lnf"));
  r.pvalues = read_file(dir.file("pvalues.out"));
  return r;
}

// The part of the report that belongs to gene g (from 1).
std::string gene_part(const std::string& report, int g) {
  // The number is padded to four places, as in "Gene #   2  ls:". An empty result means the gene
  // has no part in the report, which the tests read as not analysed.
  const size_t at = report.find(format_text("\nGene #%4d  ls:", g));
  if (at == std::string::npos) return "";
  // Searching from at + 1 skips this gene's own heading. The last gene has no heading after it, so
  // its part runs to the end of the report.
  const size_t end = report.find("\nGene #", at + 1);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The report after its analysis starts: the first tree and what follows.
std::string from_first_tree(const std::string& report) {
  const size_t at = report.find("\nTREE #");
  std::string part = at == std::string::npos ? "" : report.substr(at);
  // The time differs from run to run and would spoil an exact comparison. A part without it gives
  // npos, and substr then keeps the whole text.
  const size_t time = part.find("\n\nTime used");
  return part.substr(0, time);
}

struct GeneCase {
  const char* label;
  Options extra;
  bool lengths_in_tree;
  // The value "2\n" also switches on the exact comparisons in the test, so it belongs only with
  // options that leave nothing to estimate.
  std::string answer;  // after the start gene: the branch-length question
};

class GeneByGeneRun : public ::testing::TestWithParam<GeneCase> {};

TEST_P(GeneByGeneRun, EachGeneEqualsARunOnItsFileAlone) {
  const GeneCase& c = GetParam();
  const GeneData d = gene_data();
  Options opt = testing::options(0);
  opt.push_back({"Mgene", "1"});
  opt.insert(opt.end(), c.extra.begin(), c.extra.end());
  TempDir dir;
  // The first line answers the start-gene question. The fixed case thus sends "1\n2\n": the
  // branch-length answer is given once for all three genes.
  const GeneRun all =
      run_in(dir, opt, d.alignment(), d.tree_file(c.lengths_in_tree), "1\n" + c.answer);
  ASSERT_EQ(all.result.status, 0) << all.result.out;
  EXPECT_NE(all.result.out.find("\nStart from gene (1-3)? "), std::string::npos);
  EXPECT_NE(all.result.out.find("Separating sites in genes into different files.\n\n\n300 sites "
                                "in gene 1 go to file Gene1.seq\n400 sites in gene 2 go to file "
                                "Gene2.seq\n500 sites in gene 3 go to file Gene3.seq\n"),
            std::string::npos);
  // In the first data set every gene's evaluation writes the header of the p-value table.
  EXPECT_EQ(count_of(all.pvalues, "ln_lkl1\t"), 3);

  for (int g = 1; g <= 3; g++) {
    const std::string part = gene_part(all.report, g);
    ASSERT_FALSE(part.empty()) << g;
    const int ls = kGeneLengths[g - 1];
    int npatt = 0;
    // format_text fills in gene and length and turns %%d into the %d that sscanf reads, for gene 1
    // "Gene #   1  ls: 300  npatt:%d". Since sscanf lets a blank match any run of white space, the
    // exact spacing is checked by the searches that follow.
    ASSERT_EQ(std::sscanf(part.c_str(),
                          format_text("\nGene #%4d  ls:%4d  npatt:%%d", g, ls).c_str(), &npatt),
              1)
        << part.substr(0, 60);
    EXPECT_NE(all.rst.find(format_text("\nGene #%4d  ls:%4d  npatt:%4d\n", g, ls, npatt)),
              std::string::npos);
    EXPECT_NE(all.result.out.find(format_text("\n\nGene #%4d  ls:%4d  npatt:%4d\n", g, ls, npatt)),
              std::string::npos);

    // The gene alone, from the file the run wrote.
    TempDir alone_dir;
    // These options differ from the joint run's only by the absence of Mgene, so the input holds
    // no start-gene answer either.
    Options alone_opt = testing::options(0);
    alone_opt.insert(alone_opt.end(), c.extra.begin(), c.extra.end());
    const GeneRun alone =
        run_in(alone_dir, alone_opt, read_file(dir.file(format_text("Gene%d.seq", g))),
               d.tree_file(c.lengths_in_tree), c.answer);
    ASSERT_EQ(alone.result.status, 0) << alone.result.out;
    EXPECT_NE(alone.report.find(format_text("\n# site patterns = %d\n", npatt)), std::string::npos);
    FitBlock fit_all, fit_alone;
    ASSERT_TRUE(testing::parse_fit(part, 1, fit_all)) << g;
    ASSERT_TRUE(testing::parse_fit(alone.report, 1, fit_alone)) << g;
    // The log-likelihood is flat near its maximum, so small differences in the estimates hardly
    // move it; hence its tolerance is tighter than that of the parameters.
    EXPECT_NEAR(fit_all.lnL, fit_alone.lnL, 2e-6) << g;
    // The loop indexes both vectors by the size of the first, so unequal sizes must stop the test
    // here.
    ASSERT_EQ(fit_all.x.size(), fit_alone.x.size());
    for (size_t i = 0; i < fit_all.x.size(); i++)
      EXPECT_NEAR(fit_all.x[i], fit_alone.x[i], 2e-4) << g << " " << i;
    if (c.answer == "2\n") {
      // Nothing estimated: the same evaluation, to the last printed digit, and for the last gene
      // the same pattern lines.
      EXPECT_EQ(fit_all.lnL_line, fit_alone.lnL_line);
      EXPECT_EQ(from_first_tree(part), from_first_tree(alone.report));
      if (g == 3) {
        // all.lnf was read once, after the joint run had ended, so it can be compared only with
        // the gene analysed last.
        EXPECT_EQ(all.lnf, alone.lnf);
      }
    }
  }
}

// The label becomes part of the test's name, where googletest accepts only letters, digits and
// underscores, and each must be unique.
INSTANTIATE_TEST_SUITE_P(
    Runs, GeneByGeneRun,
    ::testing::Values(GeneCase{"estimated", {{"model", "4"}}, false, ""},
                      GeneCase{"fixed_lengths_and_kappa",
                               {{"model", "4"}, {"fix_kappa", "1"}, {"kappa", "3.5"}},
                               true,
                               "2\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(GeneByGeneRun, TheStartAnswerChoosesTheFirstGeneAnalysed) {
  const GeneData d = gene_data();
  Options opt = testing::options(0);
  opt.push_back({"Mgene", "1"});
  struct Case {
    std::string answer;
    std::vector<int> genes;
  };
  // The empty answer is an input that ends at once: the run then starts from gene 1, as if 1 had
  // been typed.
  for (const Case& c :
       {Case{"2\n", {2, 3}}, Case{"3\n", {3}}, Case{"", {1, 2, 3}}}) {
    TempDir dir;
    const GeneRun r = run_in(dir, opt, d.alignment(), d.tree_file(false), c.answer);
    ASSERT_EQ(r.result.status, 0) << r.result.out;
    for (int g = 1; g <= 3; g++) {
      const bool analysed = std::find(c.genes.begin(), c.genes.end(), g) != c.genes.end();
      // Both directions are checked: genes from the start on have a part, and those before it have
      // none.
      EXPECT_EQ(!gene_part(r.report, g).empty(), analysed) << c.answer << g;
    }
    EXPECT_EQ(count_of(r.report, "\nlnL(ntime:"), static_cast<int>(c.genes.size()));
    // The gene files are written whatever the answer.
    for (int g = 1; g <= 3; g++)
      EXPECT_TRUE(testing::file_exists(dir.file(format_text("Gene%d.seq", g))));
  }
}

// A gene beyond the last would leave nothing analysed: the run ends as failed.
TEST(GeneByGeneRun, AStartBeyondTheLastGeneEndsTheRun) {
  const GeneData d = gene_data();
  Options opt = testing::options(0);
  opt.push_back({"Mgene", "1"});
  TempDir dir;
  const GeneRun r = run_in(dir, opt, d.alignment(), d.tree_file(false), "4\n");
  EXPECT_EQ(r.result.status, 255);
  EXPECT_NE(r.result.out.find("\nerror: no gene 4 to start from.\nthe alignment has 3 genes: "
                              "answer 1 to 3\n"),
            std::string::npos)
      << r.result.out;
  // The failed status alone would not show that no gene was fitted before the run ended.
  EXPECT_EQ(count_of(r.report, "\nlnL(ntime:"), 0);
}

// A gene of no sites has nothing to analyse: the others are, and the run ends as failed.
TEST(GeneByGeneRun, AGeneOfNoSitesIsSaidAndTheOthersAnalysed) {
  Options opt = testing::options(0);
  opt.push_back({"Mgene", "1"});
  TempDir dir;
  // The line "G 2 0 8" gives gene 1 no sites and gene 2 all eight. The tree has no lengths, so the
  // start gene is the only answer needed.
  const GeneRun r = run_in(
      dir, opt, "4 8 G\nG 2 0 8\ns1  AAAACCCC\ns2  AAAACCCG\ns3  AAAGCCCC\ns4  AATACCCC\n",
      "4 1\n((s1,s2),s3,s4);\n", "1\n");
  EXPECT_EQ(r.result.status, 255);
  EXPECT_NE(r.result.out.find("\nGene 1 has no sites: nothing to analyse.\n"), std::string::npos)
      << r.result.out;
  // Gene 2 is fitted even though the status is 255.
  EXPECT_EQ(count_of(r.report, "\nlnL(ntime:"), 1);
  EXPECT_FALSE(gene_part(r.report, 2).empty());
}

TEST(GeneByGeneRun, SearchesEachGeneByStepwiseAddition) {
  const GeneData d = gene_data();
  Options opt = testing::options(3);
  opt.push_back({"Mgene", "1"});
  TempDir dir;
  // The search builds its own trees, so the tree file is left empty.
  const GeneRun r = run_in(dir, opt, d.alignment(), "", "1\n");
  ASSERT_EQ(r.result.status, 0) << r.result.out;
  for (int g = 1; g <= 3; g++) {
    const std::string part = gene_part(r.report, g);
    EXPECT_NE(part.find("\n\nHeuristic tree search by stepwise addition\n"), std::string::npos)
        << g;
    // The search starts from three of the seven species and adds the others one at a time: 7 - 3 =
    // 4.
    EXPECT_EQ(count_of(part, "\n\nAdded sp. "), 4) << g;
  }
}

}  // namespace
}  // namespace tavlik
