#pragma once

#include <cstdio>
#include <span>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// The file of per-pattern log-likelihoods of every tree, written by the evaluation of fixed
/// trees and read back by the tree comparisons.
constexpr const char* kLnfFile = "lnf";

/// Writes the header line "%6d %6d %6d\n": the number of trees (-1 when unknown), ls, npatt.
void write_lnf_header(std::FILE* f, int ntree, int ls, int npatt);

/// Writes the line that opens tree `itree` (0-based): "\n\n%2d\n" with the 1-based number.
void write_lnf_tree(std::FILE* f, int itree);

/// Writes one line per pattern of nonzero weight: number, weight, the log-likelihood of one site
/// showing it (from `site_lnL`), the expected number of such sites and the pattern's characters.
/// The discrete-gamma and free-rate-class form ends its numbers with two blanks, the one-rate
/// form with one.
void write_lnf_patterns(std::FILE* f, const LikelihoodContext& lk,
                        std::span<const double> site_lnL);

/// Replaces the unknown tree count of the header (its first six characters) by `ntree` and
/// leaves the file positioned at its end.
void rewrite_lnf_tree_count(std::FILE* f, int ntree);

}  // namespace tavlik
