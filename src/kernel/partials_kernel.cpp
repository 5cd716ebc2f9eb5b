#include "kernel/partials_kernel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVLIK_HAVE_X86 1
#endif

namespace tavlik {
namespace {

inline void inner_row(double out[4], const double* x, const double* P) {
  for (int j = 0; j < 4; j++)
    out[j] = P[j * 4 + 0] * x[0] + P[j * 4 + 1] * x[1] + P[j * 4 + 2] * x[2] + P[j * 4 + 3] * x[3];
}

void scalar_inner_set(double* parent, const double* child, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++) inner_row(parent + h * 4, child + h * 4, P);
}

void scalar_inner_mul(double* parent, const double* child, const double* P, int npatt) {
  double y[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y, child + h * 4, P);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] *= y[j];
  }
}

void scalar_tip_set(double* parent, const unsigned char* code, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++)
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = P[j * 4 + code[h]];
}

void scalar_tip_mul(double* parent, const unsigned char* code, const double* P, int npatt) {
  for (int h = 0; h < npatt; h++)
    for (int j = 0; j < 4; j++) parent[h * 4 + j] *= P[j * 4 + code[h]];
}

void scalar_pair_inner(double* parent, const double* c1, const double* P1, const double* c2,
                       const double* P2, int npatt) {
  double y1[4], y2[4];
  for (int h = 0; h < npatt; h++) {
    inner_row(y1, c1 + h * 4, P1);
    inner_row(y2, c2 + h * 4, P2);
    for (int j = 0; j < 4; j++) parent[h * 4 + j] = y1[j] * y2[j];
  }
}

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

constexpr PartialsKernel kScalar{scalar_inner_set, scalar_inner_mul,  scalar_tip_set,
                                 scalar_tip_mul,   scalar_pair_inner, scalar_pair_tip_inner,
                                 scalar_pair_tips, "scalar"};

#ifdef TAVLIK_HAVE_X86
// One pattern is one 256-bit vector of four bases. y = sum_k column_k(P) * x_k, with the columns
// of P loaded once per call.
#define TAVLIK_AVX2 __attribute__((target("avx2,fma")))

struct Columns {
  __m256d c0, c1, c2, c3;
};

TAVLIK_AVX2 inline Columns load_columns(const double* P) {
  return {_mm256_setr_pd(P[0], P[4], P[8], P[12]), _mm256_setr_pd(P[1], P[5], P[9], P[13]),
          _mm256_setr_pd(P[2], P[6], P[10], P[14]), _mm256_setr_pd(P[3], P[7], P[11], P[15])};
}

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

TAVLIK_AVX2 void avx2_inner_mul(double* parent, const double* child, const double* P, int npatt) {
  const Columns c = load_columns(P);
  for (int h = 0; h < npatt; h++) {
    const __m256d y = apply(c, child + h * 4);
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(parent + h * 4), y));
  }
}

TAVLIK_AVX2 void avx2_tip_set(double* parent, const unsigned char* code, const double* P,
                              int npatt) {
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
  for (int h = 0; h < npatt; h++) {
    const __m256d y = _mm256_load_pd(columns + code[h] * 4);
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_loadu_pd(parent + h * 4), y));
  }
}

TAVLIK_AVX2 void avx2_pair_inner(double* parent, const double* c1, const double* P1,
                                 const double* c2, const double* P2, int npatt) {
  const Columns a = load_columns(P1), b = load_columns(P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(apply(a, c1 + h * 4), apply(b, c2 + h * 4)));
}

// The columns of P laid out so that a tip with base k selects column k with one load.
TAVLIK_AVX2 inline void tip_columns(double columns[16], const double* P) {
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
  alignas(32) double first[16], second[16];
  tip_columns(first, P1);
  tip_columns(second, P2);
  for (int h = 0; h < npatt; h++)
    _mm256_storeu_pd(parent + h * 4, _mm256_mul_pd(_mm256_load_pd(first + code1[h] * 4),
                                                   _mm256_load_pd(second + code2[h] * 4)));
}

// Two patterns per 512-bit vector for the two-child forms: each half holds one pattern, and an
// in-lane permutation spreads base k of each over its half. The products and sums are those of
// the AVX2 forms, in the same order, so both give the same bits.
#define TAVLIK_AVX512 __attribute__((target("avx512f,avx2,fma")))

struct WideColumns {
  __m512d c0, c1, c2, c3;
};

// (The masked forms of the intrinsics are used throughout: the plain ones of GCC 12 start from
// an undefined vector and draw -Wuninitialized warnings.)
TAVLIK_AVX512 inline __m512d wide_column(const double* P, int k) {
  return _mm512_setr_pd(P[k], P[4 + k], P[8 + k], P[12 + k], P[k], P[4 + k], P[8 + k], P[12 + k]);
}

TAVLIK_AVX512 inline WideColumns load_wide_columns(const double* P) {
  return {wide_column(P, 0), wide_column(P, 1), wide_column(P, 2), wide_column(P, 3)};
}

/// Base k of each pattern spread over its half.
template <int kSelect>
TAVLIK_AVX512 inline __m512d spread(__m512d x) {
  return _mm512_mask_permutex_pd(x, 0xff, x, kSelect);
}

TAVLIK_AVX512 inline __m512d apply_wide(const WideColumns& c, __m512d x) {
  __m512d y = _mm512_mul_pd(c.c0, spread<0x00>(x));
  y = _mm512_fmadd_pd(c.c1, spread<0x55>(x), y);
  y = _mm512_fmadd_pd(c.c2, spread<0xaa>(x), y);
  return _mm512_fmadd_pd(c.c3, spread<0xff>(x), y);
}

/// Two 256-bit vectors as the halves of one.
TAVLIK_AVX512 inline __m512d halves(__m256d lo, __m256d hi) {
  return _mm512_mask_broadcast_f64x4(_mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), 0x0f, lo),
                                     0xf0, hi);
}

// Written pattern by pattern with the fused operations of `apply` in its order, which the compiler
// turns into eight patterns per vector (each base of eight patterns gathered into one vector by
// two-source permutations): fewer permutations per pattern than the two-pattern form below.
TAVLIK_AVX512 void avx512_pair_inner(double* __restrict parent, const double* __restrict c1,
                                     const double* P1, const double* __restrict c2,
                                     const double* P2, int npatt) {
  double a[16], b[16];
  for (int i = 0; i < 16; i++) a[i] = P1[i], b[i] = P2[i];
  for (int h = 0; h < npatt; h++) {
    const double* x = c1 + h * 4;
    const double* z = c2 + h * 4;
    for (int j = 0; j < 4; j++) {
      double y1 = a[j * 4] * x[0], y2 = b[j * 4] * z[0];
      for (int k = 1; k < 4; k++) {
        y1 = __builtin_fma(a[j * 4 + k], x[k], y1);
        y2 = __builtin_fma(b[j * 4 + k], z[k], y2);
      }
      parent[h * 4 + j] = y1 * y2;
    }
  }
}

TAVLIK_AVX512 void avx512_pair_tip_inner(double* parent, const unsigned char* code,
                                         const double* P1, const double* c2, const double* P2,
                                         int npatt) {
  alignas(32) double columns[16];
  tip_columns(columns, P1);
  const WideColumns b = load_wide_columns(P2);
  int h = 0;
  for (; h + 2 <= npatt; h += 2) {
    const __m512d tip =
        halves(_mm256_load_pd(columns + code[h] * 4), _mm256_load_pd(columns + code[h + 1] * 4));
    _mm512_storeu_pd(parent + h * 4,
                     _mm512_mul_pd(tip, apply_wide(b, _mm512_loadu_pd(c2 + h * 4))));
  }
  if (h < npatt) avx2_pair_tip_inner(parent + h * 4, code + h, P1, c2 + h * 4, P2, npatt - h);
}

constexpr PartialsKernel kAvx512{avx2_inner_set, avx2_inner_mul,    avx2_tip_set,
                                 avx2_tip_mul,   avx512_pair_inner, avx512_pair_tip_inner,
                                 avx2_pair_tips, "avx512"};

constexpr PartialsKernel kAvx2{avx2_inner_set,  avx2_inner_mul,      avx2_tip_set,   avx2_tip_mul,
                               avx2_pair_inner, avx2_pair_tip_inner, avx2_pair_tips, "avx2"};
#endif

const PartialsKernel& choose_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma"))
    return kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

}  // namespace

const PartialsKernel& scalar_kernel() {
  return kScalar;
}

const PartialsKernel& avx2_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

const PartialsKernel& best_kernel() {
  static const PartialsKernel& chosen = choose_kernel();
  return chosen;
}

}  // namespace tavlik
