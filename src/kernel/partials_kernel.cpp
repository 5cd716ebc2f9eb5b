/*
 * Carries the children's partials through 4x4 matrices and multiplies the results into the parent,
 * four bases to a pattern. A child's share is a matrix times its partials, a matrix column picked
 * by a tip's base, or a row of a table that child_table has filled beforehand. The set and mul
 * forms add one child at a time, the pair forms write the product of two children in one pass, and
 * the _at forms read each child through a list of row numbers. Scalar, AVX2 and AVX-512 versions
 * sit in tables of function pointers, and best_kernel picks one at its first call.
 */
#include "kernel/partials_kernel.h"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVLIK_HAVE_X86 1
#endif

namespace tavlik {
namespace {

// Multiplies the row-major matrix P by the column vector x. The output must not overlap x, because
// all of x is read again for each j after earlier entries of out have been written.
inline void inner_row(double out[4], const double* x, const double* P) {
  for (int j = 0; j < 4; j++)
    out[j] = P[j * 4 + 0] * x[0] + P[j * 4 + 1] * x[1] + P[j * 4 + 2] * x[2] + P[j * 4 + 3] * x[3];
}

// Overwrites the parent, so it suits the first child; further children are multiplied in
// afterwards. Parent and child must be separate arrays, as inner_row requires.
void scalar_inner_set(double* parent, const double* child, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++) inner_row(parent + h * 4, child + h * 4, P);
}

// Multiplies into what the parent already holds, so a set or pair form has to have filled it
// first.
void scalar_inner_mul(double* parent, const double* child, const double* P, int npatt) {
  double y[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y, child + h * 4, P);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] *= y[j];
  }
}

// A tip with a known base needs no sum: its share is column code[h] of P. Code 1 reads P[1], P[5],
// P[9] and P[13]. Codes index the matrix unchecked and must be 0 to 3.
void scalar_tip_set(double* parent, const unsigned char* code, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++)
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P[j * 4 + code[h]];
}

void scalar_tip_mul(double* parent, const unsigned char* code, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++)
    for (int j = 0; j < 4; j++) parent[h * 4 + j] *= P[j * 4 + code[h]];
}

// Gives what a set with the first child and a mul with the second would give, but writes the
// parent once and never reads it, so it may start uninitialised.
void scalar_pair_inner(double* parent, const double* c1, const double* P1, const double* c2,
                       const double* P2, int npatt) {
  double y1[4], y2[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y1, c1 + h * 4, P1);
    inner_row(y2, c2 + h * 4, P2);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = y1[j] * y2[j];
  }
}

// The tip always comes first and goes with P1; the inner child goes with P2. A caller whose
// children are the other way round has to swap them together with their matrices.
void scalar_pair_tip_inner(double* parent, const unsigned char* code, const double* P1,
                           const double* c2, const double* P2, int npatt) {
  double y[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y, c2 + h * 4, P2);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P1[j * 4 + code[h]] * y[j];
  }
}

void scalar_pair_tips(double* parent, const unsigned char* code1, const double* P1,
                      const unsigned char* code2, const double* P2, int npatt) {
  for (int h = 0; h < npatt; h++)
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P1[j * 4 + code1[h]] * P2[j * 4 + code2[h]];
}

// Parent row h combines row i1[h] of the first child with row i2[h] of the second, so a child row
// can serve several parent rows. With i1[5] = 2 the loop reads c1[8..11] for parent[20..23]. The
// index type limits the child: 256 rows for unsigned char, 65,536 for 16 bits.
template <class Row1, class Row2>
void scalar_pair_inner_at(double* parent, const double* c1, const Row1* i1, const double* P1,
                          const double* c2, const Row2* i2, const double* P2, int n) {
  double y1[4], y2[4];
  for (int h = 0; h < n; h++) {
    inner_row(y1, c1 + static_cast<int>(i1[h]) * 4, P1);
    inner_row(y2, c2 + static_cast<int>(i2[h]) * 4, P2);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = y1[j] * y2[j];
  }
}

// The tip is looked up in two steps: i1[h] picks the tip's row and code turns that row into a
// base. The tip's index stays 8 bits wide whatever Row is, so only the inner child can have more
// than 256 rows.
template <class Row>
void scalar_pair_tip_inner_at(double* parent, const unsigned char* code, const unsigned char* i1,
                              const double* P1, const double* c2, const Row* i2, const double* P2,
                              int n) {
  double y[4];
  for (int h = 0; h < n; h++) {
    inner_row(y, c2 + static_cast<int>(i2[h]) * 4, P2);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P1[j * 4 + code[i1[h]]] * y[j];
  }
}

// Both children need the two-step lookup. The loop runs over the n parent rows, not over the rows
// of either tip.
void scalar_pair_tips_at(double* parent, const unsigned char* code1, const unsigned char* i1,
                         const double* P1, const unsigned char* code2, const unsigned char* i2,
                         const double* P2, int n) {
  for (int h = 0; h < n; h++)
    for (int j = 0; j < 4; j++)
      parent[h * 4 + j] = P1[j * 4 + code1[i1[h]]] * P2[j * 4 + code2[i2[h]]];
}

// Works out W rows of matrix times partials, the row for w coming from child pattern first[w].
// Parent patterns that share a child row can then read the result back by slot without repeating
// the product.
void scalar_child_table(double* T, const double* child, const std::int32_t* first,
                        const double* P, int W) {
  for (int w = 0; w < W; w++) inner_row(T + w * 4, child + static_cast<long>(first[w]) * 4, P);
}

// T already contains the first child's matrix, so only the second child is multiplied by one here.
// The table has to be refilled whenever that matrix or the child's partials change.
void scalar_pair_table_inner(double* parent, const std::uint16_t* slot, const double* T,
                             const double* c2, const double* P2, int npatt) {
  double y[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y, c2 + h * 4, P2);
    const double* t = T + slot[h] * 4;
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = t[j] * y[j];
  }
}

// The tip's entry comes from P1 and the other child from its table, which leaves four
// multiplications per pattern.
void scalar_pair_tip_table(double* parent, const unsigned char* code, const double* P1,
                           const std::uint16_t* slot, const double* T, int npatt) {
  for (int h = 0; h < npatt; h++) {
    const double* t = T + slot[h] * 4;
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P1[j * 4 + code[h]] * t[j];
  }
}

// Both matrices were applied when the tables were filled, so none is passed in. Each slot list
// must go with its own table, as the two may number their rows differently.
void scalar_pair_tables(double* parent, const std::uint16_t* slot1, const double* T1,
                        const std::uint16_t* slot2, const double* T2, int npatt) {
  for (int h = 0; h < npatt; h++) {
    const double *t1 = T1 + slot1[h] * 4, *t2 = T2 + slot2[h] * 4;
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = t1[j] * t2[j];
  }
}

// Entries match the members of PartialsKernel by position. The set and mul forms of a kind have
// the same signature, so a swap would compile and go unnoticed. In the instantiation with two
// index types, the first child has the 16-bit list and the second the 8-bit one.
constexpr PartialsKernel kScalar{scalar_inner_set,
                                 scalar_inner_mul,
                                 scalar_tip_set,
                                 scalar_tip_mul,
                                 scalar_pair_inner,
                                 scalar_pair_tip_inner,
                                 scalar_pair_tips,
                                 scalar_pair_inner_at<unsigned char, unsigned char>,
                                 scalar_pair_tip_inner_at<unsigned char>,
                                 scalar_pair_tips_at,
                                 scalar_pair_inner_at<std::uint16_t, std::uint16_t>,
                                 scalar_pair_tip_inner_at<std::uint16_t>,
                                 scalar_pair_inner_at<std::uint16_t, unsigned char>,
                                 scalar_child_table,
                                 scalar_pair_table_inner,
                                 scalar_pair_tip_table,
                                 scalar_pair_tables,
                                 "scalar"};

#ifdef TAVLIK_HAVE_X86
// One pattern is one 256-bit vector of four bases. y = sum_k column_k(P) * x_k, with the columns
// of P loaded once per call.
#define TAVLIK_AVX2 __attribute__((target("avx2,fma")))

struct Columns {
  __m256d c0, c1, c2, c3;
};

// Lists the lanes from the lowest up, so lane j of column k is P[j*4 + k]. The entries are four
// apart in memory and cannot be loaded in one go.
TAVLIK_AVX2 inline Columns load_columns(const double* P) {
  return {_mm256_setr_pd(P[0], P[4], P[8], P[12]), _mm256_setr_pd(P[1], P[5], P[9], P[13]),
          _mm256_setr_pd(P[2], P[6], P[10], P[14]), _mm256_setr_pd(P[3], P[7], P[11], P[15])};
}

// The column form of inner_row: all four results grow together as each x_k is multiplied into its
// column. Three of the four steps are fused, so the last bits can differ from the scalar kernel.
TAVLIK_AVX2 inline __m256d apply(const Columns& c, const double* x) {
  __m256d y = _mm256_mul_pd(c.c0, _mm256_broadcast_sd(x + 0));
  y = _mm256_fmadd_pd(c.c1, _mm256_broadcast_sd(x + 1), y);
  y = _mm256_fmadd_pd(c.c2, _mm256_broadcast_sd(x + 2), y);
  return _mm256_fmadd_pd(c.c3, _mm256_broadcast_sd(x + 3), y);
}

TAVLIK_AVX2 void avx2_inner_set(double* parent, const double* child, const double* P, int npatt) {
  const Columns c = load_columns(P);
  for (int h = 0; h < npatt; h++) _mm256_storeu_pd(parent + h * 4, apply(c, child + h * 4));
}

// The parent is read as well as written, so as in the scalar form it must already hold the product
// of the children handled so far.
TAVLIK_AVX2 void avx2_inner_mul(double* parent, const double* child, const double* P, int npatt) {
  const Columns c = load_columns(P);
  for (int h = 0; h < npatt; h++) {
    const __m256d y = apply(c, child + h * 4);
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(parent + h * 4), y));
  }
}

TAVLIK_AVX2 void avx2_tip_set(double* parent, const unsigned char* code, const double* P,
                              int npatt) {
  // P transposed, so that a tip's column is contiguous: P[1], P[5], P[9] and P[13] become
  // columns[4..7]. The alignment is required by the aligned loads below, and each multiple of four
  // doubles keeps it.
  alignas(32) double columns[16];
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 4; j++) columns[k * 4 + j] = P[j * 4 + k];
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_load_pd(columns + code[h] * 4));
}

TAVLIK_AVX2 void avx2_tip_mul(double* parent, const unsigned char* code, const double* P,
                              int npatt) {
  alignas(32) double columns[16];
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 4; j++) columns[k * 4 + j] = P[j * 4 + k];
  // The matrix work is finished by now; each pattern costs one column load, one multiplication and
  // one store.
  for (int h = 0; h < npatt; h++) {
    const __m256d y = _mm256_load_pd(columns + code[h] * 4);
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(parent + h * 4), y));
  }
}

TAVLIK_AVX2 void avx2_pair_inner(double* parent, const double* c1, const double* P1,
                                 const double* c2, const double* P2, int npatt) {
  // Both sets of columns are prepared before the loop, so the matrices are read once however many
  // patterns there are.
  const Columns a = load_columns(P1), b = load_columns(P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(apply(a, c1 + h * 4), apply(b, c2 + h * 4)));
}

// The columns of P laid out so that a tip with base k selects column k with one load.
TAVLIK_AVX2 inline void tip_columns(double columns[16], const double* P) {
  // Callers pass an array aligned to 32 bytes, because they read it back with aligned loads.
  for (int k = 0; k < 4; k++)
    for (int j = 0; j < 4; j++) columns[k * 4 + j] = P[j * 4 + k];
}

TAVLIK_AVX2 void avx2_pair_tip_inner(double* parent, const unsigned char* code, const double* P1,
                                     const double* c2, const double* P2, int npatt) {
  alignas(32) double columns[16];
  tip_columns(columns, P1);
  const Columns b = load_columns(P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4,
                     _mm256_mul_pd(_mm256_load_pd(columns + code[h] * 4), apply(b, c2 + h * 4)));
}

TAVLIK_AVX2 void avx2_pair_tips(double* parent, const unsigned char* code1, const double* P1,
                                const unsigned char* code2, const double* P2, int npatt) {
  // Each tip gets its own transposed matrix, since P1 and P2 may differ. With both ready, a
  // pattern is just two loads and a product.
  alignas(32) double first[16], second[16];
  tip_columns(first, P1);
  tip_columns(second, P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(first + code1[h] * 4),
                                                   _mm256_load_pd(second + code2[h] * 4)));
}

template <class Row1, class Row2>
TAVLIK_AVX2 void avx2_pair_inner_at(double* parent, const double* c1, const Row1* i1,
                                    const double* P1, const double* c2, const Row2* i2,
                                    const double* P2, int n) {
  // Child rows are fetched by index but the parent is written densely, row h at entry h * 4.
  const Columns a = load_columns(P1), b = load_columns(P2);
  for (int h = 0; h < n; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(apply(a, c1 + static_cast<int>(i1[h]) * 4),
                                                   apply(b, c2 + static_cast<int>(i2[h]) * 4)));
}

template <class Row>
TAVLIK_AVX2 void avx2_pair_tip_inner_at(double* parent, const unsigned char* code,
                                        const unsigned char* i1, const double* P1, const double* c2,
                                        const Row* i2, const double* P2, int n) {
  // Only the tip's matrix is transposed into memory. The inner child's is kept as vectors, because
  // each of its columns is needed for every row.
  alignas(32) double columns[16];
  tip_columns(columns, P1);
  const Columns b = load_columns(P2);
  for (int h = 0; h < n; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(columns + code[i1[h]] * 4),
                                                   apply(b, c2 + static_cast<int>(i2[h]) * 4)));
}

TAVLIK_AVX2 void avx2_pair_tips_at(double* parent, const unsigned char* code1,
                                   const unsigned char* i1, const double* P1,
                                   const unsigned char* code2, const unsigned char* i2,
                                   const double* P2, int n) {
  // The base is found through the row number first, code1[i1[h]], and then selects the column,
  // four doubles to a base.
  alignas(32) double first[16], second[16];
  tip_columns(first, P1);
  tip_columns(second, P2);
  for (int h = 0; h < n; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(first + code1[i1[h]] * 4),
                                                   _mm256_load_pd(second + code2[i2[h]] * 4)));
}

TAVLIK_AVX2 void avx2_child_table(double* T, const double* child, const std::int32_t* first,
                                  const double* P, int W) {
  // Uses the same apply as the direct forms, so a row read back from the table has the bits a
  // direct product would have.
  const Columns a = load_columns(P);
  for (int w = 0; w < W; w++)
    _mm256_storeu_pd(T + w * 4, apply(a, child + static_cast<long>(first[w]) * 4));
}

TAVLIK_AVX2 void avx2_pair_table_inner(double* parent, const std::uint16_t* slot, const double* T,
                                       const double* c2, const double* P2, int npatt) {
  // Only the inner child needs its matrix. T is read with unaligned loads because its storage
  // belongs to the caller.
  const Columns b = load_columns(P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4,
                     _mm256_mul_pd(_mm256_loadu_pd(T + slot[h] * 4), apply(b, c2 + h * 4)));
}

TAVLIK_AVX2 void avx2_pair_tip_table(double* parent, const unsigned char* code, const double* P1,
                                     const std::uint16_t* slot, const double* T, int npatt) {
  // The tip's columns are local and aligned while the table is not known to be, which is why the
  // loop mixes the two kinds of load.
  alignas(32) double columns[16];
  tip_columns(columns, P1);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(columns + code[h] * 4),
                                                   _mm256_loadu_pd(T + slot[h] * 4)));
}

// One multiplication per pattern is all that remains, since the tables hold finished products.
TAVLIK_AVX2 void avx2_pair_tables(double* parent, const std::uint16_t* slot1, const double* T1,
                                  const std::uint16_t* slot2, const double* T2, int npatt) {
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(T1 + slot1[h] * 4),
                                                   _mm256_loadu_pd(T2 + slot2[h] * 4)));
}

// The same order as the scalar table, member for member, including the six index-type
// instantiations in the middle.
constexpr PartialsKernel kAvx2{avx2_inner_set,
                               avx2_inner_mul,
                               avx2_tip_set,
                               avx2_tip_mul,
                               avx2_pair_inner,
                               avx2_pair_tip_inner,
                               avx2_pair_tips,
                               avx2_pair_inner_at<unsigned char, unsigned char>,
                               avx2_pair_tip_inner_at<unsigned char>,
                               avx2_pair_tips_at,
                               avx2_pair_inner_at<std::uint16_t, std::uint16_t>,
                               avx2_pair_tip_inner_at<std::uint16_t>,
                               avx2_pair_inner_at<std::uint16_t, unsigned char>,
                               avx2_child_table,
                               avx2_pair_table_inner,
                               avx2_pair_tip_table,
                               avx2_pair_tables,
                               "avx2"};

// AVX2 and FMA are named too, because the wide functions call the four-wide helpers for setup and
// for an odd last pattern.
#define TAVLIK_AVX512 __attribute__((target("avx512f,avx2,fma")))
// GCC 12's AVX-512 intrinsics start some results from an undefined vector and then warn that it
// is (or may be) used uninitialised; every lane of those results is written.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Two patterns to a vector: the columns of P twice over, and each pattern's partials broadcast
// entry by entry within its half. Each half does the four-wide form's multiplies and fused
// additions in the same order, so both give the same bits; an odd last pattern goes through the
// four-wide step. Only the forms with two inner children (and those reading a table) are wide:
// with a tip child the four-wide forms, which fetch the tip's column with a single load, were as
// fast in the fits.
struct Columns2 {
  __m512d c0, c1, c2, c3;
  // The four-wide columns are kept next to the doubled ones, so an odd last pattern can use apply
  // without reading the matrix again.
  Columns c;
};

TAVLIK_AVX512 inline Columns2 load_columns2(const double* P) {
  const Columns c = load_columns(P);
  // The cast leaves the upper half undefined, and inserting v at position 1 then fills it, so both
  // halves hold the same column.
  auto twice = [](__m256d v) { return _mm512_insertf64x4(_mm512_castpd256_pd512(v), v, 1); };
  return {twice(c.c0), twice(c.c1), twice(c.c2), twice(c.c3), c};
}

TAVLIK_AVX512 inline __m512d apply2(const Columns2& c, __m512d x) {
  // The selector repeats one entry within each half: 0x00 picks entry 0, 0x55 entry 1, 0xaa entry
  // 2 and 0xff entry 3. With x = (x0..x3, z0..z3), 0x55 gives x1 four times and then z1 four
  // times, so the two patterns never mix.
  __m512d y = _mm512_mul_pd(c.c0, _mm512_permutex_pd(x, 0x00));
  y = _mm512_fmadd_pd(c.c1, _mm512_permutex_pd(x, 0x55), y);
  y = _mm512_fmadd_pd(c.c2, _mm512_permutex_pd(x, 0xaa), y);
  return _mm512_fmadd_pd(c.c3, _mm512_permutex_pd(x, 0xff), y);
}

// Joins two rows that need not be neighbours in memory, the first in the lower half. That order
// matters, because the lower half is stored to parent row h and the upper to h + 1.
TAVLIK_AVX512 inline __m512d pair_of(const double* first, const double* second) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(first)),
                            _mm256_loadu_pd(second), 1);
}

TAVLIK_AVX512 void avx512_pair_inner(double* parent, const double* c1, const double* P1,
                                     const double* c2, const double* P2, int npatt) {
  const Columns2 a = load_columns2(P1), b = load_columns2(P2);
  int h = 0;
  // Neighbouring patterns are contiguous here, so one load of eight doubles brings in both. For
  // npatt = 7 the loop does three pairs and leaves pattern 6.
  for (; h + 2 <= npatt; h += 2)
    _mm512_storeu_pd(parent + h * 4, _mm512_mul_pd(apply2(a, _mm512_loadu_pd(c1 + h * 4)),
                                                   apply2(b, _mm512_loadu_pd(c2 + h * 4))));
  // A full-width store for a single pattern would write four doubles past the end of the parent.
  if (h < npatt)
    _mm256_storeu_pd(parent + h * 4,
                     _mm256_mul_pd(apply(a.c, c1 + h * 4), apply(b.c, c2 + h * 4)));
}

template <class Row1, class Row2>
TAVLIK_AVX512 void avx512_pair_inner_at(double* parent, const double* c1, const Row1* i1,
                                        const double* P1, const double* c2, const Row2* i2,
                                        const double* P2, int n) {
  const Columns2 a = load_columns2(P1), b = load_columns2(P2);
  int h = 0;
  for (; h + 2 <= n; h += 2) {
    // Indexed rows can lie anywhere in the child, and both parent rows may name the same one, so
    // each half is loaded separately.
    const __m512d x1 = pair_of(c1 + static_cast<int>(i1[h]) * 4,
                               c1 + static_cast<int>(i1[h + 1]) * 4);
    const __m512d x2 = pair_of(c2 + static_cast<int>(i2[h]) * 4,
                               c2 + static_cast<int>(i2[h + 1]) * 4);
    _mm512_storeu_pd(parent + h * 4, _mm512_mul_pd(apply2(a, x1), apply2(b, x2)));
  }
  if (h < n)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(apply(a.c, c1 + static_cast<int>(i1[h]) * 4),
                                                   apply(b.c, c2 + static_cast<int>(i2[h]) * 4)));
}

template <class Row>
TAVLIK_AVX512 void avx512_pair_tip_inner_at(double* parent, const unsigned char* code,
                                            const unsigned char* i1, const double* P1,
                                            const double* c2, const Row* i2, const double* P2,
                                            int n) {
  // Aligned for the four-wide load that handles an odd last row; pair_of uses unaligned loads and
  // would not need it.
  alignas(32) double columns[16];
  tip_columns(columns, P1);
  const Columns2 b = load_columns2(P2);
  int h = 0;
  for (; h + 2 <= n; h += 2) {
    // Puts the columns of two tips side by side, so one multiplication finishes both parent rows.
    const __m512d t = pair_of(columns + code[i1[h]] * 4, columns + code[i1[h + 1]] * 4);
    const __m512d x2 = pair_of(c2 + static_cast<int>(i2[h]) * 4,
                               c2 + static_cast<int>(i2[h + 1]) * 4);
    _mm512_storeu_pd(parent + h * 4, _mm512_mul_pd(t, apply2(b, x2)));
  }
  if (h < n)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(columns + code[i1[h]] * 4),
                                                   apply(b.c, c2 + static_cast<int>(i2[h]) * 4)));
}

TAVLIK_AVX512 void avx512_pair_table_inner(double* parent, const std::uint16_t* slot,
                                           const double* T, const double* c2, const double* P2,
                                           int npatt) {
  const Columns2 b = load_columns2(P2);
  int h = 0;
  // The table rows are joined from two slots, while the second child's patterns are adjacent and
  // come in with one load.
  for (; h + 2 <= npatt; h += 2)
    _mm512_storeu_pd(parent + h * 4, _mm512_mul_pd(pair_of(T + slot[h] * 4, T + slot[h + 1] * 4),
                                                   apply2(b, _mm512_loadu_pd(c2 + h * 4))));
  if (h < npatt)
    _mm256_storeu_pd(parent + h * 4,
                     _mm256_mul_pd(_mm256_loadu_pd(T + slot[h] * 4), apply(b.c, c2 + h * 4)));
}

TAVLIK_AVX512 void avx512_inner_mul(double* parent, const double* child, const double* P,
                                    int npatt) {
  const Columns2 c = load_columns2(P);
  int h = 0;
  for (; h + 2 <= npatt; h += 2) {
    const __m512d y = apply2(c, _mm512_loadu_pd(child + h * 4));
    _mm512_storeu_pd(parent + h * 4, _mm512_mul_pd(_mm512_loadu_pd(parent + h * 4), y));
  }
  // The odd pattern also multiplies into the parent's existing values, through the four-wide step.
  if (h < npatt) {
    const __m256d y = apply(c.c, child + h * 4);
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(parent + h * 4), y));
  }
}

// Mixes two widths. The inner mul, the inner pair, the indexed forms with at least one inner child
// and the table-with-inner form are eight wide; the other entries are the AVX2 functions. Either
// may be swapped for its counterpart without changing results, as long as it keeps the same order
// of fused steps.
constexpr PartialsKernel kAvx512{avx2_inner_set,
                                 avx512_inner_mul,
                                 avx2_tip_set,
                                 avx2_tip_mul,
                                 avx512_pair_inner,
                                 avx2_pair_tip_inner,
                                 avx2_pair_tips,
                                 avx512_pair_inner_at<unsigned char, unsigned char>,
                                 avx512_pair_tip_inner_at<unsigned char>,
                                 avx2_pair_tips_at,
                                 avx512_pair_inner_at<std::uint16_t, std::uint16_t>,
                                 avx512_pair_tip_inner_at<std::uint16_t>,
                                 avx512_pair_inner_at<std::uint16_t, unsigned char>,
                                 avx2_child_table,
                                 avx512_pair_table_inner,
                                 avx2_pair_tip_table,
                                 avx2_pair_tables,
                                 "avx512"};
#pragma GCC diagnostic pop
#endif

// Takes the first form that passes, widest first. TAVLIK_NO_AVX512 in the environment, with any
// value, rules out the wide table and leaves the AVX2 test to decide.
const PartialsKernel& choose_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") &&
      !std::getenv("TAVLIK_NO_AVX512"))
    return kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

}  // namespace

const PartialsKernel& scalar_kernel() {
  return kScalar;
}

// Checks the processor on each call, pays no heed to the environment and returns the four-wide
// table even where best_kernel gives the wider one.
const PartialsKernel& avx2_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

const PartialsKernel& best_kernel() {
  // Initialised once, safely under concurrent first calls, so every caller in the process shares
  // one table from then on.
  static const PartialsKernel& chosen = choose_kernel();
  return chosen;
}

}  // namespace tavlik
