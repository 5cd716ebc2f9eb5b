#include "ancestral/site_rates.h"

#include <algorithm>
#include <cmath>

#include "base/allocation.h"
#include "likelihood/likelihood.h"
#include "likelihood/parameters.h"
#include "numeric/matrix_print.h"
#include "tree/tree_writer.h"

namespace tavlik {
namespace {

/// Values within this share of each other count as equal: classes equally likely in exact
/// arithmetic (a column missing in every sequence has the likelihood 1 in every class) differ
/// only by the rounding of their sums.
constexpr double kTieShare = 1e-12;

/// The first class with the largest of the K values, a later class taking over only when it is
/// larger beyond rounding; only values above 0 count (class 0 when none is).
int best_class_of(const double v[], int K) {
  int best = 0;
  double top = 0;
  for (int k = 0; k < K; k++)
    if (v[k] > top * (1 + kTieShare)) {
      top = v[k];
      best = k;
    }
  return best;
}

}  // namespace

SiteRateEstimates estimate_site_rates(LikelihoodContext& ctx, const double x[], int np) {
  const SequenceData& d = ctx.data;
  const RunOptions& com = ctx.com;
  const int K = com.ncatG, npatt = d.npatt;
  SiteRateEstimates est;
  est.correlated = com.rho != 0;
  fx_r(ctx, x, np);

  // Per-class likelihoods of each pattern relative to its best class, and the log of the
  // factor taken out (0 without rescaling, where fhK holds the likelihoods themselves).
  std::vector<double> cls, shift;
  resize_or_stop(cls, static_cast<size_t>(K) * npatt, "oom fhs");
  assign_or_stop(shift, npatt, 0.0, "oom fhs");
  const std::vector<double>& fhK = ctx.store.fhK;
  const bool rescaled = ctx.store.nscale > 0;
  for (int h = 0; h < npatt; h++) {
    if (d.pattern_weight[h] == 0) continue;
    bool none = false;  // no class has a likelihood (each holds the log of 0)
    if (rescaled) {
      double top = fhK[h];
      for (int k = 1; k < K; k++) top = std::max(top, fhK[static_cast<size_t>(k) * npatt + h]);
      none = !std::isfinite(top);
      shift[h] = none ? 0 : top;
    }
    for (int k = 0; k < K; k++) {
      const size_t at = static_cast<size_t>(k) * npatt + h;
      cls[at] = none ? 0 : rescaled ? std::exp(fhK[at] - shift[h]) : fhK[at];
    }
  }

  // The classes of each gene: with a gamma shape per gene they differ among genes.
  std::vector<RateClasses> gene_classes(d.ngene, ctx.classes);
  if (com.alpha_count > 1)
    for (int g = 0; g < d.ngene; g++) {
      SelectGene(ctx, g, false, false, true, x + com.ntime);
      gene_classes[g] = ctx.classes;
    }

  double mean_square = 0;
  std::vector<double> v(K);
  if (!est.correlated) {
    est.rate.assign(npatt, 0.0);
    est.best_class.assign(npatt, 0);
    est.lnf.assign(npatt, 0.0);
    for (int g = 0; g < d.ngene; g++) {
      const RateClasses& rc = gene_classes[g];
      for (int h = d.pattern_start[g]; h < d.pattern_start[g + 1]; h++) {
        const double w = d.pattern_weight[h];
        if (w == 0) continue;
        double S = 0, r = 0;
        for (int k = 0; k < K; k++) {
          v[k] = cls[static_cast<size_t>(k) * npatt + h] * rc.freqK[k];
          S += v[k];
          r += v[k] * rc.rK[k];
        }
        // A pattern no class gives any likelihood (a change across branches of length zero,
        // say) counts, as in the fit, at the likelihood kZeroLikelihood; its rate is then 0.
        if (!(S > 0)) S = kZeroLikelihood;
        r /= S;
        est.best_class[h] = best_class_of(v.data(), K);
        est.lnf[h] = std::log(S) + shift[h];
        est.rate[h] = r;
        est.lnL += w * est.lnf[h];
        est.mean += r * w / d.ls;
        mean_square += r * r * w / d.ls;
      }
    }
  } else {
    const RateClasses& rc = ctx.classes;
    est.rate.assign(d.ls, 0.0);
    est.best_class.assign(d.ls, 0);
    std::vector<double> next(K);
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      for (int j = 0; j < K; j++) {
        double into = 1;
        if (s > 0) {
          into = 0;
          for (int i = 0; i < K; i++) into += rc.MK[static_cast<size_t>(j) * K + i] * v[i];
        }
        next[j] = cls[static_cast<size_t>(j) * npatt + h] * into;
      }
      double sum = 0;
      for (int k = 0; k < K; k++) sum += next[k];
      if (sum > 0) {
        for (int k = 0; k < K; k++) v[k] = next[k] / sum;
      } else {
        // A site of no likelihood in any class: as in the fit, it counts at kZeroLikelihood and
        // the chain starts again from the class frequencies (0 / 0 would leave every later
        // site without a number).
        sum = kZeroLikelihood;
        for (int k = 0; k < K; k++) v[k] = rc.freqK[k];
      }
      est.lnL += std::log(sum) + shift[h];
      double num = 0, den = 0;
      for (int k = 0; k < K; k++) {
        num += v[k] * rc.freqK[k] * rc.rK[k];
        den += v[k] * rc.freqK[k];
      }
      const double r = num / den;
      est.rate[s] = r;
      est.best_class[s] = best_class_of(v.data(), K);
      est.mean += r / d.ls;
      mean_square += r * r / d.ls;
    }
    double last = 0;
    for (int k = 0; k < K; k++) last += rc.freqK[k] * v[k];
    est.lnL += std::log(last);
  }
  // Rounding can leave the variance of equal rates a hair below 0.
  est.variance = std::max(0.0, mean_square - est.mean * est.mean);
  return est;
}

int SiteRates(LikelihoodContext& ctx, std::FILE* frate, const double x[], int np) {
  const SequenceData& d = ctx.data;
  const RunOptions& com = ctx.com;
  const int K = com.ncatG;
  std::FILE* con = ctx.console.out;
  if (com.noisy >= 1) std::fprintf(con, "\nEstimated rates fo3r sites go into file %s\n", "rates");
  if (SetPar(ctx, x) != 0) std::fprintf(con, "par err. lfunAdG_rate");

  TreeWriteOptions options;
  options.noisy = com.noisy;
  std::fprintf(frate, "\nEstimated rates for sites from %sML.\n", "BASE");
  WriteTree(frate, ctx.tree, d.seq_names, true, true, options);
  std::fputc('\n', frate);
  std::fprintf(frate, "\nFrequencies and rates for categories (K=%d)", K);
  PrintMatrix(frate, ctx.classes.freqK.data(), 1, K);
  PrintMatrix(frate, ctx.classes.rK.data(), 1, K);
  if (com.rho != 0) {
    std::fprintf(frate, "\nTransition prob matrix over sites");
    PrintMatrixWD(frate, ctx.classes.MK.data(), K, K, 8, 4);
  }

  const SiteRateEstimates est = estimate_site_rates(ctx, x, np);
  if (!est.correlated) {
    std::fprintf(frate, "\nSite Freq  Data    ln(f)    Nexp.   Rates\n\n");
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      std::fprintf(frate, "%4d %5.0f  ", s + 1, d.pattern_weight[h]);
      PrintSiteData(ctx, frate, h);
      std::fprintf(frate, " %8.3f%8.2f%8.3f%6.0f\n", est.lnf[h], std::exp(est.lnf[h]) * d.ls,
                   est.rate[h], static_cast<double>(est.best_class[h] + 1));
    }
    if (com.cleandata == 0 || d.ngene > 1)
      std::fprintf(frate, "\n(With ambiguity or multigene data, ignore Nexp.)\n");
  } else {
    std::fprintf(frate, "\nSite Freq  Data  Rates\n\n");
    for (int s = 0; s < d.ls; s++) {
      const int h = d.site_pattern[s];
      std::fprintf(frate, "%4d %5.0f  ", s + 1, d.pattern_weight[h]);
      PrintSiteData(ctx, frate, h);
      std::fprintf(frate, " %8.3f%6.0f\n", est.rate[s], static_cast<double>(est.best_class[s] + 1));
    }
  }
  if (com.noisy >= 1) std::fprintf(con, "lnL=%14.6f\n", est.lnL);
  std::fprintf(frate, "\nlnL=%14.6f\n", est.lnL);
  if (d.ngene == 1) {
    std::fprintf(frate, "\nmean(r^)=%9.4f  var(r^)=%9.4f", est.mean, est.variance);
    std::fprintf(frate, "\nAccuracy of rate prediction: corr(r^,r) =%9.4f\n",
                 std::sqrt(std::max(0.0, com.alpha * est.variance)));
  }
  return 0;
}

}  // namespace tavlik
