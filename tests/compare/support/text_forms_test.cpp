/*
 * Checks the text form of vectors and matrices in both directions: the exact layout written, and
 * what the readers accept or refuse. Output is captured as a string and input is served from a
 * string through a stream, so the two sides can be chained into round trips. The size arguments of
 * the readers go both ways: they carry the expected size in and the size found out. A fault in the
 * input ends the run with a message, which the tests catch and compare.
 */
#include "compare/support/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::capture_output;
using testing::stream_with;
using testing::termination_of;

// Reads from `text` with `read`, closing the stream afterwards (also when the read terminates).
template <class Read>
auto read_text(const std::string& text, Read&& read) {
  // Closing in a destructor covers both the normal return and an exception passing through, so
  // what read returns must not depend on the open stream.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } in{stream_with(text)};
  return read(in.f);
}

TEST(TextForms, SevenValuesInLinesOfFive) {
  const std::vector<double> v{1, 2.5, -3, 4e-10, 5, 6, 7};
  // Five values go on a line, right-aligned, and a blank follows each number, also the last one of
  // a line.
  const std::string text = capture_output([&](std::FILE* f) { write_vec(f, v.data(), 7); });
  EXPECT_EQ(text,
            "#!VEC:\n7\n"
            "             1            2.5             -3          4e-10              5 \n"
            "             6              7 \n");
  const std::vector<int> iv{1, -2, 3};
  EXPECT_EQ(capture_output([&](std::FILE* f) { write_ivec(f, iv.data(), 3); }),
            "#!VEC:\n3\n         1         -2          3 \n");
  // With no elements the null pointer is not a fault; an empty line still follows the count,
  // whereas the matrix without columns in the next test writes nothing after its sizes.
  EXPECT_EQ(capture_output([&](std::FILE* f) { write_vec(f, nullptr, 0); }), "#!VEC:\n0\n\n");
}

TEST(TextForms, MatrixRowsAndTheNullMatrix) {
  ChainMatrix m(2, 6);
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 6; c++) m[r][c] = 10 * r + c;
  EXPECT_EQ(capture_output([&](std::FILE* f) { write_mat(f, m); }),
            "#!MAT:\n2 6\n"
            "\n# row: 0\n"
            "             0              1              2              3              4 \n"
            "             5 \n"
            "\n# row: 1\n"
            "            10             11             12             13             14 \n"
            "            15 \n");
  EXPECT_EQ(capture_output([&](std::FILE* f) { write_mat(f, ChainMatrix(3, 0)); }),
            "#!MAT:\n3 0\n");
  // Zero means that no size is expected: the reader takes whatever the text announces and stores
  // it here. A nonzero value must match the text, as the mismatch cases further down show.
  int rows = 0, cols = 0;
  const ChainMatrix back =
      read_text("#!MAT:\n3 0\n", [&](std::FILE* f) { return read_mat(f, rows, cols); });
  // A matrix without columns comes back null, yet its row count of 3 is still reported.
  EXPECT_TRUE(back.null());
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(cols, 0);
}

TEST(TextForms, CommentLinesBetweenNumbersReadTheSame) {
  const std::string plain = "4\n1.5 2.5 3.5 4.5\n";
  // The tag line written by write_vec starts with # and so reads as a comment, which is why the
  // plain text without it is equivalent. The last comment here ends at the end of the text,
  // without a newline.
  const std::string commented =
      "#!VEC: a comment line\n4\n# another\n1.5 #rest of the line\n2.5\n\n  # x 9 9\n3.5 4.5#";
  for (const std::string& text : {plain, commented}) {
    int n = 0;
    const std::vector<double> v = read_text(text, [&](std::FILE* f) { return read_vec(f, n); });
    EXPECT_EQ(n, 4) << text;
    EXPECT_EQ(v, (std::vector<double>{1.5, 2.5, 3.5, 4.5})) << text;
  }
}

TEST(TextForms, WrittenMatrixReadsBackToNineDigits) {
  ChainMatrix m(3, 7);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 7; c++) m[r][c] = std::sin(1.0 + r * 7 + c) * std::pow(10.0, c - 3);
  const std::string text = capture_output([&](std::FILE* f) { write_mat(f, m); });
  int rows = 3, cols = 7;
  const ChainMatrix back = read_text(text, [&](std::FILE* f) { return read_mat(f, rows, cols); });
  // Nine significant digits leave an error of at most half a unit in the ninth, which is 5e-9
  // relative to a leading digit of 1.
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 7; c++)
      EXPECT_NEAR(back[r][c], m[r][c], 5e-9 * std::fabs(m[r][c])) << r << " " << c;
}

TEST(TextForms, InfinityAndNanReadAsPrinted) {
  const double v[3] = {std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::nan("")};
  const std::string text = capture_output([&](std::FILE* f) { write_vec(f, v, 3); });
  int n = 3;
  const std::vector<double> back = read_text(text, [&](std::FILE* f) { return read_vec(f, n); });
  // A NaN differs from itself, so the values are tested by class and sign instead of by equality.
  EXPECT_TRUE(std::isinf(back[0]) && back[0] > 0);
  EXPECT_TRUE(std::isinf(back[1]) && back[1] < 0);
  EXPECT_TRUE(std::isnan(back[2]));
}

// One faulty text with the size the caller expects. For vec and ivec expected_rows is the expected
// length and expected_cols is unused; 0 expects nothing.
struct FaultCase {
  const char* text;
  int expected_rows;
  int expected_cols;
  const char* what;  // "vec", "ivec" or "mat"
  const char* message;
};

TEST(TextForms, FaultsEndTheRun) {
  // Where the expected size is 0, the fault lies in the text itself: a count of -1 is refused as a
  // mismatch, and 2.5 is no int. Too few numbers give the same message as an unreadable one.
  const FaultCase cases[] = {
      {"6\n1 2 3 4 5 6\n", 5, 0, "vec", "size mismatch in vec"},
      {"3\n1 2 3\n", 2, 0, "ivec", "size mismatch in ivec"},
      {"3\n1 2.5 3\n", 0, 0, "ivec", "cant read int"},
      {"3\n1 2\n", 0, 0, "vec", "cant read double"},
      {"3\n1 x 2\n", 0, 0, "vec", "cant read double"},
      {"", 0, 0, "vec", "cant read int"},
      {"# only a comment", 0, 0, "vec", "cant read int"},
      {"2 3\n1 2 3 4 5 6\n", 3, 3, "mat", "size of rows mismatch in mat"},
      {"2 3\n1 2 3 4 5 6\n", 2, 2, "mat", "size of columns mismatch in mat"},
      {"2 3\n1 2 3 4 5\n", 0, 0, "mat", "cant read double"},
      {"-1\n", 0, 0, "vec", "size mismatch in vec"},
  };
  for (const auto& c : cases) {
    const std::string message = termination_of([&] {
      read_text(c.text, [&](std::FILE* f) {
        int r = c.expected_rows, k = c.expected_cols;
        if (std::string(c.what) == "vec")
          read_vec(f, r);
        else if (std::string(c.what) == "ivec")
          read_ivec(f, r);
        else
          read_mat(f, r, k);
        return 0;
      });
    });
    EXPECT_EQ(message, c.message) << c.text;
  }
}

TEST(TextForms, IntsAndSkippedLines) {
  std::FILE* f = stream_with("  12 rest of line\n# comment\n -7\n");
  EXPECT_EQ(read_int(f), 12);
  // Needed before the next read: it removes the words left on the first line, while read_int
  // passes over the comment line by itself.
  EXPECT_EQ(skip_line(f), 0);
  EXPECT_EQ(read_int(f), -7);
  // Takes the rest of the line holding -7, so the next call meets the end of the file and must
  // return 0 as well.
  EXPECT_EQ(skip_line(f), 0);
  EXPECT_EQ(skip_line(f), 0);  // at the end of the file
  std::fclose(f);
  EXPECT_EQ(capture_output([](std::FILE* out) { write_int(out, 15); }), "15\n");
}

}  // namespace
}  // namespace tavlik
