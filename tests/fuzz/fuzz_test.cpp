// Mutated inputs through the built program (in the sanitizer build, the sanitized binary): every
// run must end with status 0 and a result, or with status 255, and never with a sanitizer report,
// a signal, a hang, or NaN or inf in a file it wrote.
//
// The cases are mutated copies of the shipped examples and of small seeds written here, each
// case from its own seed, so any case can be run again alone. By hand:
//   TAVLIK_FUZZ_CASES=5000 TAVLIK_FUZZ_SEED=7 ctest --preset asan -L fuzz
//   TAVLIK_FUZZ_SEED=7 TAVLIK_FUZZ_ONLY=1234 ctest --preset asan -L fuzz   (one case)
// TAVLIK_FUZZ_LOG names a file that gets one line per case (number, seed, status, last line);
// TAVLIK_FUZZ_DEPTH is the most mutations of one case (3).
// A failing case is kept in $TMPDIR/tavlik-fuzz-failures/ for a look.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/mutator.h"
#include "support/test_support.h"

namespace tavlik::fuzz {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

/// Test instances the cases are shared out over, so that CTest can run them side by side.
constexpr int kShards = 16;
constexpr int kDefaultCases = 600;
constexpr std::uint64_t kDefaultSeed = 20250611;
constexpr int kDefaultTimeout = 60;  // seconds; the sanitizer build on a loaded machine

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' ? n : fallback;
}

struct InputFile {
  std::string name;
  std::string text;
  FileKind kind;
};

struct Seed {
  const char* label;
  std::string ctl_name;
  std::vector<InputFile> files;  // the control file first
};

// ---- Seeds

const std::string kFive =
    "5 24\n"
    "Arvo  ACGTTCGATCGGATCCATGCAATG\n"
    "Bela  ACGTTCGATCGGATACATGCAGTG\n"
    "Cora  ACATTCGGTCGGATCCATGTAATG\n"
    "Dima  GCGTTCAATCGGTTCCATGCAATA\n"
    "Elsa  GCGTTCAATCAGTTCCGTGCAATA\n";
const std::string kFiveTree =
    "5 1\n((Arvo:0.1,Bela:0.05):0.02,Cora:0.2,(Dima:0.1,Elsa:0.08):0.03);\n";
const std::string kFiveFiles =
    "seqfile = s.nuc\noutfile = out.txt\ntreefile = t.trees\nnoisy = 0\n";

Seed tiny(const char* label, const std::string& options, const std::string& seq = kFive,
          const std::string& tree = kFiveTree, const std::string& initials = "") {
  Seed s{label,
         "x.ctl",
         {{"x.ctl", kFiveFiles + options, FileKind::kControl},
          {"s.nuc", seq, FileKind::kAlignment},
          {"t.trees", tree, FileKind::kTree}}};
  if (!initials.empty()) s.files.push_back({"in.tavlik", initials, FileKind::kInitialValues});
  return s;
}

Seed example(const char* label, const std::string& ctl, const std::string& seq,
             const std::string& trees, const std::string& tree_name) {
  const std::string dir = TAVLIK_EXAMPLES;
  std::string control = read_file(dir + "/" + ctl);
  // The examples name their own tree file; a seed may point it at another one.
  const size_t at = control.find("treefile = ");
  if (at != std::string::npos) {
    const size_t end = control.find('\n', at);
    control.replace(at, end - at, "treefile = " + tree_name);
  }
  return Seed{label,
              ctl,
              {{ctl, control, FileKind::kControl},
               {seq, read_file(dir + "/" + seq), FileKind::kAlignment},
               {tree_name, read_file(dir + "/" + trees), FileKind::kTree}}};
}

// The shipped examples come first among the seeds.
constexpr int kExampleSeeds = 2;

const std::vector<Seed>& seeds() {
  static const std::vector<Seed> all = [] {
    std::vector<Seed> v;
    v.push_back(
        example("example", "tavlik.ctl", "example.nuc", "example1.trees", "example1.trees"));
    v.push_back(example("gappy", "gappy.ctl", "gappy.nuc", "gappy1.trees", "gappy1.trees"));
    // Comparing trees costs 10^7 draws a site: three trees on a few sites.
    v.push_back(tiny("three_trees", "model = 4\nfix_alpha = 0\nalpha = 0.5\n", kFive,
                     "5 3\n((Arvo,Bela),Cora,(Dima,Elsa));\n((Arvo,Cora),Bela,(Dima,Elsa));\n"
                     "((Arvo,Dima),Cora,(Bela,Elsa));\n"));
    v.push_back(tiny("hky_gamma_se",
                     "model = 4\nkappa = 2\nfix_alpha = 0\nalpha = 0.5\nncatG = 4\ngetSE = 1\n"));
    v.push_back(tiny("dated_clock", "model = 1\nkappa = 3\nclock = 3\ngetSE = 1\n",
                     "5 20\n"
                     "a_1990  ACGTTCGATCGGATCCATGC\n"
                     "b_1995  ACGTTCGATCGGATACATGC\n"
                     "c_2000  ACATTCGGTCGGATCCATGT\n"
                     "d_2003  GCGTTCAATCGGTTCCATGC\n"
                     "e_2010  GCGTTCAATCAGTTCCGTGC\n",
                     "5 1\n(((a_1990,b_1995),c_2000),(d_2003,e_2010));\n"));
    v.push_back(tiny("global_clock_gamma", "model = 4\nclock = 1\nfix_alpha = 0\nalpha = 1\n",
                     kFive, "5 1\n(((Arvo,Bela),Cora),(Dima,Elsa));\n"));
    v.push_back(tiny("local_clock_marks", "model = 2\nclock = 2\n", kFive,
                     "5 1\n(((Arvo,Bela) #1,Cora),(Dima,Elsa) #1);\n"));
    v.push_back(tiny("nparK_2", "model = 1\nnparK = 2\nncatG = 3\n"));
    v.push_back(tiny("nparK_4", "model = 0\nnparK = 4\nncatG = 2\n"));
    v.push_back(tiny("rev_auto_gamma",
                     "model = 6\nfix_alpha = 0\nalpha = 0.8\nfix_rho = 0\nrho = 0.2\nncatG = 3\n"));
    v.push_back(tiny("unrest", "model = 7\n"));
    v.push_back(tiny("two_genes", "model = 4\nMgene = 2\nfix_alpha = 0\nalpha = 0.5\nMalpha = 1\n",
                     "5 24 G\nG 2 12 12\n" + kFive.substr(5)));
    v.push_back(tiny("gene_marks_rates", "model = 5\nMgene = 4\nfix_rgene = 1\n",
                     "5 24 G\nG 2 1 2.5\n112211221122112211221122\n" + kFive.substr(5)));
    v.push_back(tiny("codon_positions", "model = 4\nMgene = 3\nicode = 0\n",
                     "5 24 GC\n" + kFive.substr(5)));
    v.push_back(tiny("stepwise_addition", "model = 0\nrunmode = 3\n",
                     "6 16\nAa  ACGTACGTACGTAAAA\nBb  ACGTACGTACCTAAAA\nCc  ACGAACGTACGTAAAA\n"
                     "Dd  TCGTACGTACGTAAAA\nEe  ACGTACGTACGTAAAC\nFf  TCGTACGAACGTAAAC\n"));
    v.push_back(tiny("nhomo_3", "model = 4\nnhomo = 3\n"));
    v.push_back(tiny("nhomo_1_f84", "model = 3\nnhomo = 1\nkappa = 1.5\n"));
    v.push_back(tiny("nhomo_2_f84", "model = 3\nnhomo = 2\n"));
    v.push_back(tiny("tn93_starting_values", "model = 5\n", kFive, kFiveTree,
                     "0.1 0.05 0.02 0.2 0.1 0.08 0.03 3 1.5\n"));
    v.push_back(tiny("hky_gamma_fixed_values", "model = 4\nfix_alpha = 0\nalpha = 0.5\n", kFive,
                     kFiveTree, "-1 0.1 0.05 0.02 0.2 0.1 0.08 0.03 3 0.6\n"));
    v.push_back(tiny("interleaved_gaps", "model = 4\ncleandata = 0\n",
                     "5 24 I\n"
                     "Arvo  ACGT-CGATC RR\nBela  ACGTTCGATC GG\nCora  ACATTC?GTC GG\n"
                     "Dima  GCGTTCAATC GG\nElsa  NCGTTCAATC AG\n\n"
                     "ATCCATGCAATG\nATACATGCAGTG\nATCCATGTAATG\nTTCCATGCAATA\nTTCCGTGCAATA\n"));
    v.push_back(tiny("nexus_trees", "model = 1\n", kFive,
                     "#NEXUS\nbegin trees;\ntranslate\n 1 Arvo,\n 2 Bela,\n 3 Cora,\n 4 Dima,\n"
                     " 5 Elsa;\ntree t1 = [&U] ((1,2),3,(4,5));\nend;\n"));
    v.push_back(
        tiny("branch_form_tree", "model = 2\n", kFive, "5 1\n7 6 1 6 2 6 7 7 3 7 8 8 4 8 5\n"));
    v.push_back(tiny("nexus_alignment", "model = 3\n",
                     "#NEXUS\nbegin data;\ndimensions ntax=5 nchar=12;\nmatrix\n"
                     "Arvo  ACGTTCGATCGG\nBela  ACGTTCGATCGA\nCora  ACATTCGGTCGG\n"
                     "Dima  GCGTTCAATCGG\nElsa  GCGTTCAATCAG\n;\nend;\n"));
    v.push_back(tiny("two_data_sets", "model = 1\nndata = 2\n", kFive + kFive));
    return v;
  }();
  return all;
}

// ---- One case

struct Case {
  std::string seed_label;
  std::string ctl_name;
  std::vector<InputFile> files;
  std::string input;                 // standard input
  std::vector<std::string> applied;  // what was done, for the failure message
};

const char* mutation_name(Mutation m) {
  switch (m) {
    case Mutation::kByte:
      return "byte";
    case Mutation::kLine:
      return "line";
    case Mutation::kNumber:
      return "number";
    case Mutation::kWord:
      return "word";
    case Mutation::kOption:
      return "option";
    case Mutation::kOptions:
      return "options";
    case Mutation::kComposition:
      return "composition";
  }
  return "?";
}

// The run works in its temporary folder only: a file name with a folder in it (outside the two
// device files) loses its slashes.
std::string confine_file_names(const std::string& ctl) {
  std::string out;
  size_t start = 0;
  while (start < ctl.size()) {
    size_t end = ctl.find('\n', start);
    if (end == std::string::npos) end = ctl.size();
    std::string line = ctl.substr(start, end - start);
    const size_t p = line.find_first_not_of(" \t");
    bool names_file = false;
    for (const char* key : {"seqfile", "outfile", "treefile"})
      if (p != std::string::npos && line.compare(p, 7, std::string(key).substr(0, 7)) == 0)
        names_file = true;
    if (names_file && line.find("/dev/full") == std::string::npos &&
        line.find("/dev/null") == std::string::npos)
      std::replace(line.begin(), line.end(), '/', '_');
    out += line;
    if (end < ctl.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

Case make_case(std::uint64_t seed, long index, int depth) {
  FuzzRandom r(seed * 0x100000001b3ULL + static_cast<std::uint64_t>(index));
  const auto& all = seeds();
  // The shipped examples take a third of the cases, the small seeds the rest.
  const Seed& s =
      r.chance(33)
          ? all[static_cast<size_t>(r.below(kExampleSeeds))]
          : all[kExampleSeeds +
                static_cast<size_t>(r.below(static_cast<int>(all.size()) - kExampleSeeds))];
  Case c{s.label, s.ctl_name, s.files, "", {}};
  if (r.chance(10) && std::none_of(c.files.begin(), c.files.end(),
                                   [](const InputFile& f) { return f.name == "in.tavlik"; })) {
    std::string values = r.chance(50) ? "-1" : "";
    for (int i = 0, n = 1 + r.below(12); i < n; i++)
      values += " " + (r.chance(70) ? std::to_string(0.05 + 0.1 * r.below(20))
                                    : r.pick(awkward_numbers()));
    c.files.push_back({"in.tavlik", values + "\n", FileKind::kInitialValues});
    c.applied.push_back("in.tavlik added");
  }
  for (int m = 0, n = 1 + r.below(depth); m < n; m++) {
    // The control file is picked twice as often as each other file.
    const int k = r.below(static_cast<int>(c.files.size()) + 1);
    InputFile& f = c.files[static_cast<size_t>(std::max(0, k - 1))];
    Mutation applied = Mutation::kByte;
    f.text = mutate(f.text, f.kind, r, &applied);
    c.applied.push_back(std::string(mutation_name(applied)) + " on " + f.name);
  }
  c.files[0].text = confine_file_names(c.files[0].text);
  static const std::vector<std::string> answers = {"0", "1", "2"};
  c.input = r.pick(answers) + "\n1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0 1 0\n-1 -1\n";
  return c;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome run(const std::string& dir, const Case& c, int timeout) {
  write_file(dir + "/.stdin", c.input);
  const std::string cmd = "cd '" + dir + "' && timeout -k 5 " + std::to_string(timeout) + " '" +
                          TAVLIK_BINARY "' '" + c.ctl_name + "' < .stdin > .stdout 2> .stderr";
  const int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  o.out = read_file(dir + "/.stdout");
  o.err = read_file(dir + "/.stderr");
  return o;
}

// Words of `text` split at white space and the punctuation numbers are printed between.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch)) ||
        std::string_view("(),:;=[]|").find(ch) != std::string_view::npos) {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w.push_back(ch);
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool not_a_number_word(const std::string& word) {
  std::string w = lower(word);
  while (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
  return w == "nan" || w == "inf" || w == "infinity";
}

/// A result no data can give, or "": the log-likelihood of discrete data is at most 0, and a tree
/// whose branch lengths are at least 0 has a length of at least 0. Such a run reports a wrong
/// fit as a success, which the other checks cannot see.
std::string impossible_result(const std::string& text) {
  size_t at = 0;
  while ((at = text.find("lnL(ntime:", at)) != std::string::npos) {
    const size_t close = text.find("):", at);
    if (close == std::string::npos) break;
    const double lnL = std::strtod(text.c_str() + close + 2, nullptr);
    if (lnL > 0) return "a positive lnL (" + text.substr(at, text.find('\n', at) - at) + ")";
    at = close;
  }
  at = 0;
  while ((at = text.find("tree length =", at)) != std::string::npos) {
    at += 13;
    if (std::strtod(text.c_str() + at, nullptr) < 0) return "a negative tree length";
  }
  return "";
}

/// What is wrong with the run, or "" when it ended as it must.
std::string judge(const std::string& dir, const Case& c, const Outcome& o, int timeout) {
  if (o.status == 124 || o.status == 128 + 9)
    return "no end within " + std::to_string(timeout) + " s (a hang)";
  if (o.err.find("Sanitizer") != std::string::npos ||
      o.err.find("runtime error") != std::string::npos)
    return "sanitizer report:\n" + o.err.substr(0, 3000);
  if (o.status != 0 && o.status != 255)
    return "exit status " + std::to_string(o.status) + " (a crash?)\n" + o.err.substr(0, 2000);
  // Words of the inputs (sequence names may have become "nan") are not findings, whatever their
  // case: sequences are echoed in capitals, so the bases "nan" come back as "NAN".
  std::set<std::string> input_words;
  std::set<std::string> harness_files = {".stdin", ".stdout", ".stderr"};
  std::map<std::string, std::string> inputs;
  for (const InputFile& f : c.files) {
    inputs[f.name] = f.text;
    for (const auto& w : words_of(f.text)) input_words.insert(lower(w));
  }
  bool result = false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (harness_files.count(name) || !entry.is_regular_file(ec)) continue;
    const std::string text = read_file(entry.path().string());
    // An input left as it was; one the run rewrote (a control file may name an input that the
    // analysis does not read as its report) is an output like any other.
    if (const auto in = inputs.find(name); in != inputs.end() && in->second == text) continue;
    // A fitted tree, a stepwise addition or the tree an NNI search ends with.
    for (const char* mark : {"lnL(ntime:", "Added sp.", "Best tree found:"})
      if (text.find(mark) != std::string::npos) result = true;
    for (const auto& w : words_of(text))
      if (not_a_number_word(w) && !input_words.count(lower(w)))
        return "\"" + w + "\" in the output file " + name;
    if (const std::string bad = impossible_result(text); !bad.empty())
      return bad + " in the output file " + name;
  }
  if (o.status == 0 && !result) return "exit status 0 without a result in any output file";
  return "";
}

std::string describe(const Case& c, std::uint64_t seed, long index) {
  std::string s = "case " + std::to_string(index) + " of seed " + std::to_string(seed) + " (" +
                  c.seed_label + "):";
  for (const auto& a : c.applied) s += " [" + a + "]";
  return s;
}

void keep_failure(const std::string& dir, std::uint64_t seed, long index) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / "tavlik-fuzz-failures" /
      ("seed" + std::to_string(seed) + "-case" + std::to_string(index));
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::filesystem::copy(
      dir, base,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      ec);
}

// One line per case: its number, seed set, exit status and the console's last line.
void log_case(const char* path, const Case& c, long index, const Outcome& o) {
  std::string last = o.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%ld %s %d %s\n", index, c.seed_label.c_str(), o.status, last.c_str());
    std::fclose(f);
  }
}

TEST(FuzzJudge, ResultsNoDataCanGiveAreFindings) {
  struct Row {
    const char* text;
    bool finding;
  };
  const Row rows[] = {
      {"lnL(ntime:  7  np:  9):  -1176.185231   +0.000000\n", false},
      {"lnL(ntime:  7  np:  9):   1634.250000   +0.000000\n", true},
      {"lnL(ntime:  7  np:  9):  -1176.185231   +0.000000\n"
       "lnL(ntime:  7  np:  9):      0.500000   +1176.685231\n",
       true},
      {"tree length =   1.06116\n", false},
      {"tree length =   0.00000\n", false},
      {"tree length =  -0.30000\n", true},
      {"lnL(ntime:  7  np:  9):  -10.5 +0\ntree length = 0.2\n", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(!impossible_result(row.text).empty(), row.finding) << row.text;
}

class Fuzz : public ::testing::TestWithParam<int> {};

TEST_P(Fuzz, MutatedInputsEndCleanly) {
  const long cases = env_number("TAVLIK_FUZZ_CASES", kDefaultCases);
  const std::uint64_t seed =
      static_cast<std::uint64_t>(env_number("TAVLIK_FUZZ_SEED", kDefaultSeed));
  const long only = env_number("TAVLIK_FUZZ_ONLY", -1);
  const int timeout = static_cast<int>(env_number("TAVLIK_FUZZ_TIMEOUT", kDefaultTimeout));
  const char* log = std::getenv("TAVLIK_FUZZ_LOG");  // a file that gets one line per case
  const int depth = static_cast<int>(std::max(1L, env_number("TAVLIK_FUZZ_DEPTH", 3)));
  int failures = 0, ran = 0, with_result = 0;
  for (long i = GetParam(); i < cases || (only >= 0 && i <= only); i += kShards) {
    if (only >= 0 && i != only) continue;
    const Case c = make_case(seed, i, depth);
    TempDir dir;
    for (const InputFile& f : c.files) write_file(dir.file(f.name), f.text);
    const Outcome o = run(dir.path(), c, timeout);
    ran++;
    if (o.status == 0) with_result++;
    if (log) log_case(log, c, i, o);
    const std::string fault = judge(dir.path(), c, o, timeout);
    if (fault.empty()) continue;
    keep_failure(dir.path(), seed, i);
    ADD_FAILURE() << describe(c, seed, i) << "\n"
                  << fault << "\nconsole ends:\n"
                  << o.out.substr(o.out.size() > 600 ? o.out.size() - 600 : 0);
    if (++failures >= 5) break;  // enough to go on with
  }
  std::printf("%d cases, %d ended with a result and status 0, %d with status 255\n", ran,
              with_result, ran - with_result);
  RecordProperty("cases", ran);
}

INSTANTIATE_TEST_SUITE_P(Shards, Fuzz, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tavlik::fuzz
