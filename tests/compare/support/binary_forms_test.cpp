/*
 * Checks the binary vector, matrix and integer records byte by byte, by round trip and under
 * faults. The writers send their bytes to a captured stream, and the readers get those bytes,
 * whole or cut short, from a stream built on the string. A record holds its sizes and then its
 * values, with nothing to tell its kind, so reads must follow the order of the writes. Faults end
 * in a termination whose message is compared.
 */
#include "compare/support/binary_forms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;
using testing::termination_of;

std::string bytes_of(auto&& write) {
  return testing::capture_output(write);
}

TEST(BinaryForms, LittleEndianLayoutWithoutHeaders) {
  const int iv[2] = {1, -2};
  const std::string ints = bytes_of([&](std::FILE* f) { write_bivec(f, iv, 2); });
  // The count 2 comes first, then 1 and -2 as four-byte integers, low byte first; -2 is
  // 0xfffffffe.
  const unsigned char expect[] = {2, 0, 0, 0, 1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff};
  ASSERT_EQ(ints.size(), sizeof expect);
  EXPECT_EQ(std::memcmp(ints.data(), expect, sizeof expect), 0);

  const double v[1] = {1.0};
  const std::string dbl = bytes_of([&](std::FILE* f) { write_bvec(f, v, 1); });
  // The double 1.0 is 0x3ff0000000000000 and follows the four-byte count without padding, 12 bytes
  // in all.
  const unsigned char one[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
  ASSERT_EQ(dbl.size(), sizeof one);
  EXPECT_EQ(std::memcmp(dbl.data(), one, sizeof one), 0);

  ChainMatrix m(2, 3);
  const std::string mat = bytes_of([&](std::FILE* f) { write_bmat(f, m); });
  EXPECT_EQ(mat.size(), 8u + 6 * 8);
  // The length 4 is given because the zero bytes would otherwise end the string after its first
  // character.
  EXPECT_EQ(bytes_of([](std::FILE* f) { write_bint(f, 10); }), std::string("\x0a\0\0\0", 4));
}

TEST(BinaryForms, RoundTripAndSizes) {
  CapturedChainConsole c;
  ChainMatrix m(2, 3);
  for (int r = 0; r < 2; r++)
    for (int k = 0; k < 3; k++) m[r][k] = r - 0.1 * k;
  const double v[3] = {-1.5, 2.25, 1e300};
  const int iv[3] = {7, 8, 9};
  const std::string bytes = bytes_of([&](std::FILE* f) {
    write_bvec(f, v, 3);
    write_bivec(f, iv, 3);
    write_bint(f, 42);
    write_bmat(f, m);
  });
  std::FILE* f = testing::stream_with(bytes);
  // A size of 0 accepts whatever the file holds and receives it, while 3 is a demand the file must
  // meet.
  int n = 0, ni = 3, rows = 0, cols = 3;
  EXPECT_EQ(read_bvec(c.console, f, n), (std::vector<double>{-1.5, 2.25, 1e300}));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(read_bivec(c.console, f, ni), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(read_bint(f), 42);
  const ChainMatrix back = read_bmat(f, rows, cols);
  EXPECT_EQ(rows, 2);
  for (int r = 0; r < 2; r++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(back[r][k], m[r][k]);
  std::fclose(f);
  EXPECT_EQ(c.text(), "");
}

TEST(BinaryForms, AnEmptyVectorWarnsOfItsZeroSize) {
  CapturedChainConsole c;
  const std::string bytes = bytes_of([](std::FILE* f) { write_bvec(f, nullptr, 0); });
  std::FILE* f = testing::stream_with(bytes);
  int n = 0;
  EXPECT_TRUE(read_bvec(c.console, f, n).empty());
  std::fclose(f);
  EXPECT_EQ(c.text(), "\n#! Warning: zero size in malloc. ");
}

struct BinaryFault {
  std::string bytes;
  int what;  // 0 bint, 1 bivec, 2 bvec, 3 bmat
  // Size passed to the reader, also used as the length of a vector; 0 demands nothing.
  int expected_rows;
  int expected_cols;
  const char* message;
};

TEST(BinaryForms, FaultsEndTheRun) {
  const double v[4] = {1, 2, 3, 4};
  const int iv[4] = {1, 2, 3, 4};
  const std::string vec4 = bytes_of([&](std::FILE* f) { write_bvec(f, v, 4); });
  const std::string ivec4 = bytes_of([&](std::FILE* f) { write_bivec(f, iv, 4); });
  ChainMatrix m(2, 2);
  const std::string mat = bytes_of([&](std::FILE* f) { write_bmat(f, m); });
  // The four-element vectors take 36 and 20 bytes, the matrix 40. Cutting one byte spoils the last
  // double, and 10 bytes of ivec4 end inside its second element. Four 0xff bytes are a count of
  // -1, refused as unreadable. Six bytes of the matrix end inside its column count, so the integer
  // reader reports the fault.
  const BinaryFault cases[] = {
      {"\x01\x02", 0, 0, 0, "cant read binary int"},
      {vec4, 2, 3, 0, "size mismatch in bvec"},
      {vec4.substr(0, vec4.size() - 1), 2, 0, 0, "cant read bvec"},
      {ivec4, 1, 5, 0, "size mismatch in bivec"},
      {ivec4.substr(0, 10), 1, 0, 0, "cant read bivec"},
      {std::string("\xff\xff\xff\xff", 4), 2, 0, 0, "cant read bvec"},
      {mat, 3, 3, 0, "size of rows mismatch in bmat"},
      {mat, 3, 0, 3, "size of columns mismatch in bmat"},
      {mat.substr(0, mat.size() - 8), 3, 0, 0, "cant read bmat"},
      {mat.substr(0, 6), 3, 0, 0, "cant read binary int"},
  };
  for (const auto& c : cases) {
    CapturedChainConsole out;
    std::FILE* f = testing::stream_with(c.bytes);
    const std::string message = termination_of([&] {
      // The readers take the sizes by reference and may change them, so they get copies of the
      // constant case.
      int r = c.expected_rows, k = c.expected_cols;
      if (c.what == 0) read_bint(f);
      if (c.what == 1) read_bivec(out.console, f, r);
      if (c.what == 2) read_bvec(out.console, f, r);
      if (c.what == 3) read_bmat(f, r, k);
    });
    std::fclose(f);
    EXPECT_EQ(message, c.message) << c.what;
  }
}

TEST(BinaryForms, AFullDiskIsAWriteFault) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full";
  // Without a buffer the failure shows in the write itself instead of at a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  ChainMatrix m(1, 1);
  EXPECT_EQ(termination_of([&] { write_bmat(full, m); }), "cant write bmat");
  EXPECT_EQ(termination_of([&] { write_bint(full, 1); }), "cant write binary int");
  // Even an empty vector writes its count, so it fails too, under the vector's own message.
  EXPECT_EQ(termination_of([&] { write_bvec(full, nullptr, 0); }), "cant write bvec");
  EXPECT_EQ(termination_of([&] { write_bivec(full, nullptr, 0); }), "cant write bivec");
  std::fclose(full);
}

}  // namespace
}  // namespace tavlik
