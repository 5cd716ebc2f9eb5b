// Runs of the built program on the same alignment written in every layout the reader accepts,
// and on an alignment of more sequences than the program used to hold.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "e2e/evaluation_reference.h"
#include "support/matrix_exponential.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::ColumnLikelihood;
using testing::FitBlock;
using testing::read_file;
using testing::RefTree;
using testing::run_tavlik;
using testing::RunResult;
using testing::TempDir;
using testing::write_file;

using Options = std::vector<std::pair<std::string, std::string>>;

// The alignment in the interleaved layout, blocks of `width` sites; `letter` after the numbers.
std::string interleaved(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                        size_t width, const std::string& letter) {
  std::string text =
      std::to_string(seqs.size()) + " " + std::to_string(seqs[0].size()) + letter + "\n";
  for (size_t from = 0; from < seqs[0].size(); from += width) {
    if (from > 0) text += "\n";
    for (size_t i = 0; i < seqs.size(); i++)
      text += (from == 0 ? names[i] + "  " : std::string()) + seqs[i].substr(from, width) + "\n";
  }
  return text;
}

// The alignment interleaved in two blocks, the second with each site followed by `pad` blanks:
// lines far longer than the reader's pieces, which must not count as lines of their own.
std::string padded_interleaved(const std::vector<std::string>& names,
                               const std::vector<std::string>& seqs, size_t first, size_t pad) {
  std::string text = std::to_string(seqs.size()) + " " + std::to_string(seqs[0].size()) + " I\n";
  for (size_t i = 0; i < seqs.size(); i++) text += names[i] + "  " + seqs[i].substr(0, first) + "\n";
  text += "\n";
  for (const std::string& s : seqs) {
    for (size_t h = first; h < s.size(); h++) text += s[h] + std::string(pad, ' ');
    text += "\n";
  }
  return text;
}

// The alignment as FASTA, lines of `width` sites, each name followed by `description`, line ends
// `eol`, in lower case when asked.
std::string fasta(const std::vector<std::string>& names, const std::vector<std::string>& seqs,
                  size_t width, const std::string& description, const std::string& eol,
                  bool lower) {
  std::string text;
  for (size_t i = 0; i < seqs.size(); i++) {
    text += ">" + names[i] + description + eol;
    for (size_t from = 0; from < seqs[i].size(); from += width) {
      std::string line = seqs[i].substr(from, width);
      if (lower)
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      text += line + eol;
    }
  }
  return text;
}

// A report without its line of elapsed time.
std::string without_time(const std::string& report) {
  const size_t at = report.find("\n\nTime used: ");
  return at == std::string::npos ? report : report.substr(0, at);
}

struct Layout {
  const char* label;
  std::string text;
  bool note;  // the console says the file was read as interleaved
};

TEST(AlignmentLayouts, FastaAndUnmarkedInterleavedGiveTheSameAnalysis) {
  const int ns = 7, ls = 230;
  std::mt19937 rng(77);
  const RefTree tree = testing::random_tree(ns, 0.03, 0.3, rng, {3});
  const std::vector<std::string> names = {"Arvo", "Bint", "Cello_mitochondrion", "D4", "E.coli",
                                          "Fyn",  "Gar"};
  std::vector<std::string> seqs =
      testing::simulate_hky85_gamma(tree, ls, 4, 0.5, {0.22, 0.28, 0.3, 0.2}, rng);
  // Gaps and ambiguities, so that the tip vectors of data with ambiguities are used too.
  seqs[1].replace(10, 6, "------");
  seqs[3][40] = 'N';
  seqs[5][41] = 'R';

  const std::vector<Layout> layouts = {
      {"sequential", testing::sequential_alignment(names, seqs), false},
      {"interleaved_marked", interleaved(names, seqs, 60, " I"), false},
      {"interleaved_unmarked", interleaved(names, seqs, 60, ""), true},
      {"fasta", fasta(names, seqs, 70, "", "\n", false), false},
      {"interleaved_lines_over_10000_characters", padded_interleaved(names, seqs, 10, 50), false},
      {"fasta_described_lower_crlf", fasta(names, seqs, 61, "  sampled 2019", "\r\n", true), false},
  };
  const Options options = {
      {"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"},
      {"noisy", "0"},         {"verbose", "1"},       {"runmode", "0"},
      {"model", "4"},         {"kappa", "2"},         {"fix_alpha", "0"},
      {"alpha", "0.3"},       {"ncatG", "4"},         {"nthreads", "1"}};
  struct Outcome {
    std::string report, lnf, console;
  };
  std::vector<Outcome> outcomes;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.label);
    TempDir dir;
    write_file(dir.file("tavlik.ctl"), testing::control_file(options));
    write_file(dir.file("seq.nuc"), layout.text);
    write_file(dir.file("tree.trees"), testing::tree_text(tree, names, false) + "\n");
    const RunResult r = run_tavlik(dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    outcomes.push_back(
        {without_time(read_file(dir.file("out.txt"))), read_file(dir.file("lnf")), r.out});
    const std::string note =
        "\nThe header has no layout letter and the sites do not read one sequence after another";
    EXPECT_EQ(r.out.find(note) != std::string::npos, layout.note);
  }
  // The report holds the alignment as read, its patterns, the fit and the lnL of every pattern.
  FitBlock fit;
  ASSERT_TRUE(testing::parse_fit(outcomes[0].report, 1, fit)) << outcomes[0].report;
  EXPECT_EQ(fit.np, 2 * ns - 3 + 2);
  EXPECT_NE(outcomes[0].report.find("\nCello_mitochondrion   "), std::string::npos);
  for (size_t k = 1; k < layouts.size(); k++) {
    SCOPED_TRACE(layouts[k].label);
    EXPECT_EQ(outcomes[k].report, outcomes[0].report);
    EXPECT_EQ(outcomes[k].lnf, outcomes[0].lnf);
  }
}

// Files saved by editors that start them with a UTF-8 byte-order mark read as without it: the
// control file, the alignment in two layouts, the tree file and the initial values.
TEST(AlignmentLayouts, AByteOrderMarkBeforeAnyInputIsSkipped) {
  const std::vector<std::string> names = {"Arvo", "Bint", "Cello", "Dun"};
  const std::vector<std::string> seqs = {"ACGTACGTACGTAAGT", "ACGTACGTACCTAAGT",
                                         "ACGAACGTTCGTAGGT", "ACGAACTTTCGAAGGA"};
  const std::string mark = "\xEF\xBB\xBF";
  const Options options = {{"seqfile", "seq.nuc"}, {"outfile", "out.txt"},
                           {"treefile", "tree.trees"}, {"model", "1"},
                           {"kappa", "2"},           {"nthreads", "1"}};
  for (const bool as_fasta : {false, true}) {
    SCOPED_TRACE(as_fasta ? "fasta" : "sequential");
    std::string report[2];
    for (int marked = 0; marked < 2; marked++) {
      const std::string m = marked ? mark : "";
      TempDir dir;
      write_file(dir.file("tavlik.ctl"), m + testing::control_file(options));
      write_file(dir.file("seq.nuc"), m + (as_fasta ? fasta(names, seqs, 8, "", "\n", false)
                                                   : testing::sequential_alignment(names, seqs)));
      write_file(dir.file("tree.trees"), m + "4 1\n((Arvo,Bint),Cello,Dun);\n");
      write_file(dir.file("in.tavlik"), m + "0.1 0.1 0.1 0.1 0.1 3\n");
      const RunResult r = run_tavlik(dir.path());
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("Reading initials/paras from file"), std::string::npos) << r.out;
      report[marked] = without_time(read_file(dir.file("out.txt")));
    }
    EXPECT_NE(report[0].find("lnL(ntime:  5  np:  6)"), std::string::npos) << report[0];
    EXPECT_EQ(report[1], report[0]);
  }
}

TEST(ManySequences, SixHundredSequencesAreEvaluatedAsTheReferenceDoes) {
  // More sequences than the 500 a data set used to be limited to; fixed branch lengths, kappa and
  // alpha, so that the lnL is the likelihood of the simulating model itself.
  const int ns = 600, ls = 60;
  std::mt19937 rng(600);
  const RefTree tree = testing::random_tree(ns, 0.01, 0.08, rng, {3});
  const auto names = testing::numbered_names(ns);
  const std::vector<std::string> seqs =
      testing::simulate_hky85_gamma(tree, ls, 4, 0.5, {0.22, 0.28, 0.3, 0.2}, rng);
  TempDir dir;
  const Options options = {
      {"seqfile", "seq.nuc"}, {"outfile", "out.txt"}, {"treefile", "tree.trees"},
      {"noisy", "0"},         {"verbose", "0"},       {"runmode", "0"},
      {"model", "4"},         {"fix_kappa", "1"},     {"kappa", "4"},
      {"alpha", "0.5"},       {"ncatG", "4"},         {"nthreads", "1"}};
  write_file(dir.file("tavlik.ctl"), testing::control_file(options));
  write_file(dir.file("seq.nuc"), fasta(names, seqs, 60, "", "\n", false));
  write_file(dir.file("tree.trees"), testing::tree_text(tree, names, true) + "\n");
  const RunResult r = run_tavlik(dir.path(), "", "2\n");  // the tree's lengths, fixed
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
  FitBlock fit;
  const std::string report = read_file(dir.file("out.txt"));
  ASSERT_TRUE(testing::parse_fit(report, 1, fit)) << report.substr(0, 2000);
  EXPECT_EQ(fit.ntime, 0);
  EXPECT_EQ(fit.np, 0);
  const auto model =
      testing::reference_model(testing::kHKY85, {4}, testing::base_frequencies(seqs));
  ColumnLikelihood reference(tree, model, testing::discrete_gamma_rates(0.5, 4));
  EXPECT_NEAR(fit.lnL, reference.alignment(seqs), 1e-6);
  // Every pairwise distance is in the report: the last row holds 599 of them.
  EXPECT_NE(report.find("\ns600        "), std::string::npos);
}

}  // namespace
}  // namespace tavlik
