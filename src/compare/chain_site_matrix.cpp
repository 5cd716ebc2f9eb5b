// Stage 1 of the multiscale chain: the site log-likelihood file as a tree x site matrix.
#include <cstdint>

#include "compare/multiscale_chain.h"
#include "compare/support/file_names.h"
#include "compare/support/text_forms.h"

namespace tavlik {
namespace {

constexpr const char* kRevision = "dravo 1.0 (tavlik): site log-likelihoods to a matrix";

}  // namespace

// Expands site patterns into sites: a pattern's value is copied into as many neighbouring columns
// as it has repeats, so repeats of 3 and 1 fill columns 0 to 2 and column 3.
void run_site_matrix_stage(ChainConsole& console, const std::string& base) {
  console.print("# %s", kRevision);
  std::string in_name;
  FileHandle in = open_with_extension(base, "", "r", &in_name);
  console.print("\n# reading %s", in_name.c_str());
  std::FILE* f = in.get();
  const int m = read_int(f);
  const int n = read_int(f);
  const int npatt = read_int(f);
  skip_line(f);
  ChainMatrix x;
  // The product is formed in 64 bits so that large dimensions cannot overflow it; with no rows or
  // no sites the matrix stays null.
  if (static_cast<std::int64_t>(m) * n > 0) x.resize(m, n);
  for (int i = 0; i < m; i++) {
    if (read_int(f) != i + 1) terminate_with_message("wrong row index");
    std::int64_t filled = 0;
    for (int p = 0; p < npatt; p++) {
      if (read_int(f) != p + 1) terminate_with_message("wrong column index");
      const int repeats = read_int(f);
      const double value = read_double(f);
      skip_line(f);
      // Checked before the copy, which would otherwise run past the end of the row.
      if (filled + repeats > n) terminate_with_message("too many repeats");
      for (int k = 0; k < repeats; k++) x[i][filled++] = value;
    }
    if (filled < n) terminate_with_message("too few repeats");
  }
  console.print("\n# M:%d N:%d", m, n);
  std::string out_name;
  FileHandle out = open_with_extension(base, ".mt", "w", &out_name);
  console.print("\n# writing %s", out_name.c_str());
  if (x.null()) {
    // Writes the header by hand so that the next stage still learns M and N when there are no
    // values.
    std::fprintf(out.get(), "#!MAT:\n%d %d\n", m, n);
  } else {
    write_mat(out.get(), x);
  }
  out.close();
  in.close();
  console.print("\n");
}

}  // namespace tavlik
