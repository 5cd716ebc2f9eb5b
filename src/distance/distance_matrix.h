#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_options.h"
#include "data/sequence_data.h"
#include "distance/pair_distance.h"

namespace tavlik {

/// The side file that receives the distance matrix, in the working directory.
constexpr const char* kPairDistanceFile = "2base.t";

/// Distance a pair gets in SeqDist when its formula gives a negative or undefined value.
constexpr double kInapplicableDistance = 5;

/// Index of the pair (i, j), j < i, in SeqDist and the other per-pair arrays.
constexpr std::size_t pair_index(int i, int j) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(i > 0 ? i - 1 : 0) / 2 +
         static_cast<std::size_t>(j);
}

/// The distance model used for run model `model` (ModelIndex): HKY85 and above use TN93 (4).
/// Ends the run for a negative model.
int distance_model_index(int model);

/// The printed name of distance model 0..4; ends the run for any other index.
const char* distance_model_name(int distance_model);

/// Normalised pair frequencies of sequences i (rows) and j (columns) over the patterns of
/// `data`. With cleandata 1 the pattern entries are state codes 0..3; with cleandata 0 they are
/// characters and only sites where both are T, C, A or G count (pairwise deletion). With no
/// comparable site every entry is NaN.
PairFreqs pair_freqs(const SequenceData& data, int cleandata, int i, int j);

/// Every pair's distance as the matrix shows it.
struct DistanceMatrixResult {
  int model = 0;              ///< distance model 0..4
  std::vector<double> dist;   ///< per pair (pair_index): the distance, -1 when inapplicable
  std::vector<double> kappa;  ///< per pair: the kappa shown (the previous pair's when unchanged)
  int status = 0;             ///< -1 when some pair was inapplicable
};

/// Computes all pairwise distances of `data` under run model `model` and gamma shape `alpha`,
/// the pairs shared out over `threads` threads (the result does not depend on their number).
DistanceMatrixResult compute_distance_matrix(const SequenceData& data, int cleandata, int model,
                                             double alpha, int threads = 1);

/// Writes the distance block of the main report.
void write_distance_report(std::FILE* fout, const SequenceData& data, int cleandata, double alpha,
                           const DistanceMatrixResult& result);

/// Writes the matrix in the side-file layout (count, then one row per sequence).
void write_distance_file(std::FILE* f, const SequenceData& data,
                         const DistanceMatrixResult& result);

/// Estimates the distance of every pair of sequences, prints the lower-triangular matrix to the
/// report `fout` (none when null), writes it to `pair_file` and fills SeqDist (resized to
/// ns(ns-1)/2; an inapplicable pair gets 5). Returns 0, or -1 when some pair was inapplicable,
/// after telling the console. Ends the run when the file cannot be created.
int DistanceMatNuc(const RunOptions& com, const SequenceData& data, std::FILE* fout, int model,
                   double alpha, std::vector<double>& SeqDist, const Console& console = Console{},
                   const std::string& pair_file = kPairDistanceFile);

}  // namespace tavlik
