#pragma once

#include <string>
#include <vector>

#include "compare/au_test.h"
#include "compare/replicate_statistics.h"
#include "compare/support/chain_messages.h"

namespace tavlik {

/// Everything the test stage found, by rank (here rank r is item r).
struct ChainResults {
  std::vector<int> items;    ///< item numbers by rank, from 0
  std::vector<double> stat;  ///< observed statistics
  bool has_bp = true, has_pp = true, has_mc = true, has_au = true;
  std::vector<double> bp, bp_se, pp;
  McTests mc;
  AuTestResults au;  ///< filled when has_au
};

/// The bit set of the groups present: 1 bp, 2 pp, 4 the MC group, 8 au.
int test_bits(const ChainResults& r);
/// The p-value columns of those groups: bp; pp; kh, sh, wkh, wsh; au, np.
int pvalue_columns(int bits);

/// Writes the p-value file (base + ".pv"): its type 1, the items, the statistics, the bit set
/// and the p-value, standard-error and AU detail (pf, rss, df, x, c, th) matrices.
void write_pv_file(ChainConsole& console, const std::string& base, const ChainResults& r);
/// Writes the confidence-limit file (base + ".ci"): items, statistics, levels and the AU and
/// naive limits with their standard errors and error indices.
void write_ci_file(ChainConsole& console, const std::string& base, const ChainResults& r);

/// " %6s" with the label, and " %7s" with "(se)" when standard errors are shown.
void print_label(ChainConsole& console, const char* label, bool show_se = false);
/// " %6.3f" with the value, and " (%5.3f)" with the standard error when they are shown.
void print_value(ChainConsole& console, double value, double se, bool show_se = false);
/// "." and a flush.
void print_progress_dot(ChainConsole& console);

}  // namespace tavlik
