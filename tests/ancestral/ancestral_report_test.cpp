// The reports of the reconstruction in "rst" (and "rst1"), and of the site rates in "rates":
// golden text of small cases whose probabilities are checked against the brute-force reference,
// and the variants: distributions, genes, codons, gaps at tips, three sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ancestral/ancestral_marginal.h"
#include "ancestral/ancestral_test_util.h"
#include "ancestral/site_rates.h"
#include "base/fatal_error.h"
#include "likelihood/likelihood.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::AncestralRun;
using testing::Columns;

/// A run on `tree` with every parameter given: branch lengths in branch order, then the
/// remaining values of x.
std::unique_ptr<AncestralRun> fixed_run(const char* tree, int ns, const Columns& cols, bool clean,
                                        int model, double alpha, const std::vector<double>& x) {
  // The settings below go in before testing::prepare, and the length of x is compared with com.np
  // only after it, because com.np depends on what is being estimated. A new setting that adds a
  // parameter belongs in this block, not after the call.
  auto r = testing::make_run(tree, ns, cols, clean, model);
  r->com.alpha = alpha;
  // A positive alpha is treated as a free parameter and takes one value of x, while alpha 0 means
  // one rate for all sites and takes none.
  r->com.fix_alpha = alpha > 0 ? 0 : 1;
  r->com.ncatG = 4;
  r->com.verbose = 1;
  testing::prepare(*r);
  // This is EXPECT and not ASSERT because the fatal form of a GoogleTest check needs a function
  // returning void. A wrong count is therefore reported, but the copy below still runs.
  EXPECT_EQ(static_cast<int>(x.size()), r->com.np);
  // After the branch lengths come the gene rates, then kappa, then alpha. For two genes under K80
  // with rate classes, {0.1, 0.2, 0.15, 0.05, 0.3, 1.5, 2.0, 0.5} is five lengths, one gene rate,
  // kappa and alpha.
  std::copy(x.begin(), x.end(), r->x.begin());
  return r;
}

/// What AncestralSeq writes to rst and rst1 (and shows on the console).
struct Written {
  // The helper for the file "rates" reuses this record: it puts the text of that file in rst and
  // leaves rst1 empty.
  std::string rst, rst1, console;
  // Return value of the reporting call; the tests expect 0 from a report that was carried out.
  int status = 0;
};

// Runs the whole report on temporary streams and returns their text, so that a test can compare
// strings. The run stays usable afterwards, and several tests evaluate its likelihood again to get
// the expected lnL.
Written reconstruct(AncestralRun& r) {
  Written w;
  std::FILE* rst = std::tmpfile();
  std::FILE* rst1 = std::tmpfile();
  std::FILE* shown = std::tmpfile();
  r.console.out = shown;
  w.status = AncestralSeq(*r.ctx, AncestralFiles{rst, rst1}, r.x.data());
  // The console goes back to the quiet stream before `shown` is closed; otherwise a later call on
  // the same run would write to a closed stream.
  r.console.out = r.quiet;
  // The streams are read while still open, since a file from std::tmpfile is deleted when it is
  // closed.
  w.rst = testing::slurp_stream(rst);
  w.rst1 = testing::slurp_stream(rst1);
  w.console = testing::slurp_stream(shown);
  for (std::FILE* f : {rst, rst1, shown}) std::fclose(f);
  return w;
}

/// `text` with every digit replaced by '#', to find lines whose numbers are checked elsewhere.
std::string digits_masked(std::string text) {
  // Each digit becomes one '#', so column widths survive: "0.961" turns into "#.###". Digits in
  // names are masked too, so a search pattern has to say "(t#)" for "(t1)".
  for (char& c : text)
    if (c >= '0' && c <= '9') c = '#';
  return text;
}

/// Occurrences of `what` in `text`.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after the last hit and not after its end, so overlapping
  // occurrences count separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

/// Columns (t1 t2 t3 t4): a constant one three times, changes on either side of the tree.
const Columns kSmall{
    {"TTTT", "TTCC", "CTCC", "AAGG", "GACT"}, {3, 1, 1, 2, 1}, {0, 5}, {0, 1, 0, 2, 3, 4, 0, 3}};

// The lengths follow the branch order 5..1, 5..2, 5..6, 6..3, 6..4, so the third value, 0.15,
// belongs to the interior branch and comes before those of t3 and t4. The last value is kappa.
std::unique_ptr<AncestralRun> small_run() {
  // K80, kappa 2; the root (node 5) joins t1, t2 and node 6, which joins t3 and t4.
  return fixed_run("(t1,t2,(t3,t4));", 4, kSmall, true, K80, 0, {0.1, 0.2, 0.15, 0.05, 0.3, 2.0});
}

// The eight sites are the five patterns of kSmall laid out by its site list, which is why sites 1,
// 3 and 7 carry the same line with frequency 3. Site 6 shows how changes are counted: the data are
// GACT and the nodes G and C, so 5..2 gives GA, 6..4 gives CT and 5..6 gives GC, three in all.
// Changing the data, the lengths or kappa in small_run means renewing this text.
const char* const kSmallRst =
    "\n"
    "Ancestral reconstruction by BASEML.\n"
    "\n"
    "(t1:0.100000, t2:0.200000, (t3:0.050000, t4:0.300000):0.150000);\n"
    "\n"
    "(12(34));\n"
    "\n"
    "   5..1     5..2     5..6     6..3     6..4  \n"
    "\n"
    "tree with node labels for Fennick's TreeView\n"
    "(1_t1:0.100000, 2_t2:0.200000, (3_t3:0.050000, 4_t4:0.300000) 6 :0.150000) 5 ;\n"
    "\n"
    "Nodes 5 to 6 are ancestral\n"
    "\n"
    "(1) Marginal reconstruction of ancestral sequences (eq. 4 in Dorv et al. 1995).\n"
    "    This algorithm is OK.\n"
    "\n"
    "\n"
    "Prob of best character at each node, listed by site \n"
    "\n"
    "Site   Freq   Data: \n"
    "\n"
    "   1      3   TTTT: T(0.999) T(1.000) \n"
    "   2      1   TTCC: T(0.938) C(0.953) \n"
    "   3      3   TTTT: T(0.999) T(1.000) \n"
    "   4      1   CTCC: C(0.961) C(0.998) \n"
    "   5      2   AAGG: A(0.938) G(0.953) \n"
    "   6      1   GACT: G(0.550) C(0.760) \n"
    "   7      3   TTTT: T(0.999) T(1.000) \n"
    "   8      2   AAGG: A(0.938) G(0.953) \n"
    "\n"
    "Summary of changes along branches.\n"
    "Check root for directions of change.\n"
    "Ignore branches/sites with alignment gaps?\n"
    "\n"
    "Branch 1:    5..1  (t1)\n"
    "\n"
    "\n"
    "\n"
    "Branch 2:    5..2  (t2)\n"
    "\n"
    "\t   4 C 0.961 -> T\n"
    "\t   6 G 0.550 -> A\n"
    "\n"
    "\n"
    "Branch 3:    5..6 \n"
    "\n"
    "\t   2 T 0.938 -> C 0.953\n"
    "\t   5 A 0.938 -> G 0.953\n"
    "\t   6 G 0.550 -> C 0.760\n"
    "\t   8 A 0.938 -> G 0.953\n"
    "\n"
    "\n"
    "Branch 4:    6..3  (t3)\n"
    "\n"
    "\n"
    "\n"
    "Branch 5:    6..4  (t4)\n"
    "\n"
    "\t   6 C 0.760 -> T\n"
    "\n"
    "\n"
    "\n"
    "\n"
    "List of extant and reconstructed sequences\n"
    "\n"
    "t1              TTTCAGTA\n"
    "t2              TTTTAATA\n"
    "t3              TCTCGCTG\n"
    "t4              TCTCGTTG\n"
    "node #5         TTTCAGTA\n"
    "node #6         TCTCGCTG\n"
    "\n"
    "\n"
    "Overall accuracy of the 2 ancestral sequences:\n"
    "   0.91540   0.95215\n"
    "for a site.\n"
    "\n"
    "   0.43530   0.65674\n"
    "for the sequence.\n"
    "\n"
    "\n"
    "Counts of changes at sites\n"
    "\n"
    "   1  (0)\n"
    "   2  TC (1)\n"
    "   3  (0)\n"
    "   4  CT (1)\n"
    "   5  AG (1)\n"
    "   6  GA CT GC (3)\n"
    "   7  (0)\n"
    "   8  AG (1)\n"
    "\n"
    "\n"
    "(2) Joint reconstruction of ancestral sequences (eqn. 2 in Dorv et al. 1995),\n"
    "using the algorithm of Ferrund et al. (2000 Mol Biol Evol 17:890-896).\n"
    "\n"
    "Listed by site, reconstruction (prob.)\n"
    "\n"
    "\n"
    "Site   Freq   Data: \n"
    "\n"
    "   1       3  TTTT: TT  (0.9991)\n"
    "   2       1  TTCC: TC  (0.8917)\n"
    "   3       3  TTTT: TT  (0.9991)\n"
    "   4       1  CTCC: CC  (0.9603)\n"
    "   5       2  AAGG: AG  (0.8917)\n"
    "   6       1  GACT: GC  (0.4061)\n"
    "   7       3  TTTT: TT  (0.9991)\n"
    "   8       2  AAGG: AG  (0.8917)\n"
    "\n"
    "\n"
    "List of extant and reconstructed sequences\n"
    "\n"
    "t1              TTTCAGTA\n"
    "t2              TTTTAATA\n"
    "t3              TCTCGCTG\n"
    "t4              TCTCGTTG\n"
    "node #5         TTTCAGTA\n"
    "node #6         TCTCGCTG\n"
    "\n";

/// The reference's values formatted as the report prints them.
struct SmallReference {
  // The blocks begin with a newline, the one that ends the line before them in the report, so they
  // can be joined directly to the heading above.
  std::string best_block, joint_block, accuracy_block;
};

// Builds the expected tables from the brute-force reference, without using any result of the
// reconstruction. The reference is worked out once per pattern and then looked up for each site.
SmallReference small_reference(const AncestralRun& r) {
  const testing::GeneModel model = testing::gene_model(r, r.x.data());
  const SequenceData& d = r.data;
  std::vector<testing::AncestralReference> ref;
  for (int h = 0; h < d.npatt; h++) ref.push_back(testing::reference_of(r, model, h));
  SmallReference out;
  // The site accuracies are sums and start at 0; the sequence accuracies are products and start at
  // 1.
  double site[2] = {0, 0}, seq[2] = {1, 1};
  for (int s = 0; s < d.ls; s++) {
    const int h = d.site_pattern[s];
    std::string data;
    // Clean data hold the bases as codes 0 to 3 in the order T, C, A, G, so the code indexes the
    // string directly. Ambiguous data could not be printed this way.
    for (int i = 0; i < d.ns; i++) data += "TCAG"[static_cast<int>(d.seqs[i][h])];
    out.best_block += format_text("\n%4d  %5.0f   %s: ", s + 1, d.pattern_weight[h], data.c_str());
    // The frequency column is one wider here than in the marginal table (%6.0f against %5.0f), so
    // the two row formats can't be shared.
    out.joint_block += format_text("\n%4d  %6.0f  %s: ", s + 1, d.pattern_weight[h], data.c_str());
    // With four tips at indices 0 to 3, indices 4 and 5 are the interior nodes printed as 5 and 6.
    for (int k = 4; k < 6; k++) {
      const auto& p = ref[h].posterior[k];
      // std::max_element returns the first of equal maxima, which agrees with the rule that ties
      // go to the earlier state in T, C, A, G order.
      const int best = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
      out.best_block += format_text("%c(%5.3f) ", "TCAG"[best], p[best]);
      out.joint_block += "TCAG"[ref[h].joint[k]];
    }
    out.joint_block += format_text("  (%.4f)", ref[h].joint_probability);
  }
  // This loop runs over patterns, not sites; the pattern weight makes each one count as often as
  // it occurs.
  for (int h = 0; h < d.npatt; h++)
    for (int k = 0; k < 2; k++) {
      const auto& p = ref[h].posterior[4 + k];
      const double top = *std::max_element(p.begin(), p.end());
      // Mean of the best probabilities over the sites. For node 5 the rounded values give (3 *
      // 0.999 + 0.938 + 0.961 + 2 * 0.938 + 0.550) / 8, about 0.915, as in the golden text.
      site[k] += d.pattern_weight[h] * top / d.ls;
      // Probability that the whole sequence is right, taking sites as independent: the best
      // probability is raised to the number of sites showing the pattern.
      seq[k] *= std::pow(top, d.pattern_weight[h]);
    }
  out.accuracy_block =
      format_text("\n %9.5f %9.5f\nfor a site.\n\n %9.5f %9.5f\nfor the sequence.\n", site[0],
                  site[1], seq[0], seq[1]);
  return out;
}

// The text is pinned twice: in full against the golden string, and table by table against the
// reference. An edit of the golden string that follows a wrong number would still fail the second
// check.
TEST(RstReport, GoldenTextOfASmallCase) {
  auto r = small_run();
  const Written w = reconstruct(*r);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.rst, kSmallRst);
  // Nothing is expected in rst1 here; the tests that set com.coding are the ones that look for
  // text in it.
  EXPECT_EQ(w.rst1, "");
  EXPECT_EQ(w.console, "");
  // The numbers of the text are the brute-force reference's.
  const SmallReference ref = small_reference(*r);
  // The heading before and the next section after the block are part of the search, so a missing
  // or an extra row makes it fail.
  EXPECT_NE(w.rst.find("listed by site \n\nSite   Freq   Data: \n" + ref.best_block +
                       "\n\nSummary of changes along branches.\n"),
            std::string::npos)
      << ref.best_block;
  EXPECT_NE(w.rst.find("reconstruction (prob.)\n\n\nSite   Freq   Data: \n" + ref.joint_block +
                       "\n\n\nList of extant"),
            std::string::npos)
      << ref.joint_block;
  EXPECT_NE(w.rst.find("ancestral sequences:" + ref.accuracy_block), std::string::npos)
      << ref.accuracy_block;
}

TEST(RstReport, DistributionsAtEveryNodeWithVerboseAboveOne) {
  auto r = small_run();
  // Overrides the 1 that fixed_run sets; the report picks the level up when it runs, so changing
  // it after prepare is enough.
  r->com.verbose = 2;
  const Written w = reconstruct(*r);
  EXPECT_NE(w.rst.find("\nProb distribs at nodes, those with p<0.0001 not listed\n"),
            std::string::npos);
  const testing::GeneModel model = testing::gene_model(*r, r->x.data());
  const SequenceData& d = r->data;
  for (int k = 4; k < 6; k++) {
    std::string block = format_text("\nProb distribution at node %d, by site\n", k + 1);
    // Here a blank line follows the heading and each row ends with its own newline, unlike the
    // blocks of small_reference, whose rows start with one.
    block += "\nSite   Freq   Data: \n\n";
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      const auto ref = testing::reference_of(*r, model, h);
      std::string data;
      for (int i = 0; i < d.ns; i++) data += "TCAG"[static_cast<int>(d.seqs[i][h])];
      block += format_text("%4d%7.0f   %s: ", s + 1, d.pattern_weight[h], data.c_str());
      // States at or below 0.0001 are left out of the row, so rows differ in length and a site may
      // list a single base.
      for (int j = 0; j < 4; j++)
        if (ref.posterior[k][j] > 0.0001)
          block += format_text("%c(%5.3f) ", "TCAG"[j], ref.posterior[k][j]);
      block += "\n";
    }
    EXPECT_NE(w.rst.find(block), std::string::npos) << block;
  }
  // The block of the first node comes before the best characters of all nodes.
  EXPECT_LT(w.rst.find("at node 5, by site"), w.rst.find("at node 6, by site"));
  EXPECT_LT(w.rst.find("at node 6, by site"), w.rst.find("Prob of best character"));
}

TEST(RstReport, SeveralGenesShowTheGeneOfEverySite) {
  // Patterns 0 and 1 belong to gene 1, patterns 2 and 3 to gene 2. The site list mixes them: site
  // 2 is pattern 2 (AAGG, gene 2) while site 3 is pattern 1 (TTCC, gene 1), so the gene shown must
  // come from the pattern and not from the position of the site.
  const Columns cols{{"TTTT", "TTCC", "AAGG", "GACT"}, {2, 1, 1, 1}, {0, 2, 4}, {0, 2, 1, 0, 3}};
  auto r =
      fixed_run("(t1,t2,(t3,t4));", 4, cols, true, K80, 0, {0.1, 0.2, 0.15, 0.05, 0.3, 1.5, 2.0});
  const Written w = reconstruct(*r);
  EXPECT_NE(w.rst.find("listed by site \n\nSite (g) Freq  Data: \n\n   1 (1)     2   TTTT: "),
            std::string::npos)
      << w.rst;
  EXPECT_NE(w.rst.find("\n   2 (2)     1   AAGG: "), std::string::npos);
  EXPECT_NE(w.rst.find("(prob.)\n\n\nSite (g) Freq  Data: \n\n   1 (1)       2  TTTT: "),
            std::string::npos);
  EXPECT_NE(w.rst.find("\n   5 (2)       1  GACT: "), std::string::npos);
}

TEST(RstReport, GapsAtTipsAreChangesAndOnlyTheMarginalReconstructionIsDone) {
  // Ambiguous data (cleandata 0): the gap of t1 at site 2 and the R of t4 at site 3.
  const Columns cols{{"TTTT", "-TCC", "AAGR"}, {2, 1, 1}, {0, 3}, {0, 1, 2, 0}};
  // `clean` is false because '-' and 'R' are not among the four bases; this also rules out the
  // joint reconstruction checked for below.
  auto r = fixed_run("(t1,t2,(t3,t4));", 4, cols, false, K80, 0, {0.1, 0.2, 0.15, 0.05, 0.3, 2.0});
  const Written w = reconstruct(*r);
  EXPECT_NE(w.rst.find("\nNodes 5 to 6 are ancestral\nUnreliable at sites with alignment gaps\n"),
            std::string::npos);
  // The probabilities are masked since this test is about which changes are listed, not about
  // their values.
  const std::string masked = digits_masked(w.rst);
  EXPECT_NE(masked.find("Branch #:    #..#  (t#)\n\n\t   # C #.### -> -\n\n"), std::string::npos)
      << w.rst;
  EXPECT_NE(masked.find("\t   # G #.### -> R\n"), std::string::npos) << w.rst;
  // A tip character that differs from its parent's state counts even when it is a gap or an
  // ambiguity code. At site 2 node 5 is C, so t1 gives C- and t2 gives CT; at site 3 the R of t4
  // gives GR and the branch 5..6 gives AG.
  EXPECT_NE(
      w.rst.find("Counts of changes at sites\n\n   1  (0)\n   2  C- CT (2)\n   3  GR AG (2)\n"),
      std::string::npos)
      << w.rst;
  // Pattern characters are shown as read.
  EXPECT_NE(w.rst.find("\n   2      1   -TCC: "), std::string::npos);
  EXPECT_NE(w.rst.find("t1              T-AT\n"), std::string::npos);
  EXPECT_EQ(w.rst.find("(2) Joint"), std::string::npos);
  EXPECT_NE(w.console.find("\a\nthink about counting changes for unclean data\n"),
            std::string::npos);
}

TEST(RstReport, ThreeSequencesGetTheMarginalReconstructionOnly) {
  // The site list is empty, so the sites follow the patterns in order, each repeated by its
  // weight: TTT, TTT, TTC, AGG. That is the order behind the expected node sequence TTTG.
  const Columns cols{{"TTT", "TTC", "AGG"}, {2, 1, 1}, {0, 3}, {}};
  auto r = fixed_run("(t1,t2,t3);", 3, cols, true, HKY85, 0, {0.1, 0.2, 0.3, 3.0});
  const Written w = reconstruct(*r);
  EXPECT_EQ(w.status, 0);
  EXPECT_NE(w.rst.find("\nNodes 4 to 4 are ancestral\n"), std::string::npos);
  EXPECT_NE(w.rst.find("(1) Marginal reconstruction"), std::string::npos);
  EXPECT_NE(w.rst.find("node #4         TTTG\n"), std::string::npos) << w.rst;
  // With a single interior node a joint assignment is just the state of that node, so a joint
  // table would repeat the marginal one.
  EXPECT_EQ(w.rst.find("(2) Joint"), std::string::npos);
}

TEST(RstReport, RateClassesAndVerboseZeroAreNotedAndLeaveOutTheJointReconstruction) {
  auto r = fixed_run("(t1,t2,(t3,t4));", 4, kSmall, true, K80, 0.5,
                     {0.1, 0.2, 0.15, 0.05, 0.3, 2.0, 0.5});
  // Level 0 brings the note about constant sites into rst, and noisy 1 brings the progress lines
  // to the console; both are checked below.
  r->com.verbose = 0;
  r->com.noisy = 1;
  const Written w = reconstruct(*r);
  EXPECT_NE(w.rst.find("are ancestral\nConstant sites not listed for verbose=0\n\n(1) Marginal"),
            std::string::npos);
  EXPECT_EQ(w.rst.find("(2) Joint"), std::string::npos);
  // Both nodes are expected to show the same lnL, since moving the root of a reversible model to
  // another node leaves the likelihood unchanged. evaluate_likelihood returns minus lnL, hence the
  // sign.
  EXPECT_EQ(w.console,
            "\nReconstructed ancestral states go into file rst.\n"
            "\nRates are variable among sites.\nOnly marginal reconstructions are implemented.\n"
            "\nMarginal reconstruction of ancestral sequences\n\n"
            "Node   5: lnL = " +
                format_text("%12.6f", -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np)) +
                "\nNode   6: lnL = " +
                format_text("%12.6f", -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np)) +
                "\n");
}

// ---- Coding data: amino acids and synonymous and nonsynonymous changes by codon. ----

TEST(RstReport, CodonsOfCleanData) {
  // t1, t2: TTT CCC; t3, t4: TTC CAC. On short branches the root (node 5) is TTT CCC and
  // node 6 TTC CAC: TTT -> TTC is synonymous (Phe), CCC -> CAC nonsynonymous (Pro -> His).
  const Columns cols{{"TTTT", "TTCC", "CCCC", "CCAA"}, {2, 1, 2, 1}, {0, 4}, {0, 0, 1, 2, 3, 2}};
  // Branches of 0.01 make the tip states decide the interior ones, so the expected codons can be
  // read off the data.
  auto r =
      fixed_run("(t1,t2,(t3,t4));", 4, cols, true, K80, 0, {0.01, 0.01, 0.01, 0.01, 0.01, 2.0});
  r->com.coding = 1;
  r->com.icode = 0;
  const Written w = reconstruct(*r);
  EXPECT_NE(w.rst.find("\nBest amino acids reconstructed from nucleotide model.\n"
                       "Prob at each node listed by amino acid (codon) site\n"
                       "(Please ignore if not relevant)\n\n"),
            std::string::npos);
  // The codons of the four tips come first, then the amino acids of nodes 5 and 6. Only the digits
  // are masked, so the letters are still checked.
  EXPECT_NE(digits_masked(w.rst).find("\n   #  TTT(F) TTT(F) TTC(F) TTC(F):  F (#.###) F (#.###)\n"
                                      "   #  CCC(P) CCC(P) CAC(H) CAC(H):  P (#.###) H (#.###)\n"),
            std::string::npos)
      << w.rst;
  EXPECT_NE(w.rst.find("\n\nChanges at sites (syn nonsyn).\n\n"
                       "   1  TTT.TTC  (1.0  0.0)\n"
                       "   2  CCC.CAC  (0.0  1.0)\n"),
            std::string::npos)
      << w.rst;
  // The same pairs of counts as in rst, one line per codon site.
  EXPECT_EQ(w.rst1,
            "syn and nonsyn changes at each site\n"
            "    1  1.0  0.0\n"
            "    2  0.0  1.0\n");
}

TEST(RstReport, CodonsWithAStopAndAGapAtATip) {
  // t5 has the stop codon TAA and the codon C-C; node 7 (t3, t4, t5) is TTC CAC.
  const Columns cols{
      {"TTTTT", "TTTTA", "TTCCA", "CCCCC", "CCAA-"}, {1, 1, 1, 2, 1}, {0, 5}, {0, 1, 2, 3, 4, 3}};
  // The clade of t3, t4 and t5 has three children, so the tree has six branches and x holds six
  // lengths before kappa.
  auto r = fixed_run("(t1,t2,(t3,t4,t5));", 5, cols, false, K80, 0,
                     {0.01, 0.01, 0.01, 0.01, 0.01, 0.01, 2.0});
  r->com.coding = 1;
  r->com.icode = 0;
  const Written w = reconstruct(*r);
  // TTC -> TAA: both paths end in a stop (0, 2); CAC -> C-C is listed and not counted.
  EXPECT_NE(w.rst.find("\n\nChanges at sites (syn nonsyn).\n\n"
                       "   1  TTC.TAA  TTT.TTC  (1.0  2.0)\n"
                       "   2  CAC.C-C  CCC.CAC  (0.0  1.0)\n"),
            std::string::npos)
      << w.rst;
  // A stop codon and a codon with a gap are both shown with '*' in place of an amino acid.
  EXPECT_NE(w.rst.find(" TTC(F) TAA(*): "), std::string::npos) << w.rst;
  EXPECT_NE(w.rst.find(" CAC(H) C-C(*): "), std::string::npos) << w.rst;
  EXPECT_NE(w.console.find("stop codon TAA\n"), std::string::npos) << w.console;
  EXPECT_NE(w.console.find("NG86: All paths are through stop codons..\n"), std::string::npos);
  EXPECT_EQ(w.rst1, "syn and nonsyn changes at each site\n    1  1.0  2.0\n    2  0.0  1.0\n");
}

// ---- The file "rates". ----

Written site_rates(AncestralRun& r) {
  // The counterpart of reconstruct() for SiteRates, with the same handling of the streams and the
  // console.
  Written w;
  std::FILE* f = std::tmpfile();
  std::FILE* shown = std::tmpfile();
  r.console.out = shown;
  w.status = SiteRates(*r.ctx, f, r.x.data(), r.com.np);
  r.console.out = r.quiet;
  w.rst = testing::slurp_stream(f);
  w.console = testing::slurp_stream(shown);
  std::fclose(f);
  std::fclose(shown);
  return w;
}

// The four rates average 1 under their equal weights. In the table, Nexp. is the pattern's
// probability times the number of sites: for TTTT, exp(-1.873) * 8 is about 1.23. The lnL line
// sums ln(f) over the sites, and the mean and variance of r^ also count each site once, so the
// mean is 10.32 / 8 = 1.29.
const char* const kSmallRates =
    "\n"
    "Estimated rates for sites from BASEML.\n"
    "(t1:0.100000, t2:0.200000, (t3:0.050000, t4:0.300000):0.150000);\n"
    "\n"
    "Frequencies and rates for categories (K=4)\n"
    "    0.250000    0.250000    0.250000    0.250000\n"
    "\n"
    "    0.033388    0.251916    0.820268    2.894428\n"
    "\n"
    "Site Freq  Data    ln(f)    Nexp.   Rates\n"
    "\n"
    "   1     3  TTTT   -1.873    1.23   0.433     1\n"
    "   2     1  TTCC   -5.122    0.05   1.588     4\n"
    "   3     3  TTTT   -1.873    1.23   0.433     1\n"
    "   4     1  CTCC   -4.932    0.06   1.512     3\n"
    "   5     2  AAGG   -5.122    0.05   1.588     4\n"
    "   6     1  GACT   -7.798    0.00   2.746     4\n"
    "   7     3  TTTT   -1.873    1.23   0.433     1\n"
    "   8     2  AAGG   -5.122    0.05   1.588     4\n"
    "\n"
    "lnL=    -33.715994\n"
    "\n"
    "mean(r^)=   1.2900  var(r^)=   0.5802\n"
    "Accuracy of rate prediction: corr(r^,r) =   0.5386\n";

TEST(RatesReport, GoldenTextOfASmallCase) {
  auto r = fixed_run("(t1,t2,(t3,t4));", 4, kSmall, true, K80, 0.5,
                     {0.1, 0.2, 0.15, 0.05, 0.3, 2.0, 0.5});
  r->com.noisy = 1;
  const Written w = site_rates(*r);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.rst, kSmallRates);
  const double lnL = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  EXPECT_EQ(w.console,
            "\nEstimated rates fo3r sites go into file rates\n" + format_text("lnL=%14.6f\n", lnL));
  // The table and the lnL line from the reference's per-class likelihoods.
  const testing::GeneModel model = testing::gene_model(*r, r->x.data());
  const SequenceData& d = r->data;
  // The data are one gene, so index 0 gives the class weights and rates for all sites.
  const auto w4 = model.weights(0), rates = model.rates(0);
  std::string table = "\nSite Freq  Data    ln(f)    Nexp.   Rates\n\n";
  for (int s = 0; s < d.ls; s++) {
    const int h = d.site_pattern[s];
    const auto f = testing::reference_of(*r, model, h).class_likelihood;
    double S = 0, R = 0;
    int best = 0;
    for (int k = 0; k < 4; k++) {
      // S collects the probability of the pattern over the classes and R the same sum weighted by
      // the rates, so R / S below is the posterior mean rate of the site.
      S += w4[k] * f[k];
      R += w4[k] * f[k] * rates[k];
      // The comparison is strict, so of equally probable classes the lower one is kept.
      if (w4[k] * f[k] > w4[best] * f[best]) best = k;
    }
    std::string data;
    for (int i = 0; i < d.ns; i++) data += "TCAG"[static_cast<int>(d.seqs[i][h])];
    // The class is printed from 1 and through a floating-point format, which is why 1.0 and not 1
    // is added to the index.
    table += format_text("%4d %5.0f  %s %8.3f%8.2f%8.3f%6.0f\n", s + 1, d.pattern_weight[h],
                         data.c_str(), std::log(S), S * d.ls, R / S, best + 1.0);
  }
  table += format_text("\nlnL=%14.6f\n", lnL);
  EXPECT_NE(w.rst.find(table), std::string::npos) << table;
}

// Sites of one pattern have one rate: their variance is 0, never printed as -0.0000 from
// the rounding of mean square minus squared mean.
TEST(RatesReport, EqualRatesHaveAVarianceOfZero) {
  // Whether rounding leaves a tiny negative difference depends on the number of sites, so a range
  // of lengths is tried.
  for (int ls = 1; ls <= 30; ls++) {
    SCOPED_TRACE(ls);
    // The site list is a vector of `ls` zeros, which assigns every site to pattern 0, and the
    // weight of that pattern is `ls` to match.
    const Columns one_pattern{{"TTCA"}, {static_cast<double>(ls)}, {0, 1}, std::vector<int>(ls)};
    auto r = fixed_run("(t1,t2,(t3,t4));", 4, one_pattern, true, K80, 0.5,
                       {0.1, 0.2, 0.15, 0.05, 0.3, 3.0, 0.5});
    const Written w = site_rates(*r);
    EXPECT_EQ(w.status, 0);
    // The spaces are part of the check: a minus sign would take the place of the last one, so
    // "-0.0000" doesn't match.
    EXPECT_NE(w.rst.find("  var(r^)=   0.0000\n"), std::string::npos) << w.rst;
  }
}

TEST(RatesReport, CorrelatedRatesAreListedSiteBySiteWithTheTransitionMatrix) {
  // fixed_run is not used because it sets four classes and calls prepare itself, whereas rho and
  // the three classes must be in place before that call.
  auto r = testing::make_run("(t1,t2,(t3,t4));", 4, kSmall, true, K80);
  r->com.alpha = 0.5;
  r->com.fix_alpha = 0;
  r->com.rho = 0.5;
  r->com.fix_rho = 0;
  r->com.ncatG = 3;
  testing::prepare(*r);
  // Five lengths, kappa, then alpha and rho. The last two are equal, so the test does not depend
  // on their order.
  const std::vector<double> x{0.1, 0.2, 0.15, 0.05, 0.3, 2.0, 0.5, 0.5};
  ASSERT_EQ(r->com.np, 8);
  std::copy(x.begin(), x.end(), r->x.begin());
  const Written w = site_rates(*r);
  EXPECT_NE(w.rst.find("\nTransition prob matrix over sites\n"), std::string::npos);
  // The matrix is taken from the run itself, so the check covers how its first row is printed, not
  // whether the values are right.
  const auto& MK = r->classes.MK;
  EXPECT_NE(w.rst.find(format_text("\n %8.4f %8.4f %8.4f\n", MK[0], MK[1], MK[2])),
            std::string::npos)
      << w.rst;
  // One row for each of the eight sites, repeated patterns included: with rates correlated along
  // the sequence, the rate of a site depends on its neighbours and not just on its pattern.
  EXPECT_EQ(count_of(digits_masked(w.rst), "\n   #     #  "), 8) << w.rst;
  // The heading has no ln(f) or Nexp. column in this form of the table.
  EXPECT_NE(w.rst.find("\nSite Freq  Data  Rates\n\n   1     3  TTTT "), std::string::npos);
  EXPECT_NE(w.rst.find(format_text("\nlnL=%14.6f\n\nmean(r^)=",
                                   -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np))),
            std::string::npos);
  EXPECT_EQ(w.rst.find("ignore Nexp"), std::string::npos);
}

TEST(RatesReport, SeveralGenesLeaveOutTheMeanAndWarnAboutNexp) {
  const Columns cols{{"TTTT", "TTCC", "AAGG", "GACT"}, {2, 1, 1, 1}, {0, 2, 4}, {0, 2, 1, 0, 3}};
  auto r = fixed_run("(t1,t2,(t3,t4));", 4, cols, true, K80, 0.5,
                     {0.1, 0.2, 0.15, 0.05, 0.3, 1.5, 2.0, 0.5});
  const Written w = site_rates(*r);
  const double lnL = -evaluate_likelihood(*r->ctx, r->x.data(), r->com.np);
  // Checking the end of the text also shows that no line with the mean and variance of the rates
  // follows lnL.
  EXPECT_TRUE(w.rst.ends_with("\n(With ambiguity or multigene data, ignore Nexp.)\n\nlnL=" +
                              format_text("%14.6f", lnL) + "\n"))
      << w.rst;
}

}  // namespace
}  // namespace tavlik
