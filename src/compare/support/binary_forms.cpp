/*
 * Reads and writes counted vectors and matrices in a fixed binary layout that does not depend on
 * the machine's byte order. Readers take the sizes first, check them against what the caller
 * expects, and then fetch the values piece by piece; writers send the sizes and then the values.
 * The inner helpers report failure as false, and the outer functions turn it into a message that
 * ends the run.
 */
#include "compare/support/binary_forms.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "compare/support/chain_messages.h"

namespace tavlik {
namespace {

// Values are read and written in pieces of this many, so that a count in a damaged file can
// make the reader ask only for memory the file actually fills.
constexpr std::size_t kPiece = 1 << 16;

// Reversing bytes is its own inverse, so the same function serves reading and writing. On a
// little-endian machine it does nothing.
template <class T>
void to_little_endian(T* v, std::size_t n) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k < n; k++) {
      unsigned char b[sizeof(T)];
      std::memcpy(b, &v[k], sizeof(T));
      std::reverse(b, b + sizeof(T));
      std::memcpy(&v[k], b, sizeof(T));
    }
  } else {
    (void)v;
    (void)n;
  }
}

// Reads n values of T into the end of `out`; false when the file ends first.
template <class T>
bool read_values(std::FILE* f, std::size_t n, std::vector<T>& out) {
  while (n > 0) {
    const std::size_t piece = std::min(n, kPiece);
    const std::size_t old = out.size();
    // Storage grows only after the previous piece was read in full. A count of two billion doubles
    // in a short file therefore asks for 65536 values, 512 KiB, before the read fails.
    resize_block(out, old + piece);
    if (std::fread(out.data() + old, sizeof(T), piece, f) != piece) return false;
    to_little_endian(out.data() + old, piece);
    n -= piece;
  }
  return true;
}

template <class T>
bool write_values(std::FILE* f, const T* v, std::size_t n) {
  if (n == 0) return true;  // an empty vector may come without storage
  if constexpr (std::endian::native == std::endian::little) {
    return std::fwrite(v, sizeof(T), n, f) == n;
  } else {
    // The caller's values are const, so the bytes are swapped in a copy, one piece at a time to
    // bound the extra memory.
    std::vector<T> piece;
    for (std::size_t k = 0; k < n; k += kPiece) {
      const std::size_t m = std::min(n - k, kPiece);
      piece.assign(v + k, v + k + m);
      to_little_endian(piece.data(), m);
      if (std::fwrite(piece.data(), sizeof(T), m, f) != m) return false;
    }
    return true;
  }
}

bool read_int32(std::FILE* f, int& value) {
  // A fixed-width type ties the read to the 4 bytes of the format rather than to the size of int.
  std::int32_t v = 0;
  if (std::fread(&v, sizeof v, 1, f) != 1) return false;
  to_little_endian(&v, 1);
  value = v;
  return true;
}

template <class T>
std::vector<T> read_counted(ChainConsole& console, std::FILE* f, int& length, const char* mismatch,
                            const char* cant_read) {
  const int n = read_bint(f);
  // This check comes before the one for negative counts, so with an expected length of 5 a count
  // of -1 is reported as a mismatch. With length 0 or less it reaches the next check.
  if (length > 0 && length != n) terminate_with_message("%s", mismatch);
  if (n < 0) terminate_with_message("%s", cant_read);
  // Handing the size back means that a caller passing the same variable again requires the next
  // vector to have the same length.
  length = n;
  if (n == 0) console.print_warning("zero size in malloc");
  std::vector<T> v;
  if (!read_values(f, static_cast<std::size_t>(n), v)) terminate_with_message("%s", cant_read);
  return v;
}

}  // namespace

int read_bint(std::FILE* f) {
  int v = 0;
  if (!read_int32(f, v)) terminate_with_message("cant read binary int");
  return v;
}

std::vector<int> read_bivec(ChainConsole& console, std::FILE* f, int& length) {
  // The values are read straight into the vector's storage, so the element size must equal that of
  // the file.
  static_assert(sizeof(int) == 4);
  return read_counted<int>(console, f, length, "size mismatch in bivec", "cant read bivec");
}

std::vector<double> read_bvec(ChainConsole& console, std::FILE* f, int& length) {
  static_assert(sizeof(double) == 8);
  return read_counted<double>(console, f, length, "size mismatch in bvec", "cant read bvec");
}

ChainMatrix read_bmat(std::FILE* f, int& rows, int& cols) {
  const int r = read_bint(f);
  const int c = read_bint(f);
  if (rows > 0 && rows != r) terminate_with_message("size of rows mismatch in bmat");
  if (cols > 0 && cols != c) terminate_with_message("size of columns mismatch in bmat");
  if (r < 0 || c < 0) terminate_with_message("cant read bmat");
  rows = r;
  cols = c;
  // The product is formed in size_t because it can exceed int: 100000 x 100000 is 10000000000.
  const std::size_t n = static_cast<std::size_t>(r) * static_cast<std::size_t>(c);
  // Keeps R and C although there are no values, and gives no warning, unlike an empty vector.
  if (n == 0) return ChainMatrix(r, c);
  std::vector<double> values;
  if (!read_values(f, n, values)) terminate_with_message("cant read bmat");
  return ChainMatrix(r, c, std::move(values));
}

void write_bint(std::FILE* f, int value) {
  const std::int32_t v = value;
  if (!write_values(f, &v, 1)) terminate_with_message("cant write binary int");
}

void write_bivec(std::FILE* f, const int* v, int n) {
  const std::int32_t count = n;
  // The count goes out first, and if it fails the values are not attempted.
  if (!write_values(f, &count, 1) || !write_values(f, v, static_cast<std::size_t>(n)))
    terminate_with_message("cant write bivec");
}

void write_bvec(std::FILE* f, const double* v, int n) {
  const std::int32_t count = n;
  if (!write_values(f, &count, 1) || !write_values(f, v, static_cast<std::size_t>(n)))
    terminate_with_message("cant write bvec");
}

void write_bmat(std::FILE* f, const ChainMatrix& m) {
  const std::int32_t r = m.rows();
  const std::int32_t c = m.cols();
  const std::size_t n = static_cast<std::size_t>(r) * static_cast<std::size_t>(c);
  // Both sizes are written even for a null matrix, so read_bmat can restore its shape.
  if (!write_values(f, &r, 1) || !write_values(f, &c, 1) ||
      (n > 0 && !write_values(f, m.data(), n)))
    terminate_with_message("cant write bmat");
}

}  // namespace tavlik
