// Reading the site log-likelihoods back from "lnf".
#include "compare/lnf_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fatal_error.h"
#include "compare/compare_test_util.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::CompareCase;
using testing::make_case;

// What one reading gave: the reader's verdict, the values and the console text.
struct Read {
  bool ok = false;
  SiteLogLikelihoods lnl;
  std::string console;
};

// Reads `text` from a stream. The header is consumed only on request, so without `with_header` the
// text has to start at the first tree; `ls` matters only together with the header.
Read read(const std::string& text, int ntree, int npatt, bool with_header = false, int ls = 0) {
  Read r;
  std::FILE* f = testing::stream_with(text);
  r.console = testing::capture_output([&](std::FILE* con) {
    if (with_header) read_lnf_header(f, ntree, ls, npatt);
    r.ok = read_lnf_trees(f, ntree, npatt, con, r.lnl);
  });
  std::fclose(f);
  return r;
}

TEST(LnfReader, ValuesLandPatternMajor) {
  const CompareCase c = make_case(3, {{2, 1, 4}, {3}}, 0.5, 9);
  const Read r = read(testing::lnf_text(c), 3, 4, true, c.data.ls);
  ASSERT_TRUE(r.ok) << r.console;
  // Exact equality is justified: make_case takes its values from text with six decimals, and "lnf"
  // prints them with six as well.
  EXPECT_EQ(r.lnl.values, c.lnl.values);
  for (int t = 0; t < 3; t++)
    for (int p = 0; p < 4; p++) EXPECT_EQ(r.lnl.at(t, p), c.by_tree[t][p]);
  // Row 2 is the third pattern and entry 1 in it the second tree, the reverse of the index order
  // of by_tree.
  EXPECT_EQ(r.lnl.row(2)[1], c.by_tree[1][2]);
  EXPECT_EQ(r.console, "\rReading tree # 1\rReading tree # 2\rReading tree # 3\n");
}

// The rest of a pattern line is skipped however long it is.
TEST(LnfReader, LongPatternLinesAreSkippedWhole) {
  // The 3000 trailing characters are digits, '2' on the first line and '3' on the second, so any
  // part left unskipped would be taken for the next number.
  std::string text = "\n\n 1\n";
  for (int p = 1; p <= 2; p++)
    text += format_text("\n%6d %6.0f %12.6f %9.2f  %s", p, 1.0, -1.5 * p, 0.3,
                        std::string(3000, "123456789"[p]).c_str());
  const Read r = read(text, 1, 2);
  ASSERT_TRUE(r.ok) << r.console;
  EXPECT_EQ(r.lnl.values, (std::vector<double>{-1.5, -3.0}));
}

// One replacement in a well-formed text and the message it has to cause.
struct OutOfOrder {
  const char* label;
  std::string from, to;  ///< the text changed
  std::string message;   ///< what the console ends with
};

class LnfOutOfOrder : public ::testing::TestWithParam<OutOfOrder> {};

TEST_P(LnfOutOfOrder, PrintsTheNumberExpectedAndFails) {
  const CompareCase c = make_case(2, {{2, 1, 4}}, 0.5, 9);
  std::string text = testing::lnf_text(c);
  const size_t head = text.find('\n') + 1;
  // read() is called without the header, so the header line is cut off and the text starts at the
  // first tree.
  text = text.substr(head);
  const size_t at = text.find(GetParam().from);
  ASSERT_NE(at, std::string::npos);
  // The first occurrence is replaced, which for the pattern cases lies in tree 1.
  text.replace(at, GetParam().from.size(), GetParam().to);
  const Read r = read(text, 2, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.console.ends_with(GetParam().message)) << r.console;
}

// The messages name the number that was due, not the one found: a pattern 7 in place of 2 gives
// "patt 2". The labels become test names and may therefore hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LnfOutOfOrder,
    ::testing::Values(OutOfOrder{"second_tree_numbered_3", "\n\n 2\n", "\n\n 3\n",
                                 "\rReading tree # 2\nerr: lnf, reading tree 2."},
                      OutOfOrder{"pattern_2_missing", "\n     2 ", "\n     7 ", "\nlnf, patt 2."},
                      OutOfOrder{"no_number_where_a_pattern_is_due", "\n     3 ", "\n  x3 ",
                                 "\nlnf, patt 3."}),
    [](const auto& info) { return std::string(info.param.label); });

// Likelihoods that write no pattern lines leave only the tree numbers: the first pattern read
// finds the next tree's number.
TEST(LnfReader, NoPatternLinesStopAtTheFirstPattern) {
  // The "2" meant as a tree number is read where pattern 1 is due, so the message speaks of a
  // pattern.
  const Read r = read("\n\n 1\n\n\n 2\n", 2, 3);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.console, "\rReading tree # 1\nlnf, patt 1.");
  const Read last = read("\n\n 1\n", 1, 3);  // the end of the file, likewise
  EXPECT_EQ(last.console, "\rReading tree # 1\nlnf, patt 1.");
}

TEST(LnfReader, AFileOfAnotherSizeEndsTheRun) {
  struct Case {
    std::string header, message;
  };
  // The call expects 2 trees, 10 sites and 4 patterns. A wrong tree count or an empty file gives
  // the "strange" message, a wrong number of sites or patterns the "incorrect" one.
  for (const Case& k : {Case{"     3     10      4\n", "rell: input data file strange.  Check."},
                        Case{"", "rell: input data file strange.  Check."},
                        Case{"     2     11      4\n", "rell: input data file incorrect."},
                        Case{"     2     10      5\n", "rell: input data file incorrect."}}) {
    std::FILE* f = testing::stream_with(k.header);
    try {
      read_lnf_header(f, 2, 10, 4);
      // Reached only when the header was accepted, since read_lnf_header leaves by an exception
      // otherwise.
      ADD_FAILURE() << "accepted " << k.header;
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), k.message) << k.header;
      EXPECT_EQ(e.status(), -1);
    }
    std::fclose(f);
  }
  // Counter-check: the header that matches all three numbers passes.
  std::FILE* f = testing::stream_with("     2     10      4\n");
  EXPECT_NO_THROW(read_lnf_header(f, 2, 10, 4));
  std::fclose(f);
}

}  // namespace
}  // namespace tavlik
