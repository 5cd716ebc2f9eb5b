#include "driver/control_file.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/fatal_error.h"
#include "base/model_tables.h"
#include "base/text_input.h"

namespace tavlik {

namespace {

/// A keyword and the field it sets (exactly one member pointer is set).
struct Keyword {
  std::string_view name;
  // The three pointers stay null unless named in the table. set_option tests text, then real, and
  // takes whatever is left as an integer option, so an entry with no pointer at all would
  // dereference a null member pointer.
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

// The cast matters because the C character functions are undefined for negative values other than
// EOF, which a plain char can hold for bytes above 127.
bool is_space(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}
bool is_alnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// A line is used only when a letter or digit comes before any star.
bool is_option_line(const std::string& line) {
  // So "* kappa = 2" is skipped, while "kappa = 2 * start value" is used. A line with neither
  // letter nor digit, such as a blank one or a row of dashes, is skipped too.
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
    // Trailing blanks end the loop here instead of adding an empty word.
    if (p == text.size()) break;
    const size_t start = p;
    while (p < text.size() && !is_space(text[p])) p++;
    words.emplace_back(text.substr(start, p - start));
  }
  return words;
}

// Where the text an option line is read by ends: its third word (the value) and the first word
// after its first "=" (a file name), or its last word when it has fewer.
size_t option_text_end(std::string_view line) {
  size_t end = 0, p = 0;
  auto word_end = [&](size_t from) {
    while (from < line.size() && is_space(line[from])) from++;
    while (from < line.size() && !is_space(line[from])) from++;
    return from;
  };
  for (int w = 0; w < 3 && p < line.size(); w++) end = p = word_end(p);
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) end = std::max(end, word_end(eq + 1));
  return end;
}

// The value of a line: the third word read as a real number, 1 when it is missing or not a number.
struct OptionValue {
  double value = 1;
  bool out_of_range = false;  ///< beyond the range of doubles
};

OptionValue option_value(const std::vector<std::string>& words) {
  OptionValue v;
  // A line such as "verbose =" has only two words and so sets the option to 1, not to 0 and not to
  // its former value.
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
  // Both sides are cut to eight characters, so "fix_alphabet" matches fix_alpha, but a shorter
  // word like "fix" matches nothing because the lengths then differ. The first match wins, so a
  // new keyword must differ from the others within its first eight characters.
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
  // A value of 2.9 is stored as 2 and -0.5 as 0.
  int value = 0;
  if (real_to_int(v, value) != NumberRead::kOk) option_out_of_range(key);
  return value;
}

// A file name option: the first word after the first "=" of the line. A line with nothing after
// the "=" leaves the name as it was.
void set_file_name(std::string& name, const std::string& line, size_t eq, std::string_view key) {
  // Only one word is taken, so a file name cannot contain blanks, and a remark after the name is
  // ignored. The search starts behind the equal sign, not at the third word, so the name is found
  // even when it touches the sign.
  const std::vector<std::string> words = split_words(std::string_view(line).substr(eq + 1), 1);
  if (words.empty()) return;
  if (words[0].size() > static_cast<size_t>(kMaxFileName))
    FatalError(format_text("file name of %.*s longer than %d characters",
                           static_cast<int>(key.size()), key.data(), kMaxFileName));
  name = words[0];
}

void set_option(RunOptions& com, int k, const OptionValue& t, const std::vector<std::string>& words,
                const std::string& line, size_t eq) {
  const Keyword& key = kKeywords[static_cast<size_t>(k)];
  if (key.text) {
    // The numeric reading t is ignored for names, so a file called 1e999 is not refused as out of
    // range.
    set_file_name(com.*key.text, line, eq, key.name);
  } else if (key.real) {
    if (t.out_of_range) option_out_of_range(key.name);
    // words[2] exists whenever this fails: a missing third word leaves the value at 1, which is
    // finite.
    if (!std::isfinite(t.value))
      FatalError(format_text("%.*s = %s is not a number: a finite value is expected",
                             static_cast<int>(key.name.size()), key.name.data(), words[2].c_str()));
    com.*key.real = t.value;
  } else {
    com.*key.integer = integer_option(t.value, key.name);
  }
  // The presence of an icode line switches coding on, whatever its value; "icode = 0" does so as
  // well. The pointer comparison is false for text and real options, whose integer pointer is
  // null.
  if (key.integer == &RunOptions::icode) com.coding = 1;
}

// The line shown after an unknown keyword: how to write the option, or which one was meant.
std::string unknown_option_detail(const std::string& word) {
  // For the word "kappa=2" the advice reads "kappa = 2". A word that starts with the sign has no
  // keyword to show and falls through to the checks below.
  const size_t eq = word.find('=');
  if (eq != std::string::npos && eq > 0)
    return format_text("write the option with blanks around the equal sign: %s = %s",
                       word.substr(0, eq).c_str(), word.substr(eq + 1).c_str());
  // Folds case and cuts to the compared length, so that "Seqfile" or "ratean" is judged by the
  // same eight characters as in keyword_index.
  auto lower = [](std::string_view v) {
    std::string t(v.substr(0, std::min(v.size(), kKeywordPrefix)));
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (const Keyword& key : kKeywords)
    if (lower(word) == lower(key.name))
      return format_text("%s is not an option: did you mean %.*s? (keywords are case-sensitive)",
                         word.c_str(), static_cast<int>(key.name.size()), key.name.data());
  std::string names;
  for (const Keyword& key : kKeywords) {
    if (!names.empty()) names += ", ";
    names += key.name;
  }
  return format_text("%s is not an option; the options are %s", word.c_str(), names.c_str());
}

// The ranges of nparK and of the real options, checked after the checks of their values that
// have messages of their own ("init kappa..", "init alpha..", which come first); the reals are
// finite, set_option saw to that.
void check_option_ranges(const RunOptions& com) {
  if (com.nparK < 0 || com.nparK > 4)
    FatalError(format_text("nparK = %d is not one of 0..4", com.nparK));
  if (std::fabs(com.kappa) > kMaxFixedValue)
    FatalError(format_text("kappa = %g out of range: at most %g in size accepted", com.kappa,
                           kMaxFixedValue));
  // A shape below the smallest normal double has no finite class rates (1/alpha overflows), and
  // every site would get the likelihood's floor.
  if (com.alpha < 0 || (com.alpha > 0 && com.alpha < kMinShape) || com.alpha > kMaxFixedValue)
    FatalError(
        format_text("alpha = %g out of range: 0 (one rate for all sites) or a positive "
                    "value from %g up to %g accepted",
                    com.alpha, kMinShape, kMaxFixedValue));
  if (std::fabs(com.rho) > 1)
    FatalError(format_text("rho = %g out of range: -1 to 1 accepted", com.rho));
  // A smaller step rounds away next to the parameters' values: every difference quotient is 0, and
  // the optimiser would stop at its start as if it were the maximum.
  if (!(com.Small_Diff >= kMinSmallDiff) || com.Small_Diff > kMaxSmallDiff)
    FatalError(
        format_text("Small_Diff = %g out of range: a positive step from %g up to %g "
                    "accepted",
                    com.Small_Diff, kMinSmallDiff, kMaxSmallDiff));
}

// Checks and repairs of the options among themselves, in order, once the whole file is read.
void check_options(RunContext& ctx, const std::string& ctlf) {
  RunOptions& com = ctx.com;
  std::FILE* out = ctx.console.out;
  const char* ctl = ctlf.c_str();
  // Indices the later steps look names up by; nothing else can make sense of other values.
  if (com.model < JC69 || com.model > UNREST)
    FatalError(format_text("model = %d is not one of 0..7", com.model));
  if (com.clock < 0 || com.clock > 3)
    FatalError(format_text("clock = %d is not one of 0..3", com.clock));
  if (com.Mgene < 0 || com.Mgene > 4)
    FatalError(format_text("Mgene = %d is not one of 0..4", com.Mgene));
  if (com.fix_alpha && com.alpha == 0 && (com.fix_rho == 0 || com.rho != 0))
    FatalError("fix rho to 0 if alpha=0.",
               format_text("rho = %g, fix_rho = %d with alpha = 0 in %s: correlated rates need "
                           "alpha > 0; with alpha = 0 use rho = 0 and fix_rho = 1",
                           com.rho, com.fix_rho, ctl));
  if (com.nparK >= 1) {
    com.fix_rho = 1;
    com.fix_alpha = 1;
    if (com.alpha == 0) com.alpha = 0.5;
    com.rho = com.nparK > 2 ? 0.4 : 0;
    if (com.nhomo >= 1)
      FatalError("nhomo & nparK",
                 format_text("nhomo = %d with nparK = %d in %s: free rate classes need nhomo = 0",
                             com.nhomo, com.nparK, ctl));
  }
  if (com.model != F84 && com.kappa <= 0)
    FatalError("init kappa..",
               format_text("kappa = %g in %s: kappa must be above 0 (only model = 3, F84, "
                           "accepts kappa <= 0)",
                           com.kappa, ctl));
  if (com.fix_alpha == 0 && com.alpha <= 0)
    FatalError("init alpha..",
               format_text("alpha = %g with fix_alpha = 0 in %s: the gamma shape to estimate "
                           "starts above 0",
                           com.alpha, ctl));
  check_option_ranges(com);
  if (com.fix_rho == 0 && com.rho == 0) {
    com.rho = 0.001;
    std::fprintf(out, "init rho reset\n");
  }
  if (com.alpha != 0 && (com.ncatG < 2 || com.ncatG > 40))
    FatalError("ncatG", format_text("ncatG = %d in %s: with alpha = %g (gamma rates) ncatG must "
                                    "be 2 to 40",
                                    com.ncatG, ctl, com.alpha));
  // UNREST has no real eigen system for the single-branch likelihoods: ming2 fits it.
  if (com.method == 1 && (com.clock != 0 || com.rho != 0 || com.model == UNREST)) {
    com.method = 0;
    std::fprintf(out, "\aiteration method reset");
  }
  if (com.nhomo == 1) {
    if (com.model != F81 && com.model != F84 && com.model != HKY85)
      std::fprintf(out, "nhomo: probably wrong.");
  } else if (com.nhomo >= 2) {
    const bool two = com.nhomo == 2;
    if (com.model != F84 && com.model != HKY85 && !(two && com.model == K80))
      FatalError("nhomo",
                 format_text("nhomo = %d in %s takes model = %s, not model = %d (%s)", com.nhomo,
                             ctl, two ? "1 (K80), 3 (F84) or 4 (HKY85)" : "3 (F84) or 4 (HKY85)",
                             com.model, model_name(com.model)));
    if (!two && com.method != 0)
      FatalError("nhomo & method.",
                 format_text("nhomo = %d in %s needs method = 0, not method = %d", com.nhomo, ctl,
                             com.method));
    if (com.runmode > 0)
      FatalError("nhomo incompatible with runmode",
                 format_text("nhomo = %d in %s works with runmode = 0 (the trees of the tree "
                             "file) only, not runmode = %d",
                             com.nhomo, ctl, com.runmode));
  }
  if (com.clock != 0 && com.runmode > 2)
    FatalError("runmode & clock?", format_text("clock = %d in %s works with runmode 0, 1 or 2, not "
                                               "runmode = %d",
                                               com.clock, ctl, com.runmode));
  // Gene by gene, every runmode but 0 builds each gene's tree by stepwise addition.
  if (com.clock != 0 && com.Mgene == 1 && com.runmode != 0)
    FatalError("runmode & clock?",
               format_text("clock = %d in %s with Mgene = 1 works with runmode 0 only: with "
                           "runmode = %d each gene's tree is built by stepwise addition, which "
                           "takes no clock",
                           com.clock, ctl, com.runmode));
  if (com.runmode == 3 && (com.nparK != 0 || ctx.lk.layout.nfreq_sets != 0))
    FatalError("runmode etc.",
               format_text("runmode = 3 (stepwise addition) in %s needs nparK = 0 (not %d) and no "
                           "frequency sets left by nhomo from an earlier data set",
                           ctl, com.nparK));
  if ((com.model == JC69 || com.model == K80 || com.model == UNREST) && com.nhomo != 2)
    com.nhomo = 0;
  if (com.model == JC69 || com.model == F81) {
    com.fix_kappa = 1;
    com.kappa = 1;
  }
  // UNREST has no kappa either: its eleven rates are always estimated (a fixed kappa would leave
  // them uncounted in the parameter vector).
  if (com.model == TN93 || com.model == REV || com.model == UNREST) com.fix_kappa = 0;
  if (com.nparK == 3) {
    std::fprintf(out, "\n\nnparK==3, double stochastic, may not work.  Use nparK=4?\n");
    prompt_char(ctx.console);
  }
  // A missing file leaves the handle empty and is not reported; one that is there but cannot be
  // read would drop the user's values unsaid.
  if (com.runmode != -2) {
    const std::string why = unreadable_reason(kInitialValuesFile);
    if (why.empty() && ctx.files.in_values.open(kInitialValuesFile, "r"))
      skip_byte_order_mark(ctx.files.in_values.get());
    else if (why != kNoSuchFile)
      FatalError(format_text("%s cannot be read", kInitialValuesFile), why);
  }
}

}  // namespace

int ReadControlFile(RunContext& ctx, const std::string& ctlf) {
  RunOptions& com = ctx.com;
  std::FILE* out = ctx.console.out;
  FileHandle fctl;
  if (const std::string why = unreadable_reason(ctlf); !why.empty() || !fctl.open(ctlf, "r"))
    FatalError("\nctl file open error.\n",
               format_text("%s cannot be opened (%s): the control file is tavlik.ctl in the "
                           "working folder, or the file named on the command line",
                           ctlf.c_str(), why.empty() ? "it cannot be read" : why.c_str()));
  skip_byte_order_mark(fctl.get());
  std::fprintf(out, "\n\nReading options from %s..\n", ctlf.c_str());
  std::string line;
  // Lines are read in whole (up to a bound no control file needs), so that one whose option or
  // value runs past the line length is refused rather than read cut short; text after the value
  // beyond it is dropped unread, as any text after the value is ignored.
  constexpr size_t kReadBound = 1 << 20;
  for (int number = 1; read_text_line(fctl.get(), line, kReadBound, LongLine::kCut); number++) {
    bool cut = false;  // the option's text runs past the line length
    if (line.size() > kMaxControlLine) {
      cut = is_option_line(line) && option_text_end(line) > kMaxControlLine;
      line.resize(kMaxControlLine);
    }
    // Checked after the line's own checks, which may say more (a file name over 95 characters).
    auto refuse_if_cut = [&] {
      if (cut)
        FatalError(format_text("line %d of %s is too long", number, ctlf.c_str()),
                   format_text("an option and its value must come within the first %d "
                               "characters of their line; only text after the value may run "
                               "past them",
                               kMaxControlLine));
    };
    if (!is_option_line(line)) {
      refuse_if_cut();
      continue;
    }
    const std::vector<std::string> words = split_words(line, 3);
    const OptionValue t = option_value(words);
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      FatalError("err: option file. add space around the equal sign =",
                 format_text("line %d of %s (\"%s\") has no \"=\": each option is written as "
                             "keyword = value",
                             number, ctlf.c_str(), line.c_str()));
    const int k = keyword_index(words[0]);
    if (k < 0) {
      std::fprintf(out, "\noption %s in %s\n", words[0].c_str(), ctlf.c_str());
      exit_after_message(
          -1, format_text("line %d: %s", number, unknown_option_detail(words[0]).c_str()));
    }
    if (com.noisy > 2) {
      const std::string key(kKeywords[static_cast<size_t>(k)].name);
      std::fprintf(out, "\n%3d %15s | %-20s %6.2f", k + 1, key.c_str(), words[0].c_str(), t.value);
    }
    set_option(com, k, t, words, line, eq);
    refuse_if_cut();
  }
  fctl.close();
  check_options(ctx, ctlf);
  return 0;
}

int check_options_with_data(RunOptions& com, const SequenceData& data,
                            FunctionRef<void()> split_genes) {
  const int ngene = data.ngene;
  const char* seq = com.seqfile.empty() ? "the alignment" : com.seqfile.c_str();
  // For example, 300 sites in 1 or 3 genes pass, while 301 sites or 2 genes end the run.
  if (com.coding && (data.ls % 3 != 0 || (ngene != 1 && ngene != 3)))
    FatalError("this is not a coding sequence.  Remove icode?",
               format_text("icode (codons) needs a number of sites that is a multiple of 3 and 1 "
                           "or 3 genes; %s has %d sites and %d gene%s",
                           seq, data.ls, ngene, ngene == 1 ? "" : "s"));
  // The callback runs before the remaining checks, so its work is already done if one of them ends
  // the run.
  if (ngene > 1 && com.Mgene == 1) split_genes();
  if (com.Mgene != 0 && ngene == 1)
    FatalError("option Mgene for 1 gene?",
               format_text("Mgene = %d needs two or more genes (a G on the header line of %s and "
                           "a gene line); %s has 1 gene",
                           com.Mgene, seq, seq));
  if (ngene > 1 && com.nhomo != 0)
    FatalError(
        "nhomo for mutliple genes?",
        format_text("nhomo = %d works with one gene; %s has %d genes", com.nhomo, seq, ngene));
  // One shape per gene makes sense only when the shapes are estimated and there is more than one
  // gene to tell apart.
  if (com.Malpha != 0 && (com.alpha == 0 || ngene == 1 || com.fix_alpha != 0))
    FatalError("Malpha", format_text("Malpha = %d (a gamma shape per gene) needs alpha > 0, "
                                     "fix_alpha = 0 and two or more genes; here alpha = %g, "
                                     "fix_alpha = %d and %s has %d gene%s",
                                     com.Malpha, com.alpha, com.fix_alpha, seq, ngene,
                                     ngene == 1 ? "" : "s"));
  if (com.Malpha > 1 && com.rho != 0)
    FatalError("Malpha or rho",
               format_text("Malpha = %d with rho = %g: one shape per gene needs rho = 0",
                           com.Malpha, com.rho));
  // Counts the gamma shapes to estimate: none without gamma rates, one per gene with Malpha, else
  // one unless alpha is fixed. Three genes with Malpha = 1 give 3.
  if (com.alpha == 0)
    com.alpha_count = 0;
  else if (com.Malpha != 0)
    com.alpha_count = ngene;
  else
    com.alpha_count = com.fix_alpha == 0 ? 1 : 0;
  // Mgene = 1 replaces that count, so the same three genes give 1. It cannot bring back a shape
  // for alpha = 0 once check_options has run, because that pass leaves fix_alpha = 0 only with a
  // positive alpha.
  if (com.Mgene == 1) com.alpha_count = com.fix_alpha == 0 ? 1 : 0;
  if (ngene == 1) com.Mgene = 0;
  const int m = com.Mgene;
  // The limits in the message follow from these tests: F81 with Mgene = 2 passes and with 3 stops,
  // while K80 with 3 passes and with 2 or 4 stops.
  if ((com.model == JC69 && m >= 2) || (com.model == F81 && m >= 3) ||
      (com.model == K80 && (m == 2 || m == 4)) || (com.model == UNREST && m >= 2))
    FatalError("model || Mgene",
               format_text("model = %d (%s) with Mgene = %d: JC69 and UNREST take Mgene 0 or 1, "
                           "F81 takes 0 to 2, K80 takes 0, 1 or 3, the other models 0 to 4",
                           com.model, model_name(com.model), m));
  return 0;
}

}  // namespace tavlik
