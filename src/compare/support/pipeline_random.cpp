#include "compare/support/pipeline_random.h"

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

}  // namespace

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
  for (std::size_t t = kHistory; t < kHistory + n; t++) h[t] = subtract(h[t - 55], h[t - 24]);
  i_ = static_cast<int>((i_ + n) % 55);
  j_ = static_cast<int>((j_ + n) % 55);
  for (std::size_t q = 0; q < kHistory; q++) table_[(i_ + 1 + q) % 55] = h[n + q];
}

}  // namespace tavlik
