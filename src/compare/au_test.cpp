/*
 * Estimates p-values and confidence limits for each item from replicate statistics taken at
 * several scales. For a trial threshold, the statistics below it are counted at each scale and a
 * two-parameter normal model is fitted to the proportions, first by weighted least squares, then
 * by maximum likelihood from that start. One search moves the threshold towards zero to get the
 * p-values; another bisects it until the p-value meets a given level. Both searches index the
 * replicates by rank, so sorting must come first.
 */
#include "compare/au_test.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "compare/replicate_statistics.h"
#include "compare/support/chain_parallel.h"
#include "compare/support/linear_algebra.h"
#include "compare/support/normal_functions.h"
#include "compare/support/sorting.h"

namespace tavlik {
namespace {

constexpr double kEpsilon = 1e-6;  // proportions this close to 0 or 1 are left out
constexpr double kLeftOutZ = 6.0;  // the quantile they stand for
constexpr double kScaleMin = 0, kScaleMax = 100;
constexpr int kMleSteps = 20;
constexpr double kMleGain = 1e-4;
constexpr int kThresholdSteps = 30;
constexpr double kStepFraction = 0.5;
constexpr double kBackOffTolerance = 0.1;  // of the standard error
constexpr double kStopTolerance = 0.01;
constexpr int kLimitSteps = 30;
constexpr double kLimitTolerance = 0.1;
constexpr double kPoorFit = 0.001;

// Degrees of freedom truncated to an integer (never beyond an int's range).
int whole_df(double df) {
  // The negated test sends NaN to the lower bound as well, so au_pvalue takes it for a failed fit.
  if (!(df > -1e9)) return -1000000000;
  if (df > 1e9) return 1000000000;
  return static_cast<int>(df);
}

// The standard error of 1 - Phi(v + a c) from the covariance of (v, c): sqrt(Var(v + a c)).
double se_of(const double cov[2][2], double a) {
  return std::sqrt(cov[0][0] + a * (cov[0][1] + cov[1][0]) + a * a * cov[1][1]);
}

// The standard error of a p-value with density `density` at the fit. A fit that stopped where
// the likelihood is not at its maximum leaves a matrix that is no covariance (a negative
// variance): the standard error is then 0, as for a failed fit, not the root of a negative.
double pvalue_se(double density, const double cov[2][2], double a) {
  const double s = se_of(cov, a);
  return s >= 0 ? density * s : 0;
}

// t ln p, with t = 0 giving 0 and p <= 0 the warning and t x (-1e30).
double xlogp(ChainConsole& console, double t, double p) {
  if (t == 0) return 0;
  if (p <= 0) {
    console.print_warning("zero in log");
    return t * -1e30;
  }
  return t * std::log(p);
}

// The interpolated counts of the item's statistics below x at every scale.
void counts_at(const ItemMultiscale& item, double x, std::vector<double>& y) {
  const std::size_t nk = item.sorted.size();
  y.resize(nk);
  for (std::size_t k = 0; k < nk; k++) y[k] = interpolated_count(item.sorted[k], item.counts[k], x);
}

}  // namespace

// Fits z = v sqrt(r) + c / sqrt(r), where z is the normal quantile of 1 - y/b. At scale 1 the
// modelled proportion is 1 - Phi(v + c), which is np; au reverses the sign of c when k is 1. False
// means fewer than two usable scales.
bool fit_wls(ChainConsole& console, const double* y, const double* r, const int* b, int nscales,
             double k, ScalebootFit& fit) {
  ChainMatrix x(2, nscales);
  std::vector<double> z(static_cast<std::size_t>(nscales)), w(static_cast<std::size_t>(nscales));
  int used = 0;
  for (int s = 0; s < nscales; s++) {
    const bool in_range = r[s] >= kScaleMin && r[s] <= kScaleMax;
    const double root = in_range ? std::sqrt(r[s]) : 0.0;
    x[0][s] = root;
    x[1][s] = in_range ? 1 / root : 0.0;  // a scale left out must not bring inf or NaN in
    const double q = y[s] / b[s];
    w[s] = 0;
    if (!in_range) {
      z[s] = 0;
    } else if (q < kEpsilon) {
      z[s] = kLeftOutZ;
    } else if (q > 1 - kEpsilon) {
      z[s] = -kLeftOutZ;
    } else {
      z[s] = normal_quantile(1 - q);
      const double phi = normal_density(z[s]);
      // Inverse variance of z: q has variance q(1 - q)/b, divided by phi squared for the quantile.
      // With q = 0.5 and b = 10000 the weight is about 6366.
      w[s] = phi * phi * b[s] / (q * (1 - q));
      used++;
    }
  }
  fit.df = used - 2;
  if (used < 2) {
    double zsum = 0;
    for (int s = 0; s < nscales; s++) zsum += z[s];
    // Too few points for two parameters, so the sum of z decides: three scales with no count below
    // the threshold give 18 and p-values of 0.
    fit.au = fit.np = zsum >= 0 ? 0.0 : 1.0;
    fit.au_se = fit.np_se = fit.rss = fit.v = fit.c = 0;
    fit.has_cov = false;
    return false;
  }
  const LeastSquaresFit ls = lsfit(console, x, z.data(), w.data(), 2, nscales);
  fit.v = ls.beta[0];
  fit.c = ls.beta[1];
  fit.rss = ls.rss;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) fit.cov[i][j] = ls.covariance[i][j];
  fit.has_cov = true;
  fit.au = 1 - normal_cdf(fit.v - k * fit.c);
  fit.au_se = pvalue_se(normal_density(fit.v - k * fit.c), fit.cov, -k);
  fit.np = 1 - normal_cdf(fit.v + fit.c);
  fit.np_se = pvalue_se(normal_density(fit.v + fit.c), fit.cov, 1);
  return true;
}

// Newton's method on the binomial log-likelihood, started from the v and c that fit_wls left in
// fit, so that call must come first and succeed. On failure the estimates and covariance stay
// those of least squares, though rss and df may already be replaced.
bool fit_mle(ChainConsole& console, const double* y, const double* r, const int* b, int nscales,
             double k, ScalebootFit& fit) {
  double v = fit.v, c = fit.c;
  std::vector<double> s(static_cast<std::size_t>(nscales)), p(s.size());
  for (int q = 0; q < nscales; q++) s[q] = std::sqrt(r[q]);
  double hvv = 0, hvc = 0, hcc = 0, a = 0;
  bool converged = false;
  for (int step = 0; step < kMleSteps; step++) {
    double sv = 0, sc = 0;
    hvv = hvc = hcc = 0;
    for (int q = 0; q < nscales; q++) {
      const double z = v * s[q] + c / s[q];
      const double pk = 1 - normal_cdf_tail(z);
      const double phi = normal_density(z);
      p[q] = pk;
      double g = 0, h = 0;
      // A fitted probability of exactly 0 or 1 would divide by zero; such a scale adds nothing to
      // the step.
      if (pk > 0 && pk < 1) {
        const double n = b[q];
        const double pq = pk * (1 - pk);
        g = (y[q] - n * pk) * phi / pq;
        // Second derivative of this scale's log-likelihood in z; the first is -g, as pk falls when
        // z rises.
        h = phi *
            (phi * ((2 * pk - 1) * y[q] - pk * pk * n) / (pq * pq) + (y[q] - n * pk) * z / pq);
      }
      hvv += h * s[q] * s[q];
      hvc += h;
      hcc += h / (s[q] * s[q]);
      sv -= g * s[q];
      sc -= g / s[q];
    }
    a = hvv * hcc - hvc * hvc;
    if (a == 0) return false;  // singular: the least-squares results stand
    const double dv = (hvc * sc - hcc * sv) / a;
    const double dc = (hvc * sv - hvv * sc) / a;
    v += dv;
    c += dc;
    // The gradient times the step, about twice the expected rise in log-likelihood; under 1e-4 the
    // step just taken is the last.
    const double gain = -(hvv * dv * dv + 2 * hvc * dv * dc + hcc * dc * dc);
    if (gain < kMleGain) {
      converged = true;
      break;
    }
  }
  // Twice the gap between the log-likelihood with each scale's own proportion and that of the fit.
  // Where y is 0 or n the first part is 0 and is skipped.
  double rss = 0;
  int inside = 0;
  for (int q = 0; q < nscales; q++) {
    const double n = b[q];
    const double u = y[q] / n;
    if (u > 0 && u < 1) rss += n * (u * std::log(u) + (1 - u) * std::log(1 - u));
    rss -= xlogp(console, y[q], p[q]) + xlogp(console, n - y[q], 1 - p[q]);
    if (p[q] > 0 && p[q] < 1) inside++;
  }
  rss *= 2;
  const double df = inside - 2;
  fit.rss = rss;
  fit.df = df;
  // df is a whole number here, so this rejects fits with fewer than two probabilities strictly
  // between 0 and 1. It is stored beforehand because au_pvalue judges by df whatever the return
  // value.
  if (!converged || df < -0.01) return false;
  fit.v = v;
  fit.c = c;
  fit.cov[0][0] = -hcc / a;
  fit.cov[0][1] = fit.cov[1][0] = hvc / a;
  fit.cov[1][1] = -hvv / a;
  fit.has_cov = true;
  fit.au = 1 - normal_cdf_tail(v - k * c);
  fit.au_se = pvalue_se(normal_density(v - k * c), fit.cov, -k);
  fit.np = 1 - normal_cdf_tail(v + c);
  fit.np_se = pvalue_se(normal_density(v + c), fit.cov, 1);
  return true;
}

bool fit_scaleboot(ChainConsole& console, const double* y, const double* r, const int* b,
                   int nscales, double k, ScalebootFit& fit) {
  if (!fit_wls(console, y, r, b, nscales, k, fit)) return false;
  return fit_mle(console, y, r, b, nscales, k, fit);
}

// Starts at the median of the reference scale and moves x towards the threshold while the fit
// stays usable. th is the last accepted x, x0 the current target. Returns 0 when the target was
// reached, 1 when no fit was possible, and 2 when the steps ran out, with the last accepted fit in
// out.
int au_pvalue(ChainConsole& console, const ItemMultiscale& item, double threshold, double k,
              AuPvalue& out) {
  out = AuPvalue();
  const int k0 = item.reference;
  const int nk = static_cast<int>(item.sorted.size());
  if (item.counts[k0] <= 0) return 1;
  double x = item.sorted[k0][item.counts[k0] / 2];
  double x0 = threshold;
  double th = 0;
  int accepted_df = -2;  // below 0 until a fit is accepted
  double d_prev = 0, e_prev = 0, d = 0, e = 0;
  std::vector<double> y;
  for (int step = 0; step < kThresholdSteps; step++) {
    counts_at(item, x, y);
    ScalebootFit fit;
    fit_scaleboot(console, y.data(), item.scales.data(), item.counts.data(), nk, k, fit);
    if (fit.has_cov) {
      d = fit.v - k * fit.c;
      e = se_of(fit.cov, -k);
    }
    const int f = whole_df(fit.df);
    double x_next = x;
    bool back_off = false;
    if (f < 0) {
      if (accepted_df < 0) return 1;
      back_off = true;
    } else if (accepted_df < 0) {
      // Halves the distance: with x = 4 and a target of 0 the trials run 4, 2, 1, 0.5 as long as d
      // keeps changing.
      x_next = kStepFraction * x + (1 - kStepFraction) * x0;
    } else {
      const double delta = d - d_prev;
      // A larger x counts more statistics below it and so should lower d. A change the other way
      // by more than a tenth of the standard error is taken as a fit gone bad.
      if (delta * (x - th) > 0 && std::fabs(delta) > kBackOffTolerance * e_prev) {
        back_off = true;
      } else if (std::fabs(delta) >= kStopTolerance * e_prev) {
        x_next = kStepFraction * x + (1 - kStepFraction) * x0;
      } else if (x0 == threshold) {
        // d has settled, so jump to the threshold itself, which halving would approach but hardly
        // reach.
        x_next = x0;
      } else {
        // An earlier back-off moved the target away from the threshold, so making x its own target
        // accepts this fit and ends the search below.
        x0 = x;
        x_next = x;
      }
    }
    if (back_off) {
      // The rejected x becomes the new target and the next trial lies midway between it and th;
      // out keeps the last accepted fit.
      x0 = x;
      x = kStepFraction * th + (1 - kStepFraction) * x;
      continue;
    }
    out.fit = fit;
    out.th = th = x;
    accepted_df = f;
    d_prev = d;
    e_prev = e;
    if (x == x0) return 0;
    x = x_next;
  }
  return 2;
}

// Bisects for the x at which the p-value equals alpha, between the smallest and largest statistic
// at the reference scale, relying on p rising with x. When a fit fails it returns 1 with the
// previous midpoint as the limit.
int invtpval(ChainConsole& console, const ItemMultiscale& item, double alpha, double k,
             ConfidenceLimit& out) {
  alpha = std::clamp(alpha, 0.0, 1.0);
  const int k0 = item.reference;
  const int nk = static_cast<int>(item.sorted.size());
  out = ConfidenceLimit();
  if (item.counts[k0] <= 0) return 1;
  double lo = item.sorted[k0][0];
  double hi = item.sorted[k0][item.counts[k0] - 1];
  double p = 0, s = 1.0, m = 0, m_prev = 0, p_prev = 0, delta = 0;
  bool stopped = false;
  std::vector<double> y;
  for (int step = 0; step < kLimitSteps; step++) {
    m_prev = m;
    m = 0.5 * (lo + hi);
    p_prev = p;
    counts_at(item, m, y);
    ScalebootFit fit;
    const bool ok =
        fit_scaleboot(console, y.data(), item.scales.data(), item.counts.data(), nk, k, fit);
    p = fit.au;
    s = fit.au_se;
    if (!ok) {
      console.print_warning("degenerecy in pval df=%g", fit.df);
      out = ConfidenceLimit{m_prev, 0, 0};
      return 1;
    }
    delta = p - alpha;
    // The first step cannot stop the search: the slope used for the standard error needs two
    // midpoints.
    if (step > 0 && std::fabs(delta) < kLimitTolerance * s) {
      stopped = true;
      break;
    }
    if (delta > 0)
      hi = m;
    else
      lo = m;
  }
  // The standard error of the limit is that of p divided by the slope between the last two
  // midpoints: a move of 0.5 in x and 0.1 in p with s = 0.02 gives 0.1.
  out.limit = m;
  // A bisection that closed on one statistic leaves p where it was, and the slope of p is not
  // known: the standard error is then 0, as for a failed fit, rather than 0 / 0.
  out.se = p != p_prev ? (m - m_prev) * s / (p - p_prev) : 0;
  out.ei = s > 0 ? delta / s : 0;
  if (!stopped) {
    console.print_warning("no convergence in ci: ei=%6.3f", out.ei);
    return 1;
  }
  return 0;
}

AuTestResults au_test(ChainConsole& console, std::vector<ChainMatrix>& stats, int m,
                      const std::vector<double>& scales, const std::vector<int>& counts,
                      int reference, int threads) {
  const int nk = static_cast<int>(stats.size());
  const int nlevels = static_cast<int>(kConfidenceLevels.size());
  AuTestResults res;
  for (auto* v : {&res.au, &res.au_se, &res.np, &res.np_se, &res.pf, &res.rss, &res.df, &res.x,
                  &res.c, &res.th})
    v->assign(static_cast<std::size_t>(m), 0.0);
  for (auto* mat : {&res.ci, &res.ci_se, &res.ci_ei, &res.ci0, &res.ci0_se, &res.ci0_ei})
    mat->resize(m, nlevels);

  console.print("\n# AU-TEST STARTS");
  console.print("\n# sorting the replicates");
  for (int k = 0; k < nk; k++) {
    chain_parallel_blocks(threads, m, [&](int i) { ensure_sorted(stats[k][i], counts[k]); });
    console.print(".");
    console.flush();
  }

  std::vector<ItemMultiscale> items(static_cast<std::size_t>(m));
  for (int i = 0; i < m; i++) {
    items[i].scales = scales;
    items[i].counts = counts;
    items[i].reference = reference;
    for (int k = 0; k < nk; k++) items[i].sorted.push_back(stats[k][i]);
  }
  // Each item writes its messages to a buffer of its own; the buffers are shown in item order.
  std::vector<std::string> text(static_cast<std::size_t>(m));

  console.print("\n# calculating approximately unbiased p-values");
  chain_parallel_blocks(threads, m, [&](int i) {
    ChainConsole out = ChainConsole::buffered(console);
    AuPvalue r;
    au_pvalue(out, items[i], 0.0, 1.0, r);
    const ScalebootFit& f = r.fit;
    res.au[i] = f.au;
    res.au_se[i] = f.au_se;
    res.np[i] = f.np;
    res.np_se[i] = f.np_se;
    res.rss[i] = f.rss;
    res.df[i] = f.df;
    res.th[i] = r.th;
    if (f.has_cov) {
      // Chance of a misfit at least this large if the model held; small values trigger the
      // warning.
      res.pf[i] = chisq_upper(f.rss, whole_df(f.df));
      if (res.pf[i] < kPoorFit)
        out.print_warning("theory does not fit well: pfit[%d]=%.4f", i + 1, res.pf[i]);
      res.x[i] = f.v;
      res.c[i] = f.c;
    } else {
      res.pf[i] = res.x[i] = res.c[i] = 0;
      out.print_warning("regression degenerated: df[%d]=%g", i + 1, f.df);
    }
    out.print(".");
    text[i] = out.take_text();
  });
  for (const std::string& t : text) console.write(t);
  console.flush();

  console.print("\n# ALPHA:");
  for (double alpha : kConfidenceLevels) console.print("%g ", alpha);
  console.print("\n# calculating confidence intervals");
  chain_parallel_blocks(threads, m, [&](int i) {
    ChainConsole out = ChainConsole::buffered(console);
    for (int l = 0; l < nlevels; l++) {
      const double alpha = kConfidenceLevels[l];
      ConfidenceLimit au, naive;
      if (invtpval(out, items[i], alpha, 1.0, au))
        out.print(" au item=%2d, alpha=%4.2f", i + 1, alpha);
      // With k = -1 the au formula becomes 1 - Phi(v + c), so the same search yields the limits
      // for np.
      if (invtpval(out, items[i], alpha, -1.0, naive))
        out.print(" bp item=%2d, alpha=%4.2f", i + 1, alpha);
      res.ci[i][l] = au.limit;
      res.ci_se[i][l] = au.se;
      res.ci_ei[i][l] = au.ei;
      res.ci0[i][l] = naive.limit;
      res.ci0_se[i][l] = naive.se;
      res.ci0_ei[i][l] = naive.ei;
    }
    out.print(".");
    // The p-value messages held here were already written out, so the slot can be reused.
    text[i] = out.take_text();
  });
  for (const std::string& t : text) console.write(t);
  console.print("\n# AU-TEST DONE");
  console.flush();
  return res;
}

}  // namespace tavlik
