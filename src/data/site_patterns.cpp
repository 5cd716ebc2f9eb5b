/*
 * Collapses the alignment into distinct columns per gene with weights, then computes base
 * frequencies, the constant site count and the unconstrained log likelihood from those columns.
 * Everything is rewritten in place in SequenceData: on entry site_pattern holds each site's gene
 * and the sequences are ls long, while afterwards site_pattern holds the site's pattern and the
 * sequences are npatt long. Compression therefore runs once per data set, before anything that
 * reads pattern_start or pattern_weight. Initialize fixes the order: compress, count and estimate
 * from the characters, then encode. PatternJC69like merges patterns further and needs data that is
 * already compressed.
 */
#include "data/site_patterns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "data/alignment_print.h"
#include "data/nucleotide_code.h"

namespace tavlik {

namespace {

constexpr int kTransposeBlock = 64;
constexpr int kFreqRounds = 20;
constexpr double kFreqTolerance = 1e-6;
constexpr int kNameWidth = 30;

// Each step is invertible, so different inputs stay different. The shifts bring high bits down
// into the low ones, which are the bits the table's mask keeps.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Hash of one column of `n` characters together with its gene.
std::uint64_t column_hash(const char* col, int n, int gene) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(gene);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // memcpy because a column can start at any byte offset, so a direct 64-bit read could be
    // misaligned.
    std::memcpy(&w, col + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  // The last n % 8 characters are packed into one word: with n = 11 the loop above takes bytes 0
  // to 7, and bytes 8 to 10 land at shifts 0, 8 and 16.
  std::uint64_t tail = 0;
  for (int k = 0; i < n; i++, k++)
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(col[i])) << (8 * k);
  return mix(h ^ tail ^ static_cast<std::uint64_t>(n));
}

// Open-addressing table from (gene, column) to pattern, the columns living in a site-major copy
// of the alignment.
class PatternTable {
 public:
  PatternTable(const std::vector<char>& columns, int ns, int expected)
      : columns_(columns), ns_(ns) {
    // A power of two lets the mask stand in for a modulo. Being at least twice the number of
    // expected entries, the table always keeps empty slots, which is what ends a probe; 100
    // expected sites give 256 slots.
    size_t size = 16;
    while (size < 2 * static_cast<size_t>(expected)) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
  }

  // The pattern already holding site h's column in gene g, or -1 after recording `pattern` as
  // the pattern of that column (first site h).
  int find_or_add(int h, int g, int pattern) {
    const char* col = columns_.data() + static_cast<size_t>(h) * ns_;
    const std::uint64_t hv = column_hash(col, ns_, g);
    // Linear probing. Entries are never removed, so reaching an empty slot proves that the column
    // is new.
    for (size_t i = hv & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.pattern < 0) {
        s = Slot{hv, pattern, h, g};
        return -1;
      }
      // The stored hash rejects most mismatches cheaply, but equal hashes don't prove equal
      // columns, so the bytes decide.
      if (s.hash == hv && s.gene == g &&
          std::memcmp(columns_.data() + static_cast<size_t>(s.site) * ns_, col, ns_) == 0)
        return s.pattern;
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    // Negative marks an empty slot, so recorded pattern numbers must be 0 or more.
    int pattern = -1;
    int site = 0;
    int gene = 0;
  };
  // Held by reference: the column copy must outlive the table and keep its contents, as slots
  // store site numbers and not characters.
  const std::vector<char>& columns_;
  int ns_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

void print_weights(std::FILE* out, const std::vector<double>& w, int n) {
  for (int i = 0; i < n; i++) {
    std::fprintf(out, " %4.0f", w[i]);
    if ((i + 1) % 15 == 0) std::fprintf(out, "\n");
  }
}

// `lead` is a printf format that must consume a width and then a string, as "%-*s" does.
void print_freq_row(std::FILE* out, const char* lead, const std::string& name,
                    const std::array<double, 4>& f) {
  std::fprintf(out, lead, kNameWidth, name.c_str());
  for (double x : f) std::fprintf(out, "%7.4f", x);
}

int compress_patterns(const RunOptions& com, SequenceData& d, const Console& console,
                      std::FILE* fout) {
  const int ns = d.ns, ls = d.ls, ngene = d.ngene;
  size_gene_tables(d);

  // Site-major copy, so that each column is contiguous (blocked to stay in cache).
  std::vector<char> columns(static_cast<size_t>(ns) * ls);
  for (int h0 = 0; h0 < ls; h0 += kTransposeBlock) {
    const int h1 = std::min(ls, h0 + kTransposeBlock);
    for (int j = 0; j < ns; j++) {
      const char* s = d.seqs[j].data();
      for (int h = h0; h < h1; h++) columns[static_cast<size_t>(h) * ns + j] = s[h];
    }
  }

  // Sites of each gene in site order (gene by gene, as patterns are numbered).
  std::vector<int> gene_first(ngene + 1, 0), order(ls);
  // Counting sort by gene, with counts stored one place up so that the running sum turns them into
  // start offsets. Sites with genes 0, 1, 0 give gene_first = 0, 2, 3 and order = 0, 2, 1.
  for (int h = 0; h < ls; h++) gene_first[d.site_pattern[h] + 1]++;
  for (int g = 0; g < ngene; g++) gene_first[g + 1] += gene_first[g];
  {
    std::vector<int> next(gene_first.begin(), gene_first.end() - 1);
    for (int h = 0; h < ls; h++) order[next[d.site_pattern[h]]++] = h;
  }

  std::vector<int> new_pattern(ls);
  std::vector<int> first_site;  // first site of each pattern
  std::vector<double> weight;
  PatternTable table(columns, ns, ls);
  int npatt = 0;
  // Going gene by gene makes each gene's patterns a contiguous range, pattern_start[g] up to
  // pattern_start[g + 1]. A column found in two genes gets two patterns, since the table also
  // compares the gene.
  for (int g = 0; g < ngene; g++) {
    d.pattern_start[g] = npatt;
    d.lgene[g] = 0;
    for (int k = gene_first[g]; k < gene_first[g + 1]; k++) {
      const int h = order[k];
      int p = table.find_or_add(h, g, npatt);
      if (p < 0) {
        p = npatt++;
        first_site.push_back(h);
        weight.push_back(0);
      }
      if (com.noisy && (h + 1) % 2000 == 0)
        std::fprintf(console.out, "\r%d patterns at %d sites", npatt, h + 1);
      if (com.noisy > 8) {
        const char* col = columns.data() + static_cast<size_t>(h) * ns;
        bool empty = true;
        for (int j = 0; j < ns && empty; j++) empty = col[j] == '-' || col[j] == '?';
        if (empty) std::fprintf(console.out, "Some sites have no data (no harm).\n");
      }
      d.lgene[g]++;
      weight[p]++;
      new_pattern[h] = p;
    }
  }
  d.pattern_start[ngene] = npatt;
  d.npatt = npatt;
  // Lengths become cumulative ends: genes of 300 and 200 sites are stored as 300, 500. Readers get
  // a single length back by subtracting the previous entry.
  for (int g = 1; g < ngene; g++) d.lgene[g] += d.lgene[g - 1];
  if (d.lgene[ngene - 1] != ls) std::fprintf(console.out, "\algene vs. ls, missing data\n");

  for (int j = 0; j < ns; j++) {
    std::string& s = d.seqs[j];
    // The characters come from the site-major copy, so overwriting the front of s loses nothing
    // that is still needed.
    for (int p = 0; p < npatt; p++) s[p] = columns[static_cast<size_t>(first_site[p]) * ns + j];
    s.resize(npatt);
  }
  d.site_pattern = std::move(new_pattern);
  d.pattern_weight = std::move(weight);

  if (fout) {
    std::fprintf(fout, "\nns = %d  \tls = %d", ns, ls);
    if (ngene > 1) {
      std::fprintf(fout, "\nngene =%3d, lengths =", ngene);
      for (int g = 0; g < ngene; g++)
        std::fprintf(fout, "%7d", d.lgene[g] - (g ? d.lgene[g - 1] : 0));
      std::fprintf(fout, "\n  Starting at pattern");
      for (int g = 0; g < ngene; g++) std::fprintf(fout, "%7d", d.pattern_start[g] + 1);
    }
  }
  if (com.noisy) std::fprintf(console.out, "\n# site patterns = %d\n", npatt);
  if (fout) {
    std::fprintf(fout, "\n# site patterns = %d\n", npatt);
    print_weights(fout, d.pattern_weight, npatt);
    std::fprintf(fout, "\n");
    PrintAlignment(fout, d.seq_names, d.seqs, ns, npatt, npatt, 10, true);
  }
  return 0;
}

}  // namespace

int CompressPatterns(const RunOptions& com, SequenceData& data, const Console& console,
                     std::FILE* fout) {
  return memory_or_stop("oom space", [&] { return compress_patterns(com, data, console, fout); });
}

// Iterative estimate in which an ambiguity character's weight is shared among its possible bases
// in proportion to the current frequencies. With counts of 6 and 2 for two bases and 4 for a
// character meaning either, the first round starts from equal frequencies, adds 2 to each and
// gives 8/12 and 4/12. A negative `seq` pools all sequences. The sequences must still hold
// characters, not codes.
BaseFreqEstimate estimate_base_freqs(const SequenceData& d, int gene, int seq, int n_states) {
  // Each character's total weight: the estimate depends on the characters only through these.
  std::array<double, kNucAlphabet.size()> count{};
  const int j0 = seq < 0 ? 0 : seq, j1 = seq < 0 ? d.ns : seq + 1;
  for (int i = d.pattern_start[gene]; i < d.pattern_start[gene + 1]; i++) {
    const double w = d.pattern_weight[i];
    for (int j = j0; j < j1; j++) {
      const int k = nuc_alphabet_index(d.seqs[j][i]);
      if (k < 0) FatalError("Initialize: strange char");
      count[k] += w;
    }
  }
  BaseFreqEstimate est;
  // Indices 0 to 3 are the plain bases; anything from 4 up stands for a set of bases.
  for (size_t k = 4; k < count.size(); k++) est.used_ambiguity |= count[k] > 0;

  std::array<double, 4> f{}, p;
  p.fill(1.0 / n_states);
  for (int round = 0; round < kFreqRounds; round++) {
    for (int b = 0; b < 4; b++) f[b] += count[b];
    for (size_t k = 4; k < count.size(); k++) {
      if (count[k] == 0) continue;
      double s = 0;
      for (int m = 0; m < kNucSetSize[k]; m++) s += p[kNucSet[k][m]];
      for (int m = 0; m < kNucSetSize[k]; m++) f[kNucSet[k][m]] += count[k] * p[kNucSet[k][m]] / s;
    }
    double sum = 0;
    for (double x : f) sum += x;
    if (sum <= 0) {  // a gene without sites: keep the starting values rather than divide by 0
      f = p;
      break;
    }
    double dist = 0;
    for (int b = 0; b < 4; b++) {
      f[b] /= sum;
      dist += (f[b] - p[b]) * (f[b] - p[b]);
    }
    if (std::sqrt(dist) < kFreqTolerance) break;
    p = f;
  }
  est.pi = f;
  return est;
}

int count_constant_sites(const SequenceData& d) {
  int n = 0;
  for (int h = 0; h < d.npatt; h++) {
    const char c0 = d.seqs[0][h];
    // A gap or "?" in the first sequence rules the column out here; one in a later sequence fails
    // the equality test below.
    if (c0 == '-' || c0 == '?') continue;
    bool constant = true;
    for (int j = 1; j < d.ns && constant; j++) constant = d.seqs[j][h] == c0;
    if (constant) n += static_cast<int>(d.pattern_weight[h]);
  }
  return n;
}

// Sum of w * ln(w / ls) over the patterns, rearranged as the sum of w * ln(w) minus ls * ln(ls).
// Patterns of weight 1 add nothing and are skipped. For 4 sites with weights 3 and 1 the result is
// 3 ln 3 - 4 ln 4, about -2.249.
double unconstrained_lnL(const SequenceData& d) {
  double lnL = -d.ls * std::log(static_cast<double>(d.ls));
  for (int h = 0; h < d.npatt; h++) {
    const double w = d.pattern_weight[h];
    if (w > 1) lnL += w * std::log(w);
  }
  return lnL;
}

int Initialize(const RunOptions& com, SequenceData& d, const Console& console, std::FILE* fout) {
  CompressPatterns(com, d, console, fout);
  if (fout) std::fprintf(fout, "\nFrequencies..");
  const int nconst = count_constant_sites(d);

  bool ambiguity = false;
  d.pi.fill(0);
  for (int g = 0; g < d.ngene; g++) {
    const int len = d.lgene[g] - (g ? d.lgene[g - 1] : 0);
    if (fout) {
      if (d.ngene > 1) std::fprintf(fout, "\n\nGene # %2d (len %4d)", g + 1, len);
      std::fprintf(fout, "\n%*s", kNameWidth, "");
      for (char c : {'T', 'C', 'A', 'G'}) std::fprintf(fout, "%7c", c);
    }
    for (int j = 0; j < d.ns; j++) {
      const BaseFreqEstimate est = estimate_base_freqs(d, g, j, com.n_states);
      if (fout) print_freq_row(fout, "\n%-*s", d.seq_names[j], est.pi);
    }
    const BaseFreqEstimate est = estimate_base_freqs(d, g, -1, com.n_states);
    d.gene_pi[g] = est.pi;
    // The pooled estimate covers every sequence of the gene, so the flags of the per-sequence
    // estimates aren't needed.
    ambiguity |= est.used_ambiguity;
    if (fout && d.ngene > 1) print_freq_row(fout, "\n\n%-*s", "Mean", est.pi);
    // Genes count by their number of sites: 300 sites at 0.2 and 100 sites at 0.4 average to 0.25.
    for (int b = 0; b < 4; b++) d.pi[b] += static_cast<double>(len) / d.ls * est.pi[b];
  }
  if (fout) {
    print_freq_row(fout, "\n\n%-*s", "Average", d.pi);
    if (ambiguity) std::fprintf(fout, "\n(Ambiguity characters are used to calculate freqs.)\n");
    std::fprintf(fout, "\n\n# constant sites: %6d (%.2f%%)", nconst, nconst * 100.0 / d.ls);
  }

  // These models assume equal base frequencies, so the estimates are replaced only after they have
  // been printed; the report still shows the observed ones.
  if (com.model == JC69 || com.model == K80) {
    d.pi.fill(1.0 / com.n_states);
    for (int g = 0; g < d.ngene; g++) d.gene_pi[g] = d.pi;
  }

  // The formula treats all sites as one sample of fully known columns, so it is applied only to a
  // single gene without ambiguity characters.
  const double lnL = !ambiguity && d.ngene == 1 ? unconstrained_lnL(d) : 0.0;
  if (fout) {
    std::fprintf(fout, "\nln Lmax (unconstrained) = ");
    if (lnL != 0)
      std::fprintf(fout, " %.6f\n", lnL);
    else
      std::fprintf(fout, " unavailable due to missing or partitioned data.\n");
    std::fflush(fout);
  }

  // Encoding comes last because the counts and estimates above compare characters. The length is
  // npatt, as compression has already shortened the sequences.
  if (com.cleandata == 1)
    for (int j = 0; j < d.ns; j++)
      if (EncodeSeq(d.seqs[j], d.npatt, console) != 0) FatalError("uh?");
  if (com.noisy > 2) std::fprintf(console.out, "\n\nInitialized..\n");
  return 0;
}

// Merges patterns that differ only in which base is which, as suits a model that treats all bases
// alike: TTCA and GGAT both become 0, 0, 1, 2. Afterwards the sequences hold these labels and no
// longer identify bases. With cleandata 0 it returns -1 and leaves the data unchanged.
int PatternJC69like(const RunOptions& com, SequenceData& d, const Console& console,
                    std::FILE* fout) {
  if (com.cleandata == 0) {
    std::fprintf(console.out, "PatternJC69like: does not work with missing data\n");
    return -1;
  }
  const int ns = d.ns;
  std::vector<int> remap(d.npatt);
  std::string column(ns, '\0');
  int count = 0;
  for (int g = 0; g < d.ngene; g++) {
    // Both bounds are read before pattern_start[g] is overwritten, and the next gene's start is
    // still the old one when its turn comes. With starts 0, 5, 8 and a first gene shrinking to 3
    // patterns, the second gene still reads from 5 and is then recorded at 3.
    const int start = d.pattern_start[g], end = d.pattern_start[g + 1];
    d.pattern_start[g] = count;
    // A fresh map for each gene keeps equal columns of different genes apart.
    std::unordered_map<std::string, int> seen;
    for (int i = start; i < end; i++) {
      // Relabel by order of first appearance: equal columns up to a renaming of the states.
      std::array<int, 256> label;
      label.fill(-1);
      int next = 0;
      for (int j = 0; j < ns; j++) {
        int& l = label[static_cast<unsigned char>(d.seqs[j][i])];
        if (l < 0) l = next++;
        column[j] = static_cast<char>(l);
      }
      const double w = d.pattern_weight[i];
      auto [it, added] = seen.try_emplace(column, count);
      if (added) {
        // count never exceeds i, so this overwrites only columns that have already been read.
        for (int j = 0; j < ns; j++) d.seqs[j][count] = column[j];
        d.pattern_weight[count] = w;
        count++;
      } else {
        d.pattern_weight[it->second] += w;
      }
      remap[i] = it->second;
    }
  }
  d.pattern_start[d.ngene] = count;
  d.npatt = count;
  // Composes the two mappings: site to old pattern, then old pattern to merged one. It must follow
  // the loop over all genes, when remap is complete.
  for (int& p : d.site_pattern) p = remap[p];
  for (auto& s : d.seqs) s.resize(count);
  d.pattern_weight.resize(count);
  if (com.noisy > 1) std::fprintf(console.out, "\nnew no. site patterns:%7d\n", count);
  if (fout) {
    std::fprintf(fout, "\nnew number of site patterns = %d\n", count);
    print_weights(fout, d.pattern_weight, count);
  }
  return 0;
}

}  // namespace tavlik
