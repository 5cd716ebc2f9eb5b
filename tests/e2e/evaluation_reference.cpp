/*
 * Produces simulated alignments and program input text for end-to-end tests, works out reference
 * log likelihoods column by column, and reads fitted values and tree splits back out of text.
 * Bases are coded by their position in "TCAG" throughout, so the simulators, the frequencies and
 * the likelihood all agree on state order. The simulators turn codes into strings, which the
 * likelihood and input writers accept directly. Rates from discrete_gamma_rates can feed both
 * simulation and ColumnLikelihood, whose matrix cache lives as long as the object and is filled as
 * columns are evaluated.
 */
#include "e2e/evaluation_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/matrix_exponential.h"

namespace tavlik::testing {

namespace {

// Regularised lower incomplete gamma P(a, x): series below a + 1, continued fraction above.
double gamma_p(double a, double x) {
  if (x <= 0) return 0;
  // The shared factor x^a e^-x / Gamma(a), formed in log space so that a large power or gamma
  // value cannot overflow before the parts cancel.
  const double front = std::exp(-x + a * std::log(x) - std::lgamma(a));
  if (x < a + 1) {
    double term = 1 / a, sum = term;
    for (int n = 1; n < 10000 && std::fabs(term) > 1e-17 * sum; n++) {
      term *= x / (a + n);
      sum += term;
    }
    return sum * front;
  }
  // Lentz's method evaluates the upper tail, which the return subtracts from 1. A denominator that
  // comes too near zero is replaced by tiny so the reciprocal stays finite.
  constexpr double tiny = 1e-300;
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i < 10000; i++) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < 1e-16) break;
  }
  return 1 - front * h;
}

}  // namespace

std::vector<double> discrete_gamma_rates(double alpha, int K) {
  // With y = alpha r ~ Gamma(alpha, 1): cut points y_k where P(alpha, y_k) = k/K; the mean rate
  // of category k is K (P(alpha + 1, y_k) - P(alpha + 1, y_{k-1})).
  std::vector<double> cut(K + 1, 0.0);
  // Doubling hi brackets the cut point, then bisection narrows it. With K = 4 the targets are
  // 0.25, 0.5 and 0.75. cut[K] keeps its 0 and is never read, because the last category takes 1 as
  // its upper value.
  for (int k = 1; k < K; k++) {
    double lo = 0, hi = 1;
    while (gamma_p(alpha, hi) < static_cast<double>(k) / K) hi *= 2;
    for (int it = 0; it < 200; it++) {
      const double mid = (lo + hi) / 2;
      (gamma_p(alpha, mid) < static_cast<double>(k) / K ? lo : hi) = mid;
    }
    cut[k] = (lo + hi) / 2;
  }
  std::vector<double> r(K);
  double below = 0;
  // The differences telescope, so the rates sum to K and average 1 for any alpha; branch lengths
  // therefore keep their meaning as mean distances.
  for (int k = 0; k < K; k++) {
    const double upto = k == K - 1 ? 1.0 : gamma_p(alpha + 1, cut[k + 1]);
    r[k] = K * (upto - below);
    below = upto;
  }
  return r;
}

// Codes must be 0 to 3, since each one indexes "TCAG" directly: {0, 2, 3} becomes "TAG".
std::vector<std::string> as_text(const std::vector<std::vector<int>>& bases) {
  std::vector<std::string> seqs;
  for (const auto& b : bases) {
    std::string s(b.size(), 'T');
    for (size_t h = 0; h < b.size(); h++) s[h] = "TCAG"[b[h]];
    seqs.push_back(s);
  }
  return seqs;
}

// An alpha of zero or less switches rate variation off, leaving one class with rate 1.
std::vector<std::string> simulate_hky85_gamma(const RefTree& tree, int ls, double kappa,
                                              double alpha, const std::array<double, 4>& pi,
                                              std::mt19937& rng) {
  const auto model = reference_model(kHKY85, {kappa}, pi);
  const bool gamma = alpha > 0;
  const auto rates = gamma ? discrete_gamma_rates(alpha, 4) : std::vector<double>{1.0};
  const int K = static_cast<int>(rates.size());
  // One matrix per node and rate class, stored node first: with four classes, node 2 in class 3
  // sits at index 11.
  std::vector<std::array<double, 16>> P(static_cast<size_t>(tree.nnodes()) * K);
  for (int v = 0; v < tree.nnodes(); v++)
    for (int k = 0; k < K; k++) {
      const auto E = matrix_exponential(model.Q, 4, tree.blength[v] * rates[k]);
      std::copy(E.begin(), E.end(), P[static_cast<size_t>(v) * K + k].begin());
    }
  // Shared by the two callbacks below: the rate callback sets it and the matrix callback reads it,
  // so a site's rate has to be drawn before its branches are simulated.
  int site_class = 0;
  return as_text(simulate_alignment(
      tree, ls, model.pi.data(),
      [&](int v, double, double out[16]) {
        const auto& m = P[static_cast<size_t>(v) * K + site_class];
        std::copy(m.begin(), m.end(), out);
      },
      [&](std::mt19937& g) {
        // The 4 must match the class count given to discrete_gamma_rates above. It divides the
        // generator's 2^32 outputs evenly, so the classes are equally likely.
        if (gamma) site_class = static_cast<int>(g() % 4);  // one rate: no draw
        return rates[site_class];
      },
      rng));
}

std::vector<std::string> five_tip_jc69(int nsites, unsigned seed) {
  RefTree t;
  t.ntips = 5;
  // Nodes: a b c d e, 5 = (a,b), 6 = (d,e), 7 = root.
  t.parent = {5, 5, 7, 6, 6, 7, 7, -1};
  t.blength = {0.1, 0.15, 0.2, 0.12, 0.08, 0.1, 0.09, 0};
  t.root = 7;
  const double freq[4] = {0.25, 0.25, 0.25, 0.25};
  const BranchMatrix jc = [](int, double b, double P[16]) {
    const double e = std::exp(-4 * b / 3);
    // Multiples of 5 (0, 5, 10, 15) are the diagonal of the row-major 4x4 matrix. Each row sums to
    // 1, and b = 0 gives the identity.
    for (int i = 0; i < 16; i++) P[i] = i % 5 == 0 ? 0.25 + 0.75 * e : 0.25 - 0.25 * e;
  };
  std::mt19937 rng(seed);
  return as_text(simulate_alignment(
      t, nsites, freq, jc, [](std::mt19937&) { return 1.0; }, rng));
}

std::string sequential_alignment(const std::vector<std::string>& names,
                                 const std::vector<std::string>& seqs) {
  // The header takes the site count from the first sequence, so all must share its length; an
  // empty list throws from at(0).
  std::string text =
      "  " + std::to_string(seqs.size()) + "  " + std::to_string(seqs.at(0).size()) + "\n";
  for (size_t i = 0; i < seqs.size(); i++) text += names[i] + "  " + seqs[i] + "\n";
  return text;
}

// Options are written in the order given, repeats included. A caller's own nthreads suppresses the
// default.
std::string control_file(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string text;
  bool threads = false;
  for (const auto& [key, value] : options) {
    text += key + " = " + value + "\n";
    threads = threads || key == "nthreads";
  }
  if (!threads) text += "nthreads = 1\n";  // parallel test jobs must not share out the cores
  return text;
}

std::array<double, 4> base_frequencies(const std::vector<std::string>& seqs) {
  std::array<double, 4> f{};
  double n = 0;
  for (const auto& s : seqs)
    for (char c : s) {
      f[std::string("TCAG").find(c)] += 1;
      n += 1;
    }
  for (double& v : f) v /= n;
  return f;
}

ColumnLikelihood::ColumnLikelihood(const RefTree& tree, const RefModel& model,
                                   std::vector<double> rates)
    : tree_(tree), model_(model), rates_(std::move(rates)) {
  // No rates means a single class at rate 1, which also keeps the maximum and the division in
  // column() well defined.
  if (rates_.empty()) rates_ = {1.0};
}

double ColumnLikelihood::column(const std::string& bases) {
  std::vector<TipVector> tips(tree_.ntips);
  for (int i = 0; i < tree_.ntips; i++) {
    tips[i] = {0, 0, 0, 0};
    tips[i][std::string("TCAG").find(bases.at(i))] = 1;
  }
  const BranchMatrix pmat = [&](int, double t, double P[16]) {
    // The model is fixed for the object, so a matrix depends on t alone and can be reused across
    // columns and rates whenever exactly the same t returns.
    auto it = pcache_.find(t);
    if (it == pcache_.end()) {
      const auto E = matrix_exponential(model_.Q, 4, t);
      std::array<double, 16> a;
      std::copy(E.begin(), E.end(), a.begin());
      it = pcache_.emplace(t, a).first;
    }
    std::copy(it->second.begin(), it->second.end(), P);
  };
  std::vector<double> l;
  for (double r : rates_)
    l.push_back(log_space_site_likelihood(tree_, tips, model_.pi.data(), pmat, r));
  // Averages the equally weighted classes without leaving log space. For -1000 and -1001, direct
  // exponentials would underflow to 0; relative to the maximum they sum to 1.368, giving -1000 +
  // ln(0.684) = -1000.38.
  const double m = *std::max_element(l.begin(), l.end());
  double s = 0;
  for (double v : l) s += std::exp(v - m);
  return m + std::log(s / static_cast<double>(rates_.size()));
}

double ColumnLikelihood::alignment(const std::vector<std::string>& seqs) {
  double lnL = 0;
  // Sites are independent, so each distinct column is evaluated once and weighted by its count.
  for (const auto& [col, n] : column_counts(seqs)) lnL += n * column(col);
  return lnL;
}

// Rows "TTA" and "TTG" give "TT" twice and "AG" once. Rows must be at least as long as the first.
std::map<std::string, int> column_counts(const std::vector<std::string>& seqs) {
  std::map<std::string, int> counts;
  for (size_t h = 0; h < seqs.at(0).size(); h++) {
    std::string col;
    for (const auto& s : seqs) col += s[h];
    counts[col]++;
  }
  return counts;
}

namespace {

// Reading stops at the first token that is not a number, so a text line yields an empty vector.
std::vector<double> numbers_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  double d;
  while (in >> d) v.push_back(d);
  return v;
}

// Leaves pos just after the newline, or at the end of the text, where further calls return empty
// strings.
std::string line_at(const std::string& text, size_t& pos) {
  const size_t end = text.find('\n', pos);
  std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  pos = end == std::string::npos ? text.size() : end + 1;
  return line;
}

}  // namespace

// Returns false when a required part is absent or malformed; fit may already be partly overwritten
// by then.
bool parse_fit(const std::string& report, int itree, FitBlock& fit) {
  char head[32];
  std::snprintf(head, sizeof head, "\nTREE # %2d:  ", itree);
  size_t pos = report.find(head);
  if (pos == std::string::npos) return false;
  pos = report.find("\nlnL(ntime:", pos);
  if (pos == std::string::npos) return false;
  // Steps over the matched newline, since line_at would otherwise return an empty line.
  pos++;
  const size_t start = pos;
  const std::string lnl = line_at(report, pos);
  fit.lnL_line.assign(1, '\n');
  fit.lnL_line += report.substr(start, pos - start);
  if (std::sscanf(lnl.c_str(), "lnL(ntime:%d np:%d):%lf%lf", &fit.ntime, &fit.np, &fit.lnL,
                  &fit.lnL_diff) != 4)
    return false;
  std::string line = line_at(report, pos);
  fit.branches.clear();
  if (line.find("..") != std::string::npos) {
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
      int a = 0, b = 0;
      // A word such as "6..1" becomes the pair (6, 1); words of another form are passed over.
      if (std::sscanf(word.c_str(), "%d..%d", &a, &b) == 2) fit.branches.emplace_back(a, b);
    }
    line = line_at(report, pos);  // the estimates follow the branch list
  }
  fit.x = numbers_of(line);
  fit.se.clear();
  // Looks ahead on a copy, so that when there are no standard errors pos still points just past
  // the estimates.
  size_t save = pos;
  if (line_at(report, save) == "SEs for parameters:") fit.se = numbers_of(line_at(report, save));
  const size_t tl = report.find("\ntree length = ", pos);
  if (tl == std::string::npos) return false;
  return std::sscanf(report.c_str() + tl, "\ntree length = %lf", &fit.tree_length) == 1;
}

// Reduces a tree to its unrooted splits, each a sorted, comma-joined list of the tips on the side
// away from names[0]. For tips a to e, "((a,b),c,(d,e));" gives "c,d,e" and "d,e". Parentheses
// must balance.
std::vector<std::string> splits_of(const std::string& text, const std::vector<std::string>& names) {
  // Each "(" opens a clade; at its ")" the clade's names are complete.
  std::vector<std::set<std::string>> open;
  std::vector<std::set<std::string>> clades;
  std::set<std::string> all;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '(') {
      open.emplace_back();
      i++;
    } else if (c == ')') {
      std::set<std::string> done = open.back();
      open.pop_back();
      clades.push_back(done);
      // A closed clade's tips also belong to the clade around it.
      if (!open.empty()) open.back().insert(done.begin(), done.end());
      i++;
    } else if (c == ':') {
      // Drops the branch length, so trees differing only in lengths give equal results.
      i++;
      while (i < text.size() && std::string("(),;").find(text[i]) == std::string::npos) i++;
    } else if (c == ',' || c == ' ' || c == ';' || c == '\n') {
      i++;
    } else {
      size_t j = i;
      while (j < text.size() && std::string("(),:; ").find(text[j]) == std::string::npos) j++;
      const std::string name = text.substr(i, j - i);
      all.insert(name);
      if (!open.empty()) open.back().insert(name);
      i = j;
    }
  }
  std::set<std::string> out;
  const size_t n = all.size();
  for (auto clade : clades) {
    // A split can be written from either side; taking the side without names[0] gives it one form,
    // and the set then merges the two copies that a two-way root produces.
    if (clade.count(names.at(0))) {
      std::set<std::string> other;
      for (const auto& s : all)
        if (!clade.count(s)) other.insert(s);
      clade = other;
    }
    // Skips splits that every tree on these tips has: one tip against the rest, or the whole set,
    // whose complement is empty.
    if (clade.size() < 2 || clade.size() + 1 >= n) continue;
    std::string key;
    for (const auto& s : clade) key += (key.empty() ? "" : ",") + s;
    out.insert(key);
  }
  return {out.begin(), out.end()};
}

}  // namespace tavlik::testing
