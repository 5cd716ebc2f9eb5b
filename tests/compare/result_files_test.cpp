/*
 * Checks the text files written from a ChainResults and the printers for table cells. three_items
 * supplies the shared results. The .pv tests write them to a temporary directory and read them
 * back through the text readers, while the .ci and printer tests compare the text itself. The
 * readers move forward through one stream, so they must be called in the order of the records: ID,
 * items, statistics, bit set, p-values, standard errors, AU details.
 */
#include "compare/result_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "compare/chain_test_util.h"
#include "compare/support/file_names.h"
#include "compare/support/text_forms.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

// Results of three items with values that need all nine digits.
ChainResults three_items() {
  ChainResults r;
  r.items = {0, 1, 2};
  r.stat = {-1.234567891, 1.234567891, 20.5};
  // With base 0.5 this gives 0.623456789, 0.1666... and 0.0714...: one value that nine digits hold
  // and two that they must round.
  auto fill = [](std::vector<double>& v, double base) {
    v = {base + 0.123456789, base / 3, base / 7};
  };
  fill(r.bp, 0.5);
  fill(r.bp_se, 0.004);
  fill(r.pp, 0.6);
  for (auto* v : {&r.mc.kh, &r.mc.sh, &r.mc.wkh, &r.mc.wsh}) fill(*v, 0.2);
  for (auto* v : {&r.mc.kh_se, &r.mc.sh_se, &r.mc.wkh_se, &r.mc.wsh_se}) fill(*v, 0.003);
  fill(r.au.au, 0.7);
  fill(r.au.au_se, 0.01);
  fill(r.au.np, 0.4);
  fill(r.au.np_se, 0.02);
  fill(r.au.pf, 0.9);
  fill(r.au.rss, 3.3);
  r.au.df = {8, 8, 7};
  fill(r.au.x, -1.1);
  fill(r.au.c, 0.05);
  r.au.th = {0, 0, 0.75};
  for (auto* m : {&r.au.ci, &r.au.ci_se, &r.au.ci_ei, &r.au.ci0, &r.au.ci0_se, &r.au.ci0_ei}) {
    m->resize(3, 5);
    for (int i = 0; i < 3; i++)
      for (int l = 0; l < 5; l++) (*m)[i][l] = std::sqrt(2.0 + i) * (l - 2);
  }
  return r;
}

// Rounding to nine significant digits moves a value by at most half a unit of the ninth digit.
// That is relatively largest just above a power of ten, where 1.00000000 may be off by 5e-9. When
// b is 0 only 1e-300 is left, so the value read must in effect be 0 too.
bool same_to_nine_digits(double a, double b) {
  return std::fabs(a - b) <= 5e-9 * std::fabs(b) + 1e-300;
}

TEST(PvFile, ReadsBackToNineSignificantDigits) {
  testing::TempDir dir;
  const std::string base = dir.file("lnf");
  const ChainResults r = three_items();
  CapturedChainConsole out;
  write_pv_file(out.console, base, r);
  EXPECT_EQ(out.text(), "\n# writing " + base + ".pv");
  const std::string text = testing::read_file(base + ".pv");
  EXPECT_EQ(text.rfind("\n# ID:\n1\n\n# ITEM:\n#!VEC:\n3\n", 0), 0u) << text;

  FileHandle f = open_with_extension(base, ".pv", "r");
  EXPECT_EQ(read_int(f.get()), 1);
  int m = 0;
  EXPECT_EQ(read_ivec(f.get(), m), (std::vector<int>{0, 1, 2}));
  int ns = 3;
  const std::vector<double> stat = read_vec(f.get(), ns);
  EXPECT_EQ(read_int(f.get()), 15);
  int rows = 3, cols = 8;
  const ChainMatrix pv = read_mat(f.get(), rows, cols);
  const ChainMatrix se = read_mat(f.get(), rows, cols);
  int ax_cols = 6;
  const ChainMatrix ax = read_mat(f.get(), rows, ax_cols);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(same_to_nine_digits(stat[i], r.stat[i])) << i;
    const double want_pv[8] = {r.bp[i],     r.pp[i],     r.mc.kh[i], r.mc.sh[i],
                               r.mc.wkh[i], r.mc.wsh[i], r.au.au[i], r.au.np[i]};
    // The posterior probability has no standard error, so its column holds 0.
    const double want_se[8] = {r.bp_se[i],     0,
                               r.mc.kh_se[i],  r.mc.sh_se[i],
                               r.mc.wkh_se[i], r.mc.wsh_se[i],
                               r.au.au_se[i],  r.au.np_se[i]};
    const double want_ax[6] = {r.au.pf[i], r.au.rss[i], r.au.df[i],
                               r.au.x[i],  r.au.c[i],   r.au.th[i]};
    for (int k = 0; k < 8; k++) {
      EXPECT_TRUE(same_to_nine_digits(pv[i][k], want_pv[k])) << i << " " << k;
      EXPECT_TRUE(same_to_nine_digits(se[i][k], want_se[k])) << i << " " << k;
      // No p-value of the fixture is 0, so a column of zeros cannot pass for a written one.
      EXPECT_NE(pv[i][k], 0.0);
    }
    for (int k = 0; k < 6; k++)
      EXPECT_TRUE(same_to_nine_digits(ax[i][k], want_ax[k])) << i << " " << k;
  }
  // Only nine digits survive: the tenth is gone.
  EXPECT_NE(pv[1][0], r.bp[1]);
}

TEST(PvFile, ColumnsOfTheGroupsPresentAndADegenerateFit) {
  testing::TempDir dir;
  const std::string base = dir.file("lnf");
  ChainResults r = three_items();
  // The third item's fit degenerated.
  r.au.au[2] = r.au.np[2] = r.au.x[2] = r.au.c[2] = r.au.th[2] = r.au.pf[2] = 0;
  CapturedChainConsole out;
  write_pv_file(out.console, base, r);
  FileHandle f = open_with_extension(base, ".pv", "r");
  read_int(f.get());
  int m = 0, ns = 0;
  read_ivec(f.get(), m);
  read_vec(f.get(), ns);
  read_int(f.get());
  int rows = 0, cols = 0;
  const ChainMatrix pv = read_mat(f.get(), rows, cols);
  read_mat(f.get(), rows, cols);
  int axr = 0, axc = 0;
  const ChainMatrix ax = read_mat(f.get(), axr, axc);
  // Columns 6 and 7 are the AU and NP values of the degenerate item. Its RSS and degrees of
  // freedom, detail columns 1 and 2, were left as they were and are not checked.
  EXPECT_EQ(pv[2][6], 0);
  EXPECT_EQ(pv[2][7], 0);
  EXPECT_EQ(ax[2][0], 0);
  EXPECT_EQ(ax[2][3], 0);
  EXPECT_EQ(ax[2][4], 0);
  EXPECT_EQ(ax[2][5], 0);
  // The same path is written again below, so the reading handle is given up first.
  f.close();

  // Without the AU test: bit set 7, six columns, an AU detail matrix of no columns.
  r.has_au = false;
  // Only the flag changes; the vectors in r.au stay filled. The AU test accounts for 8 of the 15
  // and for the last two of the eight columns, which leaves 7 and 6.
  EXPECT_EQ(test_bits(r), 7);
  EXPECT_EQ(pvalue_columns(7), 6);
  write_pv_file(out.console, base, r);
  const std::string text = testing::read_file(base + ".pv");
  EXPECT_NE(text.find("\n# BIT:\n7\n\n# PV:\n#!MAT:\n3 6\n"), std::string::npos) << text;
  const std::string tail = "\n# AX:\n#!MAT:\n3 0\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(CiFile, RecordsInOrder) {
  testing::TempDir dir;
  const std::string base = dir.file("lnf");
  CapturedChainConsole out;
  write_ci_file(out.console, base, three_items());
  const std::string text = testing::read_file(base + ".ci");
  std::size_t at = 0;
  for (const char* label : {"\n# ITEM:\n#!VEC:\n3\n", "\n# STAT:\n#!VEC:\n3\n",
                            "\n# ALPHA:\n#!VEC:\n5\n          0.05            0.1            0.5"
                            "            0.9           0.95 \n",
                            "\n# CI:\n#!MAT:\n3 5\n", "\n# SE:\n", "\n# EI:\n", "\n# CI0:\n",
                            "\n# SE0:\n", "\n# EI0:\n#!MAT:\n3 5\n"}) {
    const std::size_t found = text.find(label, at);
    ASSERT_NE(found, std::string::npos) << label << "\n" << text;
    // Searching on from just past the last match makes the order of the labels count, not merely
    // their presence.
    at = found + 1;
  }
  EXPECT_EQ(text.rfind("\n# ITEM:\n", 0), 0u);
}

TEST(TablePrinting, LabelsAndValues) {
  CapturedChainConsole out;
  print_label(out.console, "au");
  print_value(out.console, 0.12345, 0.01);
  print_label(out.console, "wsh", true);
  print_value(out.console, 0.5, 0.0123, true);
  print_progress_dot(out.console);
  // A label takes 7 characters and its (se) part 8, as do a value and its bracketed error, so
  // headings line up with numbers. Without the flag the error 0.01 is left out.
  EXPECT_EQ(out.text(), "     au  0.123    wsh    (se)  0.500 (0.012).");
}

}  // namespace
}  // namespace tavlik
