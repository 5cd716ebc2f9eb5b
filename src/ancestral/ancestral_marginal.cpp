/*
 * Finds, for each interior node of the tree, how probable the four nucleotides are at every site
 * pattern given the data, and reports the best ones in the rst file. AncestralSeq runs first: it
 * installs x, writes the trees and computes the site likelihoods fh, which serve below as divisor
 * and as cross-check. reconstruct_marginal then roots the tree at each interior node in turn,
 * because the partials at the root times the base frequencies give that node's distribution, and
 * puts the old root back. One NodeProb buffer serves all nodes, so its contents are condensed or
 * printed before the next node overwrites them.
 */
#include "ancestral/ancestral_marginal.h"

#include <algorithm>
#include <cmath>

#include "ancestral/ancestral_joint.h"
#include "base/allocation.h"
#include "base/fatal_error.h"
#include "data/genetic_code.h"
#include "data/nucleotide_code.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "numeric/matrix_print.h"
#include "tree/reroot.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

/// Posterior distributions below this are not listed.
constexpr double kListedProb = 0.0001;

/// The first state with the largest of the four values; only values above 0 count (state 0
/// with probability 0 when none is).
void best_of(const double p[4], unsigned char& state, double& prob) {
  state = 0;
  prob = 0;
  // The strict comparison keeps the earlier state on a tie: 0.4, 0.4, 0.1, 0.1 gives state 0 with
  // 0.4.
  for (int j = 0; j < 4; j++)
    if (p[j] > prob) {
      state = static_cast<unsigned char>(j);
      prob = p[j];
    }
}

/// Installs gene g's values for a pass over its patterns, as the site likelihoods do.
void select_gene(LikelihoodContext& ctx, int g, const double x[]) {
  // The model parameters follow the first ntime entries of x. The flag says whether rate classes
  // are in use.
  select_gene_values(ctx, g, ctx.com.alpha != 0, x + ctx.com.ntime);
}

/// NodeProb of the current root k without rate classes; returns the log-likelihood.
double root_distribution(LikelihoodContext& ctx, const double x[], const double fh[], int k,
                         std::vector<double>& NodeProb) {
  const SequenceData& d = ctx.data;
  double lnL = 0;
  // The partials depend on the rate, so it is set before the first NodePartials call.
  ctx.classes.current_rate = 1;  // one rate for all sites
  for (int g = 0; g < d.ngene; g++) {
    select_gene(ctx, g, x);
    // The partials are computed for the patterns of gene g while that gene's values are installed,
    // so this call has to stay between select_gene and the reading of L.
    NodePartials(ctx, k, g);
    const double* L = node_partials(ctx, k);
    const double* pi = d.pi.data();
    for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
      double M = 0;
      for (int j = 0; j < 4; j++) {
        const double p = L[h * 4 + j] * pi[j];
        // Joint probability of data and state over probability of the data, which is the posterior
        // of state j. The four values add up to 1 only if fh was computed at the same x.
        NodeProb[h * 4 + j] = p / fh[h];
        M += p;
      }
      // M has to reproduce the site likelihood passed in, whichever node is the root. The
      // tolerance is relative for small values and capped for large ones: M = 1e-5 allows a
      // difference of 1e-8, and from M = 1e-3 upwards it stays at 1e-6.
      if (std::fabs(M - fh[h]) > std::min(0.001 * M, 1e-6)) FatalError("err: fh 1?");
      // A pattern of no likelihood counts at the likelihood's floor, as in the fit.
      lnL += d.pattern_weight[h] * std::log(M > 0 ? M : kZeroLikelihood);
    }
  }
  return lnL;
}

/// NodeProb of the current root k mixed over the rate classes; returns the log-likelihood.
double root_distribution_classes(LikelihoodContext& ctx, const double x[], const double fh[], int k,
                                 std::vector<double>& NodeProb, std::vector<double>& class_sum) {
  const SequenceData& d = ctx.data;
  // class_sum is cleared here, but NodeProb is not: it is added to below, so the caller must hand
  // it over zeroed for every node.
  std::fill(class_sum.begin(), class_sum.end(), 0.0);
  for (int g = 0; g < d.ngene; g++) {
    select_gene(ctx, g, x);
    for (int r = 0; r < ctx.com.ncatG; r++) {
      // Each class has its own rate and thus its own partials, so the class is selected before
      // NodePartials runs.
      SelectRateClass(ctx, r);
      NodePartials(ctx, k, g);
      const double* L = node_partials(ctx, k);
      const double* pi = d.pi.data();
      const double f = ctx.classes.freqK[r];
      for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
        double M = 0;
        for (int j = 0; j < 4; j++) {
          // The class proportion f weights the term, so that the sum over classes is the mixture.
          // With two classes of proportion 0.5 and likelihoods 0.002 and 0.004, class_sum becomes
          // 0.003.
          const double p = L[h * 4 + j] * pi[j] * f;
          NodeProb[h * 4 + j] += p;
          M += p;
        }
        class_sum[h] += M;
      }
    }
  }
  double lnL = 0;
  for (int h = 0; h < d.npatt; h++) {
    double sum = 0;
    for (int j = 0; j < 4; j++) {
      // The division waits until all classes are added, since fh is the likelihood of the whole
      // mixture and not of one class.
      NodeProb[h * 4 + j] /= fh[h];
      sum += NodeProb[h * 4 + j];
    }
    // Two checks on the same totals: the posteriors must add up to 1 within 1e-5, and the mixture
    // likelihood must match fh within 1e-6. The second is absolute, so for very small likelihoods
    // the first is the sharper one.
    if (std::fabs(1 - sum) > 1e-5) FatalError("Err: sum!=1");
    if (std::fabs(class_sum[h] - fh[h]) > 1e-6) FatalError("err: fh 2?");
    lnL += d.pattern_weight[h] * std::log(class_sum[h] > 0 ? class_sum[h] : kZeroLikelihood);
  }
  return lnL;
}

/// The best amino acid of every codon site at interior node k from its NodeProb.
void best_amino_acids(const LikelihoodContext& ctx, const std::array<int, 64>& code, int k,
                      const std::vector<double>& NodeProb, MarginalReconstruction& out) {
  const SequenceData& d = ctx.data;
  for (int c = 0; c < out.ncodon; c++) {
    // The three positions of codon c are sites 3c to 3c + 2, and each is looked up through its
    // pattern because NodeProb is stored by pattern.
    const double* p1 = &NodeProb[static_cast<size_t>(d.site_pattern[3 * c]) * 4];
    const double* p2 = &NodeProb[static_cast<size_t>(d.site_pattern[3 * c + 1]) * 4];
    const double* p3 = &NodeProb[static_cast<size_t>(d.site_pattern[3 * c + 2]) * 4];
    double aa[20] = {}, stop = 0;
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        for (int l = 0; l < 4; l++) {
          // The positions are taken as independent, as in the nucleotide model, so a codon's
          // probability is the product of its three nucleotide posteriors.
          const double P = p1[i] * p2[j] * p3[l];
          // The nucleotide codes are read as base-4 digits, the first position being the highest:
          // codes 2, 0, 1 give entry 33. A negative entry marks a stop codon, whose probability is
          // collected apart.
          const int a = code[static_cast<size_t>(16 * i + 4 * j + l)];
          (a < 0 ? stop : aa[a]) += P;
        }
    // Stop codons are excluded by conditioning: with 0.1 on stops, E is 0.9, and a best amino acid
    // of 0.72 is reported as 0.72 / 0.9 = 0.8. When everything falls on stops, the probability is
    // reported as 0.
    const double E = 1 - stop;
    double sum = 0;
    int best = 0;
    for (int a = 0; a < 20; a++) {
      sum += aa[a];
      if (aa[a] > aa[best]) best = a;
    }
    // Amino acids and stops together must account for all 64 codons, so this fails if the
    // posteriors of a position do not add up to 1.
    if (std::fabs(E - sum) > 1e-6) FatalError("AncestralMarginal strange?");
    // One row of ncodon entries per interior node, in node order; print_amino_acids reads the same
    // layout.
    const size_t at = static_cast<size_t>(k - d.ns) * out.ncodon + c;
    out.best_aa[at] = static_cast<unsigned char>(best);
    out.best_aa_prob[at] = E > 0 ? aa[best] / E : 0;
  }
}

// The gene column is announced only when there are several genes.
const char* site_header(const LikelihoodContext& ctx) {
  return ctx.data.ngene > 1 ? "Site (g) Freq  Data: \n" : "Site   Freq   Data: \n";
}

/// Verbose > 1: the distribution at node k, site by site.
void print_distribution(const LikelihoodContext& ctx, std::FILE* rst, int k,
                        const double* NodeProb) {
  const SequenceData& d = ctx.data;
  std::fprintf(rst, "\nProb distribution at node %d, by site\n", k + 1);
  std::fprintf(rst, "\n%s\n", site_header(ctx));
  for (int s = 0; s < d.ls; s++) {
    // Sites are listed in alignment order, and those sharing a pattern print the same
    // distribution. The frequency column is the weight of the pattern.
    const int h = d.site_pattern[s];
    std::fprintf(rst, "%4d%7.0f   ", s + 1, d.pattern_weight[h]);
    PrintSiteData(ctx, rst, h);
    std::fprintf(rst, ": ");
    for (int j = 0; j < 4; j++)
      if (NodeProb[h * 4 + j] > kListedProb)
        std::fprintf(rst, "%c(%5.3f) ", kNucAlphabet[j], NodeProb[h * 4 + j]);
    std::fputc('\n', rst);
  }
}

/// The observed codon of sequence i at codon site c, as characters.
void observed_codon(const LikelihoodContext& ctx, int i, int c, char codon[4]) {
  // Sequences are tips and their characters come from the data, so no reconstructed states are
  // passed. Callers must keep i below ns.
  static constexpr std::span<const unsigned char> kNoStates;
  for (int p = 0; p < 3; p++)
    codon[p] = node_character(ctx, kNoStates, i, ctx.data.site_pattern[3 * c + p]);
  codon[3] = '\0';
}

// Writes one line per codon site: the observed codon and its translation for each sequence, then
// the best amino acid and its probability for each interior node.
void print_amino_acids(const LikelihoodContext& ctx, std::FILE* rst,
                       const MarginalReconstruction& m) {
  const SequenceData& d = ctx.data;
  std::fprintf(rst, "\nBest amino acids reconstructed from nucleotide model.\n");
  std::fprintf(rst, "Prob at each node listed by amino acid (codon) site\n");
  std::fprintf(rst, "(Please ignore if not relevant)\n\n");
  for (int c = 0; c < m.ncodon; c++) {
    std::fprintf(rst, "%4d ", c + 1);
    for (int i = 0; i < d.ns; i++) {
      char codon[4], name[4];
      observed_codon(ctx, i, c, codon);
      int aa = 0;
      TranslateCodon(codon, name, ctx.com.icode, aa, ctx.console);
      std::fprintf(rst, " %s(%c)", codon, kAminoAcidLetters[aa]);
    }
    std::fprintf(rst, ": ");
    for (int k = 0; k < m.ninterior; k++) {
      const size_t at = static_cast<size_t>(k) * m.ncodon + c;
      std::fprintf(rst, " %1c (%5.3f)", kAminoAcidLetters[m.best_aa[at]], m.best_aa_prob[at]);
    }
    std::fputc('\n', rst);
  }
}

// Writes one line per site with the observed data and the best nucleotide at each interior node.
// The results are stored by pattern, so each site is mapped to its pattern h first.
void print_best_characters(const LikelihoodContext& ctx, std::FILE* rst,
                           const MarginalReconstruction& m) {
  const SequenceData& d = ctx.data;
  std::fprintf(rst, "\n\nProb of best character at each node, listed by site ");
  std::fprintf(rst, "\n\n%s", site_header(ctx));
  for (int s = 0; s < d.ls; s++) {
    const int h = d.site_pattern[s];
    std::fprintf(rst, "\n%4d ", s + 1);
    if (d.ngene > 1) std::fprintf(rst, "(%d)", gene_of_pattern(ctx, h) + 1);
    std::fprintf(rst, " %5.0f   ", d.pattern_weight[h]);
    PrintSiteData(ctx, rst, h);
    std::fprintf(rst, ": ");
    for (int k = 0; k < m.ninterior; k++) {
      const size_t at = static_cast<size_t>(k) * d.npatt + h;
      std::fprintf(rst, "%c(%5.3f) ", kNucAlphabet[m.BestState[at]], m.BestProb[at]);
    }
  }
}

// Lists, for each branch, the sites where the best states at its two ends differ. These are single
// best guesses per node, so a change is only as certain as the probabilities printed beside it.
void print_branch_changes(const LikelihoodContext& ctx, std::FILE* rst,
                          const MarginalReconstruction& m) {
  const SequenceData& d = ctx.data;
  const Tree& tree = ctx.tree.tree;
  std::fprintf(rst, "\n\nSummary of changes along branches.\n");
  std::fprintf(rst, "Check root for directions of change.\n");
  std::fprintf(rst, "Ignore branches/sites with alignment gaps?\n");
  for (int b = 0; b < tree.nbranch; b++) {
    const int p = tree.branch_nodes[b][0], c = tree.branch_nodes[b][1];
    std::fprintf(rst, "\nBranch %d:%5d..%-2d", b + 1, p + 1, c + 1);
    if (c < d.ns)
      std::fprintf(rst, " (%s)\n\n", d.seq_names[c].c_str());
    else
      std::fprintf(rst, "\n\n");
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      const char from = node_character(ctx, m.BestState, p, h);
      const char to = node_character(ctx, m.BestState, c, h);
      if (from == to) continue;
      // The upper end p of a branch is an interior node, so p - ns is a valid row. The lower end
      // may be a sequence, which has no row in BestProb and is printed without a probability.
      const double pp = m.BestProb[static_cast<size_t>(p - d.ns) * d.npatt + h];
      std::fprintf(rst, "\t%4d ", s + 1);
      if (c < d.ns)
        std::fprintf(rst, "%c %.3f -> %1c\n", from, pp, to);
      else
        std::fprintf(rst, "%c %.3f -> %1c %.3f\n", from, pp, to,
                     m.BestProb[static_cast<size_t>(c - d.ns) * d.npatt + h]);
    }
    std::fputc('\n', rst);
  }
}

}  // namespace

// Returns -1 with out untouched when scaling is in use, since the partials are read here without
// scale factors. node_visit gets a pointer into the shared buffer, valid in content only until the
// next node is processed.
int reconstruct_marginal(LikelihoodContext& ctx, const double x[], const double fh[],
                         MarginalReconstruction& out,
                         FunctionRef<void(int k, const double* NodeProb)> node_visit) {
  if (ctx.store.nscale > 0) return -1;
  const SequenceData& d = ctx.data;
  const RunOptions& com = ctx.com;
  TreeState& t = ctx.tree;
  const int ns = d.ns, npatt = d.npatt, nn = t.tree.nnode;
  out = MarginalReconstruction{};
  out.ninterior = nn - ns;
  const size_t cells = static_cast<size_t>(out.ninterior) * npatt;
  std::vector<double> NodeProb, class_sum;
  resize_or_stop(NodeProb, static_cast<size_t>(npatt) * 4, "oom pnode");
  resize_or_stop(out.BestState, cells, "oom pnode");
  resize_or_stop(out.BestProb, cells, "oom pnode");
  if (com.alpha != 0) resize_or_stop(class_sum, npatt, "oom pnode");
  // Amino acids are derived only for coding data whose length is a multiple of 3; otherwise ncodon
  // and the amino acid tables keep their defaults.
  out.codon_mode = com.coding && d.ls % 3 == 0;
  const std::array<int, 64>* code = nullptr;
  if (out.codon_mode) {
    code = &genetic_code(com.icode);
    out.ncodon = d.ls / 3;
    resize_or_stop(out.best_aa, static_cast<size_t>(out.ninterior) * out.ncodon, "oom pbestAA");
    resize_or_stop(out.best_aa_prob, static_cast<size_t>(out.ninterior) * out.ncodon,
                   "oom pbestAA");
  }
  if (SetPar(ctx, x) != 0) std::fprintf(ctx.console.out, "par err.");

  // Re-rooting gives the root length and mark -1; the old root gets its own back at the end.
  const int old_root = t.tree.root;
  const double root_blength = t.nodes[old_root].blength;
  const int root_mark = t.nodes[old_root].mark;
  const double root_kappa = t.nodes[old_root].node_kappa;
  // Handed to MoveRootTo for the nodes it passes. Under method 1 partials can be kept between
  // evaluations, so interior nodes are flagged as out of date.
  const auto on_path = [&](int v) {
    if (com.method == 1 && t.nodes[v].nchild > 0) ctx.store.still_valid[v] = 0;
  };
  for (int k = ns; k < nn; k++) {
    // Needed for each node because the rate-class version accumulates into this buffer.
    std::fill(NodeProb.begin(), NodeProb.end(), 0.0);
    if (com.noisy >= 1) std::fprintf(ctx.console.out, "Node %3d: ", k + 1);
    MoveRootTo(t, k, com.nhomo == 2, on_path);
    invalidate_partials(ctx);
    // Every pass recomputes the log-likelihood and the value of the last node stays; they agree up
    // to the tolerances of the checks against fh.
    out.lnL = com.alpha == 0 ? root_distribution(ctx, x, fh, k, NodeProb)
                             : root_distribution_classes(ctx, x, fh, k, NodeProb, class_sum);
    const size_t row = static_cast<size_t>(k - ns) * npatt;
    for (int h = 0; h < npatt; h++)
      best_of(&NodeProb[static_cast<size_t>(h) * 4], out.BestState[row + h], out.BestProb[row + h]);
    if (com.noisy >= 1) std::fprintf(ctx.console.out, "lnL = %12.6f\n", out.lnL);
    if (node_visit) node_visit(k, NodeProb.data());
    if (out.codon_mode) best_amino_acids(ctx, *code, k, NodeProb, out);
  }
  // The last pass leaves the root at node nn - 1. The move comes before the three assignments,
  // because re-rooting would overwrite the restored values.
  MoveRootTo(t, old_root, com.nhomo == 2, on_path);
  t.nodes[old_root].blength = root_blength;
  t.nodes[old_root].mark = root_mark;
  t.nodes[old_root].node_kappa = root_kappa;
  invalidate_partials(ctx);

  // Starting values of a sum and a product. For 4 sites in patterns of weight 3 and 1 with best
  // probabilities 0.9 and 0.8, the accuracy per site is (2.7 + 0.8) / 4 = 0.875, and for the whole
  // sequence 0.9^3 * 0.8 = 0.583.
  out.site_accuracy.assign(out.ninterior, 0.0);
  out.sequence_accuracy.assign(out.ninterior, 1.0);
  for (int k = 0; k < out.ninterior; k++)
    for (int h = 0; h < npatt; h++) {
      const double p = out.BestProb[static_cast<size_t>(k) * npatt + h];
      const double w = d.pattern_weight[h];
      out.site_accuracy[k] += w * p / d.ls;
      out.sequence_accuracy[k] *= std::pow(p, w);
    }
  return 0;
}

int AncestralMarginal(LikelihoodContext& ctx, const AncestralFiles& files, const double x[],
                      const double fh[]) {
  std::FILE* rst = files.rst;
  if (ctx.store.nscale > 0) {
    std::fprintf(ctx.console.out, "Ancestral: not implemented with scaling.");
    return -1;
  }
  if (ctx.com.noisy >= 1)
    std::fprintf(ctx.console.out, "\nMarginal reconstruction of ancestral sequences\n\n");
  std::fprintf(rst, "\n(1) Marginal reconstruction of ancestral sequences ");
  std::fprintf(rst, "(eq. 4 in Dorv et al. 1995).\n    This algorithm is OK.\n");
  const bool distributions = ctx.com.verbose > 1;
  if (distributions)
    std::fprintf(rst, "\nProb distribs at nodes, those with p<%.4f not listed\n", kListedProb);

  MarginalReconstruction m;
  // The distributions are printed from within the pass, so they precede the tables below. The
  // return value needs no test: scaling, its only failure, has been turned away above.
  reconstruct_marginal(ctx, x, fh, m, [&](int k, const double* NodeProb) {
    if (distributions) print_distribution(ctx, rst, k, NodeProb);
  });
  if (m.codon_mode) print_amino_acids(ctx, rst, m);
  print_best_characters(ctx, rst, m);
  print_branch_changes(ctx, rst, m);
  ListAncestralSeqs(ctx, rst, m.BestState);
  std::fprintf(rst, "\n\nOverall accuracy of the %d ancestral sequences:", m.ninterior);
  PrintMatrixWD(rst, m.site_accuracy.data(), 1, m.ninterior, 9, 5);
  std::fprintf(rst, "for a site.\n");
  PrintMatrixWD(rst, m.sequence_accuracy.data(), 1, m.ninterior, 9, 5);
  std::fprintf(rst, "for the sequence.\n");
  CountSiteChanges(ctx, files, m.BestState);
  return 0;
}

int AncestralSeq(LikelihoodContext& ctx, const AncestralFiles& files, const double x[]) {
  const RunOptions& com = ctx.com;
  const SequenceData& d = ctx.data;
  const TreeState& t = ctx.tree;
  std::FILE* con = ctx.console.out;
  std::FILE* rst = files.rst;
  if (ctx.store.nscale > 0) {
    std::fprintf(con, "\nAncestralSeq with scaling, not done yet.");
    return -1;
  }
  if (t.tree.nnode == d.ns) {
    std::fprintf(con, "\nNo ancestral nodes to reconstruct..\n");
    return 0;
  }
  if (com.noisy >= 1) std::fprintf(con, "\nReconstructed ancestral states go into file rst.\n");
  // The tree is written with the branch lengths of x.
  SetPar(ctx, x);

  TreeWriteOptions options;
  options.noisy = com.noisy;
  std::fprintf(rst, "\nAncestral reconstruction by %sML.\n", "BASE");
  std::fputc('\n', rst);
  WriteTree(rst, t, d.seq_names, true, true, options);
  std::fprintf(rst, "\n\n");
  WriteTree(rst, t, d.seq_names, false, false, options);
  std::fprintf(rst, "\n\n");
  PrintBranches(rst, t.tree);
  std::fputc('\n', rst);
  std::fprintf(rst, "\ntree with node labels for Fennick's TreeView\n");
  TreeWriteOptions labelled = options;
  labelled.node_label = true;
  WriteTree(rst, t, d.seq_names, true, true, labelled);
  std::fputc('\n', rst);
  std::fprintf(rst, "\nNodes %d to %d are ancestral\n", d.ns + 1, t.tree.nnode);

  std::vector<double> fh;
  resize_or_stop(fh, d.npatt, "oom fhs");
  double minus_lnL = 0;
  // Computed once with the original root; both reconstructions use these values, which is why the
  // marginal one has to restore the tree.
  SiteLikelihoods(ctx, x, &minus_lnL, fh.data());
  if (com.alpha != 0) {
    std::fprintf(con, "\nRates are variable among sites.\n");
    std::fprintf(con, "Only marginal reconstructions are implemented.\n");
  }
  if (com.verbose == 0) std::fprintf(rst, "Constant sites not listed for verbose=0\n");
  if (com.cleandata == 0) std::fprintf(rst, "Unreliable at sites with alignment gaps\n");
  AncestralMarginal(ctx, files, x, fh.data());
  std::fflush(rst);
  // The joint reconstruction needs one rate and clean data. It is also skipped for a single
  // interior node, where it would equal the marginal one: 3 sequences and 4 nodes give 4 < 4,
  // which is false.
  if (com.alpha == 0 && d.ns + 1 < t.tree.nnode && com.cleandata == 1)
    AncestralJointPPSG2000(ctx, rst, x, fh.data());
  std::fputc('\n', rst);
  // The joint pass overwrites the interior partials, so later evaluations must not reuse them.
  invalidate_partials(ctx);
  return 0;
}

}  // namespace tavlik
