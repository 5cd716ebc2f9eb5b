// The parameter report against texts worked out by hand from its formats, for a table of
// model settings; gamma class rates from closed forms computed here; the split of a branch into
// transitions and transversions against the flux of a rate matrix built from its definition;
// the node-age calibration dialogue fed through a temporary input stream.
#include "driver/report_parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/fatal_error.h"
#include "likelihood/parameters.h"
#include "support/model_run.h"
#include "support/test_support.h"
#include "tree/tree_reader.h"

namespace tavlik {
namespace {

// ---- A small fitted run built by hand. ----

using Run = testing::ModelRun;

/// A run of the species t1..tns (or `names`) on `tree_text`, with `ngene` genes over 12
/// one-site patterns and base frequencies 0.1 0.2 0.3 0.4.
std::unique_ptr<Run> make_run(const std::string& tree_text, int ns, int ngene,
                              const std::vector<std::string>& names = {}) {
  auto r = std::make_unique<Run>();
  SequenceData& d = r->data;
  d.ns = ns;
  d.ngene = ngene;
  d.npatt = d.ls = 12;
  d.seqs.assign(ns, std::string(d.npatt, '\0'));
  for (int i = 0; i < ns; i++) {
    std::string name = "t";
    name += std::to_string(i + 1);
    d.seq_names.push_back(names.empty() ? name : names[i]);
  }
  d.pattern_weight.assign(d.npatt, 1.0);
  for (int h = 0; h < d.npatt; h++) d.site_pattern.push_back(h);
  size_gene_tables(d);
  for (int g = 0; g <= ngene; g++) d.pattern_start[g] = g * d.npatt / ngene;
  d.pi = {0.1, 0.2, 0.3, 0.4};
  for (int g = 0; g < ngene; g++) d.gene_pi[g] = d.pi;
  r->com.cleandata = 1;
  attach_tree(*r, tree_text);
  return r;
}

/// Lays out x for the run's options (alpha_count as the driver derives it), then installs the
/// fitted values `fitted` in natural form as the evaluation driver leaves them for the report.
void fit(Run& r, const std::vector<double>& fitted) {
  RunOptions& com = r.com;
  com.alpha_count = com.alpha == 0 ? 0 : (com.Malpha ? r.data.ngene : (com.fix_alpha ? 0 : 1));
  if (com.clock == 3) TipDates(*r.ctx);
  int from_file = 0;
  InitParams(*r.ctx, r.x.data(), &from_file);
  ASSERT_EQ(com.np, static_cast<int>(fitted.size()));
  std::copy(fitted.begin(), fitted.end(), r.x.begin());
  r.ctx->layout.natural_params = 1;
  SetPar(*r.ctx, r.x.data());
}

/// An np x np matrix with `se` on its diagonal and a large value everywhere else, so that a
/// covariance read in place of a standard error shows.
std::vector<double> se_matrix(const std::vector<double>& se) {
  const int n = static_cast<int>(se.size());
  std::vector<double> v(static_cast<size_t>(n) * n, 99.0);
  for (int i = 0; i < n; i++) v[static_cast<size_t>(i) * (n + 1)] = se[i];
  return v;
}

std::string report(Run& r, const double* var) {
  return testing::capture_output(
      [&](std::FILE* f) { ReportParameters(*r.ctx, f, r.x.data(), var); });
}

// ---- Discrete gamma of integer shape, from the Erlang distribution. ----

/// P(X <= x) for a gamma of integer shape n and rate lambda.
double erlang_cdf(int n, double lambda, double x) {
  double term = 1, sum = 1;
  for (int k = 1; k < n; k++) sum += term *= lambda * x / k;
  return 1 - std::exp(-lambda * x) * sum;
}

/// Mean rates of the K equal-probability classes of a gamma with integer shape a and mean 1:
/// the class mean is K times the mass of shape a + 1 (same rate) over the class, since
/// x f_a(x) = f_{a+1}(x) when the rate is a.
std::vector<double> gamma_class_means(int a, int K) {
  std::vector<double> cut(K + 1, 0.0), means(K);
  cut[K] = INFINITY;
  for (int i = 1; i < K; i++) {
    double lo = 0, hi = 100;
    for (int it = 0; it < 200; it++) {
      const double mid = (lo + hi) / 2;
      (erlang_cdf(a, a, mid) < static_cast<double>(i) / K ? lo : hi) = mid;
    }
    cut[i] = (lo + hi) / 2;
  }
  for (int i = 0; i < K; i++) {
    const double upper = i == K - 1 ? 1.0 : erlang_cdf(a + 1, a, cut[i + 1]);
    means[i] = K * (upper - erlang_cdf(a + 1, a, cut[i]));
  }
  return means;
}

/// The shape lines of the report for an integer shape a with two classes.
std::string shape_lines(int a) {
  const std::vector<double> r = gamma_class_means(a, 2);
  return format_text("\nalpha (gamma) = %8.5f\nr ( 2): %8.5f %8.5f\nf:       0.50000  0.50000\n",
                     static_cast<double>(a), r[0], r[1]);
}

TEST(GammaReference, ShapeOneIsTheExponentialSplitAtItsMedian) {
  // Closed form for shape 1: class means 1 - ln 2 and 1 + ln 2.
  const std::vector<double> r = gamma_class_means(1, 2);
  EXPECT_NEAR(r[0], 1 - std::log(2.0), 1e-12);
  EXPECT_NEAR(r[1], 1 + std::log(2.0), 1e-12);
}

// ---- The report block for a table of settings. ----

constexpr char kStar3[] = "(t1,t2,t3);";
constexpr char kRooted4[] = "((t1,t2),(t3,t4));";
constexpr char kDatedTree[] = "((a_1990,b_2000),(c_1980.5,d_2000));";
const std::vector<std::string> kDated = {"a_1990", "b_2000", "c_1980.5", "d_2000"};

constexpr char kHead[] = "\nDetailed output identifying parameters\n";
constexpr char kHkyKappa2[] = "\nkappa or rate parameter(s) in HKY85:   2.00000\n";
// Shape 1 with two classes: rates 1 - ln 2 and 1 + ln 2.
constexpr char kShape1[] =
    "\nalpha (gamma) =  1.00000\nr ( 2):  0.30685  1.69315\nf:       0.50000  0.50000\n";

struct ReportCase {
  const char* name;
  const char* tree;
  int ns;
  int ngene;
  std::function<void(RunOptions&)> options;
  std::vector<double> x;   // fitted values, natural form
  std::vector<double> se;  // standard errors (diagonal of the matrix); empty: no matrix
  std::string expected;
  std::vector<std::string> names = {};
};

std::ostream& operator<<(std::ostream& os, const ReportCase& c) {
  return os << c.name;
}

std::vector<ReportCase> report_cases() {
  auto hky = [](RunOptions& o) { o.model = HKY85, o.kappa = 2; };
  auto shape1 = [](RunOptions& o) { o.alpha = 1, o.fix_alpha = 0, o.ncatG = 2; };
  auto nparK = [=](int k) {
    return [=](RunOptions& o) { hky(o), o.alpha = 0.5, o.ncatG = 2, o.nparK = k; };
  };
  auto dated = [](RunOptions& o) { o.model = JC69, o.fix_kappa = 1, o.clock = 3; };
  const std::string dated_tips =
      "Node   1 Time 1990.00 \nNode   2 Time 2000.00 \nNode   3 Time 1980.50 \n"
      "Node   4 Time 2000.00 \n";
  return {
      {"Hky85OneKappa",
       kStar3,
       3,
       1,
       hky,
       {0.1, 0.2, 0.3, 2.5},
       {},
       std::string(kHead) + "\nkappa or rate parameter(s) in HKY85:   2.50000\n\n"},
      {"FixedKappaHomogeneousHasNoKappaLine",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), o.fix_kappa = 1, shape1(o); },
       {0.1, 0.2, 0.3, 1.0},
       {},
       std::string(kHead) + kShape1 + "\n"},
      {"FixedKappaNhomo1StillShowsTheSection",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), o.fix_kappa = 1, o.nhomo = 1; },
       {0.1, 0.2, 0.3, 0.1, 0.2, 0.3},
       {},
       std::string(kHead) + "kappa under HKY85:\nbase frequencies (1 set):  0.10000  0.20000  "
                            "0.30000    0.40000\n\n"},
      {"Nhomo3NumbersItsSets",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), o.fix_kappa = 1, o.nhomo = 3; },
       {0.1, 0.2, 0.3, 2.0, 0.1, 0.2, 0.3, 0.4, 0.3, 0.2, 0.25, 0.25, 0.25, 0.3, 0.3, 0.3},
       {},
       std::string(kHead) + "kappa under HKY85:  2.00000\nbase frequencies (4 set):"
                            "\n  Set #1:  0.10000  0.20000  0.30000    0.40000"
                            "\n  Set #2:  0.40000  0.30000  0.20000    0.10000"
                            "\n  Set #3:  0.25000  0.25000  0.25000    0.25000"
                            "\n  Set #4:  0.30000  0.30000  0.30000    0.10000\n\n"},
      {"Tn93Mgene4ThreeGenes",
       kStar3,
       3,
       3,
       [](RunOptions& o) { o.model = TN93, o.Mgene = 4; },
       {0.1, 0.2, 0.3, 1.5, 0.5, 2, 1, 3, 2, 4, 3},
       {},
       std::string(kHead) + "\nrates for 3 genes:     1  1.50000  0.50000\n"
                            "\nkappa or rate parameter(s) in TN93: "
                            "\n  gene #1:  2.00000  1.00000\n  gene #2:  3.00000  2.00000"
                            "\n  gene #3:  4.00000  3.00000\n\n"},
      {"LocalClockThreeClasses",
       "((t1,t2) #1,(t3,t4) #2);",
       4,
       1,
       [=](RunOptions& o) { hky(o), o.clock = 2; },
       {0.6, 0.3, 0.2, 1.5, 2.5, 2.0},
       {},
       std::string(kHead) + "rates for branches:    1  1.50000  2.50000" + kHkyKappa2 + "\n"},
      // pi 0.1 0.2 0.3 0.4: D = 0.28 kappa, E = 0.42, so kappa 3 gives TS = 2t/3, 0.75 gives
      // t/3 and 1.5 gives t/2.
      {"Nhomo2BranchKappasThenTheShape",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), o.nhomo = 2, shape1(o); },
       {0.3, 0.6, 0.2, 3, 0.75, 1.5, 1.0},
       {},
       std::string(kHead) +
           "\nkappa or rate parameter(s) in HKY85: "
           "\nbranch         t    kappa      TS     TV\n"
           " 4..1    0.30000  3.00000   0.20000  0.10000\n"
           " 4..2    0.60000  0.75000   0.20000  0.40000\n"
           " 4..3    0.20000  1.50000   0.10000  0.10000\n\n" +
           kShape1 + "\n"},
      // The kappas stay in x under fix_kappa: the shape must still be read past them.
      {"Nhomo2FixedKappaShowsTheShapeNotAKappa",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), o.nhomo = 2, o.fix_kappa = 1, shape1(o); },
       {0.3, 0.6, 0.2, 3, 0.75, 1.5, 1.0},
       {},
       std::string(kHead) + kShape1 + "\n"},
      {"GammaShapePerGene",
       kStar3,
       3,
       3,
       [=](RunOptions& o) { hky(o), shape1(o), o.Malpha = 1; },
       {0.1, 0.2, 0.3, 1.5, 0.5, 2.0, 1.0, 2.0, 3.0},
       {},
       std::string(kHead) + "\nrates for 3 genes:     1  1.50000  0.50000\n" + kHkyKappa2 +
           kShape1 + shape_lines(2) + shape_lines(3) + "\n"},
      // Two classes, rho 0.5: P(both below the median) = 1/4 + asin(0.5)/(2 pi) = 1/3.
      {"AutoGammaRho",
       kStar3,
       3,
       1,
       [=](RunOptions& o) { hky(o), shape1(o), o.rho = 0.5, o.fix_rho = 0; },
       {0.1, 0.2, 0.3, 2.0, 1.0, 0.5},
       {},
       std::string(kHead) + kHkyKappa2 + kShape1 +
           "rho for the auto-discrete-gamma model:   0.50000\n"
           "transition probabilities between rate categories:\n"
           "  0.66667  0.33333\n  0.33333  0.66667\n\n"},
      {"FreeClassesNparK1",
       kStar3,
       3,
       1,
       nparK(1),
       {0.1, 0.2, 0.3, 2.0, 0.4},
       {},
       std::string(kHead) + kHkyKappa2 +
           "rates for categories:  0.40000  1.60000\nfreqs for categories:  0.50000  0.50000\n\n"},
      {"FreeClassesNparK2",
       kStar3,
       3,
       1,
       nparK(2),
       {0.1, 0.2, 0.3, 2.0, 0.4, 0.25},
       {},
       std::string(kHead) + kHkyKappa2 +
           "rates for categories:  0.40000  1.20000\nfreqs for categories:  0.25000  0.75000\n\n"},
      {"FreeClassesNparK3",
       kStar3,
       3,
       1,
       nparK(3),
       {0.1, 0.2, 0.3, 2.0, 0.4, 0.7},
       {},
       std::string(kHead) + kHkyKappa2 +
           "rates for categories:  0.40000  1.60000\nfreqs for categories:  0.50000  0.50000\n"
           "transition probabilities between rate categories:\n"
           "  0.70000  0.30000\n  0.30000  0.70000\n\n"},
      // Rows (0.9 0.1) and (0.2 0.8): stationary (2/3, 1/3), last rate (1 - 0.4 * 2/3) * 3.
      {"FreeClassesNparK4",
       kStar3,
       3,
       1,
       nparK(4),
       {0.1, 0.2, 0.3, 2.0, 0.4, 0.9, 0.2},
       {},
       std::string(kHead) + kHkyKappa2 +
           "rates for categories:  0.40000  2.20000\nfreqs for categories:  0.66667  0.33333\n"
           "transition probabilities between rate categories:\n"
           "  0.90000  0.10000\n  0.20000  0.80000\n\n"},
      {"DatedClock",
       kDatedTree,
       4,
       1,
       dated,
       {0.5, 0.2, 0.3, 2.0},
       {},
       std::string(kHead) + "\nMutation rate = 2.00e-02\n\n" + dated_tips +
           "Node   5 Time 1950.00 \nNode   6 Time 1980.00 \nNode   7 Time 1970.00 \n\n",
       kDated},
      {"DatedClockWithSE",
       kDatedTree,
       4,
       1,
       [=](RunOptions& o) { dated(o), o.getSE = 1; },
       {0.5, 0.2, 0.3, 2.0},
       {0.01, 0.02, 0.03, 0.0005},
       std::string(kHead) + "\nMutation rate = 2.00e-02 +- 5.00e-06\n\n" + dated_tips +
           "Node   5 Time 1950.00  +-   1.00\nNode   6 Time 1980.00  +-   2.00\n"
           "Node   7 Time 1970.00  +-   3.00\n\n",
       kDated},
      // The matrix is consulted only when standard errors were asked for.
      {"DatedClockIgnoresTheMatrixWithoutGetSE",
       kDatedTree,
       4,
       1,
       dated,
       {0.5, 0.2, 0.3, 2.0},
       {0.01, 0.02, 0.03, 0.0005},
       std::string(kHead) + "\nMutation rate = 2.00e-02\n\n" + dated_tips +
           "Node   5 Time 1950.00 \nNode   6 Time 1980.00 \nNode   7 Time 1970.00 \n\n",
       kDated},
      // Standard errors asked for but none computed: the lines carry no error.
      {"DatedClockGetSEWithoutMatrix",
       kDatedTree,
       4,
       1,
       [=](RunOptions& o) { dated(o), o.getSE = 1; },
       {0.5, 0.2, 0.3, 2.0},
       {},
       std::string(kHead) + "\nMutation rate = 2.00e-02\n\n" + dated_tips +
           "Node   5 Time 1950.00 \nNode   6 Time 1980.00 \nNode   7 Time 1970.00 \n\n",
       kDated},
  };
}

class ReportBlock : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportBlock, MatchesTheTextWorkedOutByHand) {
  const ReportCase& c = GetParam();
  auto r = make_run(c.tree, c.ns, c.ngene, c.names);
  c.options(r->com);
  fit(*r, c.x);
  const std::vector<double> var = se_matrix(c.se);
  EXPECT_EQ(report(*r, c.se.empty() ? nullptr : var.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReportBlock, ::testing::ValuesIn(report_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReportState, SeveralShapesLeaveTheLastShapeAndItsClasses) {
  auto r = make_run(kStar3, 3, 3);
  r->com.model = HKY85, r->com.alpha = 1, r->com.fix_alpha = 0, r->com.ncatG = 2;
  r->com.Malpha = 1;
  fit(*r, {0.1, 0.2, 0.3, 1.5, 0.5, 2.0, 1.0, 2.0, 3.0});
  report(*r, nullptr);
  EXPECT_EQ(r->com.alpha, 3.0);
  const std::vector<double> want = gamma_class_means(3, 2);
  EXPECT_NEAR(r->classes.rK[0], want[0], 1e-8);
  EXPECT_NEAR(r->classes.rK[1], want[1], 1e-8);
}

// ---- Transitions and transversions of a branch. ----

/// Expected transitions and transversions of a branch of length t, from the flux pi_i Q_ij of a
/// rate matrix built from the model's definition (transversions at rate pi_j, transitions
/// multiplied as the model says).
TsTv flux_split(int model, double t, double kappa, const std::array<double, 4>& pi) {
  const double y = pi[0] + pi[1], r = pi[2] + pi[3];
  double ts = 0, tv = 0;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      if (i == j) continue;
      const bool transition = (i < 2) == (j < 2);
      double m = 1;
      if (transition) m = model == F84 ? 1 + kappa / (i < 2 ? y : r) : kappa;
      (transition ? ts : tv) += pi[i] * m * pi[j];
    }
  }
  return {t * ts / (ts + tv), t * tv / (ts + tv)};
}

TEST(BranchTsTv, SplitsTheBranchAsTheRateMatrixFlux) {
  struct Case {
    int model;
    double t, kappa;
    std::array<double, 4> pi;
  };
  const Case cases[] = {
      {K80, 0.3, 2.0, {0.25, 0.25, 0.25, 0.25}}, {HKY85, 0.7, 5.0, {0.1, 0.2, 0.3, 0.4}},
      {HKY85, 1.2, 0.3, {0.4, 0.3, 0.2, 0.1}},   {F84, 0.5, 1.5, {0.25, 0.25, 0.25, 0.25}},
      {F84, 0.5, 1.5, {0.1, 0.2, 0.3, 0.4}},     {F84, 2.0, 0.2, {0.35, 0.35, 0.05, 0.25}},
      {HKY85, 0.0, 3.0, {0.1, 0.2, 0.3, 0.4}},
  };
  for (const Case& c : cases) {
    const TsTv got = branch_ts_tv(c.model, c.t, c.kappa, c.pi);
    const TsTv want = flux_split(c.model, c.t, c.kappa, c.pi);
    EXPECT_NEAR(got.ts, want.ts, 1e-14) << c.model << " " << c.kappa;
    EXPECT_NEAR(got.tv, want.tv, 1e-14) << c.model << " " << c.kappa;
    EXPECT_NEAR(got.ts + got.tv, c.t, 1e-14);
  }
}

// Frequencies of one class of bases (an alignment without purines or without pyrimidines):
// no transversion is possible, the whole branch is transitions, and nothing is not a number.
TEST(BranchTsTv, OneClassOfBasesIsAllTransitions) {
  for (int model : {K80, F84, HKY85}) {
    for (const std::array<double, 4>& pi :
         {std::array<double, 4>{0.4, 0.6, 0, 0}, std::array<double, 4>{0, 0, 0.3, 0.7},
          std::array<double, 4>{0, 0, 1, 0}}) {
      const TsTv got = branch_ts_tv(model, 0.8, 2.5, pi);
      EXPECT_EQ(got.ts, 0.8) << model;
      EXPECT_EQ(got.tv, 0) << model;
    }
  }
}

// ---- The node-age calibration dialogue. ----

struct DialogueCase {
  const char* name;
  bool with_se;
  std::string answers;
  std::string console;  // what the console shows
  std::string report;   // the whole report block
};

std::ostream& operator<<(std::ostream& os, const DialogueCase& c) {
  return os << c.name;
}

constexpr char kPrompt[] = "\nreference node & node time (-1 -1 to quit)? ";
constexpr char kAges[] =
    "Node   5 distance   0.50000\nNode   6 distance   0.20000\nNode   7 distance   0.10000\n";
constexpr char kAgesSE[] =
    "Node   5 distance   0.50000 +-   0.01000\nNode   6 distance   0.20000 +-   0.02000\n"
    "Node   7 distance   0.10000 +-   0.03000\n";
constexpr char kReportHead[] = "\nNode & distance to present\n";
constexpr char kReportTail[] = "\nDetailed output identifying parameters\n\n";

std::vector<DialogueCase> dialogue_cases() {
  // Node 5 (the root, age 0.5) at time 100: scale 200.
  const std::string scaled200 =
      "Node   5 Time 100.00 +-   2.00\nNode   6 Time  40.00 +-   4.00\nNode   7 Time  20.00 +-   "
      "6.00\n";
  // Node 7 (age 0.1) at time 1: scale 10.
  const std::string scaled10 = "Node   5 Time   5.00\nNode   6 Time   2.00\nNode   7 Time   1.00\n";
  return {
      {"MinusOneEndsAtOnce", false, "-1 -1\n", std::string(kAges) + kPrompt,
       std::string(kReportHead) + kReportTail},
      {"NodeAndTimeScaleEveryAge", true, "5 100\n-1 -1\n",
       std::string(kAgesSE) + kPrompt + "\n" + scaled200 + kPrompt,
       std::string(kReportHead) + "\n\nNode 5 Time 100.000\n\n" + scaled200 + kReportTail},
      // A tip number and a time that is not positive are echoed but scale nothing; the end of
      // input ends the dialogue.
      {"TipsAndNonPositiveTimesScaleNothing", false, "4 50\n6 -2\n7 1\n",
       std::string(kAges) + kPrompt + "\n" + kPrompt + "\n" + kPrompt + "\n" + scaled10 + kPrompt,
       std::string(kReportHead) + "\n\nNode 4 Time 50.000\n\n\n\nNode 6 Time -2.000\n\n" +
           "\n\nNode 7 Time 1.000\n\n" + scaled10 + kReportTail},
      {"EndOfInputEndsAtOnce", false, "", std::string(kAges) + kPrompt,
       std::string(kReportHead) + kReportTail},
      // "inf" and "nan" are no times (read as the fallback -1), and a time that would scale an
      // age beyond the numbers scales nothing: no inf reaches the report.
      {"TimesThatAreNotNumbersScaleNothing", false, "5 inf\n5 nan\n7 1e308\n",
       std::string(kAges) + kPrompt + "\n" + kPrompt + "\n" + kPrompt + "\n" + kPrompt,
       std::string(kReportHead) + "\n\nNode 5 Time -1.000\n\n\n\nNode 5 Time -1.000\n\n" +
           "\n\nNode 7 Time " + format_text("%.3f", 1e308) + "\n\n" + kReportTail},
  };
}

class CalibrationDialogue : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(CalibrationDialogue, ShowsAndReportsTheScaledAges) {
  const DialogueCase& c = GetParam();
  auto r = make_run(kRooted4, 4, 1);
  r->com.model = JC69, r->com.fix_kappa = 1, r->com.clock = 1, r->com.noisy = 9;
  r->com.getSE = c.with_se ? 1 : 0;
  fit(*r, {0.5, 0.2, 0.1});
  const std::vector<double> var = se_matrix({0.01, 0.02, 0.03});
  std::FILE* in = testing::stream_with(c.answers);
  std::FILE* shown = std::tmpfile();
  r->console = Console{shown, in};
  EXPECT_EQ(report(*r, var.data()), c.report);
  EXPECT_EQ(testing::slurp_stream(shown), c.console);
  std::fclose(in);
  std::fclose(shown);
}

INSTANTIATE_TEST_SUITE_P(Answers, CalibrationDialogue, ::testing::ValuesIn(dialogue_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CalibrationDialogue, NotOfferedBelowNoisyNine) {
  auto r = make_run(kRooted4, 4, 1);
  r->com.model = JC69, r->com.fix_kappa = 1, r->com.clock = 1, r->com.noisy = 8;
  fit(*r, {0.5, 0.2, 0.1});
  std::FILE* in = testing::stream_with("5 100\n-1 -1\n");
  std::FILE* shown = std::tmpfile();
  r->console = Console{shown, in};
  EXPECT_EQ(report(*r, nullptr), kReportTail);
  EXPECT_EQ(testing::slurp_stream(shown), "");
  std::fclose(in);
  std::fclose(shown);
}

}  // namespace
}  // namespace tavlik
