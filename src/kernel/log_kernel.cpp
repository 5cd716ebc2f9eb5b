/*
 * Takes natural logarithms of blocks of doubles and forms weighted sums, with scalar, AVX2 and
 * AVX-512 code behind tables of function pointers. Each log form splits x into a power of two and
 * a factor near 1 by integer arithmetic on its bits, runs a short series on the factor and adds
 * the exponent's share of ln 2 in two pieces. The vector loops hand leftovers and inputs outside
 * the normal positive range down to narrower code, ending in scalar_log, which passes such inputs
 * to std::log. best_log_kernel settles on a table at its first call and keeps it.
 */
#include "kernel/log_kernel.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVLIK_HAVE_X86 1
#endif

namespace tavlik {
namespace {

// ln 2 split so that k * kLn2Hi is exact for every binary exponent k of a double.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
// The part of ln 2 that kLn2Hi leaves out. kLn2Hi ends in 20 zero bits, enough room for an
// exponent of at most 11 bits, and the product with this small part joins the other corrections.
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// Bits of sqrt(1/2): x = 2^k m with m in [sqrt(1/2), sqrt(2)) when k = (bits(x) - this) >> 52.
constexpr std::uint64_t kSqrtHalfBits = 0x3fe6a09e667f3bcdULL;
// The sign and exponent bits. Masking u with it leaves k shifted up by 52, so subtracting that
// from the bits of x divides x by 2^k.
constexpr std::uint64_t kExponentMask = 0xfff0000000000000ULL;
// log m = 2 atanh(s) with s = (m - 1) / (m + 1) = 2s + s R(s^2), R(z) = sum_k 2 z^k / (2k + 1).
// |s| <= 0.1716, so ten terms leave an error below 1e-18 of the result.
constexpr int kTerms = 10;
constexpr double kSeries[kTerms] = {2.0 / 3,  2.0 / 5,  2.0 / 7,  2.0 / 9,  2.0 / 11,
                                    2.0 / 13, 2.0 / 15, 2.0 / 17, 2.0 / 19, 2.0 / 21};

// NaN fails both comparisons and so counts as out of range. Subnormals are kept out because their
// exponent field does not give their size, which the bit split relies on.
bool is_normal_positive(double x) {
  return x >= DBL_MIN && x <= DBL_MAX;
}

double scalar_log(double x) {
  if (!is_normal_positive(x)) return std::log(x);  // 0, subnormal, negative, inf, NaN
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // For x = 8 the shift gives k = 3 and m = 1; for x = 1.5 it gives k = 1 and m = 0.75. The
  // difference must be signed so that the shift rounds down for small x: 0.5 gives k = -1 and m =
  // 1.
  const std::int64_t u = static_cast<std::int64_t>(bits - kSqrtHalfBits);
  const double k = static_cast<double>(u >> 52);
  const double m = std::bit_cast<double>(bits - (static_cast<std::uint64_t>(u) & kExponentMask));
  const double f = m - 1;  // exact: m lies within a factor of 2 of 1
  const double s = f / (2 + f);
  const double z = s * s;
  // Horner's rule from the highest coefficient down; the last multiplication by z supplies the
  // factor that each term of R has in common.
  double R = kSeries[kTerms - 1];
  for (int i = kTerms - 2; i >= 0; i--) R = R * z + kSeries[i];
  R *= z;
  // log(1 + f) = f - (hfsq - s (hfsq + R)): the large term f is exact, the rest a correction.
  const double hfsq = 0.5 * f * f;
  // The small parts are combined first and f and k * kLn2Hi come last, so rounding in the
  // corrections barely touches the result. For x = 8, f is 0 and what remains is 3 * kLn2Hi + 3 *
  // kLn2Lo.
  return k * kLn2Hi - ((hfsq - (s * (hfsq + R) + k * kLn2Lo)) - f);
}

void scalar_log_block(double* y, const double* x, int n) {
  for (int i = 0; i < n; i++) y[i] = scalar_log(x[i]);
}

// A zero weight does not hide an infinite log: 0 times -inf is NaN and stays in the sum. An empty
// block gives 0.
double scalar_weighted_sum(const double* w, const double* y, int n) {
  double s = 0;
  for (int i = 0; i < n; i++) s += w[i] * y[i];
  return s;
}

constexpr LogKernel kScalar{scalar_log_block, scalar_weighted_sum, "scalar"};

#ifdef TAVLIK_HAVE_X86
// Only functions carrying this attribute use AVX2 and FMA, so they must be reached through a
// processor check.
#define TAVLIK_AVX2 __attribute__((target("avx2,fma")))

TAVLIK_AVX2 void avx2_log_block(double* y, const double* x, int n) {
  const __m256d lo = _mm256_set1_pd(DBL_MIN), hi = _mm256_set1_pd(DBL_MAX);
  const __m256i sqrt_half = _mm256_set1_epi64x(static_cast<long long>(kSqrtHalfBits));
  const __m256i exponent = _mm256_set1_epi64x(static_cast<long long>(kExponentMask));
  // Picks the upper 32-bit half of each 64-bit lane. AVX2 has no arithmetic right shift for 64-bit
  // lanes, but that half shifted by 20 equals the whole lane shifted by 52, and k fits easily in
  // an int.
  const __m256i odd = _mm256_setr_epi32(1, 3, 5, 7, 0, 0, 0, 0);
  const __m256d one = _mm256_set1_pd(1), two = _mm256_set1_pd(2), half = _mm256_set1_pd(0.5);
  const __m256d ln2_hi = _mm256_set1_pd(kLn2Hi), ln2_lo = _mm256_set1_pd(kLn2Lo);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xv = _mm256_loadu_pd(x + i);
    const __m256d ok =
        _mm256_and_pd(_mm256_cmp_pd(xv, lo, _CMP_GE_OQ), _mm256_cmp_pd(xv, hi, _CMP_LE_OQ));
    // One input out of range sends its whole group of four to scalar_log. The other three get
    // correct logs too, though with the scalar form's rounding.
    if (_mm256_movemask_pd(ok) != 0xf) {
      for (int j = i; j < i + 4; j++) y[j] = scalar_log(x[j]);
      continue;
    }
    const __m256i bits = _mm256_castpd_si256(xv);
    const __m256i u = _mm256_sub_epi64(bits, sqrt_half);
    const __m256d m = _mm256_castsi256_pd(_mm256_sub_epi64(bits, _mm256_and_si256(u, exponent)));
    // u >> 52 (arithmetic): the high half of each lane shifted by 20, gathered into four ints.
    const __m256i shifted = _mm256_srai_epi32(u, 20);
    const __m256d k =
        _mm256_cvtepi32_pd(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(shifted, odd)));
    const __m256d f = _mm256_sub_pd(m, one);
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(two, f));
    const __m256d z = _mm256_mul_pd(s, s);
    __m256d R = _mm256_set1_pd(kSeries[kTerms - 1]);
    for (int t = kTerms - 2; t >= 0; t--) R = _mm256_fmadd_pd(R, z, _mm256_set1_pd(kSeries[t]));
    R = _mm256_mul_pd(R, z);
    const __m256d hfsq = _mm256_mul_pd(half, _mm256_mul_pd(f, f));
    // Holds the two corrections that scalar_log adds in its inner bracket, here with one fused
    // step; the last bits can therefore differ from the scalar result.
    const __m256d corr = _mm256_fmadd_pd(s, _mm256_add_pd(hfsq, R), _mm256_mul_pd(k, ln2_lo));
    const __m256d r =
        _mm256_sub_pd(_mm256_mul_pd(k, ln2_hi), _mm256_sub_pd(_mm256_sub_pd(hfsq, corr), f));
    _mm256_storeu_pd(y + i, r);
  }
  for (; i < n; i++) y[i] = scalar_log(x[i]);
}

TAVLIK_AVX2 double avx2_weighted_sum(const double* w, const double* y, int n) {
  __m256d a = _mm256_setzero_pd(), b = _mm256_setzero_pd();
  int i = 0;
  // Two accumulators let the fused additions overlap. For n = 19 they take 16 entries and the
  // scalar loop the last three.
  for (; i + 8 <= n; i += 8) {
    a = _mm256_fmadd_pd(_mm256_loadu_pd(w + i), _mm256_loadu_pd(y + i), a);
    b = _mm256_fmadd_pd(_mm256_loadu_pd(w + i + 4), _mm256_loadu_pd(y + i + 4), b);
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(a, b));
  // The lanes are folded in a fixed order, so the rounding depends on the block alone and repeats
  // from run to run.
  double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  for (; i < n; i++) s += w[i] * y[i];
  return s;
}

constexpr LogKernel kAvx2{avx2_log_block, avx2_weighted_sum, "avx2"};

#define TAVLIK_AVX512 __attribute__((target("avx512f,avx2,fma")))

// The four-wide log eight lanes wide: the same steps on every lane, so the same bits.
TAVLIK_AVX512 void avx512_log_block(double* y, const double* x, int n) {
  const __m512d lo = _mm512_set1_pd(DBL_MIN), hi = _mm512_set1_pd(DBL_MAX);
  const __m512i sqrt_half = _mm512_set1_epi64(static_cast<long long>(kSqrtHalfBits));
  const __m512i exponent = _mm512_set1_epi64(static_cast<long long>(kExponentMask));
  const __m512d one = _mm512_set1_pd(1), two = _mm512_set1_pd(2), half = _mm512_set1_pd(0.5);
  const __m512d ln2_hi = _mm512_set1_pd(kLn2Hi), ln2_lo = _mm512_set1_pd(kLn2Lo);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d xv = _mm512_loadu_pd(x + i);
    const __mmask8 ok =
        _mm512_cmp_pd_mask(xv, lo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(xv, hi, _CMP_LE_OQ);
    if (ok != 0xff) {
      // The group is redone four at a time, so only a half that holds an out-of-range input falls
      // back to scalar_log. As i is a multiple of 8, these halves are the same groups of four that
      // avx2_log_block would form over the whole block, which keeps the bits equal.
      avx2_log_block(y + i, x + i, 8);
      continue;
    }
    const __m512i bits = _mm512_castpd_si512(xv);
    const __m512i u = _mm512_sub_epi64(bits, sqrt_half);
    const __m512d m = _mm512_castsi512_pd(_mm512_sub_epi64(bits, _mm512_and_si512(u, exponent)));
    // The zero-masked forms: the plain ones start from an undefined vector, which GCC 12 warns of.
    const __m256i k32 = _mm512_maskz_cvtepi64_epi32(0xff, _mm512_maskz_srai_epi64(0xff, u, 52));
    const __m512d k = _mm512_maskz_cvtepi32_pd(0xff, k32);
    const __m512d f = _mm512_sub_pd(m, one);
    const __m512d s = _mm512_div_pd(f, _mm512_add_pd(two, f));
    const __m512d z = _mm512_mul_pd(s, s);
    __m512d R = _mm512_set1_pd(kSeries[kTerms - 1]);
    for (int t = kTerms - 2; t >= 0; t--) R = _mm512_fmadd_pd(R, z, _mm512_set1_pd(kSeries[t]));
    R = _mm512_mul_pd(R, z);
    const __m512d hfsq = _mm512_mul_pd(half, _mm512_mul_pd(f, f));
    const __m512d corr = _mm512_fmadd_pd(s, _mm512_add_pd(hfsq, R), _mm512_mul_pd(k, ln2_lo));
    const __m512d r =
        _mm512_sub_pd(_mm512_mul_pd(k, ln2_hi), _mm512_sub_pd(_mm512_sub_pd(hfsq, corr), f));
    _mm512_storeu_pd(y + i, r);
  }
  // At most seven inputs remain: one group of four if there are enough, then single ones, just as
  // the four-wide form would end the block.
  if (i < n) avx2_log_block(y + i, x + i, n - i);
}

// The weighted sum stays four wide. More lanes would group the additions differently and change
// the rounding of the total.
constexpr LogKernel kAvx512{avx512_log_block, avx2_weighted_sum, "avx512"};
#endif

// Prefers the widest form the processor has. Setting TAVLIK_NO_AVX512 to any value moves the
// choice on to the AVX2 test.
const LogKernel& choose_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma") &&
      !std::getenv("TAVLIK_NO_AVX512"))
    return kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

}  // namespace

const LogKernel& scalar_log_kernel() {
  return kScalar;
}

// Leaves the environment variable out of account and never returns the AVX-512 table, whatever
// best_log_kernel has chosen.
const LogKernel& avx2_log_kernel() {
#ifdef TAVLIK_HAVE_X86
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kAvx2;
#endif
  return kScalar;
}

const LogKernel& best_log_kernel() {
  // Decided on the first call and thread-safe as a local static; later calls only return the
  // reference.
  static const LogKernel& chosen = choose_kernel();
  return chosen;
}

}  // namespace tavlik
