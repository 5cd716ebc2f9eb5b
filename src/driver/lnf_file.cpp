/*
 * Writes the per-pattern log-likelihoods as text: one header, then for each tree its number and
 * pattern lines, with an unknown tree count filled in at the end.
 */
#include "driver/lnf_file.h"

#include <cmath>

#include "likelihood/likelihood.h"

namespace tavlik {

void write_lnf_header(std::FILE* f, int ntree, int ls, int npatt) {
  std::fprintf(f, "%6d %6d %6d\n", ntree, ls, npatt);
}

void write_lnf_tree(std::FILE* f, int itree) {
  std::fprintf(f, "\n\n%2d\n", itree + 1);
}

void write_lnf_patterns(std::FILE* f, const LikelihoodContext& lk,
                        std::span<const double> site_lnL) {
  const SequenceData& d = lk.data;
  const char* format = lk.layout.function == LikelihoodFunction::kLfun
                           ? "\n%6d %6.0f %12.6f %9.2f "
                           : "\n%6d %6.0f %12.6f %9.2f  ";
  for (int h = 0; h < d.npatt; h++) {
    const double w = d.pattern_weight[h];
    if (w == 0) continue;
    const double lh = site_lnL[h];
    // With ls = 1000, a log-likelihood of -6.907755 gives an expected count of about 1.00.
    std::fprintf(f, format, h + 1, w, lh, std::exp(lh) * d.ls);
    PrintSiteData(lk, f, h);
  }
}

void rewrite_lnf_tree_count(std::FILE* f, int ntree) {
  std::fflush(f);
  std::rewind(f);
  // Six characters replace six, so ls and npatt after them stay intact.
  std::fprintf(f, "%6d", ntree);
  std::fseek(f, 0, SEEK_END);
}

}  // namespace tavlik
