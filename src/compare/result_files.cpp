/*
 * Writes the test results as labelled text records and formats values for the console. The p-value
 * file has no column names, so its bit set tells a reader which columns are there, and test_bits,
 * pvalue_columns and the fill order in write_pv_file have to agree. Both writers fetch an item's
 * row through the items list, so matrix rows follow rank.
 */
#include "compare/result_files.h"

#include "compare/support/file_names.h"
#include "compare/support/text_forms.h"

namespace tavlik {

int test_bits(const ChainResults& r) {
  return (r.has_bp ? 1 : 0) + (r.has_pp ? 2 : 0) + (r.has_mc ? 4 : 0) + (r.has_au ? 8 : 0);
}

// All groups together (15) give 1 + 1 + 4 + 2 = 8 columns; bp with the MC group (5) gives 5.
int pvalue_columns(int bits) {
  return (bits & 1 ? 1 : 0) + (bits & 2 ? 1 : 0) + (bits & 4 ? 4 : 0) + (bits & 8 ? 2 : 0);
}

void write_pv_file(ChainConsole& console, const std::string& base, const ChainResults& r) {
  const int m = static_cast<int>(r.items.size());
  const int bits = test_bits(r);
  const int ncol = pvalue_columns(bits);
  ChainMatrix pv(m, ncol), se(m, ncol), ax(m, r.has_au ? 6 : 0);
  for (int row = 0; row < m; row++) {
    const int i = r.items[row];
    int col = 0;
    // Fills the same column of both matrices and moves on without a bounds check, so the number of
    // calls per row must equal ncol.
    auto put = [&](double p, double e) {
      pv[row][col] = p;
      se[row][col] = e;
      col++;
    };
    if (r.has_bp) put(r.bp[i], r.bp_se[i]);
    // Posterior probabilities carry no standard error; the 0 keeps the columns of se in step with
    // pv.
    if (r.has_pp) put(r.pp[i], 0.0);
    if (r.has_mc) {
      put(r.mc.kh[i], r.mc.kh_se[i]);
      put(r.mc.sh[i], r.mc.sh_se[i]);
      put(r.mc.wkh[i], r.mc.wkh_se[i]);
      put(r.mc.wsh[i], r.mc.wsh_se[i]);
    }
    if (r.has_au) {
      put(r.au.au[i], r.au.au_se[i]);
      put(r.au.np[i], r.au.np_se[i]);
      const double details[6] = {r.au.pf[i], r.au.rss[i], r.au.df[i],
                                 r.au.x[i],  r.au.c[i],   r.au.th[i]};
      for (int k = 0; k < 6; k++) ax[row][k] = details[k];
    }
  }
  std::string name;
  FileHandle f = open_with_extension(base, ".pv", "w", &name);
  console.print("\n# writing %s", name.c_str());
  std::FILE* out = f.get();
  std::fprintf(out, "\n# ID:\n%d\n", 1);
  std::fprintf(out, "\n# ITEM:\n");
  write_ivec(out, r.items.data(), m);
  std::fprintf(out, "\n# STAT:\n");
  write_vec(out, r.stat.data(), m);
  std::fprintf(out, "\n# BIT:\n%d\n", bits);
  std::fprintf(out, "\n# PV:\n");
  write_mat(out, pv);
  std::fprintf(out, "\n# SE:\n");
  write_mat(out, se);
  std::fprintf(out, "\n# AX:\n");
  write_mat(out, ax);
}

// Reads the AU matrices without looking at has_au, so they must already be filled, with a row for
// every listed item and a column for every confidence level.
void write_ci_file(ChainConsole& console, const std::string& base, const ChainResults& r) {
  const int m = static_cast<int>(r.items.size());
  const int nlevels = static_cast<int>(kConfidenceLevels.size());
  // Rows in rank order.
  auto by_rank = [&](const ChainMatrix& by_item) {
    ChainMatrix out(m, nlevels);
    for (int row = 0; row < m; row++)
      for (int l = 0; l < nlevels; l++) out[row][l] = by_item[r.items[row]][l];
    return out;
  };
  std::string name;
  FileHandle f = open_with_extension(base, ".ci", "w", &name);
  console.print("\n# writing %s", name.c_str());
  std::FILE* out = f.get();
  std::fprintf(out, "\n# ITEM:\n");
  write_ivec(out, r.items.data(), m);
  std::fprintf(out, "\n# STAT:\n");
  write_vec(out, r.stat.data(), m);
  std::fprintf(out, "\n# ALPHA:\n");
  write_vec(out, kConfidenceLevels.data(), nlevels);
  const std::pair<const char*, const ChainMatrix*> records[] = {
      {"\n# CI:\n", &r.au.ci},   {"\n# SE:\n", &r.au.ci_se},   {"\n# EI:\n", &r.au.ci_ei},
      {"\n# CI0:\n", &r.au.ci0}, {"\n# SE0:\n", &r.au.ci0_se}, {"\n# EI0:\n", &r.au.ci0_ei}};
  for (const auto& [label, mat] : records) {
    std::fputs(label, out);
    write_mat(out, by_rank(*mat));
  }
}

// The widths match print_value: 7 characters for the label or value and 8 for the error part, so
// headings stand over their columns.
void print_label(ChainConsole& console, const char* label, bool show_se) {
  console.print(" %6s", label);
  if (show_se) console.print(" %7s", "(se)");
}

void print_value(ChainConsole& console, double value, double se, bool show_se) {
  console.print(" %6.3f", value);
  if (show_se) console.print(" (%5.3f)", se);
}

void print_progress_dot(ChainConsole& console) {
  console.print(".");
  // A dot ends no line, so a buffered stream could hold it back until much later.
  console.flush();
}

}  // namespace tavlik
