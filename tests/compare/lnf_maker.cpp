/*
 * Makes random site log-likelihoods and writes them as an "lnf" file, so that the chain's tests
 * know the numbers behind the file they feed in. Data are held per pattern with a weight, and the
 * per-site values and totals are derived by repeating each pattern as often as its weight says.
 * The seed fixes all random draws. Values are rounded to the decimals the file shows, so
 * expectations computed from memory match what is read back.
 */
#include "compare/lnf_maker.h"

#include <cmath>
#include <cstdio>
#include <random>

#include "driver/lnf_file.h"

namespace tavlik::testing {

int LnfData::sites() const {
  double s = 0;
  for (double w : weights) s += w;
  return static_cast<int>(s);
}

std::vector<double> LnfData::site_values(int t) const {
  std::vector<double> v;
  for (int p = 0; p < patterns(); p++)
    for (int k = 0; k < static_cast<int>(weights[p]); k++) v.push_back(lnL[t][p]);
  return v;
}

double LnfData::total(int t) const {
  double s = 0;
  for (double x : site_values(t)) s += x;
  return s;
}

LnfData random_lnf(int nsites, int npatt, const std::vector<double>& shift, double spread,
                   unsigned seed) {
  std::mt19937 gen(seed);
  LnfData d;
  d.weights.assign(static_cast<std::size_t>(npatt), 1.0);
  std::uniform_int_distribution<int> pick(0, npatt - 1);
  // Hands out the sites beyond one per pattern, retrying when the pattern drawn already has weight
  // 4. The loop can end only if nsites <= 4 * npatt.
  for (int extra = nsites - npatt; extra > 0;) {
    double& w = d.weights[pick(gen)];
    if (w < 4) {
      w += 1;
      extra--;
    }
  }
  std::uniform_real_distribution<double> base(-12, -2);
  std::normal_distribution<double> diff(0, spread);
  const int ntree = static_cast<int>(shift.size());
  d.lnL.assign(static_cast<std::size_t>(ntree), std::vector<double>(npatt));
  std::vector<double> b(static_cast<std::size_t>(npatt));
  for (double& v : b) v = base(gen);
  for (int t = 0; t < ntree; t++) {
    std::vector<double> noise(static_cast<std::size_t>(npatt), 0.0);
    double mean = 0;
    if (t > 0) {
      for (int p = 0; p < npatt; p++) {
        noise[p] = diff(gen);
        // Weighted by sites, so that subtracting it below leaves exactly shift[t] as the mean
        // difference per site.
        mean += noise[p] * d.weights[p] / nsites;
      }
    }
    for (int p = 0; p < npatt; p++) {
      const double v = t == 0 ? b[p] : b[p] + shift[t] + noise[p] - mean;
      // Capped at -0.01 to stay negative, then rounded to six decimals, as "%12.6f" prints it.
      d.lnL[t][p] = std::round(std::min(v, -0.01) * 1e6) / 1e6;
    }
  }
  return d;
}

void write_lnf(const std::string& path, const LnfData& d) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  write_lnf_header(f, d.trees(), d.sites(), d.patterns());
  for (int t = 0; t < d.trees(); t++) {
    write_lnf_tree(f, t);
    for (int p = 0; p < d.patterns(); p++) {
      std::fprintf(f, "\n%6d %6.0f %12.6f %9.2f ", p + 1, d.weights[p], d.lnL[t][p],
                   std::exp(d.lnL[t][p]) * d.sites());
      // Spells p in base 4, lowest digit first, to give patterns different letters: p = 6 has the
      // digits 2, 1, 0, 0, 0 and becomes "ACTTT".
      for (int k = 0; k < 5; k++) std::fputc("TCAG"[(p >> (2 * k)) & 3], f);
    }
  }
  std::fclose(f);
}

}  // namespace tavlik::testing
