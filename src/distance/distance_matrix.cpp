#include "distance/distance_matrix.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "data/nucleotide_code.h"
#include "base/parallel.h"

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

// Normalised pair frequencies of two coded sequences. The weights are whole numbers, so the four
// partial sums (which keep the additions of neighbouring patterns apart) are exact and their
// total is the same in any order.
PairFreqs coded_pair_freqs(const unsigned char* a, const unsigned char* b, const double* w,
                           int npatt) {
  constexpr int kCells = 25;  // 5 x 5: the four bases and the skipped code
  double acc[4][kCells] = {};
  int h = 0;
  for (; h + 4 <= npatt; h += 4)
    for (int u = 0; u < 4; u++) acc[u][a[h + u] * 5 + b[h + u]] += w[h + u];
  for (; h < npatt; h++) acc[0][a[h] * 5 + b[h]] += w[h];
  PairFreqs F{};
  double total = 0;
  for (int x = 0; x < 4; x++)
    for (int y = 0; y < 4; y++) {
      F[x][y] = acc[0][x * 5 + y] + acc[1][x * 5 + y] + acc[2][x * 5 + y] + acc[3][x * 5 + y];
      total += F[x][y];
    }
  for (auto& row : F)
    for (double& f : row) f = total > 0 ? f / total : std::numeric_limits<double>::quiet_NaN();
  return F;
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
  const auto codes = pattern_codes(data, cleandata);
  const double* w = data.pattern_weight.data();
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
      const PairFreqs F = coded_pair_freqs(codes[i].data(), codes[j].data(), w, data.npatt);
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
  for (int i = 0; i < data.ns; i++) {
    std::fprintf(fout, "\n%-12s", data.seq_names[i].c_str());
    for (int j = 0; j < i; j++) {
      std::fprintf(fout, "%8.4f", result.dist[pair_index(i, j)]);
      if (model_has_kappa(result.model))
        std::fprintf(fout, "(%7.4f)", result.kappa[pair_index(i, j)]);
    }
  }
  std::fprintf(fout, "\n");
}

void write_distance_file(std::FILE* f, const SequenceData& data,
                         const DistanceMatrixResult& result) {
  std::fprintf(f, "%6d\n", data.ns);
  for (int i = 0; i < data.ns; i++) {
    std::fprintf(f, "%-10s ", data.seq_names[i].c_str());
    for (int j = 0; j < i; j++) std::fprintf(f, " %7.4f", result.dist[pair_index(i, j)]);
    std::fprintf(f, "\n");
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
