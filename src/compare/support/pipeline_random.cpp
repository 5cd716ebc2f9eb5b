#include "compare/support/pipeline_random.h"

#include <array>

namespace tavlik {
namespace {

constexpr std::uint32_t kModulus = 2147483647u;  // 2^31 - 1
constexpr int kDiscard = 3025;

// a - b wrapped to 32 bits, plus the modulus (wrapped) when that is negative as a signed value.
inline std::uint32_t subtract(std::uint32_t a, std::uint32_t b) {
  std::uint32_t d = a - b;
  d += static_cast<std::uint32_t>(static_cast<std::int32_t>(d) >> 31) & kModulus;
  return d;
}

// Polynomials modulo x^55 + x^31 - 1 with coefficients modulo 2^31 - 1: x^t reduced is the
// linear combination of the 55 values of a history that gives the value t draws on.
using Poly = std::array<std::uint64_t, 55>;

Poly poly_multiply(const Poly& a, const Poly& b) {
  std::array<std::uint64_t, 109> t{};
  for (int i = 0; i < 55; i++) {
    if (a[i] == 0) continue;
    for (int k = 0; k < 55; k++) t[i + k] += a[i] * b[k] % kModulus;  // 55 terms < 2^37
  }
  // x^k = x^(k-55) (1 - x^31): from the top down, so that the terms moved below 55 are final.
  for (int k = 108; k >= 55; k--) {
    const std::uint64_t c = t[k] % kModulus;
    t[k - 55] += c;
    t[k - 24] += kModulus - c;
  }
  Poly r;
  for (int k = 0; k < 55; k++) r[k] = t[k] % kModulus;
  return r;
}

// p times x, reduced.
void poly_shift(Poly& p) {
  const std::uint64_t top = p[54];
  for (int k = 54; k > 0; k--) p[k] = p[k - 1];
  p[0] = top;
  p[31] = (p[31] + kModulus - top) % kModulus;
}

Poly poly_power_of_x(std::uint64_t e) {
  Poly result{}, base{};
  result[0] = 1;
  base[1] = 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) result = poly_multiply(result, base);
    if (e > 1) base = poly_multiply(base, base);
  }
  return result;
}

}  // namespace

bool PipelineRandom::linear() const {
  for (std::uint32_t v : table_)
    if (v >= kModulus) return false;
  return true;
}

void PipelineRandom::jump(std::uint64_t draws) {
  if (!seeded_) seed_random(3127);
  if (draws == 0) return;
  std::array<std::uint64_t, 55> h;  // the table oldest first, as in fill_raw
  for (std::size_t q = 0; q < kHistory; q++) h[q] = table_[(i_ + 1 + q) % 55];
  Poly c = poly_power_of_x(draws);
  std::array<std::uint32_t, 55> next;
  for (std::size_t q = 0; q < kHistory; q++) {
    std::uint64_t sum = 0;
    for (int r = 0; r < 55; r++) sum = (sum + c[r] * h[r] % kModulus) % kModulus;
    next[q] = static_cast<std::uint32_t>(sum);
    poly_shift(c);
  }
  i_ = static_cast<int>((i_ + draws) % 55);
  j_ = static_cast<int>((j_ + draws) % 55);
  for (std::size_t q = 0; q < kHistory; q++) table_[(i_ + 1 + q) % 55] = next[q];
}

void PipelineRandom::seed_random(int seed) {
  std::int32_t t = seed;
  for (int k = 0; k < 55; k++) {
    // The product is wrapped to 32 bits before the (signed, truncating) remainder.
    const auto product = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::int64_t>(t) * 123413));
    t = product % static_cast<std::int32_t>(kModulus);
    table_[k] = static_cast<std::uint32_t>(t);
  }
  seeded_ = true;
  for (int k = 0; k < kDiscard; k++) next_raw();
}

std::uint32_t PipelineRandom::next_raw() {
  if (!seeded_) seed_random(3127);
  i_ = i_ == 54 ? 0 : i_ + 1;
  j_ = j_ == 54 ? 0 : j_ + 1;
  table_[i_] = subtract(table_[i_], table_[j_]);
  return table_[i_];
}

double PipelineRandom::uniform_random() {
  return raw_to_uniform(next_raw());
}

void PipelineRandom::fill_uniform(double* v, std::size_t n) {
  for (std::size_t k = 0; k < n; k++) v[k] = uniform_random();
}

void PipelineRandom::fill_raw(std::vector<std::uint32_t>& buffer, std::size_t n) {
  if (!seeded_) seed_random(3127);
  buffer.resize(kHistory + n);
  std::uint32_t* h = buffer.data();
  // The table in the order of its values' age, oldest first: the next draw replaces the entry
  // after position i and reads the one 31 places on, so in this order every value is the one
  // 55 draws back minus the one 24 draws back, and 24 consecutive draws are independent.
  for (std::size_t q = 0; q < kHistory; q++) h[q] = table_[(i_ + 1 + q) % 55];
  // In blocks of 8: a block reads the block 24 draws back whole (24 is a multiple of 8), which
  // lets the processor forward those recent stores to the loads; wider vectors, whose loads
  // straddle two earlier stores, make the loop several times slower.
  std::size_t t = kHistory;
  for (; t + 8 <= kHistory + n; t += 8)
    for (std::size_t k = 0; k < 8; k++) h[t + k] = subtract(h[t + k - 55], h[t + k - 24]);
  for (; t < kHistory + n; t++) h[t] = subtract(h[t - 55], h[t - 24]);
  i_ = static_cast<int>((i_ + n) % 55);
  j_ = static_cast<int>((j_ + n) % 55);
  for (std::size_t q = 0; q < kHistory; q++) table_[(i_ + 1 + q) % 55] = h[n + q];
}

}  // namespace tavlik
