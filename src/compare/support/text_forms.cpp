#include "compare/support/text_forms.h"

#include <cctype>
#include <string>
#include <utility>

#include "base/text_input.h"
#include "compare/support/chain_messages.h"

namespace tavlik {
namespace {

// Longest number text accepted; anything longer is no number of these files.
constexpr std::size_t kMaxToken = 64;

bool is_space(int c) {
  return c != EOF && std::isspace(static_cast<unsigned char>(c));
}

// The next number's text after white space and comments: the characters up to the next white
// space or "#". Empty when the file ends first or the text is too long.
std::string next_token(std::FILE* f) {
  int c = std::getc(f);
  for (;;) {
    while (is_space(c)) c = std::getc(f);
    if (c != '#') break;
    while (c != EOF && c != '\n') c = std::getc(f);
  }
  std::string token;
  while (c != EOF && !is_space(c) && c != '#') {
    if (token.size() == kMaxToken) return std::string();
    token.push_back(static_cast<char>(c));
    c = std::getc(f);
  }
  if (c != EOF) std::ungetc(c, f);
  return token;
}

void write_values(std::FILE* f, int n, auto&& write_one) {
  for (int k = 0; k < n; k++) {
    if (k > 0 && k % 5 == 0) std::fputc('\n', f);
    write_one(k);
  }
  std::fputc('\n', f);
}

// A count or size announced by a file, checked against the expected one (<= 0: any).
void check_size(int expected, int found, const char* message) {
  if (expected > 0 && expected != found) terminate_with_message("%s", message);
}

}  // namespace

int read_int(std::FILE* f) {
  const std::string token = next_token(f);
  std::size_t pos = 0;
  int value = 0;
  if (token.empty() || parse_int(token, pos, value) != NumberRead::kOk || pos != token.size())
    terminate_with_message("cant read int");
  return value;
}

double read_double(std::FILE* f) {
  const std::string token = next_token(f);
  std::size_t used = 0;
  double value = 0;
  // Beyond the range of a double the value saturates at +-inf, as the writer would print it.
  if (token.empty() || parse_real(token, value, &used) == NumberRead::kNone || used != token.size())
    terminate_with_message("cant read double");
  return value;
}

std::vector<double> read_vec(std::FILE* f, int& length) {
  const int n = read_int(f);
  check_size(length, n, "size mismatch in vec");
  if (n < 0) terminate_with_message("size mismatch in vec");
  length = n;
  std::vector<double> v;
  for (int k = 0; k < n; k++) {
    const double x = read_double(f);  // grows as the file delivers, whatever its count says
    memory_or_terminate("cant allocate memory size=%zu", (v.size() + 1) * sizeof(double),
                        [&] { v.push_back(x); });
  }
  return v;
}

std::vector<int> read_ivec(std::FILE* f, int& length) {
  const int n = read_int(f);
  check_size(length, n, "size mismatch in ivec");
  if (n < 0) terminate_with_message("size mismatch in ivec");
  length = n;
  std::vector<int> v;
  for (int k = 0; k < n; k++) {
    const int x = read_int(f);
    memory_or_terminate("cant allocate memory size=%zu", (v.size() + 1) * sizeof(int),
                        [&] { v.push_back(x); });
  }
  return v;
}

ChainMatrix read_mat(std::FILE* f, int& rows, int& cols) {
  const int r = read_int(f);
  const int c = read_int(f);
  check_size(rows, r, "size of rows mismatch in mat");
  check_size(cols, c, "size of columns mismatch in mat");
  if (r < 0) terminate_with_message("size of rows mismatch in mat");
  if (c < 0) terminate_with_message("size of columns mismatch in mat");
  rows = r;
  cols = c;
  if (static_cast<long long>(r) * c == 0) return ChainMatrix(r, c);
  // Read one row at a time, so that a file announcing more than it holds ends on the first
  // missing number rather than on a huge allocation.
  std::vector<double> values;
  std::vector<double> row(static_cast<std::size_t>(c));
  for (int i = 0; i < r; i++) {
    for (int j = 0; j < c; j++) row[j] = read_double(f);
    memory_or_terminate("cant allocate memory size=%zu",
                        (values.size() + row.size()) * sizeof(double),
                        [&] { values.insert(values.end(), row.begin(), row.end()); });
  }
  return ChainMatrix(r, c, std::move(values));
}

void write_int(std::FILE* f, int value) {
  std::fprintf(f, "%d\n", value);
}

void write_vec(std::FILE* f, const double* v, int n) {
  std::fprintf(f, "#!VEC:\n%d\n", n);
  write_values(f, n, [&](int k) { std::fprintf(f, "%14.9g ", v[k]); });
}

void write_ivec(std::FILE* f, const int* v, int n) {
  std::fprintf(f, "#!VEC:\n%d\n", n);
  write_values(f, n, [&](int k) { std::fprintf(f, "%10d ", v[k]); });
}

void write_mat(std::FILE* f, const ChainMatrix& m) {
  std::fprintf(f, "#!MAT:\n%d %d\n", m.rows(), m.cols());
  if (m.null()) return;
  for (int r = 0; r < m.rows(); r++) {
    std::fprintf(f, "\n# row: %d\n", r);
    const double* row = m[r];
    write_values(f, m.cols(), [&](int k) { std::fprintf(f, "%14.9g ", row[k]); });
  }
}

int skip_line(std::FILE* f) {
  int c;
  while ((c = std::getc(f)) != EOF && c != '\n') {
  }
  return std::ferror(f) ? 1 : 0;
}

}  // namespace tavlik
