#pragma once

// A small deterministic mutation engine for the program's input files: byte, line and token
// mutations, and control-file lines set to values a hostile user might write. The same seed
// gives the same mutations on every platform (no standard distributions are used).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavlik::fuzz {

/// splitmix64: a fixed, portable sequence for a seed.
class FuzzRandom {
 public:
  explicit FuzzRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  /// A number in [0, n) (0 when n <= 0).
  int below(int n);
  /// True with probability percent/100.
  bool chance(int percent) { return below(100) < percent; }
  /// One element of a non-empty list.
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(below(static_cast<int>(v.size())))];
  }

 private:
  std::uint64_t state_;
};

/// What a file is, for the mutations that understand its layout.
enum class FileKind { kControl, kAlignment, kTree, kInitialValues };

/// The kinds of mutation.
enum class Mutation { kByte, kLine, kNumber, kWord, kOption, kOptions, kComposition };

/// Replaces, inserts, deletes or repeats bytes (some of them NUL, 0xff, brackets, digits).
std::string mutate_bytes(std::string text, FuzzRandom& r);
/// Deletes, repeats, swaps or cuts lines, or inserts an empty one.
std::string mutate_lines(std::string text, FuzzRandom& r);
/// Replaces one number of the text by an awkward one (0, -1, 1e308, nan, a huge integer, ...).
std::string mutate_numbers(std::string text, FuzzRandom& r);
/// Replaces one word of the text by another word of it or by an awkward one.
std::string mutate_words(std::string text, FuzzRandom& r);
/// Control file: sets one option (an existing line or a new one) to an awkward or plausible
/// value, or drops one option line.
std::string mutate_options(std::string text, FuzzRandom& r);

/// Control file: sets two to five options at once to values a run can take (combinations of
/// models, rate classes, clocks and extreme but legitimate values).
std::string mutate_many_options(std::string text, FuzzRandom& r);
/// Alignment: turns the sites (not the names) into one class of bases, pyrimidines or purines,
/// or a single base, as an alignment of a poor region would be.
std::string mutate_composition(std::string text, FuzzRandom& r);

/// One mutation of `text` chosen for its kind of file; `applied` receives which.
std::string mutate(const std::string& text, FileKind kind, FuzzRandom& r, Mutation* applied);

/// The awkward numbers the mutations write.
const std::vector<std::string>& awkward_numbers();

}  // namespace tavlik::fuzz
