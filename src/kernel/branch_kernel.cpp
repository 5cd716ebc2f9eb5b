/*
 * Evaluates the likelihood along a single branch for blocks of n patterns, in stages. A products
 * pass multiplies each pattern's root factor by its child factor into four rows of A; the values
 * or derivatives pass then weights rows of such terms by the coefficients in E and adds them up
 * per pattern, and derivative_sums reduces f, d1 and d2 to two weighted totals. Root factors can
 * also come from a table, which root_table must fill before products_root_table reads it. Constant
 * tables of function pointers group the scalar, AVX2 and AVX-512 forms, and the accessors at the
 * end return one to suit the processor.
 */
#include "kernel/branch_kernel.h"

#include <cmath>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Guards both the intrinsics and the run-time dispatch, so on other processors only the scalar
// table is compiled and each accessor returns it.
#define TAVLIK_HAVE_X86 1
#endif

namespace tavlik {
namespace {

// Dot product of a pattern's four root partials with column m of RU. RU is stored by rows, so the
// column is read in steps of four: m = 2 uses RU[2], RU[6], RU[10] and RU[14].
double root_factor(const double* root, const double* RU, int m) {
  return root[0] * RU[0 * 4 + m] + root[1] * RU[1 * 4 + m] + root[2] * RU[2 * 4 + m] +
         root[3] * RU[3 * 4 + m];
}

// Here the matrix is read along a row, not down a column as in root_factor: m = 1 uses V[4] to
// V[7].
double child_factor(const double* child, const double* V, int m) {
  return V[m * 4 + 0] * child[0] + V[m * 4 + 1] * child[1] + V[m * 4 + 2] * child[2] +
         V[m * 4 + 3] * child[3];
}

// Partials come in pattern by pattern and leave term by term, so the loop transposes as it
// multiplies. With n = 100, term 2 of pattern 7 reads root[28..31] and child[28..31] and lands in
// A[207]. Since n is also the row stride, whoever reads A must use the same n.
void scalar_products(double* A, const double* root, const double* child, const double* RU,
                     const double* V, int n) {
  for (int i = 0; i < n; i++)
    for (int m = 0; m < 4; m++)
      A[m * n + i] = root_factor(root + i * 4, RU, m) * child_factor(child + i * 4, V, m);
}

// A tip with one known base has a single nonzero root partial, so the sum over j shrinks to one
// entry of RU. The code is used as an index unchecked and must be 0 to 3; code 3 with term 1 reads
// RU[13].
void scalar_products_root_tip(double* A, const unsigned char* code, const double* child,
                              const double* RU, const double* V, int n) {
  for (int i = 0; i < n; i++)
    for (int m = 0; m < 4; m++)
      A[m * n + i] = RU[code[i] * 4 + m] * child_factor(child + i * 4, V, m);
}

// The child sum shrinks in the same way to one entry in column code[i] of V: code 2 with term 1
// reads V[6].
void scalar_products_child_tip(double* A, const double* root, const unsigned char* code,
                               const double* RU, const double* V, int n) {
  for (int i = 0; i < n; i++)
    for (int m = 0; m < 4; m++)
      A[m * n + i] = root_factor(root + i * 4, RU, m) * V[m * 4 + code[i]];
}

// first[w] is a pattern number, not an offset into root. It is widened before the multiplication
// by 4 because the product can leave the int range: pattern 600,000,000 starts at entry
// 2,400,000,000. Negative entries are not allowed.
void scalar_root_table(double* T, const double* root, const std::int32_t* first, const double* RU,
                       int W) {
  for (int w = 0; w < W; w++)
    for (int m = 0; m < 4; m++)
      T[w * 4 + m] = root_factor(root + static_cast<std::size_t>(first[w]) * 4, RU, m);
}

// Every slot must be below the W that T was filled with, and T must come from the same RU as the
// rest of the block. Sixteen-bit slots can address at most 65,536 table rows.
void scalar_products_root_table(double* A, const std::uint16_t* slot, const double* T,
                                const double* child, const double* V, int n) {
  for (int i = 0; i < n; i++)
    for (int m = 0; m < 4; m++)
      A[m * n + i] = T[slot[i] * 4 + m] * child_factor(child + i * 4, V, m);
}

// The row index r runs one ahead of E because the constant term has no weight. With T = 4 and n =
// 2, f[1] = A[1] + A[3] E[0] + A[5] E[1] + A[7] E[2]. With T = 1 the inner loop does not run and f
// is a copy of the first row.
void scalar_values(double* f, const double* A, int T, const double* E, int n) {
  for (int i = 0; i < n; i++) {
    double s = A[i];
    for (int r = 1; r < T; r++) s += A[r * n + i] * E[r - 1];
    f[i] = s;
  }
}

void scalar_derivatives(double* f, double* d1, double* d2, const double* A, int T, const double* E,
                        int n) {
  // E holds three runs of T - 1 weights back to back. For T = 4 the value uses E[0..2], the first
  // derivative E[3..5] and the second E[6..8].
  const double* E1 = E + (T - 1);
  const double* E2 = E1 + (T - 1);
  for (int i = 0; i < n; i++) {
    // The constant term enters only the value, because its derivative is zero; with T = 1 both
    // derivatives therefore come out as 0.
    double s0 = A[i], s1 = 0, s2 = 0;
    for (int r = 1; r < T; r++) {
      const double a = A[r * n + i];
      s0 += a * E[r - 1];
      s1 += a * E1[r - 1];
      s2 += a * E2[r - 1];
    }
    f[i] = s0, d1[i] = s1, d2[i] = s2;
  }
}

// The second quotient uses (log f)'' = f''/f - (f'/f)^2. For f = 2, d1 = 1, d2 = 3 and w = 4, q is
// 0.5 and r is 1.5, so g grows by 2 and h by 4 * (1.5 - 0.25) = 5. Each f[i] must be nonzero,
// since a zero leaves an infinity or NaN in both sums. An empty block gives 0 for both.
void scalar_derivative_sums(double s[2], const double* f, const double* d1, const double* d2,
                            const double* w, int n) {
  double g = 0, h = 0;
  for (int i = 0; i < n; i++) {
    const double q = d1[i] / f[i], r = d2[i] / f[i];
    g += w[i] * q;
    h += w[i] * (r - q * q);
  }
  s[0] = g, s[1] = h;
}

// The entries are matched to the members of BranchKernel by position. products and derivative_sums
// have the same parameter types, so swapping those two would still compile.
constexpr BranchKernel kScalar{scalar_products,
                               scalar_products_root_tip,
                               scalar_products_child_tip,
                               scalar_root_table,
                               scalar_products_root_table,
                               scalar_values,
                               scalar_derivatives,
                               scalar_derivative_sums,
                               "scalar"};

#ifdef TAVLIK_HAVE_X86
// Lets the compiler emit AVX2 and FMA instructions in the marked functions alone, while the rest
// of the file stays on the baseline instruction set. A marked function may run only after the
// processor has been checked for both features.
#define TAVLIK_AVX2 __attribute__((target("avx2,fma")))

// Four patterns' rows (one per vector, lanes = terms) turned into four term vectors (lanes =
// patterns), stored at A[m*n + i].
TAVLIK_AVX2 inline void store_transposed(double* A, int n, __m256d a, __m256d b, __m256d c,
                                         __m256d d) {
  // Unpacking works within each 128-bit half, so t0 is (a0, b0, a2, b2) and t1 is (a1, b1, a3,
  // b3); t2 and t3 hold the same for c and d.
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  // Selector 0x20 joins the two low halves and 0x31 the two high ones. From t0 and t2 these give
  // (a0, b0, c0, d0) and (a2, b2, c2, d2), which is why that pair feeds rows 0 and 2 while t1 and
  // t3 feed rows 1 and 3.
  _mm256_storeu_pd(A + 0 * n, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(A + 1 * n, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(A + 2 * n, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(A + 3 * n, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// The root factor of one pattern as a vector over the terms: sum_j root_j * (row j of RU).
struct RootRows {
  __m256d r0, r1, r2, r3;
};
// The child factor: sum_k child_k * (column k of V).
struct ChildColumns {
  __m256d c0, c1, c2, c3;
};

// Rows of RU are contiguous, so four plain loads do. They are unaligned loads and ask nothing of
// the caller's array.
TAVLIK_AVX2 inline RootRows load_rows(const double* RU) {
  return {_mm256_loadu_pd(RU), _mm256_loadu_pd(RU + 4), _mm256_loadu_pd(RU + 8),
          _mm256_loadu_pd(RU + 12)};
}

// The entries of a column lie four apart in V and have to be collected one by one: lane m of
// column k is V[m*4 + k]. The products functions do this once per call, outside the pattern loop.
TAVLIK_AVX2 inline ChildColumns load_columns(const double* V) {
  return {_mm256_setr_pd(V[0], V[4], V[8], V[12]), _mm256_setr_pd(V[1], V[5], V[9], V[13]),
          _mm256_setr_pd(V[2], V[6], V[10], V[14]), _mm256_setr_pd(V[3], V[7], V[11], V[15])};
}

// Multiplies row j of RU by root_j in all four lanes, giving the four terms together where
// root_factor gives one. The first product is rounded on its own and the other three are fused, so
// the last bits may differ from the scalar form.
TAVLIK_AVX2 inline __m256d root_vector(const RootRows& R, const double* p) {
  __m256d y = _mm256_mul_pd(R.r0, _mm256_broadcast_sd(p + 0));
  y = _mm256_fmadd_pd(R.r1, _mm256_broadcast_sd(p + 1), y);
  y = _mm256_fmadd_pd(R.r2, _mm256_broadcast_sd(p + 2), y);
  return _mm256_fmadd_pd(R.r3, _mm256_broadcast_sd(p + 3), y);
}

TAVLIK_AVX2 inline __m256d child_vector(const ChildColumns& C, const double* p) {
  __m256d y = _mm256_mul_pd(C.c0, _mm256_broadcast_sd(p + 0));
  y = _mm256_fmadd_pd(C.c1, _mm256_broadcast_sd(p + 1), y);
  y = _mm256_fmadd_pd(C.c2, _mm256_broadcast_sd(p + 2), y);
  return _mm256_fmadd_pd(C.c3, _mm256_broadcast_sd(p + 3), y);
}

// One loop for the three forms: Root(i) and Child(i) give a pattern's two factors as vectors.
template <class Root, class Child>
TAVLIK_AVX2 inline void avx2_products_loop(double* A, int n, const Root& root, const Child& child) {
  // Patterns go in fours because store_transposed needs four of them to fill its vectors. For n =
  // 10 this loop takes patterns 0 to 7 and the next one takes 8 and 9.
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d a = _mm256_mul_pd(root(i), child(i));
    const __m256d b = _mm256_mul_pd(root(i + 1), child(i + 1));
    const __m256d c = _mm256_mul_pd(root(i + 2), child(i + 2));
    const __m256d d = _mm256_mul_pd(root(i + 3), child(i + 3));
    store_transposed(A + i, n, a, b, c, d);
  }
  // A leftover pattern is written lane by lane, since a four-wide store would run past the end of
  // its row. It goes through the same vector arithmetic as the others, so its bits do not depend
  // on its place in the block.
  for (; i < n; i++) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_mul_pd(root(i), child(i)));
    for (int m = 0; m < 4; m++) A[m * n + i] = lanes[m];
  }
}

// The factors of pattern i as vectors over the terms, for the three forms.
struct InnerRoot {
  RootRows R;
  const double* p;
  TAVLIK_AVX2 __m256d operator()(int i) const { return root_vector(R, p + i * 4); }
};
// A tip's root factors are already one contiguous row of RU, so a single load replaces the
// arithmetic: code 2 fetches RU[8..11].
struct TipRoot {
  const double* RU;
  const unsigned char* code;
  TAVLIK_AVX2 __m256d operator()(int i) const { return _mm256_loadu_pd(RU + code[i] * 4); }
};
// T belongs to the caller and no alignment is asked of it, hence the unaligned load.
struct TableRoot {
  const double* T;
  const std::uint16_t* slot;
  TAVLIK_AVX2 __m256d operator()(int i) const { return _mm256_loadu_pd(T + slot[i] * 4); }
};
struct InnerChild {
  ChildColumns C;
  const double* p;
  TAVLIK_AVX2 __m256d operator()(int i) const { return child_vector(C, p + i * 4); }
};
// This load is the aligned one, so columns must start on a 32-byte boundary. Every code then keeps
// the alignment, because four doubles take 32 bytes.
struct TipChild {
  const double* columns;  // column k of V at columns + 4k
  const unsigned char* code;
  TAVLIK_AVX2 __m256d operator()(int i) const { return _mm256_load_pd(columns + code[i] * 4); }
};

TAVLIK_AVX2 void avx2_products(double* A, const double* root, const double* child, const double* RU,
                               const double* V, int n) {
  avx2_products_loop(A, n, InnerRoot{load_rows(RU), root}, InnerChild{load_columns(V), child});
}

TAVLIK_AVX2 void avx2_products_root_tip(double* A, const unsigned char* code, const double* child,
                                        const double* RU, const double* V, int n) {
  avx2_products_loop(A, n, TipRoot{RU, code}, InnerChild{load_columns(V), child});
}

TAVLIK_AVX2 void avx2_products_child_tip(double* A, const double* root, const unsigned char* code,
                                         const double* RU, const double* V, int n) {
  // Transposed copy of V, so that a tip's column can be fetched with one load: V[2], V[6], V[10]
  // and V[14] become columns[8..11]. TipChild keeps only a pointer to it, which is fine as the
  // loop ends before this array goes out of scope.
  alignas(32) double columns[16];
  for (int k = 0; k < 4; k++)
    for (int m = 0; m < 4; m++) columns[k * 4 + m] = V[m * 4 + k];
  avx2_products_loop(A, n, InnerRoot{load_rows(RU), root}, TipChild{columns, code});
}

TAVLIK_AVX2 void avx2_root_table(double* T, const double* root, const std::int32_t* first,
                                 const double* RU, int W) {
  // Table rows go through the same root_vector as avx2_products, so reading a factor back later
  // gives the bits that working it out directly would have given.
  const RootRows R = load_rows(RU);
  for (int w = 0; w < W; w++)
    _mm256_storeu_pd(T + w * 4, root_vector(R, root + static_cast<std::size_t>(first[w]) * 4));
}

TAVLIK_AVX2 void avx2_products_root_table(double* A, const std::uint16_t* slot, const double* T,
                                          const double* child, const double* V, int n) {
  avx2_products_loop(A, n, TableRoot{T, slot}, InnerChild{load_columns(V), child});
}

// Patterns i0 .. n - 1 one at a time, with the vector forms' fused steps in their order: the
// patterns a vector form leaves over get the bits a full vector would have given them.
TAVLIK_AVX2 inline void values_from(int i0, double* f, const double* A, int T, const double* E,
                                    int n) {
  for (int i = i0; i < n; i++) {
    double s = A[i];
    // std::fma rounds once, like the vector instruction. A plain multiply and add may round twice,
    // and a pattern's value would then depend on where in the block it falls.
    for (int r = 1; r < T; r++) s = std::fma(A[r * n + i], E[r - 1], s);
    f[i] = s;
  }
}

// Finishes the derivative passes of both vector widths from pattern i0 on, fusing each step as
// values_from does. When i0 equals n it writes nothing.
TAVLIK_AVX2 inline void derivatives_from(int i0, double* f, double* d1, double* d2,
                                         const double* A, int T, const double* E, int n) {
  const double* E1 = E + (T - 1);
  const double* E2 = E1 + (T - 1);
  for (int i = i0; i < n; i++) {
    double s0 = A[i], s1 = 0, s2 = 0;
    for (int r = 1; r < T; r++) {
      const double a = A[r * n + i];
      s0 = std::fma(a, E[r - 1], s0);
      s1 = std::fma(a, E1[r - 1], s1);
      s2 = std::fma(a, E2[r - 1], s2);
    }
    f[i] = s0, d1[i] = s1, d2[i] = s2;
  }
}

// Sixteen patterns at a time (four vectors, so that the chains of fused additions overlap), each
// pattern's terms added in row order; the patterns left over one at a time in the same order.
TAVLIK_AVX2 void avx2_values(double* f, const double* A, int T, const double* E, int n) {
  int i = 0;
  // For n = 37 this loop covers patterns 0 to 31 and values_from the last five.
  for (; i + 16 <= n; i += 16) {
    // The sums start from the constant row itself, which has no weight in E.
    __m256d a = _mm256_loadu_pd(A + i), b = _mm256_loadu_pd(A + i + 4);
    __m256d c = _mm256_loadu_pd(A + i + 8), d = _mm256_loadu_pd(A + i + 12);
    for (int r = 1; r < T; r++) {
      const double* row = A + r * n + i;
      const __m256d e = _mm256_broadcast_sd(E + r - 1);
      a = _mm256_fmadd_pd(_mm256_loadu_pd(row), e, a);
      b = _mm256_fmadd_pd(_mm256_loadu_pd(row + 4), e, b);
      c = _mm256_fmadd_pd(_mm256_loadu_pd(row + 8), e, c);
      d = _mm256_fmadd_pd(_mm256_loadu_pd(row + 12), e, d);
    }
    _mm256_storeu_pd(f + i, a);
    _mm256_storeu_pd(f + i + 4, b);
    _mm256_storeu_pd(f + i + 8, c);
    _mm256_storeu_pd(f + i + 12, d);
  }
  values_from(i, f, A, T, E, n);
}

TAVLIK_AVX2 void avx2_derivatives(double* f, double* d1, double* d2, const double* A, int T,
                                  const double* E, int n) {
  const double* E1 = E + (T - 1);
  const double* E2 = E1 + (T - 1);
  int i = 0;
  // Two vectors for each of the three sums already make six independent chains, so eight patterns
  // a step are enough here. Each row of A is loaded once and used for all three sums.
  for (; i + 8 <= n; i += 8) {
    __m256d f0 = _mm256_loadu_pd(A + i), f1 = _mm256_loadu_pd(A + i + 4);
    __m256d g0 = _mm256_setzero_pd(), g1 = g0, h0 = g0, h1 = g0;
    for (int r = 1; r < T; r++) {
      const double* row = A + r * n + i;
      const __m256d lo = _mm256_loadu_pd(row), hi = _mm256_loadu_pd(row + 4);
      const __m256d e = _mm256_broadcast_sd(E + r - 1);
      const __m256d e1 = _mm256_broadcast_sd(E1 + r - 1);
      const __m256d e2 = _mm256_broadcast_sd(E2 + r - 1);
      f0 = _mm256_fmadd_pd(lo, e, f0);
      f1 = _mm256_fmadd_pd(hi, e, f1);
      g0 = _mm256_fmadd_pd(lo, e1, g0);
      g1 = _mm256_fmadd_pd(hi, e1, g1);
      h0 = _mm256_fmadd_pd(lo, e2, h0);
      h1 = _mm256_fmadd_pd(hi, e2, h1);
    }
    _mm256_storeu_pd(f + i, f0);
    _mm256_storeu_pd(f + i + 4, f1);
    _mm256_storeu_pd(d1 + i, g0);
    _mm256_storeu_pd(d1 + i + 4, g1);
    _mm256_storeu_pd(d2 + i, h0);
    _mm256_storeu_pd(d2 + i + 4, h1);
  }
  derivatives_from(i, f, d1, d2, A, T, E, n);
}

TAVLIK_AVX2 void avx2_derivative_sums(double s[2], const double* f, const double* d1,
                                      const double* d2, const double* w, int n) {
  __m256d g = _mm256_setzero_pd(), h = g;
  const __m256d one = _mm256_set1_pd(1);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    // One division per vector serves both quotients. Multiplying by the reciprocal rounds twice,
    // so these quotients can differ in the last bit from the direct divisions used for the
    // leftover patterns and in the scalar form.
    const __m256d inv = _mm256_div_pd(one, _mm256_loadu_pd(f + i));
    const __m256d q = _mm256_mul_pd(_mm256_loadu_pd(d1 + i), inv);
    const __m256d r = _mm256_mul_pd(_mm256_loadu_pd(d2 + i), inv);
    const __m256d wv = _mm256_loadu_pd(w + i);
    g = _mm256_fmadd_pd(wv, q, g);
    // The inner fnmadd gives r - q * q, which is then weighted and added in the same step.
    h = _mm256_fmadd_pd(wv, _mm256_fnmadd_pd(q, q, r), h);
  }
  alignas(32) double gl[4], hl[4];
  _mm256_store_pd(gl, g);
  _mm256_store_pd(hl, h);
  // The four partial sums are folded in a fixed order before the leftover patterns are added, so
  // the same block gives the same total on each run.
  double gs = (gl[0] + gl[1]) + (gl[2] + gl[3]), hs = (hl[0] + hl[1]) + (hl[2] + hl[3]);
  for (; i < n; i++) {
    const double q = d1[i] / f[i], r = d2[i] / f[i];
    gs += w[i] * q;
    hs += w[i] * (r - q * q);
  }
  s[0] = gs, s[1] = hs;
}

constexpr BranchKernel kAvx2{avx2_products,
                             avx2_products_root_tip,
                             avx2_products_child_tip,
                             avx2_root_table,
                             avx2_products_root_table,
                             avx2_values,
                             avx2_derivatives,
                             avx2_derivative_sums,
                             "avx2"};

// AVX2 and FMA stay in the list because these functions finish with the four-wide helpers, which
// are compiled for those features.
#define TAVLIK_AVX512 __attribute__((target("avx512f,avx2,fma")))

// The value and derivative passes with eight patterns to a vector. Each pattern's terms are added
// in the same order, with the same fused steps, as in the four-wide forms, so both give the same
// bits.
TAVLIK_AVX512 void avx512_values(double* f, const double* A, int T, const double* E, int n) {
  int i = 0;
  // Blocks are used up in falling sizes. For n = 45, patterns 0 to 31 go here, 32 to 39 through
  // the single-vector loop and 40 to 44 through values_from.
  for (; i + 32 <= n; i += 32) {
    __m512d a = _mm512_loadu_pd(A + i), b = _mm512_loadu_pd(A + i + 8);
    __m512d c = _mm512_loadu_pd(A + i + 16), d = _mm512_loadu_pd(A + i + 24);
    for (int r = 1; r < T; r++) {
      const double* row = A + r * n + i;
      const __m512d e = _mm512_set1_pd(E[r - 1]);
      a = _mm512_fmadd_pd(_mm512_loadu_pd(row), e, a);
      b = _mm512_fmadd_pd(_mm512_loadu_pd(row + 8), e, b);
      c = _mm512_fmadd_pd(_mm512_loadu_pd(row + 16), e, c);
      d = _mm512_fmadd_pd(_mm512_loadu_pd(row + 24), e, d);
    }
    _mm512_storeu_pd(f + i, a);
    _mm512_storeu_pd(f + i + 8, b);
    _mm512_storeu_pd(f + i + 16, c);
    _mm512_storeu_pd(f + i + 24, d);
  }
  for (; i + 8 <= n; i += 8) {
    __m512d a = _mm512_loadu_pd(A + i);
    for (int r = 1; r < T; r++)
      a = _mm512_fmadd_pd(_mm512_loadu_pd(A + r * n + i), _mm512_set1_pd(E[r - 1]), a);
    _mm512_storeu_pd(f + i, a);
  }
  values_from(i, f, A, T, E, n);
}

TAVLIK_AVX512 void avx512_derivatives(double* f, double* d1, double* d2, const double* A, int T,
                                      const double* E, int n) {
  const double* E1 = E + (T - 1);
  const double* E2 = E1 + (T - 1);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512d f0 = _mm512_loadu_pd(A + i), f1 = _mm512_loadu_pd(A + i + 8);
    __m512d g0 = _mm512_setzero_pd(), g1 = g0, h0 = g0, h1 = g0;
    for (int r = 1; r < T; r++) {
      const double* row = A + r * n + i;
      const __m512d lo = _mm512_loadu_pd(row), hi = _mm512_loadu_pd(row + 8);
      const __m512d e = _mm512_set1_pd(E[r - 1]);
      const __m512d e1 = _mm512_set1_pd(E1[r - 1]);
      const __m512d e2 = _mm512_set1_pd(E2[r - 1]);
      f0 = _mm512_fmadd_pd(lo, e, f0);
      f1 = _mm512_fmadd_pd(hi, e, f1);
      g0 = _mm512_fmadd_pd(lo, e1, g0);
      g1 = _mm512_fmadd_pd(hi, e1, g1);
      h0 = _mm512_fmadd_pd(lo, e2, h0);
      h1 = _mm512_fmadd_pd(hi, e2, h1);
    }
    _mm512_storeu_pd(f + i, f0);
    _mm512_storeu_pd(f + i + 8, f1);
    _mm512_storeu_pd(d1 + i, g0);
    _mm512_storeu_pd(d1 + i + 8, g1);
    _mm512_storeu_pd(d2 + i, h0);
    _mm512_storeu_pd(d2 + i + 8, h1);
  }
  // There is no single-vector step in this pass, so up to 15 patterns can be left for the
  // one-at-a-time loop.
  derivatives_from(i, f, d1, d2, A, T, E, n);
}

// The four-wide kernel with the value and derivative passes eight patterns wide.
constexpr BranchKernel kAvx512{avx2_products,
                               avx2_products_root_tip,
                               avx2_products_child_tip,
                               avx2_root_table,
                               avx2_products_root_table,
                               avx512_values,
                               avx512_derivatives,
                               avx2_derivative_sums,
                               "avx512"};
#endif

// Tests from the widest form down, and the first match wins. Only the presence of TAVLIK_NO_AVX512
// counts, not its value; when it is set, the AVX2 test decides.
const BranchKernel& choose_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") &&
      !std::getenv("TAVLIK_NO_AVX512"))
    return kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

}  // namespace

const BranchKernel& scalar_branch_kernel() {
  return kScalar;
}

// Asks the processor on each call and ignores the environment variable. It never hands out the
// AVX-512 table, so the four-wide passes can be reached on a machine that would otherwise use the
// wider ones.
const BranchKernel& avx2_branch_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

const BranchKernel& best_branch_kernel() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Changing the environment after that has no effect.
  static const BranchKernel& chosen = choose_kernel();
  return chosen;
}

}  // namespace tavlik
