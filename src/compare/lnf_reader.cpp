/*
 * Parses the text file of site log-likelihoods in one forward pass over the stream. The header
 * check has to run first, since the tree reader continues from the position it leaves. A wrong
 * header ends the run, whereas a bad tree block is reported and returned as false, with the output
 * only partly filled.
 */
#include "compare/lnf_reader.h"

#include "base/allocation.h"
#include "base/fatal_error.h"

namespace tavlik {

namespace {

// Skips what is left of the current line (the expected count and the pattern's characters),
// however long it is.
void skip_line(std::FILE* f) {
  int c;
  do c = std::getc(f);
  while (c != '\n' && c != EOF);
}

}  // namespace

void read_lnf_header(std::FILE* lnf, int ntree, int ls, int npatt) {
  // A count that cannot be read stays -1, so a short header fails the comparisons below.
  int n[3] = {-1, -1, -1};
  for (int& v : n)
    if (std::fscanf(lnf, "%d", &v) != 1) break;
  if (n[0] != ntree) FatalError("rell: input data file strange.  Check.");
  if (n[1] != ls || n[2] != npatt) FatalError("rell: input data file incorrect.");
}

bool read_lnf_trees(std::FILE* lnf, int ntree, int npatt, std::FILE* console,
                    SiteLogLikelihoods& out) {
  out.ntree = ntree;
  out.npatt = npatt;
  assign_or_stop(out.values, static_cast<std::size_t>(ntree) * npatt, 0.0, "lnf_");
  for (int t = 0; t < ntree; t++) {
    std::fprintf(console, "\rReading tree # %d", t + 1);
    int number = 0;
    if (std::fscanf(lnf, "%d", &number) != 1 || number != t + 1) {
      std::fprintf(console, "\nerr: lnf, reading tree %d.", t + 1);
      return false;
    }
    for (int p = 0; p < npatt; p++) {
      int pattern = 0, weight = 0;
      double lnl = 0;
      if (std::fscanf(lnf, "%d", &pattern) != 1 || pattern != p + 1 ||
          std::fscanf(lnf, "%d%lf", &weight, &lnl) != 2) {
        std::fprintf(console, "\nlnf, patt %d.", p + 1);
        return false;
      }
      // With 3 trees, pattern 2 of tree 3 (p = 1, t = 2) goes to index 1 * 3 + 2 = 5.
      out.values[static_cast<std::size_t>(p) * ntree + t] = lnl;
      skip_line(lnf);
    }
  }
  std::fputc('\n', console);
  return true;
}

}  // namespace tavlik
