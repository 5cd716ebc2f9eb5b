#include "distance/distance_matrix.h"

#include <cmath>
#include <limits>

#include "base/fatal_error.h"
#include "base/file_handle.h"

namespace tavlik {
namespace {

constexpr const char* kModelNames[kDistanceModels] = {"JC69", "K80", "F81", "F84", "TN93"};

// Base code 0..3 of an alignment character, -1 for anything but T, C, A, G.
int base_code(char c) {
  switch (c) {
    case 'T':
      return 0;
    case 'C':
      return 1;
    case 'A':
      return 2;
    case 'G':
      return 3;
    default:
      return -1;
  }
}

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

PairFreqs pair_freqs(const SequenceData& data, int cleandata, int i, int j) {
  PairFreqs F{};
  const std::string& si = data.seqs[i];
  const std::string& sj = data.seqs[j];
  for (int h = 0; h < data.npatt; h++) {
    int a, b;
    if (cleandata) {
      a = static_cast<unsigned char>(si[h]);
      b = static_cast<unsigned char>(sj[h]);
      if (a > 3 || b > 3)
        FatalError(format_text("DistanceMatNuc: state code %d at pattern %d of sequence %d",
                               a > 3 ? a : b, h + 1, (a > 3 ? i : j) + 1));
    } else {
      a = base_code(si[h]);
      b = base_code(sj[h]);
      if (a < 0 || b < 0) continue;
    }
    F[a][b] += data.pattern_weight[h];
  }
  double total = 0;
  for (const auto& row : F)
    for (double f : row) total += f;
  for (auto& row : F) {
    for (double& f : row) f = total > 0 ? f / total : std::numeric_limits<double>::quiet_NaN();
  }
  return F;
}

DistanceMatrixResult compute_distance_matrix(const SequenceData& data, int cleandata, int model,
                                             double alpha) {
  check_shape(data);
  DistanceMatrixResult r;
  r.model = distance_model_index(model);
  const int ns = data.ns;
  const size_t npair = ns > 1 ? static_cast<size_t>(pair_index(ns, 0)) : 0;
  r.dist.assign(npair, 0);
  r.kappa.assign(npair, 0);
  double kappa = 0;  // carried from pair to pair: an inapplicable formula leaves it unchanged
  for (int i = 0; i < ns; i++) {
    for (int j = 0; j < i; j++) {
      double d = PairDistance(pair_freqs(data, cleandata, i, j), r.model, alpha, kappa);
      // Negative, NaN or infinite (a gamma shape so small that the transform overflows): the
      // formula does not apply. An infinite ratio of transitions to transversions is capped.
      if (!(d >= 0) || std::isinf(d)) {
        d = -1;
        r.status = -1;
      }
      if (!std::isfinite(kappa)) kappa = kDistanceKappaCap;
      r.dist[pair_index(i, j)] = d;
      r.kappa[pair_index(i, j)] = kappa;
    }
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

  const DistanceMatrixResult result = compute_distance_matrix(data, com.cleandata, model, alpha);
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
