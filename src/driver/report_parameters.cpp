#include "driver/report_parameters.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/console.h"
#include "base/model_tables.h"
#include "model/rate_classes.h"

namespace tavlik {

namespace {

/// Standard errors of the estimates, when the run asked for them and has them.
class StandardErrors {
 public:
  StandardErrors(const RunOptions& com, const double* var)
      : var_(com.getSE ? var : nullptr), np_(com.np) {}
  explicit operator bool() const { return var_ != nullptr; }
  double operator[](int i) const { return var_[static_cast<std::size_t>(i) * (np_ + 1)]; }

 private:
  const double* var_;
  int np_;
};

void write_values(std::FILE* f, const double v[], int n) {
  for (int i = 0; i < n; i++) std::fprintf(f, " %8.5f", v[i]);
}

/// The real answer of a prompt: the next whitespace-delimited word read as a number; `fallback`
/// at end of input or when the word does not start with a number.
double prompt_real(const Console& console, double fallback) {
  int ch;
  while ((ch = prompt_char(console)) != EOF && std::isspace(ch)) {
  }
  std::string word;
  for (; ch != EOF && !std::isspace(ch); ch = prompt_char(console))
    word.push_back(static_cast<char>(ch));
  if (word.empty()) return fallback;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // "inf" and "nan" are words strtod reads, but no answer.
  return end == word.c_str() || !std::isfinite(value) ? fallback : value;
}

/// Interactive calibration: the user names an internal node and its time, and every node age
/// is shown rescaled to that unit, until a node number below ns (or the end of input).
void calibrate_node_ages(LikelihoodContext& ctx, std::FILE* fout, const double x[],
                         const StandardErrors& se) {
  const int ns = ctx.data.ns, nnode = ctx.tree.tree.nnode;
  const Console& console = ctx.console;
  std::FILE* con = console.out;
  std::fprintf(fout, "\nNode & distance to present\n");
  for (int v = ns; v < nnode; v++) {
    std::fprintf(con, "Node %3d distance %9.5f", v + 1, x[v - ns]);
    if (se) std::fprintf(con, " +- %9.5f", se[v - ns]);
    std::fputc('\n', con);
  }
  for (;;) {
    std::fprintf(con, "\nreference node & node time (-1 -1 to quit)? ");
    const int node = prompt_int(console, -1);
    const double time = prompt_real(console, -1);
    if (node < ns) break;
    std::fputc('\n', con);
    std::fprintf(fout, "\n\nNode %d Time %.3f\n\n", node, time);
    if (node <= ns || node > nnode || !(time > 0)) continue;
    const double scale = time / x[node - 1 - ns];
    // A time out of all proportion to the node's age scales some age beyond the numbers.
    bool representable = std::isfinite(scale);
    for (int v = ns; v < nnode; v++)
      representable = representable && std::isfinite(scale * x[v - ns]);
    if (!representable) continue;
    for (int v = ns; v < nnode; v++) {
      for (std::FILE* f : {con, fout}) {
        std::fprintf(f, "Node %3d Time %6.2f", v + 1, scale * x[v - ns]);
        if (se) std::fprintf(f, " +- %6.2f", scale * se[v - ns]);
        std::fputc('\n', f);
      }
    }
  }
}

/// Dated tips: the rate per year and every node's date, from the youngest sampling date back.
void report_dated_clock(const LikelihoodContext& ctx, std::FILE* fout, const double x[],
                        const StandardErrors& se) {
  const RunOptions& com = ctx.com;
  const int ns = ctx.data.ns;
  const double unit = ctx.layout.time_unit, latest = ctx.layout.youngest_date;
  std::fprintf(fout, "\nMutation rate = %.2e", x[com.ntime - 1] / unit);
  if (se) std::fprintf(fout, " +- %.2e", se[com.ntime - 1] / unit);
  std::fprintf(fout, "\n\n");
  for (int v = 0; v < ctx.tree.tree.nnode; v++) {
    // Tips keep their sampling ages; the internal ages are the estimates in x.
    const double age = v < ns ? ctx.tree.nodes[v].age : x[v - ns];
    std::fprintf(fout, "Node %3d Time %6.2f ", v + 1, latest - unit * age);
    if (se && v >= ns)
      std::fprintf(fout, " +- %6.2f\n", unit * se[v - ns]);
    else
      std::fputc('\n', fout);
  }
}

/// Non-homogeneous options 1, 3 and 4: the rates, then every frequency set with its implied
/// fourth frequency.
void report_frequency_sets(const LikelihoodContext& ctx, std::FILE* fout, const double x[], int c) {
  const RunOptions& com = ctx.com;
  const int nsets = ctx.layout.nfreq_sets;
  std::fprintf(fout, "kappa under %s:", model_name(com.model));
  write_values(fout, x + c, com.nrate);
  std::fputc('\n', fout);
  std::fprintf(fout, "base frequencies (%d set):", nsets);
  const double* f = x + c + com.nrate;
  for (int s = 0; s < nsets; s++, f += 3) {
    if (nsets > 1) std::fprintf(fout, "\n  Set #%d:", s + 1);
    write_values(fout, f, 3);
    // The fourth as the model takes it: 0 when given values sum a hair above 1.
    std::fprintf(fout, "%11.5f", std::max(0.0, 1 - f[0] - f[1] - f[2]));
  }
  std::fputc('\n', fout);
}

/// nhomo 2: one kappa per branch, with each branch split into transitions and transversions.
void report_branch_kappas(const LikelihoodContext& ctx, std::FILE* fout, const double x[], int c) {
  const Tree& tree = ctx.tree.tree;
  std::fprintf(fout, "\nbranch         t    kappa      TS     TV\n");
  for (int i = 0; i < tree.nbranch; i++) {
    const int from = tree.branch_nodes[i][0], to = tree.branch_nodes[i][1];
    const double t = ctx.tree.nodes[to].blength, kappa = x[c + i];
    const TsTv split = branch_ts_tv(ctx.com.model, t, kappa, ctx.data.pi);
    std::fprintf(fout, "%2d..%-2d %9.5f %8.5f %9.5f %8.5f\n", from + 1, to + 1, t, kappa, split.ts,
                 split.tv);
  }
}

void report_substitution_rates(const LikelihoodContext& ctx, std::FILE* fout, const double x[],
                               int c) {
  const RunOptions& com = ctx.com;
  std::fprintf(fout, "\nkappa or rate parameter(s) in %s: ", model_name(com.model));
  if (com.nhomo == 2) {
    report_branch_kappas(ctx, fout, x, c);
  } else if (com.Mgene == 3 || com.Mgene == 4) {
    const int per = kParamsPerModel[com.model];
    for (int g = 0; g < ctx.data.ngene; g++) {
      std::fprintf(fout, "\n  gene #%d:", g + 1);
      write_values(fout, x + c + g * per, per);
    }
  } else {
    write_values(fout, x + c, com.nrate);
  }
  std::fputc('\n', fout);
}

void write_matrix(std::FILE* fout, const double m[], int n) {
  for (int i = 0; i < n; i++) {
    write_values(fout, m + i * n, n);
    std::fputc('\n', fout);
  }
}

}  // namespace

TsTv branch_ts_tv(int model, double t, double kappa, const std::array<double, 4>& pi) {
  const double y = pi[0] + pi[1], r = pi[2] + pi[3];
  // Multipliers of the T<->C and A<->G rates over the transversion rates.
  double k1 = kappa, k2 = kappa;
  if (model == F84) k1 = 1 + kappa / y, k2 = 1 + kappa / r;
  // A pair of bases absent from the frequencies adds nothing (F84's multiplier of an empty class
  // is not a number, its product with the frequencies is still 0).
  const double tc = pi[0] * pi[1] == 0 ? 0 : pi[0] * pi[1] * k1;
  const double ag = pi[2] * pi[3] == 0 ? 0 : pi[2] * pi[3] * k2;
  const double d = 2 * (tc + ag), e = 2 * y * r;
  // Without pyrimidines or purines no transversion is possible: every change is a transition.
  if (e == 0) return {t, 0};
  return {t * d / (d + e), t * e / (d + e)};
}

void ReportParameters(LikelihoodContext& ctx, std::FILE* fout, const double x[],
                      const double* var) {
  RunOptions& com = ctx.com;
  const ParamLayout& lay = ctx.layout;
  RateClasses& rc = ctx.classes;
  const int ns = ctx.data.ns, nnode = ctx.tree.tree.nnode, K = com.ncatG;
  const StandardErrors se(com, var);

  if ((com.clock == 1 || com.clock == 2) && com.noisy >= 9) calibrate_node_ages(ctx, fout, x, se);

  std::fprintf(fout, "\nDetailed output identifying parameters\n");
  if (com.clock == 2) {
    std::fprintf(fout, "rates for branches:    1");
    write_values(fout, x + (nnode - ns), com.ntime - (nnode - ns));
  }
  if (com.clock == 3) report_dated_clock(ctx, fout, x, se);

  int c = com.ntime;
  if (lay.ngene_rates > 0) {
    std::fprintf(fout, "\nrates for %d genes:%6.0f", ctx.data.ngene, 1.0);
    write_values(fout, x + c, lay.ngene_rates);
    std::fputc('\n', fout);
    c += lay.ngene_rates;
  }

  if (com.nhomo == 1 || com.nhomo >= 3) {
    report_frequency_sets(ctx, fout, x, c);
  } else if (com.fix_kappa == 0) {
    report_substitution_rates(ctx, fout, x, c);
  }
  // The substitution block is skipped whole even when it is not shown (nhomo 2 keeps one kappa
  // per branch in x under fix_kappa too), so the shapes below are read from their own place.
  c += com.nrate + 3 * lay.nfreq_sets;

  for (int a = 0; a < com.alpha_count; a++, c++) {
    if (com.fix_alpha == 0) {
      com.alpha = x[c];
      std::fprintf(fout, "\nalpha (gamma) = %8.5f", com.alpha);
    }
    if (com.alpha_count > 1)
      GammaCategories(rc.freqK.data(), rc.rK.data(), com.alpha, com.alpha, K);
    std::fprintf(fout, "\nr (%2d):", K);
    write_values(fout, rc.rK.data(), K);
    std::fprintf(fout, "\nf:     ");
    write_values(fout, rc.freqK.data(), K);
    std::fputc('\n', fout);
  }

  if (com.fix_rho == 0) {
    std::fprintf(fout, "rho for the auto-discrete-gamma model: %9.5f\n", x[c]);
    c++;
  }
  if (com.nparK >= 1 && com.alpha_count <= 1) {
    std::fprintf(fout, "rates for categories:");
    write_values(fout, rc.rK.data(), K);
    std::fprintf(fout, "\nfreqs for categories:");
    write_values(fout, rc.freqK.data(), K);
    std::fputc('\n', fout);
  }
  if (com.rho != 0 || (com.nparK >= 3 && com.alpha_count <= 1)) {
    std::fprintf(fout, "transition probabilities between rate categories:\n");
    write_matrix(fout, rc.MK.data(), K);
  }
  std::fputc('\n', fout);
}

}  // namespace tavlik
