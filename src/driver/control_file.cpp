#include "driver/control_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/fatal_error.h"
#include "base/text_input.h"

namespace tavlik {

namespace {

/// A keyword and the field it sets (exactly one member pointer is set).
struct Keyword {
  std::string_view name;
  std::string RunOptions::*text = nullptr;
  int RunOptions::*integer = nullptr;
  double RunOptions::*real = nullptr;
};

/// The keywords in table order; the echo line shows the 1-based position.
constexpr std::array<Keyword, 28> kKeywords = {{
    {.name = "seqfile", .text = &RunOptions::seqfile},
    {.name = "outfile", .text = &RunOptions::outfile},
    {.name = "treefile", .text = &RunOptions::treefile},
    {.name = "noisy", .integer = &RunOptions::noisy},
    {.name = "cleandata", .integer = &RunOptions::cleandata},
    {.name = "verbose", .integer = &RunOptions::verbose},
    {.name = "runmode", .integer = &RunOptions::runmode},
    {.name = "method", .integer = &RunOptions::method},
    {.name = "clock", .integer = &RunOptions::clock},
    {.name = "fix_rgene", .integer = &RunOptions::fix_rgene},
    {.name = "Mgene", .integer = &RunOptions::Mgene},
    {.name = "nhomo", .integer = &RunOptions::nhomo},
    {.name = "getSE", .integer = &RunOptions::getSE},
    {.name = "RateAncestor", .integer = &RunOptions::RateAncestor},
    {.name = "model", .integer = &RunOptions::model},
    {.name = "fix_kappa", .integer = &RunOptions::fix_kappa},
    {.name = "kappa", .real = &RunOptions::kappa},
    {.name = "fix_alpha", .integer = &RunOptions::fix_alpha},
    {.name = "alpha", .real = &RunOptions::alpha},
    {.name = "Malpha", .integer = &RunOptions::Malpha},
    {.name = "ncatG", .integer = &RunOptions::ncatG},
    {.name = "fix_rho", .integer = &RunOptions::fix_rho},
    {.name = "rho", .real = &RunOptions::rho},
    {.name = "nparK", .integer = &RunOptions::nparK},
    {.name = "ndata", .integer = &RunOptions::ndata},
    {.name = "Small_Diff", .real = &RunOptions::Small_Diff},
    {.name = "icode", .integer = &RunOptions::icode},
    // Additions to the designed keywords come after them, so that the echo numbers stay.
    {.name = "nthreads", .integer = &RunOptions::nthreads},
}};

/// Characters of a keyword that take part in the comparison.
constexpr size_t kKeywordPrefix = 8;

bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A line is used only when a letter or digit comes before any star.
bool is_option_line(const std::string& line) {
  for (char c : line) {
    if (c == '*') return false;
    if (is_alnum(c)) return true;
  }
  return false;
}

// The whitespace-separated words of `text`, at most `max_words` of them.
std::vector<std::string> split_words(std::string_view text, size_t max_words) {
  std::vector<std::string> words;
  size_t p = 0;
  while (words.size() < max_words) {
    while (p < text.size() && is_space(text[p])) p++;
    if (p == text.size()) break;
    const size_t start = p;
    while (p < text.size() && !is_space(text[p])) p++;
    words.emplace_back(text.substr(start, p - start));
  }
  return words;
}

// The value of a line: the third word read as a real number, 1 when it is missing or not a number.
struct OptionValue {
  double value = 1;
  bool out_of_range = false;  ///< beyond the range of doubles
};

OptionValue option_value(const std::vector<std::string>& words) {
  OptionValue v;
  if (words.size() < 3) return v;
  double t = 0;
  const NumberRead r = parse_real(words[2], t);
  if (r == NumberRead::kNone) return v;
  v.value = t;
  v.out_of_range = r == NumberRead::kOutOfRange;
  return v;
}

// Position of the keyword `word` matches (compared over at most its first 8 characters), or -1.
int keyword_index(std::string_view word) {
  const std::string_view w = word.substr(0, std::min(word.size(), kKeywordPrefix));
  for (size_t k = 0; k < kKeywords.size(); k++) {
    const std::string_view key = kKeywords[k].name;
    if (w == key.substr(0, std::min(key.size(), kKeywordPrefix))) return static_cast<int>(k);
  }
  return -1;
}

[[noreturn]] void option_out_of_range(std::string_view key) {
  FatalError(
      format_text("value of option %.*s out of range", static_cast<int>(key.size()), key.data()));
}

// Truncation toward zero for integer options; a value no int can hold is refused rather than
// turned into an arbitrary number.
int integer_option(double v, std::string_view key) {
  int value = 0;
  if (real_to_int(v, value) != NumberRead::kOk) option_out_of_range(key);
  return value;
}

// A file name option: the first word after the first "=" of the line. A line with nothing after
// the "=" leaves the name as it was.
void set_file_name(std::string& name, const std::string& line, size_t eq, std::string_view key) {
  const std::vector<std::string> words = split_words(std::string_view(line).substr(eq + 1), 1);
  if (words.empty()) return;
  if (words[0].size() > static_cast<size_t>(kMaxFileName))
    FatalError(format_text("file name of %.*s longer than %d characters",
                           static_cast<int>(key.size()), key.data(), kMaxFileName));
  name = words[0];
}

void set_option(RunOptions& com, int k, const OptionValue& t, const std::string& line, size_t eq) {
  const Keyword& key = kKeywords[static_cast<size_t>(k)];
  if (key.text) {
    set_file_name(com.*key.text, line, eq, key.name);
  } else if (key.real) {
    if (t.out_of_range) option_out_of_range(key.name);
    com.*key.real = t.value;
  } else {
    com.*key.integer = integer_option(t.value, key.name);
  }
  if (key.integer == &RunOptions::icode) com.coding = 1;
}

// Checks and repairs of the options among themselves, in order, once the whole file is read.
void check_options(RunContext& ctx) {
  RunOptions& com = ctx.com;
  std::FILE* out = ctx.console.out;
  // Indices the later steps look names up by; nothing else can make sense of other values.
  if (com.model < JC69 || com.model > UNREST)
    FatalError(format_text("model = %d is not one of 0..7", com.model));
  if (com.clock < 0 || com.clock > 3)
    FatalError(format_text("clock = %d is not one of 0..3", com.clock));
  if (com.Mgene < 0 || com.Mgene > 4)
    FatalError(format_text("Mgene = %d is not one of 0..4", com.Mgene));
  if (com.fix_alpha && com.alpha == 0 && (com.fix_rho == 0 || com.rho != 0))
    FatalError("fix rho to 0 if alpha=0.");
  if (com.nparK >= 1) {
    com.fix_rho = 1;
    com.fix_alpha = 1;
    if (com.alpha == 0) com.alpha = 0.5;
    com.rho = com.nparK > 2 ? 0.4 : 0;
    if (com.nhomo >= 1) FatalError("nhomo & nparK");
  }
  if (com.model != F84 && com.kappa <= 0) FatalError("init kappa..");
  if (com.fix_alpha == 0 && com.alpha <= 0) FatalError("init alpha..");
  if (com.fix_rho == 0 && com.rho == 0) {
    com.rho = 0.001;
    std::fprintf(out, "init rho reset\n");
  }
  if (com.alpha != 0 && (com.ncatG < 2 || com.ncatG > 40)) FatalError("ncatG");
  // UNREST has no real eigen system for the single-branch likelihoods: ming2 fits it.
  if (com.method == 1 && (com.clock != 0 || com.rho != 0 || com.model == UNREST)) {
    com.method = 0;
    std::fprintf(out, "\aiteration method reset");
  }
  if (com.nhomo == 1) {
    if (com.model != F81 && com.model != F84 && com.model != HKY85)
      std::fprintf(out, "nhomo: probably wrong.");
  } else if (com.nhomo == 2) {
    if (com.model != K80 && com.model != F84 && com.model != HKY85) FatalError("nhomo");
    if (com.runmode > 0) FatalError("nhomo incompatible with runmode");
  } else if (com.nhomo >= 3) {
    if (com.model != F84 && com.model != HKY85) FatalError("nhomo");
    if (com.method != 0) FatalError("nhomo & method.");
    if (com.runmode > 0) FatalError("nhomo incompatible with runmode");
  }
  if (com.clock != 0 && com.runmode > 2) FatalError("runmode & clock?");
  if (com.runmode == 3 && (com.nparK != 0 || ctx.lk.layout.nfreq_sets != 0))
    FatalError("runmode etc.");
  if ((com.model == JC69 || com.model == K80 || com.model == UNREST) && com.nhomo != 2)
    com.nhomo = 0;
  if (com.model == JC69 || com.model == F81) {
    com.fix_kappa = 1;
    com.kappa = 1;
  }
  if (com.model == TN93 || com.model == REV) com.fix_kappa = 0;
  if (com.nparK == 3) {
    std::fprintf(out, "\n\nnparK==3, double stochastic, may not work.  Use nparK=4?\n");
    prompt_char(ctx.console);
  }
  // A missing file leaves the handle empty and is not reported.
  if (com.runmode != -2) ctx.files.in_values.open(kInitialValuesFile, "r");
}

}  // namespace

int ReadControlFile(RunContext& ctx, const std::string& ctlf) {
  RunOptions& com = ctx.com;
  std::FILE* out = ctx.console.out;
  FileHandle fctl;
  if (!fctl.open(ctlf, "r")) FatalError("\nctl file open error.\n");
  std::fprintf(out, "\n\nReading options from %s..\n", ctlf.c_str());
  std::string line;
  while (read_text_line(fctl.get(), line, kMaxControlLine, LongLine::kCut)) {
    if (!is_option_line(line)) continue;
    const std::vector<std::string> words = split_words(line, 3);
    const OptionValue t = option_value(words);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) FatalError("err: option file. add space around the equal sign =");
    const int k = keyword_index(words[0]);
    if (k < 0) {
      std::fprintf(out, "\noption %s in %s\n", words[0].c_str(), ctlf.c_str());
      exit_after_message(-1);
    }
    if (com.noisy > 2) {
      const std::string key(kKeywords[static_cast<size_t>(k)].name);
      std::fprintf(out, "\n%3d %15s | %-20s %6.2f", k + 1, key.c_str(), words[0].c_str(), t.value);
    }
    set_option(com, k, t, line, eq);
  }
  fctl.close();
  check_options(ctx);
  return 0;
}

int check_options_with_data(RunOptions& com, const SequenceData& data,
                            FunctionRef<void()> split_genes) {
  const int ngene = data.ngene;
  if (com.coding && (data.ls % 3 != 0 || (ngene != 1 && ngene != 3)))
    FatalError("this is not a coding sequence.  Remove icode?");
  if (ngene > 1 && com.Mgene == 1) split_genes();
  if (com.Mgene != 0 && ngene == 1) FatalError("option Mgene for 1 gene?");
  if (ngene > 1 && com.nhomo != 0) FatalError("nhomo for mutliple genes?");
  if (com.Malpha != 0 && (com.alpha == 0 || ngene == 1 || com.fix_alpha != 0)) FatalError("Malpha");
  if (com.Malpha > 1 && com.rho != 0) FatalError("Malpha or rho");
  if (com.alpha == 0)
    com.alpha_count = 0;
  else if (com.Malpha != 0)
    com.alpha_count = ngene;
  else
    com.alpha_count = com.fix_alpha == 0 ? 1 : 0;
  if (com.Mgene == 1) com.alpha_count = com.fix_alpha == 0 ? 1 : 0;
  if (ngene == 1) com.Mgene = 0;
  const int m = com.Mgene;
  if ((com.model == JC69 && m >= 2) || (com.model == F81 && m >= 3) ||
      (com.model == K80 && (m == 2 || m == 4)) || (com.model == UNREST && m >= 2))
    FatalError("model || Mgene");
  return 0;
}

}  // namespace tavlik
