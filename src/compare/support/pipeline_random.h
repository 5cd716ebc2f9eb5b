#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavlik {

/// The chain's own uniform generator (subtractive, lags 55 and 24, modulus 2^31 - 1), apart
/// from the program's. Its state is a table of 55 signed 32-bit values and two positions that
/// advance together; seeding refills the table but keeps the positions, so a reseeded
/// generator's stream depends on how many draws came before (modulo 55).
class PipelineRandom {
 public:
  /// Factor turning a raw draw into a uniform number, 1 / (2^31 - 1).
  static constexpr double kScale = 4.656612875245797e-10;
  /// Entries of the history that fill_raw puts before the draws.
  static constexpr std::size_t kHistory = 55;

  /// Refills the table from `seed` and discards 3025 draws; the positions are kept.
  void seed_random(int seed);
  /// One draw, raw * kScale (in [0, 1] in practice). An unseeded generator seeds itself with
  /// 3127 first.
  double uniform_random();
  /// n draws into v.
  void fill_uniform(double* v, std::size_t n);
  /// n draws as raw 32-bit values (times kScale they are the uniform draws), in the serial
  /// order: `buffer` is resized to kHistory + n and the draws are buffer[kHistory ...].
  void fill_raw(std::vector<std::uint32_t>& buffer, std::size_t n);

  /// True when every table value lies in [0, 2^31 - 1). The stream is then the linear
  /// recurrence x_t = (x_(t-55) - x_(t-24)) mod (2^31 - 1), which stays in that range, and can be
  /// jumped ahead; values outside it (possible only right after an unusual seeding) make the
  /// 32-bit wrap-around part of the stream.
  bool linear() const;
  /// Advances the generator by `draws` draws without making them, to exactly the state those
  /// draws would leave (positions included). Only for a linear() generator.
  void jump(std::uint64_t draws);

  /// The two positions, for tests.
  int position_i() const { return i_; }
  int position_j() const { return j_; }
  bool seeded() const { return seeded_; }

 private:
  std::uint32_t next_raw();
  std::array<std::uint32_t, 55> table_{};
  int i_ = 0;
  int j_ = 31;
  bool seeded_ = false;
};

/// A raw draw as the uniform number it stands for.
inline double raw_to_uniform(std::uint32_t raw) {
  return static_cast<double>(static_cast<std::int32_t>(raw)) * PipelineRandom::kScale;
}

}  // namespace tavlik
