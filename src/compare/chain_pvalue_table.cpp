// Stage 4 of the multiscale chain: the table of p-values, and the AU and weighted SH columns of
// the comparison table.
#include <vector>

#include "compare/multiscale_chain.h"
#include "compare/result_files.h"
#include "compare/support/file_names.h"
#include "compare/support/text_forms.h"

namespace tavlik {
namespace {

constexpr const char* kRevision = "skarn 1.0 (tavlik): table of p-values";

}  // namespace

// Reads the blocks of the .pv file in their stored order, prints one line per item and appends the
// exported values to `pvalues`, which may be null.
void run_pvalue_table_stage(ChainConsole& console, const std::string& base, std::FILE* pvalues) {
  console.print("\n# %s", kRevision);
  std::string name;
  FileHandle f = open_with_extension(base, ".pv", "r", &name);
  console.print("\n# reading %s", name.c_str());
  if (read_int(f.get()) != 1) terminate_with_message("wrong file type");
  int m = 0;
  const std::vector<int> items = read_ivec(f.get(), m);
  // The item list fixes m; the blocks that follow are read with that size.
  int nstat = m;
  const std::vector<double> stat = read_vec(f.get(), nstat);
  const int bits = read_int(f.get());
  const int ncol = pvalue_columns(bits);
  int rows = m, cols = ncol;
  const ChainMatrix pv = read_mat(f.get(), rows, cols);
  // The sizes are passed by reference and can come back changed, so they are set again before the
  // next matrix.
  rows = m, cols = ncol;
  // Neither this matrix nor the next reaches the table; this one has to be read to get to the
  // block behind it.
  const ChainMatrix se = read_mat(f.get(), rows, cols);
  rows = m, cols = bits & 8 ? 6 : 0;
  const ChainMatrix ax = read_mat(f.get(), rows, cols);
  (void)se;
  (void)ax;
  f.close();

  // Columns are packed in the order bp, pp, the four of the mc group, au, and absent groups take
  // no room. With bits = 15, bp is column 0, pp 1, mc 2 to 5 and au 6; without pp the later ones
  // move down by one.
  const bool bp = bits & 1, pp = bits & 2, mc = bits & 4, au = bits & 8;
  int col = 0;
  const int bp_col = bp ? col++ : -1;
  const int pp_col = pp ? col++ : -1;
  const int mc_col = mc ? col : -1;
  if (mc) col += 4;
  const int au_col = au ? col : -1;

  console.print("\n# %4s %4s %6s", "rank", "item", "obs");
  if (au) {
    print_label(console, "au");
    print_label(console, "np");
  }
  console.print(" |");
  if (bp) print_label(console, "bp");
  if (pp) print_label(console, "pp");
  if (mc)
    for (const char* label : {"kh", "sh", "wkh", "wsh"}) print_label(console, label);
  console.print(" |");

  auto export_value = [&](double v) {
    if (!pvalues) return;
    std::fprintf(pvalues, "%7.3f\t", v);
    std::fflush(pvalues);
  };
  for (int row = 0; row < m; row++) {
    const double* p = ncol > 0 ? pv[row] : nullptr;
    console.print("\n# %4d %4d %6.1f", row + 1, items[row] + 1, stat[row]);
    if (au) {
      print_value(console, p[au_col], 0);
      console.print("*");
      // The star marks on the console the value that is exported, as the dollar sign does for wsh
      // below; the AU value comes first in the export.
      export_value(p[au_col]);
      print_value(console, p[au_col + 1], 0);
    }
    console.print(" |");
    if (bp) print_value(console, p[bp_col], 0);
    if (pp) print_value(console, p[pp_col], 0);
    if (mc) {
      for (int k = 0; k < 4; k++) print_value(console, p[mc_col + k], 0);
      console.print("$");
      export_value(p[mc_col + 3]);
    }
    console.print(" |");
  }
  console.print("\n");
  console.print("\nskarn terminated normally!\n");
  console.flush();
}

}  // namespace tavlik
