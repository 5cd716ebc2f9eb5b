/*
 * Splits a marked alignment into one file per gene, narrows a compressed data set to a single
 * gene, and checks that both ways lead to the same data. Alignments are built as text with a mark
 * per site, read through ReadSeq, and written out as Gene1.seq, Gene2.seq and so on in a temporary
 * working directory. The gene files are then read back as data sets of their own and compared with
 * the original sites or with the narrowed view, down to the log-likelihood. Two tests make a gene
 * file impossible to create or to fill and catch the end of the run.
 */
#include "driver/gene_by_gene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "data/sequence_reader.h"
#include "data/site_patterns.h"
#include "driver/driver_test_util.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "support/model_run.h"
#include "support/phylo_reference.h"

namespace tavlik {
namespace {

using testing::CapturedConsole;
using testing::catch_exit;
using testing::read_file;
using testing::stream_with;
using testing::WorkDir;

// Reads the one data set of `text`.
SequenceData read_alignment(const std::string& text, RunOptions& com, const Console& console) {
  SequenceData data;
  std::FILE* in = stream_with(text);
  // The options are passed by reference, so a caller that reads several alignments with one object
  // carries along whatever the reader leaves in it.
  ReadSeq(com, data, console, nullptr, in);
  std::fclose(in);
  return data;
}

// A sequential alignment with a gene mark for every site (genes < 10).
std::string marked_alignment(const std::vector<std::string>& names,
                             const std::vector<std::string>& seqs, const std::string& marks,
                             int ngene) {
  // Three names with ten sites in three genes give the lines "3 10 G", "G 3" and then the ten
  // marks, one digit per site.
  std::string text = format_text("%d %zu G\nG %d\n%s\n", static_cast<int>(names.size()),
                                 seqs[0].size(), ngene, marks.c_str());
  for (size_t i = 0; i < names.size(); i++) text += names[i] + "  " + seqs[i] + "\n";
  return text;
}

// The characters of `seq` at the sites whose mark is `mark`.
std::string sites_of(const std::string& seq, const std::string& marks, char mark) {
  // With marks 1213121332 and mark '1', sites 1, 3, 5 and 7 of ACGTACGTAC are taken, giving AGAG.
  std::string out;
  for (size_t h = 0; h < seq.size(); h++)
    if (marks[h] == mark) out.push_back(seq[h]);
  return out;
}

TEST(SplitGenesToFiles, WritesEachGenesSitesInSiteOrder) {
  const std::vector<std::string> names{"alpha", "a_name_of_22_letters__", "gamma"};
  const std::vector<std::string> seqs{"ACGTACGTAC", "ACGTTCGTAA", "AC-TACNTAC"};
  // Gene 1 has sites 1, 3, 5, 7, gene 2 has 2, 6, 10 and gene 3 has 4, 8, 9, so no gene is one
  // unbroken run of sites.
  const std::string marks = "1213121332";
  WorkDir work;
  CapturedConsole cc;
  RunOptions com;
  const SequenceData data =
      read_alignment(marked_alignment(names, seqs, marks, 3), com, cc.console);
  SplitGenesToFiles(data, cc.console);
  EXPECT_EQ(cc.text(),
            "Separating sites in genes into different files.\n\n\n"
            "4 sites in gene 1 go to file Gene1.seq\n"
            "3 sites in gene 2 go to file Gene2.seq\n"
            "3 sites in gene 3 go to file Gene3.seq\n");
  // Names in 20 columns and two blanks; a longer name keeps the two blanks.
  EXPECT_EQ(read_file(work.file("Gene1.seq")),
            "       3       4\n"
            "alpha" +
                std::string(17, ' ') + "AGAG\n" +
                "a_name_of_22_letters__  AGTG\n"
                "gamma" +
                std::string(17, ' ') + "A-AN\n");
  // Each file reads back as its gene's alignment.
  for (int g = 0; g < 3; g++) {
    // Fresh options for each gene, so that nothing left by an earlier read decides how this file
    // is read.
    RunOptions gcom;
    const SequenceData gene =
        read_alignment(read_file(work.file(format_text("Gene%d.seq", g + 1))), gcom, cc.console);
    ASSERT_EQ(gene.ns, 3);
    EXPECT_EQ(gene.ngene, 1);
    EXPECT_EQ(gene.seq_names, names);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ(gene.seqs[i], sites_of(seqs[i], marks, static_cast<char>('1' + g))) << g << i;
  }
}

TEST(SplitGenesToFiles, GeneFilesHoldOnlyTheSitesKeptByCleaning) {
  const std::vector<std::string> names{"s1", "s2", "s3", "s4"};
  const std::vector<std::string> seqs{"ACGTACGT", "ACG-ACGT", "ACGTACNT", "ACGTAAGT"};
  WorkDir work;
  CapturedConsole cc;
  RunOptions com;
  com.cleandata = 1;
  const SequenceData data =
      read_alignment(marked_alignment(names, seqs, "11112222", 2), com, cc.console);
  ASSERT_EQ(data.ls, 6);  // sites 4 and 7 removed
  SplitGenesToFiles(data, cc.console);
  // Two-letter names need 20 blanks to fill the 22 columns before the sites.
  const std::string pad(20, ' ');
  EXPECT_EQ(read_file(work.file("Gene1.seq")), "       4       3\ns1" + pad + "ACG\ns2" + pad +
                                                   "ACG\ns3" + pad + "ACG\ns4" + pad + "ACG\n");
  // Of sites 5 to 8 only 5, 6 and 8 are left, so s4 with AAGT gives AAT.
  EXPECT_EQ(read_file(work.file("Gene2.seq")), "       4       3\ns1" + pad + "ACT\ns2" + pad +
                                                   "ACT\ns3" + pad + "ACT\ns4" + pad + "AAT\n");
}

TEST(SplitGenesToFiles, AFileThatCannotBeCreatedEndsTheRun) {
  WorkDir work;
  CapturedConsole cc;
  RunOptions com;
  const SequenceData data =
      read_alignment(marked_alignment({"a", "b"}, {"ACGT", "ACGA"}, "1122", 2), com, cc.console);
  // A directory that already has the name makes opening the file for writing fail, whatever the
  // user's permissions.
  std::filesystem::create_directory(work.file("Gene2.seq"));
  const testing::Ending e = catch_exit([&] { SplitGenesToFiles(data, cc.console); });
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.message, "file creation err.");
}

TEST(SplitGenesToFiles, AFailedWriteEndsTheRunWithTheFilesName) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  WorkDir work;
  CapturedConsole cc;
  RunOptions com;
  const SequenceData data =
      read_alignment(marked_alignment({"a", "b"}, {"ACGT", "ACGA"}, "1122", 2), com, cc.console);
  // Opening through the link succeeds and only writing fails. Output this short can sit in the
  // stream's buffer, so the error may appear no earlier than the flush or close.
  std::filesystem::create_symlink("/dev/full", work.file("Gene2.seq"));
  const testing::Ending e = catch_exit([&] { SplitGenesToFiles(data, cc.console); });
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.message, "cannot write Gene2.seq: No space left on device");
}

// The view of a gene is what the gene's sites make as a data set of their own, and its
// likelihood is the same.
TEST(NarrowToGene, EqualsTheGenesSitesCompressedAlone) {
  const int ns = 6, ls = 240;
  // A fixed seed, so that a failure can be repeated with the same random numbers.
  std::mt19937 rng(17);
  const testing::RefTree tree = testing::random_tree(ns, 0.05, 0.4, rng, {3});
  const auto names = testing::numbered_names(ns);
  const double pi[4] = {0.3, 0.2, 0.2, 0.3};
  const auto bases = testing::simulate_alignment(
      tree, ls, pi,
      [](int, double t, double P[16]) {
        // JC69 in closed form.
        for (int i = 0; i < 16; i++) P[i] = 0.25 - 0.25 * std::exp(-4.0 / 3 * t);
        // Indexes 0, 5, 10 and 15 are the diagonal of the 4 by 4 matrix. Each row sums to 1, as
        // three entries lose 0.25 of the exponential and the diagonal gains 0.75.
        for (int i = 0; i < 4; i++) P[i * 5] = 0.25 + 0.75 * std::exp(-4.0 / 3 * t);
      },
      [](std::mt19937&) { return 1.0; }, rng);
  std::vector<std::string> seqs(ns, std::string(ls, 'T'));
  // The simulated bases are numbers 0 to 3 in the order T, C, A, G.
  for (int i = 0; i < ns; i++)
    for (int h = 0; h < ls; h++) seqs[i][h] = "TCAG"[bases[i][h]];
  std::string marks;
  // Marks cycle 1, 2, 3 but skip one step every 13 sites: h = 12 gives mark 1 and h = 13 gives 92
  // % 3 = 2, mark 3. The genes are thus interleaved without a plain period of three.
  for (int h = 0; h < ls; h++) marks.push_back(static_cast<char>('1' + (h * 7 + h / 13) % 3));
  // An ambiguity in every gene, so that each gene read alone is kept as it is (cleandata 0).
  for (char g : {'1', '2', '3'}) seqs[2][marks.find(g)] = 'N';

  WorkDir work;
  CapturedConsole cc;
  RunOptions com;
  com.model = HKY85;
  SequenceData whole = read_alignment(marked_alignment(names, seqs, marks, 3), com, cc.console);
  // The gene files are written from the data as read, before Initialize works on them; the views
  // below are taken afterwards.
  SplitGenesToFiles(whole, cc.console);
  Initialize(com, whole, cc.console, nullptr);

  for (int g = 0; g < 3; g++) {
    SequenceData view;
    narrow_to_gene(whole, g, view);
    RunOptions alone_com;
    alone_com.model = HKY85;
    SequenceData alone = read_alignment(read_file(work.file(format_text("Gene%d.seq", g + 1))),
                                        alone_com, cc.console);
    Initialize(alone_com, alone, cc.console, nullptr);
    EXPECT_EQ(view.ns, alone.ns);
    EXPECT_EQ(view.ls, alone.ls);
    EXPECT_EQ(view.ngene, 1);
    EXPECT_EQ(view.npatt, alone.npatt) << g;
    EXPECT_EQ(view.pattern_start[1], alone.pattern_start[1]);
    EXPECT_EQ(view.lgene[0], alone.lgene[0]);
    EXPECT_EQ(view.seqs, alone.seqs) << g;
    // The weights read alone may be followed by unused entries, so only the first npatt count. The
    // view's vector must have exactly that length, since vectors of different sizes are unequal.
    EXPECT_EQ(std::vector<double>(alone.pattern_weight.begin(),
                                  alone.pattern_weight.begin() + alone.npatt),
              view.pattern_weight);
    EXPECT_EQ(view.site_pattern, alone.site_pattern);
    // Frequencies are floating-point results and get a rounding margin, while the counts and
    // weights above must agree exactly.
    for (int b = 0; b < 4; b++) EXPECT_NEAR(view.pi[b], alone.pi[b], 1e-15);

    // The same tree and values on both.
    double lnL[2] = {0, 0};
    SequenceData* both[2] = {&view, &alone};
    for (int k = 0; k < 2; k++) {
      testing::ModelRun run;
      run.com.model = HKY85;
      run.com.kappa = 3;
      // Each gene holds an N, so the tips must be treated as possibly ambiguous.
      run.com.cleandata = 0;
      run.com.nthreads = 1;
      run.data = *both[k];
      testing::attach_tree(run, testing::tree_text(tree, names, false));
      AssignPartials(*run.ctx);
      TipPartials(*run.ctx);
      int from_file = 0;
      InitParams(*run.ctx, run.x.data(), &from_file);
      // Set after InitParams, which is handed the same array. The first ntime values become 0.05,
      // 0.06, 0.07 and so on, and the one after them is 3.
      for (int b = 0; b < run.com.ntime; b++) run.x[b] = 0.05 + 0.01 * b;
      run.x[run.com.ntime] = 3;
      // The function returns the negative log-likelihood, hence the sign.
      lnL[k] = -evaluate_likelihood(*run.ctx, run.x.data(), run.com.np);
    }
    EXPECT_NEAR(lnL[0], lnL[1], 1e-8) << g;
    // Both entries start at 0, so without this check two values that were never computed would
    // pass as equal.
    EXPECT_LT(lnL[0], 0);
  }
}

}  // namespace
}  // namespace tavlik
