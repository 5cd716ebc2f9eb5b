#pragma once

#include <cstdio>
#include <vector>

#include "likelihood/likelihood_context.h"

namespace tavlik {

/// Posterior (empirical Bayes) rates of the sites under the fitted rate classes.
struct SiteRateEstimates {
  /// Correlated rates (rho != 0): one value per site, in alignment order, from the chain of
  /// classes along the sequence; otherwise one value per pattern.
  bool correlated = false;
  std::vector<double> rate;     ///< posterior mean rate
  std::vector<int> best_class;  ///< most probable class, from 0
  std::vector<double> lnf;      ///< independent sites: log-likelihood of one site of the pattern
  double lnL = 0;               ///< log-likelihood of the data
  double mean = 0;              ///< mean of the posterior rates over the sites
  double variance = 0;          ///< their variance
};

/// Computes the posterior mean rate and the best class of every pattern (independent classes)
/// or site (correlated classes) at the parameters x from the per-class site likelihoods (fx_r).
/// Patterns of weight 0 get nothing.
SiteRateEstimates estimate_site_rates(LikelihoodContext& ctx, const double x[], int np);

/// Writes the tree, the rate classes and the rate of every site with the site likelihoods to
/// `frate` ("rates"). Returns 0.
int SiteRates(LikelihoodContext& ctx, std::FILE* frate, const double x[], int np);

}  // namespace tavlik
