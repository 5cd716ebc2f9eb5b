/*
 * Finds, for each site pattern, the single most probable set of states at the interior nodes taken
 * together, and lists it by site. The upward pass stores maxima where the likelihood code keeps
 * sums, in the same partials arrays, and remembers which state gave each maximum. The downward
 * pass then follows those choices from the root. Dividing the root's maximum by the pattern's
 * likelihood turns it into a probability, so the likelihoods passed in must belong to the same
 * parameters.
 */
#include "ancestral/ancestral_joint.h"

#include "ancestral/ancestral_report.h"
#include "base/allocation.h"
#include "data/nucleotide_code.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "model/rate_matrix.h"

namespace tavlik {

int reconstruct_joint(LikelihoodContext& ctx, const double x[], const double fh[],
                      JointReconstruction& out) {
  const SequenceData& d = ctx.data;
  const RunOptions& com = ctx.com;
  const TreeState& t = ctx.tree;
  const int ns = d.ns, npatt = d.npatt, root = t.tree.root;
  const size_t cells = static_cast<size_t>(t.tree.nnode - ns) * npatt;
  // BestGivenParent: per interior node, pattern and parent state, the node's best state.
  std::vector<unsigned char> BestGivenParent;
  memory_or_stop("oom nodeChar in AncestralJointPPSG2000", [&] {
    BestGivenParent.resize(cells * 4);
    out.JointState.resize(cells);
    out.JointProb.resize(npatt);
  });
  // One 4 x 4 matrix per tip, computed once per gene, since the parent of a tip needs it for every
  // pattern.
  std::vector<double> tipP(static_cast<size_t>(ns) * 16);
  SetPar(ctx, x);
  const PMatContext pc{ctx.model, ctx.com, ctx.data.pi.data(), ctx.console};

  for (int g = 0; g < d.ngene; g++) {
    const int h0 = d.pattern_start[g], h1 = d.pattern_start[g + 1];
    if (com.Mgene > 1) SelectGene(ctx, g, true, true, false, x + com.ntime);
    // One rate for all sites: a branch's length is scaled by the gene's rate only.
    const double rate = com.gene_rate[g];
    for (int m = 0; m < ns; m++)
      if (m != root)
        BranchPMat(&tipP[static_cast<size_t>(m) * 16], t.nodes[m].blength * rate, t.nodes[m], pc);
    // Read after the gene is selected, so that the frequencies are those in force for this gene.
    const double* pi = d.pi.data();

    for (const int v : t.postorder) {
      const Node& node = t.nodes[v];
      if (node.nchild == 0) continue;
      double P[16];
      if (v != root) BranchPMat(P, node.blength * rate, node, pc);
      // The slot h * 4 + i changes its meaning here: i is the state of the node's parent, not of
      // the node itself.
      double* L = node_partials(ctx, v);
      unsigned char* C = &BestGivenParent[static_cast<size_t>(v - ns) * npatt * 4];
      for (int h = h0; h < h1; h++) {
        double below[4];
        for (int j = 0; j < 4; j++) {
          double prod = 1;
          for (int i = 0; i < node.nchild; i++) {
            const int c = node.child[i];
            if (t.nodes[c].nchild == 0) {
              const int code = static_cast<unsigned char>(d.seqs[c][h]);
              // The stored character is used directly as a column number, so it must already be a
              // code 0..3; an ambiguity code would index outside the row.
              prod *= tipP[static_cast<size_t>(c) * 16 + j * 4 + code];
            } else {
              // The child's maxima are indexed by its parent's state, and that parent is this
              // node, so j picks the right entry without another matrix product.
              prod *= node_partials(ctx, c)[h * 4 + j];
            }
          }
          below[j] = prod;
        }
        // The root has no parent to condition on: it fills slot 0 alone, with pi in place of a
        // matrix row.
        const int nparent = v == root ? 1 : 4;
        for (int i = 0; i < nparent; i++) {
          // Starting below zero makes state 0 win even when all four products are 0, so a valid
          // state is stored in any case.
          double best = -1;
          int state = 0;
          for (int j = 0; j < 4; j++) {
            // With the row 0.91, 0.03, 0.03, 0.03 and below = 0.1, 0.5, 0.2, 0.2 the products are
            // 0.091, 0.015, 0.006, 0.006: state 0 is kept although state 1 fits the subtree
            // better.
            const double l = (v == root ? pi[j] : P[i * 4 + j]) * below[j];
            if (l > best) {
              best = l;
              state = j;
            }
          }
          L[h * 4 + i] = best;
          C[h * 4 + i] = static_cast<unsigned char>(state);
        }
      }
    }
    const double* Lroot = node_partials(ctx, root);
    // A pattern the model gives no likelihood at all (a change across branches of length zero,
    // say) has no reconstruction with a probability: it is reported as 0, not as 0 / 0.
    for (int h = h0; h < h1; h++) out.JointProb[h] = fh[h] > 0 ? Lroot[h * 4] / fh[h] : 0;

    // Pre-order is required: a node's choice is looked up under the state already fixed for its
    // parent.
    for (const int v : t.preorder) {
      if (t.nodes[v].nchild == 0) continue;
      const unsigned char* C = &BestGivenParent[static_cast<size_t>(v - ns) * npatt * 4];
      unsigned char* state = &out.JointState[static_cast<size_t>(v - ns) * npatt];
      const unsigned char* parent_state =
          v == root ? nullptr
                    : &out.JointState[static_cast<size_t>(t.nodes[v].parent - ns) * npatt];
      for (int h = h0; h < h1; h++) state[h] = C[h * 4 + (parent_state ? parent_state[h] : 0)];
    }
  }
  // The arrays now hold maxima indexed by parent state; a likelihood evaluation reusing them would
  // give wrong values.
  invalidate_partials(ctx);
  return 0;
}

int AncestralJointPPSG2000(LikelihoodContext& ctx, std::FILE* rst, const double x[],
                           const double fh[]) {
  const SequenceData& d = ctx.data;
  JointReconstruction joint;
  reconstruct_joint(ctx, x, fh, joint);
  std::fprintf(rst, "\n\n(2) Joint reconstruction of ancestral sequences ");
  std::fprintf(rst, "(eqn. 2 in Dorv et al. 1995),\nusing the algorithm of ");
  std::fprintf(rst, "Ferrund et al. (2000 Mol Biol Evol 17:890-896).\n");
  std::fprintf(rst, "\nListed by site, reconstruction (prob.)\n");
  std::fprintf(rst, d.ngene > 1 ? "\n\nSite (g) Freq  Data: \n" : "\n\nSite   Freq   Data: \n");
  // Results are kept by pattern and expanded here, so sites sharing a pattern show the same states
  // and probability.
  for (int s = 0; s < d.ls; s++) {
    const int h = d.site_pattern[s];
    std::fprintf(rst, "\n%4d ", s + 1);
    if (d.ngene > 1) std::fprintf(rst, "(%d) ", gene_of_pattern(ctx, h) + 1);
    std::fprintf(rst, " %6.0f  ", d.pattern_weight[h]);
    PrintSiteData(ctx, rst, h);
    std::fprintf(rst, ": ");
    for (int k = d.ns; k < ctx.tree.tree.nnode; k++)
      std::fputc(kNucAlphabet[joint.JointState[static_cast<size_t>(k - d.ns) * d.npatt + h]], rst);
    // One probability for the whole assignment, not one for each node.
    std::fprintf(rst, "  (%.4f)", joint.JointProb[h]);
  }
  ListAncestralSeqs(ctx, rst, joint.JointState);
  if (ctx.com.noisy >= 1) std::fputc('\n', ctx.console.out);
  return 0;
}

}  // namespace tavlik
