/*
 * Checks the loops that carry children's rows of four values per pattern through 4 x 4 matrices
 * and multiply the two results entry by entry. The checks build on each other: the set and
 * multiply forms are held to a definition written out here, the pair forms to a set followed by a
 * multiply, and the table and gathering forms to the pair forms on rows expanded by hand. Sums are
 * compared with the definition within a relative tolerance, while forms meant to be
 * interchangeable must agree exactly. The tests share no state, since each builds its inputs from
 * fixed seeds.
 */
#include "kernel/partials_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace tavlik {
namespace {

// Inputs for one call. child and start hold four doubles per pattern, P is a 4 x 4 matrix stored
// by rows, and code holds one column number of P, 0 to 3, per pattern. start is what a multiplying
// form finds in its output before it runs.
struct KernelCase {
  std::vector<double> child, P, start;
  std::vector<unsigned char> code;
};

// Every double is drawn from [0, 1), so sums of products have no cancellation and a relative
// tolerance stays meaningful. It also means no negative zero arises, which == could not tell from
// a positive one.
KernelCase random_case(int npatt, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  KernelCase c;
  c.child.resize(npatt * 4);
  c.start.resize(npatt * 4);
  c.P.resize(16);
  c.code.resize(npatt);
  // The four loops draw from one generator, so their order is part of the data: moving one changes
  // the values of those after it for the same seed.
  for (auto& v : c.child) v = u(rng);
  for (auto& v : c.start) v = u(rng);
  for (auto& v : c.P) v = u(rng);
  for (auto& v : c.code) v = static_cast<unsigned char>(rng() % 4);
  return c;
}

// The products written out by hand, element by element, as the definition states them.
double inner_expected(const KernelCase& c, int h, int j) {
  // Row j of P times row h of the child. For h = 2 and j = 1 this is P[4..7] times child[8..11],
  // summed.
  double s = 0;
  for (int k = 0; k < 4; k++) s += c.P[j * 4 + k] * c.child[h * 4 + k];
  return s;
}

// The tolerance scales with the expected value, so an expected zero must be met exactly. A failed
// ASSERT_NEAR leaves only this helper, and the calling test goes on to its next entry.
void expect_close(double got, double want) {
  ASSERT_NEAR(got, want, 1e-13 * std::fabs(want)) << "got " << got << " want " << want;
}

/// Rows that repeat: W distinct rows, row h a copy of row first[slot[h]].
struct RepeatedRows {
  std::vector<double> rows;
  // One entry per pattern, below W, naming the distinct row that the pattern uses.
  std::vector<std::uint16_t> slot;
  // One entry per distinct row: a row number into rows, not an offset of doubles, so 3 means
  // rows[12..15].
  std::vector<std::int32_t> first;
};

// Needs 1 <= W <= npatt. With W = 0 the remainder below would divide by zero, and with W above
// npatt first would end up shorter than W.
RepeatedRows repeated_rows(int npatt, int W, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  RepeatedRows r;
  r.rows.resize(npatt * 4);
  for (int h = 0; h < npatt; h++) {
    // The first W patterns introduce the distinct rows in order, so each slot is used at least
    // once and first[w] is w. Later patterns pick one of those at random; as w < W <= h, the row
    // copied from is already filled.
    const int w = h < W ? h : static_cast<int>(rng() % W);
    r.slot.push_back(static_cast<std::uint16_t>(w));
    if (h < W) {
      r.first.push_back(h);
      for (int j = 0; j < 4; j++) r.rows[h * 4 + j] = u(rng);
    } else {
      for (int j = 0; j < 4; j++) r.rows[h * 4 + j] = r.rows[r.first[w] * 4 + j];
    }
  }
  return r;
}

// A table holds the matrix products of the distinct rows only, and the slots spread them over the
// patterns. The reference is the contiguous form on the fully expanded rows, and equality is
// exact, so a caller may choose either form without changing a result.
TEST(PartialsKernel, ContributionsFromTablesAreThoseOfTheRepeatedRows) {
  for (const PartialsKernel* k : {&scalar_kernel(), &avx2_kernel(), &best_kernel()}) {
    SCOPED_TRACE(k->name);
    for (int npatt : {1, 5, 17, 256}) {
      const KernelCase c = random_case(npatt, 31u + npatt), d = random_case(npatt, 57u + npatt);
      // For 17 patterns this gives 5 and 7 distinct rows. The min matters for a single pattern,
      // where 2 + 1 / 3 would ask for two distinct rows out of one.
      const int W1 = 1 + npatt / 4, W2 = std::min(npatt, 2 + npatt / 3);
      const RepeatedRows r1 = repeated_rows(npatt, W1, 3u + npatt);
      const RepeatedRows r2 = repeated_rows(npatt, W2, 9u + npatt);
      std::vector<double> T1(W1 * 4), T2(W2 * 4), want(npatt * 4), got(npatt * 4);
      // Each table is built with the matrix of the child it replaces, c.P for the first and d.P
      // for the second. The table forms therefore take no matrix for that child.
      k->child_table(T1.data(), r1.rows.data(), r1.first.data(), c.P.data(), W1);
      k->child_table(T2.data(), r2.rows.data(), r2.first.data(), d.P.data(), W2);
      k->pair_inner(want.data(), r1.rows.data(), c.P.data(), d.child.data(), d.P.data(), npatt);
      k->pair_table_inner(got.data(), r1.slot.data(), T1.data(), d.child.data(), d.P.data(),
                          npatt);
      // Entry i is output i % 4 of pattern i / 4, so a failure at 7 is the last output of the
      // second pattern.
      for (int i = 0; i < npatt * 4; i++) ASSERT_EQ(got[i], want[i]) << "table, inner " << i;
      k->pair_tip_inner(want.data(), c.code.data(), c.P.data(), r2.rows.data(), d.P.data(), npatt);
      k->pair_tip_table(got.data(), c.code.data(), c.P.data(), r2.slot.data(), T2.data(), npatt);
      for (int i = 0; i < npatt * 4; i++) ASSERT_EQ(got[i], want[i]) << "tip, table " << i;
      k->pair_inner(want.data(), r1.rows.data(), c.P.data(), r2.rows.data(), d.P.data(), npatt);
      k->pair_tables(got.data(), r1.slot.data(), T1.data(), r2.slot.data(), T2.data(), npatt);
      for (int i = 0; i < npatt * 4; i++) ASSERT_EQ(got[i], want[i]) << "tables " << i;
    }
  }
}

// Inner forms add four products, whose rounding depends on how a kernel orders or fuses the
// additions, so they get a tolerance. Tip forms only copy an entry of P or do a single
// multiplication, which has one correctly rounded result, so they are compared exactly.
TEST(PartialsKernel, EveryFormMatchesTheDefinitionForEveryKernel) {
  for (const PartialsKernel* k : {&scalar_kernel(), &avx2_kernel(), &best_kernel()}) {
    // Adds the kernel's name to failure messages, including those raised inside expect_close,
    // whose own line says nothing about the caller.
    SCOPED_TRACE(k->name);
    for (int npatt : {1, 3, 17, 256}) {
      const KernelCase c = random_case(npatt, 7u + npatt);
      std::vector<double> out(npatt * 4);
      k->inner_set(out.data(), c.child.data(), c.P.data(), npatt);
      for (int h = 0; h < npatt; h++)
        for (int j = 0; j < 4; j++) expect_close(out[h * 4 + j], inner_expected(c, h, j));
      // The multiplying forms read their output as well as write it, so it must be loaded with the
      // starting values first.
      out = c.start;
      k->inner_mul(out.data(), c.child.data(), c.P.data(), npatt);
      for (int h = 0; h < npatt; h++)
        for (int j = 0; j < 4; j++)
          expect_close(out[h * 4 + j], c.start[h * 4 + j] * inner_expected(c, h, j));
      // out still holds the products of the previous step, so this also requires tip_set to
      // overwrite what it finds instead of multiplying into it.
      k->tip_set(out.data(), c.code.data(), c.P.data(), npatt);
      for (int h = 0; h < npatt; h++)
        for (int j = 0; j < 4; j++) EXPECT_EQ(out[h * 4 + j], c.P[j * 4 + c.code[h]]);
      out = c.start;
      k->tip_mul(out.data(), c.code.data(), c.P.data(), npatt);
      for (int h = 0; h < npatt; h++)
        for (int j = 0; j < 4; j++)
          EXPECT_EQ(out[h * 4 + j], c.start[h * 4 + j] * c.P[j * 4 + c.code[h]]);
    }
  }
}

// Multiplying by 1.0 is exact, so any difference here means that inner_set and inner_mul round
// their sums differently.
TEST(PartialsKernel, SetThenMultiplyEqualsStartingFromOnes) {
  // Writing the first child directly must give exactly what multiplying into ones gives, so that
  // a partial recomputation and a full one agree bit for bit.
  const int npatt = 64;
  const KernelCase a = random_case(npatt, 1), b = random_case(npatt, 2);
  const PartialsKernel& k = best_kernel();
  std::vector<double> direct(npatt * 4), ones(npatt * 4, 1.0);
  k.inner_set(direct.data(), a.child.data(), a.P.data(), npatt);
  k.inner_mul(ones.data(), a.child.data(), a.P.data(), npatt);
  k.tip_mul(direct.data(), b.code.data(), b.P.data(), npatt);
  k.tip_mul(ones.data(), b.code.data(), b.P.data(), npatt);
  EXPECT_EQ(direct, ones);
}

// A pair form handles both children in one pass. Each output must still be the two separately
// rounded factors multiplied once, as the two-step route does; fusing the second sum into the
// product would change the last bits.
TEST(PartialsKernel, PairFormsEqualASetThenAMultiplyBitForBit) {
  for (const PartialsKernel* k : {&scalar_kernel(), &avx2_kernel(), &best_kernel()}) {
    SCOPED_TRACE(k->name);
    for (int npatt : {1, 5, 64}) {
      const KernelCase a = random_case(npatt, 11u + npatt), b = random_case(npatt, 23u + npatt);
      std::vector<double> two(npatt * 4), one(npatt * 4);
      k->inner_set(two.data(), a.child.data(), a.P.data(), npatt);
      k->inner_mul(two.data(), b.child.data(), b.P.data(), npatt);
      k->pair_inner(one.data(), a.child.data(), a.P.data(), b.child.data(), b.P.data(), npatt);
      EXPECT_EQ(one, two);
      // A tip first or second gives the same products.
      k->tip_set(two.data(), a.code.data(), a.P.data(), npatt);
      k->inner_mul(two.data(), b.child.data(), b.P.data(), npatt);
      k->pair_tip_inner(one.data(), a.code.data(), a.P.data(), b.child.data(), b.P.data(), npatt);
      EXPECT_EQ(one, two);
      // one still holds the pair_tip_inner result from above. Swapping the order of the children
      // leaves the bits alone because floating-point multiplication is commutative.
      k->inner_set(two.data(), b.child.data(), b.P.data(), npatt);
      k->tip_mul(two.data(), a.code.data(), a.P.data(), npatt);
      EXPECT_EQ(one, two);
      k->tip_set(two.data(), a.code.data(), a.P.data(), npatt);
      k->tip_mul(two.data(), b.code.data(), b.P.data(), npatt);
      k->pair_tips(one.data(), a.code.data(), a.P.data(), b.code.data(), b.P.data(), npatt);
      EXPECT_EQ(one, two);
    }
  }
}

// Output j of a gathering form is the contiguous form's output on rows i1[j] and i2[j] of the
// children, bit for bit: the children gathered by hand, then the contiguous form.
TEST(PartialsKernel, GatheringFormsGiveTheContiguousFormsBitsOnTheGatheredRows) {
  for (const PartialsKernel* k : {&scalar_kernel(), &avx2_kernel(), &best_kernel()}) {
    SCOPED_TRACE(k->name);
    // The row counts stay within what an 8-bit index can reach. Together with the lengths below
    // they cover outputs that repeat rows heavily (128 outputs from 1 row) and ones that skip most
    // rows (4 outputs from 128).
    for (int rows : {1, 9, 128}) {
      const KernelCase a = random_case(rows, 41u + rows), b = random_case(rows, 43u + rows);
      std::mt19937 rng(5u + rows);
      for (int n : {1, 4, 33, 128}) {
        std::vector<unsigned char> i1(n), i2(n);
        for (int j = 0; j < n; j++) {
          i1[j] = static_cast<unsigned char>(rng() % rows);
          i2[j] = static_cast<unsigned char>(rng() % rows);
        }
        std::vector<double> g1(n * 4), g2(n * 4);
        std::vector<unsigned char> k1(n), k2(n);
        // Indices count rows, not doubles: with i1[2] = 5, a.child[20..23] goes to g1[8..11]. For
        // a tip the same index selects one code instead of four values.
        for (int j = 0; j < n; j++) {
          for (int q = 0; q < 4; q++) {
            g1[j * 4 + q] = a.child[i1[j] * 4 + q];
            g2[j * 4 + q] = b.child[i2[j] * 4 + q];
          }
          k1[j] = a.code[i1[j]];
          k2[j] = b.code[i2[j]];
        }
        std::vector<double> at(n * 4), in_order(n * 4);
        k->pair_inner_at(at.data(), a.child.data(), i1.data(), a.P.data(), b.child.data(),
                         i2.data(), b.P.data(), n);
        k->pair_inner(in_order.data(), g1.data(), a.P.data(), g2.data(), b.P.data(), n);
        EXPECT_EQ(at, in_order) << n;
        k->pair_tip_inner_at(at.data(), a.code.data(), i1.data(), a.P.data(), b.child.data(),
                             i2.data(), b.P.data(), n);
        k->pair_tip_inner(in_order.data(), k1.data(), a.P.data(), g2.data(), b.P.data(), n);
        EXPECT_EQ(at, in_order) << n;
        k->pair_tips_at(at.data(), a.code.data(), i1.data(), a.P.data(), b.code.data(), i2.data(),
                        b.P.data(), n);
        k->pair_tips(in_order.data(), k1.data(), a.P.data(), k2.data(), b.P.data(), n);
        EXPECT_EQ(at, in_order) << n;
      }
    }
  }
}

// The forms with 16-bit rows, on children of more rows than 8 bits reach: the contiguous forms'
// bits on the gathered rows too.
TEST(PartialsKernel, GatheringFormsOfWideRowsGiveTheContiguousFormsBits) {
  for (const PartialsKernel* k : {&scalar_kernel(), &avx2_kernel(), &best_kernel()}) {
    SCOPED_TRACE(k->name);
    // Row numbers go up to 699, beyond the 255 an unsigned char can hold, so an index cut to 8
    // bits would read a different row (300 would become 44).
    const int rows = 700;
    const KernelCase a = random_case(rows, 51u), b = random_case(rows, 53u);
    std::mt19937 rng(7u);
    for (int n : {1, 5, 128}) {
      std::vector<std::uint16_t> i1(n), i2(n);
      std::vector<unsigned char> t1(n);
      for (int j = 0; j < n; j++) {
        i1[j] = static_cast<std::uint16_t>(rng() % rows);
        i2[j] = static_cast<std::uint16_t>(rng() % rows);
        // These 8-bit indices serve twice: as rows of the tip's codes, and further down as rows of
        // the second inner child in the mixed-width form. The limit of 128 keeps them within their
        // type although the children have 700 rows.
        t1[j] = static_cast<unsigned char>(rng() % 128);
      }
      std::vector<double> g1(n * 4), g2(n * 4);
      std::vector<unsigned char> k1(n);
      for (int j = 0; j < n; j++) {
        for (int q = 0; q < 4; q++) {
          g1[j * 4 + q] = a.child[i1[j] * 4 + q];
          g2[j * 4 + q] = b.child[i2[j] * 4 + q];
        }
        k1[j] = a.code[t1[j]];
      }
      std::vector<double> at(n * 4), in_order(n * 4);
      k->pair_inner_at16(at.data(), a.child.data(), i1.data(), a.P.data(), b.child.data(),
                         i2.data(), b.P.data(), n);
      k->pair_inner(in_order.data(), g1.data(), a.P.data(), g2.data(), b.P.data(), n);
      EXPECT_EQ(at, in_order) << n;
      // The widths differ by child here: 8-bit indices for the tip, 16-bit ones for the inner
      // child.
      k->pair_tip_inner_at16(at.data(), a.code.data(), t1.data(), a.P.data(), b.child.data(),
                             i2.data(), b.P.data(), n);
      k->pair_tip_inner(in_order.data(), k1.data(), a.P.data(), g2.data(), b.P.data(), n);
      EXPECT_EQ(at, in_order) << n;
      // 16-bit rows for the first child, 8-bit for the second (rows below 128 of it).
      std::vector<double> g3(n * 4);
      for (int j = 0; j < n; j++)
        for (int q = 0; q < 4; q++) g3[j * 4 + q] = b.child[t1[j] * 4 + q];
      k->pair_inner_at16_8(at.data(), a.child.data(), i1.data(), a.P.data(), b.child.data(),
                           t1.data(), b.P.data(), n);
      k->pair_inner(in_order.data(), g1.data(), a.P.data(), g3.data(), b.P.data(), n);
      EXPECT_EQ(at, in_order) << n;
    }
  }
}

// Compares the chosen kernel directly with the AVX2 one, without a tolerance. The lengths include
// odd ones such as 7, 37 and 255, which leave a remainder after whole vectors, and none exceeds
// 256, so that the row numbers drawn below fit an unsigned char.
TEST(PartialsKernel, TheWideFormsGiveTheBitsOfTheAvx2Forms) {
  // The kernel a run picks must not change a result between processors with and without the
  // wider vectors.
  for (int npatt : {1, 2, 7, 37, 128, 255}) {
    const KernelCase a = random_case(npatt, 31u + npatt), b = random_case(npatt, 37u + npatt);
    std::vector<double> wide(npatt * 4), narrow(npatt * 4);
    best_kernel().pair_inner(wide.data(), a.child.data(), a.P.data(), b.child.data(), b.P.data(),
                             npatt);
    avx2_kernel().pair_inner(narrow.data(), a.child.data(), a.P.data(), b.child.data(), b.P.data(),
                             npatt);
    EXPECT_EQ(wide, narrow);
    best_kernel().pair_tip_inner(wide.data(), a.code.data(), a.P.data(), b.child.data(), b.P.data(),
                                 npatt);
    avx2_kernel().pair_tip_inner(narrow.data(), a.code.data(), a.P.data(), b.child.data(),
                                 b.P.data(), npatt);
    EXPECT_EQ(wide, narrow);
    // inner_mul multiplies into its output, so both buffers must start from the same values for
    // the results to be comparable.
    wide = a.start, narrow = a.start;
    best_kernel().inner_mul(wide.data(), b.child.data(), b.P.data(), npatt);
    avx2_kernel().inner_mul(narrow.data(), b.child.data(), b.P.data(), npatt);
    EXPECT_EQ(wide, narrow) << "inner_mul " << npatt;
    // The gathering and table forms, rows drawn at random (rows may repeat).
    std::mt19937 rng(41u + npatt);
    std::vector<unsigned char> r1(npatt), r2(npatt);
    std::vector<std::uint16_t> s1(npatt), s2(npatt);
    for (int h = 0; h < npatt; h++) {
      // The comma operator evaluates left to right, so r1[h] is drawn before r2[h] and the
      // sequence of draws is well defined.
      r1[h] = static_cast<unsigned char>(rng() % npatt),
      r2[h] = static_cast<unsigned char>(rng() % npatt);
      // The 16-bit indices are the same row numbers widened, so the 8-bit and 16-bit forms gather
      // the same rows.
      s1[h] = r1[h], s2[h] = r2[h];
    }
    // Runs one form through both kernels on the same inputs. The forms differ in their argument
    // lists, so each is passed as a callable that takes just the kernel and the output buffer; the
    // name identifies it in a failure message.
    auto both = [&](auto&& form, const char* name) {
      form(best_kernel(), wide.data());
      form(avx2_kernel(), narrow.data());
      EXPECT_EQ(wide, narrow) << name << " " << npatt;
    };
    both(
        [&](const PartialsKernel& k, double* out) {
          k.pair_inner_at(out, a.child.data(), r1.data(), a.P.data(), b.child.data(), r2.data(),
                          b.P.data(), npatt);
        },
        "pair_inner_at");
    both(
        [&](const PartialsKernel& k, double* out) {
          k.pair_inner_at16(out, a.child.data(), s1.data(), a.P.data(), b.child.data(), s2.data(),
                            b.P.data(), npatt);
        },
        "pair_inner_at16");
    both(
        [&](const PartialsKernel& k, double* out) {
          k.pair_inner_at16_8(out, a.child.data(), s1.data(), a.P.data(), b.child.data(), r2.data(),
                              b.P.data(), npatt);
        },
        "pair_inner_at16_8");
    both(
        [&](const PartialsKernel& k, double* out) {
          k.pair_tip_inner_at(out, a.code.data(), r1.data(), a.P.data(), b.child.data(), r2.data(),
                              b.P.data(), npatt);
        },
        "pair_tip_inner_at");
    both(
        [&](const PartialsKernel& k, double* out) {
          k.pair_tip_inner_at16(out, a.code.data(), r1.data(), a.P.data(), b.child.data(),
                                s2.data(), b.P.data(), npatt);
        },
        "pair_tip_inner_at16");
    both(
        [&](const PartialsKernel& k, double* out) {
          // a.child stands in directly for a table: it has npatt rows of four doubles and every
          // slot in s1 is below npatt. No child_table call is needed, because only agreement
          // between the two kernels is checked here.
          k.pair_table_inner(out, s1.data(), a.child.data(), b.child.data(), b.P.data(), npatt);
        },
        "pair_table_inner");
  }
}

}  // namespace
}  // namespace tavlik
