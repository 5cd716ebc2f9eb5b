#include "distance/distance_matrix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "base/fixed_format.h"
#include "base/parallel.h"
#include "data/nucleotide_code.h"

namespace tavlik {
namespace {

constexpr const char* kModelNames[kDistanceModels] = {"JC69", "K80", "F81", "F84", "TN93"};

bool model_has_kappa(int distance_model) {
  return distance_model != 0 && distance_model != 2;
}

// Refuses data whose arrays are shorter than its counts say, so no pattern is read out of bounds.
void check_shape(const SequenceData& data) {
  const auto ns = static_cast<size_t>(data.ns), npatt = static_cast<size_t>(data.npatt);
  if (data.ns < 0 || data.npatt < 0 || data.seqs.size() < ns || data.seq_names.size() < ns ||
      data.pattern_weight.size() < npatt)
    FatalError("DistanceMatNuc: sequence data incomplete");
  for (size_t i = 0; i < ns; i++) {
    if (data.seqs[i].size() < npatt)
      FatalError(format_text("DistanceMatNuc: sequence %zu has fewer than %d patterns", i + 1,
                             data.npatt));
  }
}

}  // namespace

int distance_model_index(int model) {
  if (model < 0) FatalError(format_text("DistanceMatNuc: model %d unknown", model));
  return model > 3 ? 4 : model;
}

const char* distance_model_name(int distance_model) {
  if (distance_model < 0 || distance_model >= kDistanceModels)
    FatalError(format_text("DistanceMatNuc: distance model %d unknown", distance_model));
  return kModelNames[distance_model];
}

namespace {

// Pairs of sequences per block of the parallel loop (a fixed size: the blocks, and so every
// number, do not depend on the thread count).
constexpr size_t kPairBlock = 2048;
// The code of a site that does not count (anything but T, C, A, G under pairwise deletion).
constexpr unsigned char kSkip = 4;

// Each sequence's patterns as codes 0..3, kSkip for a site that does not count.
std::vector<std::vector<unsigned char>> pattern_codes(const SequenceData& data, int cleandata) {
  std::vector<std::vector<unsigned char>> codes(static_cast<size_t>(data.ns));
  for (int i = 0; i < data.ns; i++) {
    const std::string& s = data.seqs[i];
    auto& c = codes[i];
    assign_or_stop(c, static_cast<size_t>(data.npatt), kSkip, "oom distance&ancestor");
    for (int h = 0; h < data.npatt; h++) {
      if (cleandata) {
        const int a = static_cast<unsigned char>(s[h]);
        if (a > 3)
          FatalError(format_text("DistanceMatNuc: state code %d at pattern %d of sequence %d", a,
                                 h + 1, i + 1));
        c[h] = static_cast<unsigned char>(a);
      } else {
        const int a = tcag_code(s[h]);
        c[h] = a < 0 ? kSkip : static_cast<unsigned char>(a);
      }
    }
  }
  return codes;
}

// Counts of the 25 code pairs (the four bases and the skipped code) of two coded sequences over
// a list of patterns, weighted. The weights are whole numbers, so the four partial sums (which
// keep the additions of neighbouring patterns apart) are exact and their total is the same in
// any order.
struct CodePairSums {
  double acc[4][25] = {};
  double cell(int x, int y) const {
    const int c = x * 5 + y;
    return acc[0][c] + acc[1][c] + acc[2][c] + acc[3][c];
  }
};

CodePairSums code_pair_sums(const unsigned char* a, const unsigned char* b, const double* w,
                            int n) {
  CodePairSums s;
  int h = 0;
  for (; h + 4 <= n; h += 4)
    for (int u = 0; u < 4; u++) s.acc[u][a[h + u] * 5 + b[h + u]] += w[h + u];
  for (; h < n; h++) s.acc[0][a[h] * 5 + b[h]] += w[h];
  return s;
}

// Pair frequencies from the 16 base-pair sums, normalised by their total (NaN when it is 0).
PairFreqs normalised(const double sums[4][4]) {
  PairFreqs F{};
  double total = 0;
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++) {
      F[x][y] = sums[x][y];
      total += F[x][y];
    }
  for (auto& row : F)
    for (double& f : row) f = total > 0 ? f / total : std::numeric_limits<double>::quiet_NaN();
  return F;
}

// Normalised pair frequencies of two coded sequences over all their patterns.
PairFreqs coded_pair_freqs(const unsigned char* a, const unsigned char* b, const double* w,
                           int npatt) {
  const CodePairSums s = code_pair_sums(a, b, w, npatt);
  double sums[4][4];
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++) sums[x][y] = s.cell(x, y);
  return normalised(sums);
}

// The patterns of every sequence in the form the pair counts read fastest. Those of weight one
// (nearly all of them in a large alignment) as one bit mask per base over 64 patterns a word,
// so that a pair's counts are 16 population counts per word; the others (constant and other
// repeated columns, weight 0) as codes with their weights, summed one by one.
struct PairCountCodes {
  int words = 0;
  std::vector<std::uint64_t> masks;  // [sequence][base][word]
  std::vector<unsigned char> other;  // [sequence][other pattern]: codes
  std::vector<double> other_weight;  // weights of the other patterns
  const std::uint64_t* masks_of(int i) const {
    return masks.data() + static_cast<size_t>(i) * 4 * static_cast<size_t>(words);
  }
  const unsigned char* other_of(int i) const {
    return other.data() + static_cast<size_t>(i) * other_weight.size();
  }
};

PairCountCodes pair_count_codes(const SequenceData& data,
                                const std::vector<std::vector<unsigned char>>& codes) {
  PairCountCodes c;
  std::vector<int> single, others;
  for (int h = 0; h < data.npatt; h++) (data.pattern_weight[h] == 1 ? single : others).push_back(h);
  c.words = static_cast<int>((single.size() + 63) / 64);
  const auto ns = static_cast<size_t>(data.ns);
  assign_or_stop(c.masks, ns * 4 * static_cast<size_t>(c.words), std::uint64_t{0},
                 "oom distance&ancestor");
  assign_or_stop(c.other, ns * others.size(), kSkip, "oom distance&ancestor");
  for (int h : others) c.other_weight.push_back(data.pattern_weight[h]);
  for (int i = 0; i < data.ns; i++) {
    std::uint64_t* m = c.masks.data() + static_cast<size_t>(i) * 4 * static_cast<size_t>(c.words);
    for (size_t k = 0; k < single.size(); k++) {
      const unsigned char code = codes[i][static_cast<size_t>(single[k])];
      if (code < 4) m[code * static_cast<size_t>(c.words) + k / 64] |= std::uint64_t{1} << (k % 64);
    }
    unsigned char* o = c.other.data() + static_cast<size_t>(i) * others.size();
    for (size_t k = 0; k < others.size(); k++) o[k] = codes[i][static_cast<size_t>(others[k])];
  }
  return c;
}

// Normalised pair frequencies of sequences i and j: the weight-one patterns' counts as whole
// numbers plus the other patterns' weighted sums, both exact, so the same numbers as
// `coded_pair_freqs` over all the patterns.
PairFreqs counted_pair_freqs(const PairCountCodes& c, int i, int j) {
  const std::uint64_t* a = c.masks_of(i);
  const std::uint64_t* b = c.masks_of(j);
  const size_t W = static_cast<size_t>(c.words);
  std::uint64_t n[4][4] = {};
  for (size_t w = 0; w < W; w++) {
    const std::uint64_t b0 = b[w], b1 = b[W + w], b2 = b[2 * W + w], b3 = b[3 * W + w];
    for (int x = 0; x < 4; x++) {
      const std::uint64_t ax = a[x * W + w];
      n[x][0] += static_cast<std::uint64_t>(std::popcount(ax & b0));
      n[x][1] += static_cast<std::uint64_t>(std::popcount(ax & b1));
      n[x][2] += static_cast<std::uint64_t>(std::popcount(ax & b2));
      n[x][3] += static_cast<std::uint64_t>(std::popcount(ax & b3));
    }
  }
  const CodePairSums s = code_pair_sums(c.other_of(i), c.other_of(j), c.other_weight.data(),
                                        static_cast<int>(c.other_weight.size()));
  double sums[4][4];
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++) sums[x][y] = static_cast<double>(n[x][y]) + s.cell(x, y);
  return normalised(sums);
}

}  // namespace

PairFreqs pair_freqs(const SequenceData& data, int cleandata, int i, int j) {
  auto code = [&](int k) {
    std::vector<unsigned char> c(static_cast<size_t>(data.npatt), kSkip);
    for (int h = 0; h < data.npatt; h++) {
      const char ch = data.seqs[k][h];
      int v = cleandata ? static_cast<unsigned char>(ch) : tcag_code(ch);
      if (cleandata && v > 3)
        FatalError(format_text("DistanceMatNuc: state code %d at pattern %d of sequence %d", v,
                               h + 1, k + 1));
      c[h] = v < 0 ? kSkip : static_cast<unsigned char>(v);
    }
    return c;
  };
  const auto a = code(i), b = code(j);
  return coded_pair_freqs(a.data(), b.data(), data.pattern_weight.data(), data.npatt);
}

DistanceMatrixResult compute_distance_matrix(const SequenceData& data, int cleandata, int model,
                                             double alpha, int threads) {
  check_shape(data);
  DistanceMatrixResult r;
  r.model = distance_model_index(model);
  const int ns = data.ns;
  const size_t npair = ns > 1 ? pair_index(ns, 0) : 0;
  resize_or_stop(r.dist, npair, "oom distance&ancestor");
  resize_or_stop(r.kappa, npair, "oom distance&ancestor");
  const PairCountCodes counting = pair_count_codes(data, pattern_codes(data, cleandata));
  // Each pair on its own, in blocks of pairs; a pair whose formula leaves kappa alone takes the
  // previous pair's kappa afterwards, in pair order.
  std::vector<unsigned char> kappa_set;
  assign_or_stop(kappa_set, npair, 0, "oom distance&ancestor");
  const size_t nblocks = (npair + kPairBlock - 1) / kPairBlock;
  auto distance_block = [&](int block) {
    const size_t k0 = static_cast<size_t>(block) * kPairBlock;
    const size_t k1 = std::min(npair, k0 + kPairBlock);
    int i = 1;
    while (pair_index(i + 1, 0) <= k0) i++;
    int j = static_cast<int>(k0 - pair_index(i, 0));
    for (size_t k = k0; k < k1; k++) {
      // Marks whether the formula gave a kappa: it leaves the value alone when it does not apply.
      constexpr double kUnset = -std::numeric_limits<double>::infinity();
      double kappa = kUnset;
      const PairFreqs F = counted_pair_freqs(counting, i, j);
      const double d = PairDistance(F, r.model, alpha, kappa);
      // Negative, NaN or infinite (a gamma shape so small that the transform overflows): the
      // formula does not apply. An infinite ratio of transitions to transversions is capped.
      r.dist[k] = d >= 0 && !std::isinf(d) ? d : -1;
      if (kappa != kUnset) {
        kappa_set[k] = 1;
        r.kappa[k] = std::isfinite(kappa) ? kappa : kDistanceKappaCap;
      }
      if (++j == i) {
        i++;
        j = 0;
      }
    }
  };
  // An error inside a block is carried out of the threads and raised after them.
  std::vector<std::exception_ptr> failed(nblocks);
  parallel_blocks(threads, static_cast<int>(nblocks), [&](int block) {
    try {
      distance_block(block);
    } catch (...) {
      failed[static_cast<size_t>(block)] = std::current_exception();
    }
  });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  double kappa = 0;  // carried from pair to pair: an inapplicable formula leaves it unchanged
  for (size_t k = 0; k < npair; k++) {
    if (!kappa_set[k])
      r.kappa[k] = kappa;
    else
      kappa = r.kappa[k];
    if (r.dist[k] < 0) r.status = -1;
  }
  return r;
}

void write_distance_report(std::FILE* fout, const SequenceData& data, int cleandata, double alpha,
                           const DistanceMatrixResult& result) {
  std::fprintf(fout, "\nDistances:%5s", distance_model_name(result.model));
  if (model_has_kappa(result.model)) std::fprintf(fout, "(kappa) ");
  std::fprintf(fout, " (alpha set at %.2f)\n", alpha);
  std::fprintf(fout, "\nThis matrix is not used in later m.l. analysis.\n");
  if (!cleandata) std::fprintf(fout, "\n(Pairwise deletion.)");
  std::string row;
  for (int i = 0; i < data.ns; i++) {
    std::fprintf(fout, "\n%-12s", data.seq_names[i].c_str());
    row.clear();
    for (int j = 0; j < i; j++) {
      append_fixed(row, result.dist[pair_index(i, j)], 8, 4);
      if (model_has_kappa(result.model)) {
        row += '(';
        append_fixed(row, result.kappa[pair_index(i, j)], 7, 4);
        row += ')';
      }
    }
    std::fwrite(row.data(), 1, row.size(), fout);
  }
  std::fprintf(fout, "\n");
}

void write_distance_file(std::FILE* f, const SequenceData& data,
                         const DistanceMatrixResult& result) {
  std::fprintf(f, "%6d\n", data.ns);
  std::string row;
  for (int i = 0; i < data.ns; i++) {
    std::fprintf(f, "%-10s ", data.seq_names[i].c_str());
    row.clear();
    for (int j = 0; j < i; j++) {
      row += ' ';
      append_fixed(row, result.dist[pair_index(i, j)], 7, 4);
    }
    row += '\n';
    std::fwrite(row.data(), 1, row.size(), f);
  }
}

int DistanceMatNuc(const RunOptions& com, const SequenceData& data, std::FILE* fout, int model,
                   double alpha, std::vector<double>& SeqDist, const Console& console,
                   const std::string& pair_file) {
  FileHandle file;
  if (!file.open(pair_file, "w")) FatalError("DistanceMatNuc: file creation error");

  const DistanceMatrixResult result =
      compute_distance_matrix(data, com.cleandata, model, alpha, thread_count(com.nthreads));
  SeqDist.resize(result.dist.size());
  for (size_t k = 0; k < result.dist.size(); k++)
    SeqDist[k] = result.dist[k] < 0 ? kInapplicableDistance : result.dist[k];

  if (fout) write_distance_report(fout, data, com.cleandata, alpha, result);
  write_distance_file(file.get(), data, result);
  close_output(file, pair_file);
  if (result.status == -1)
    std::fprintf(console.out, "\ndistance formula sometimes inapplicable..\n");
  return result.status;
}

}  // namespace tavlik
