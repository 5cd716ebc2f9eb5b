/*
 * Turns an input text into a slightly damaged copy, with every choice drawn from one FuzzRandom
 * whose state moves on with each number drawn. mutate picks a kind of mutation from the file kind
 * and hands the text to the matching function. The line-based functions cut the text up, edit the
 * pieces and join them again, while the number and word functions find spans and replace one of
 * them. The text depends on the seed and on the order of draws, so adding, removing or reordering
 * a draw, or resizing a table, changes what a seed gives.
 */
#include "fuzz/mutator.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

namespace tavlik::fuzz {
namespace {

// Kept as text because many entries, such as "1e" or "--1", are not well-formed numbers. The list
// must not be empty, since pick indexes it directly.
const std::vector<std::string> kAwkwardNumbers = {
    "0",     "-0",         "-1",         "1",           "2",         "3",    "4",    "5",
    "7",     "8",          "9",          "10",          "40",        "41",   "99",   "100",
    "1000",  "0.5",        "0.001",      "1e-9",        "1e-300",    "4e-7", "1e6",  "1.5e6",
    "1e300", "1e308",      "1e999",      "-1e308",      "nan",       "inf",  "-inf", "NaN",
    "-2",    "2147483647", "2147483648", "-2147483649", "999999999", ".",    "1.",   "-.5",
    "e5",    "1e",         "0x10",       "--1",         "+3",        "3.5",  "0.99", "-0.5"};

// The empty entry makes mutate_words delete the chosen word and leave its separators in place.
const std::vector<std::string> kAwkwardWords = {
    "",          "nan",    "inf", "(",  ")", ",", ";", ":",    "#1",   "$2",
    "=",         "*",      "A",   "X",  "-", "?", "N", "tree", "end;", "begin",
    "translate", "matrix", "\t",  "  ", "G", "I", "S", "C"};

// Bytes worth inserting: structure of the tree and control files, site characters, digits,
// and the ones that end or confuse readers.
const std::string kBytes = std::string("()[],;:#$=*.-+eE0123456789 \t\nACGTUNRY?-Ixz") +
                           std::string(1, '\xff') + std::string(1, '\x80') + std::string(1, '\0');

struct OptionValues {
  const char* keyword;
  std::vector<std::string> plausible;
};

// The three file names must stay first: mutate_many_options skips them by index. Each list of
// values needs at least one entry for pick.
const std::vector<OptionValues> kOptions = {
    {"seqfile", {"s.nuc", "t.trees", "x.ctl", "missing.nuc", ".", "in.tavlik"}},
    {"outfile", {"out.txt", "s.nuc", "t.trees", "x.ctl", "rub", "lnf", "/dev/full", "."}},
    {"treefile", {"t.trees", "s.nuc", "missing.trees", ".", "/dev/null", "out.txt"}},
    {"noisy", {"0", "1", "2", "3", "9"}},
    {"cleandata", {"0", "1"}},
    {"verbose", {"0", "1", "2"}},
    {"runmode", {"0", "1", "2", "3", "4", "5", "-1", "-2"}},
    {"method", {"0", "1"}},
    {"clock", {"0", "1", "2", "3"}},
    {"fix_rgene", {"0", "1"}},
    {"Mgene", {"0", "1", "2", "3", "4"}},
    {"nhomo", {"0", "1", "2", "3", "4", "5"}},
    {"getSE", {"0", "1"}},
    {"RateAncestor", {"0", "1"}},
    {"model", {"0", "1", "2", "3", "4", "5", "6", "7"}},
    {"fix_kappa", {"0", "1"}},
    {"kappa", {"0.5", "2", "5", "-0.1", "30", "1e-6", "1e5"}},
    {"fix_alpha", {"0", "1"}},
    {"alpha", {"0", "0.05", "0.5", "2", "50", "0.001", "1e4"}},
    {"Malpha", {"0", "1", "2"}},
    {"ncatG", {"1", "2", "3", "4", "8", "40"}},
    {"fix_rho", {"0", "1"}},
    {"rho", {"0", "0.3", "-0.15", "0.95", "1", "-1", "0.999"}},
    {"nparK", {"0", "1", "2", "3", "4"}},
    {"ndata", {"0", "1", "2", "3"}},
    {"Small_Diff", {"5e-6", "1e-8", "1e-3", "0.01", "1e-14"}},
    {"icode", {"0", "1"}},
    {"nthreads", {"0", "1", "2"}},
};

// Each line keeps its newline, so join restores the text exactly: "a\nb" gives "a\n" and "b".
// Empty text gives no lines, and a final newline adds no empty line after it.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

bool number_char(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
         c == '-' || c == '+';
}

// Spans [start, end) of the numbers in `text`: runs of number characters holding a digit.
std::vector<std::pair<size_t, size_t>> number_spans(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < text.size();) {
    // A span does not start right after a letter, so the 1 of a name such as "A1" is left alone.
    if (!number_char(text[i]) || (i > 0 && std::isalpha(static_cast<unsigned char>(text[i - 1])))) {
      i++;
      continue;
    }
    size_t j = i;
    bool digit = false;
    while (j < text.size() && number_char(text[j])) {
      digit = digit || std::isdigit(static_cast<unsigned char>(text[j]));
      j++;
    }
    // Runs such as "-" or "e" hold no digit and are dropped. Signs do not split a run, so "1-2" is
    // one span.
    if (digit) spans.emplace_back(i, j);
    i = j;
  }
  return spans;
}

// Spans of the words: runs of characters that are not white space or tree punctuation.
std::vector<std::pair<size_t, size_t>> word_spans(const std::string& text) {
  // With '=' as a break, "kappa=2" gives the words "kappa" and "2". Square brackets and '#' are
  // not breaks and stay inside words.
  auto breaks = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == ',' ||
           c == ':' || c == ';' || c == '=';
  };
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < text.size();) {
    if (breaks(text[i])) {
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !breaks(text[j])) j++;
    spans.emplace_back(i, j);
    i = j;
  }
  return spans;
}

}  // namespace

std::uint64_t FuzzRandom::next() {
  // Unsigned overflow wraps modulo 2^64 by the language rules, which keeps the sequence the same
  // on every platform.
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int FuzzRandom::below(int n) {
  // For n <= 0 nothing is drawn and the state stays where it was. Otherwise the remainder is below
  // n, so it fits an int.
  return n <= 0 ? 0 : static_cast<int>(next() % static_cast<std::uint64_t>(n));
}

const std::vector<std::string>& awkward_numbers() {
  return kAwkwardNumbers;
}

std::string mutate_bytes(std::string text, FuzzRandom& r) {
  // Byte and position are drawn before the case is chosen, even when that case ignores them.
  // Separate statements also fix the order of the draws.
  const char byte = kBytes[static_cast<size_t>(r.below(static_cast<int>(kBytes.size())))];
  const size_t at = text.empty() ? 0 : static_cast<size_t>(r.below(static_cast<int>(text.size())));
  switch (r.below(4)) {
    case 0:
      // Empty text has no byte to replace, so control falls through to the insertion, with at
      // equal to 0.
      if (!text.empty()) {
        text[at] = byte;
        break;
      }
      [[fallthrough]];
    case 1:
      text.insert(at, 1, byte);
      break;
    case 2:
      // Removes one to eight bytes; erase stops at the end of the text when fewer remain.
      if (!text.empty()) text.erase(at, 1 + static_cast<size_t>(r.below(8)));
      break;
    default: {
      // at never exceeds the size, so the subtraction cannot wrap. Near the end the repeated piece
      // is shorter than drawn, and for empty text it is empty.
      const size_t n = std::min(text.size() - at, static_cast<size_t>(1 + r.below(16)));
      text.insert(at, text.substr(at, n));
      break;
    }
  }
  return text;
}

std::string mutate_lines(std::string text, FuzzRandom& r) {
  std::vector<std::string> lines = split_lines(text);
  if (lines.empty()) return "\n";
  const size_t i = static_cast<size_t>(r.below(static_cast<int>(lines.size())));
  // j may equal i, in which case the swap below changes nothing.
  const size_t j = static_cast<size_t>(r.below(static_cast<int>(lines.size())));
  switch (r.below(5)) {
    case 0:
      lines.erase(lines.begin() + static_cast<long>(i));
      break;
    case 1:
      lines.insert(lines.begin() + static_cast<long>(i), lines[j]);
      break;
    case 2:
      // A last line without a newline runs into its new neighbour when moved up: "a\nb" becomes
      // "ba\n".
      std::swap(lines[i], lines[j]);
      break;
    case 3:
      // Keeps the i lines before the chosen one, so i = 0 leaves an empty text.
      lines.resize(i);  // the file ends early
      break;
    default:
      lines.insert(lines.begin() + static_cast<long>(i), "\n");
      break;
  }
  return join(lines);
}

std::string mutate_numbers(std::string text, FuzzRandom& r) {
  const auto spans = number_spans(text);
  // Without a number to replace, a byte mutation is made instead, so the call still does
  // something.
  if (spans.empty()) return mutate_bytes(std::move(text), r);
  const auto [start, end] = spans[static_cast<size_t>(r.below(static_cast<int>(spans.size())))];
  text.replace(start, end - start, r.pick(kAwkwardNumbers));
  return text;
}

std::string mutate_words(std::string text, FuzzRandom& r) {
  const auto spans = word_spans(text);
  if (spans.empty()) return mutate_bytes(std::move(text), r);
  const auto [start, end] = spans[static_cast<size_t>(r.below(static_cast<int>(spans.size())))];
  std::string word;
  if (r.chance(50)) {
    const auto [s2, e2] = spans[static_cast<size_t>(r.below(static_cast<int>(spans.size())))];
    // The word is copied out before the replacement shifts the text. Both draws can hit the same
    // span, which leaves the text unchanged.
    word = text.substr(s2, e2 - s2);
  } else {
    word = r.pick(kAwkwardWords);
  }
  text.replace(start, end - start, word);
  return text;
}

std::string mutate_options(std::string text, FuzzRandom& r) {
  std::vector<std::string> lines = split_lines(text);
  const OptionValues& option =
      kOptions[static_cast<size_t>(r.below(static_cast<int>(kOptions.size())))];
  const std::string key = option.keyword;
  // Lines whose first word is this keyword.
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); i++) {
    size_t p = lines[i].find_first_not_of(" \t");
    // A match at p guarantees that the line reaches p + key.size(), so the index below is in
    // range. Needing white space or the line's end after the key keeps a longer word that starts
    // with it from matching.
    if (p != std::string::npos && lines[i].compare(p, key.size(), key) == 0 &&
        (p + key.size() == lines[i].size() ||
         std::isspace(static_cast<unsigned char>(lines[i][p + key.size()]))))
      found.push_back(i);
  }
  // The last matching line is the one dropped; earlier lines with the same keyword stay.
  if (!found.empty() && r.chance(15)) {
    lines.erase(lines.begin() + static_cast<long>(found.back()));
    return join(lines);
  }
  const bool file_name = key == "seqfile" || key == "outfile" || key == "treefile";
  // File options take only listed names. Others take a listed value 60 percent of the time and an
  // awkward number otherwise.
  const std::string value =
      (file_name || r.chance(60)) ? r.pick(option.plausible) : r.pick(kAwkwardNumbers);
  const std::string line = key + " = " + value + "\n";
  // A missing option is always appended. A present one is appended as a duplicate 20 percent of
  // the time, and otherwise its last line is overwritten.
  if (found.empty() || r.chance(20))
    lines.push_back(line);  // a later line wins
  else
    lines[found.back()] = line;
  return join(lines);
}

std::string mutate_many_options(std::string text, FuzzRandom& r) {
  // Options after the three file names only: the run stays in its folder and finds its files.
  for (int i = 0, n = 2 + r.below(4); i < n; i++) {
    // Adding 3 to a draw below size - 3 gives indexes from 3 to the last entry. Draws are
    // independent, so one keyword can be written twice with different values.
    const OptionValues& option =
        kOptions[static_cast<size_t>(3 + r.below(static_cast<int>(kOptions.size()) - 3))];
    // Without this newline the first added option would join an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += std::string(option.keyword) + " = " + r.pick(option.plausible) + "\n";
  }
  return text;
}

std::string mutate_composition(std::string text, FuzzRandom& r) {
  static const char* const kMaps[] = {"TCTC", "AGAG", "TTTT", "CCCC", "AAAA", "GGGG", "TCCT"};
  // One map serves the whole file. Its characters stand in the order T, C, A, G, so "AGAG" turns T
  // into A and C into G and keeps A and G, leaving purines only.
  const char* to = kMaps[r.below(7)];  // what T, C, A, G become
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) {
    // The sites of a line: after a name and two blanks, or the whole line when it holds sites
    // only (next lines of a sequence, interleaved blocks).
    size_t from = line.find("  ");
    from = from == std::string::npos ? 0 : from;
    size_t bases = 0, letters = 0;
    for (size_t i = from; i < line.size(); i++) {
      if (std::isalpha(static_cast<unsigned char>(line[i]))) letters++;
      if (std::string_view("TCAG").find(line[i]) != std::string_view::npos) bases++;
    }
    // Skips lines with fewer than four letters or less than 80 percent bases, in whole numbers: 8
    // bases of 10 letters pass (80 < 80 is false), 7 do not. Lines of counts hold no letters and
    // stay as they are.
    if (letters < 4 || bases * 10 < letters * 8) continue;
    for (size_t i = from; i < line.size(); i++) {
      const size_t k = std::string_view("TCAG").find(line[i]);
      // Only capital T, C, A and G are mapped; gaps, blanks and other letters keep their place, so
      // the line length does not change.
      if (k != std::string_view::npos) line[i] = to[k];
    }
  }
  return join(lines);
}

std::string mutate(const std::string& text, FileKind kind, FuzzRandom& r, Mutation* applied) {
  // The control file is mostly mutated option by option: byte noise there mostly yields
  // "unknown option" and tests little else.
  Mutation m;
  // A single roll decides everything. For an alignment, rolls below 15 are taken by composition,
  // which leaves 15 to 39 for numbers: 25 percent instead of the 40 percent that trees get.
  const int roll = r.below(100);
  if (kind == FileKind::kControl)
    m = roll < 45   ? Mutation::kOption
        : roll < 60 ? Mutation::kOptions
        : roll < 75 ? Mutation::kNumber
        : roll < 85 ? Mutation::kLine
        : roll < 93 ? Mutation::kWord
                    : Mutation::kByte;
  else if (kind == FileKind::kAlignment && roll < 15)
    m = Mutation::kComposition;
  else
    m = roll < 40   ? Mutation::kNumber
        : roll < 60 ? Mutation::kByte
        : roll < 80 ? Mutation::kWord
                    : Mutation::kLine;
  // Records the kind chosen, not the effect: a number or word mutation that falls back to bytes is
  // still reported under its own kind. A null pointer means the caller does not want it.
  if (applied) *applied = m;
  switch (m) {
    case Mutation::kByte:
      return mutate_bytes(text, r);
    case Mutation::kLine:
      return mutate_lines(text, r);
    case Mutation::kNumber:
      return mutate_numbers(text, r);
    case Mutation::kWord:
      return mutate_words(text, r);
    case Mutation::kOption:
      return mutate_options(text, r);
    case Mutation::kOptions:
      return mutate_many_options(text, r);
    case Mutation::kComposition:
      return mutate_composition(text, r);
  }
  return text;
}

}  // namespace tavlik::fuzz
