#include "data/sequence_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/allocation.h"
#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "base/text_input.h"
#include "data/alignment_print.h"
#include "data/nucleotide_code.h"

namespace tavlik {

namespace {

constexpr long long kMinLineBuffer = 10000;
constexpr long long kNexusLineBuffer = 1000;  // lines of 999 characters
constexpr int kReserveSites = 1 << 16;        // first reservation; sequences grow as read

bool is_alnum(int c) {
  return c != EOF && std::isalnum(static_cast<unsigned char>(c));
}
bool is_alpha(int c) {
  return c != EOF && std::isalpha(static_cast<unsigned char>(c));
}
bool is_digit(int c) {
  return c != EOF && std::isdigit(static_cast<unsigned char>(c));
}
bool is_space(int c) {
  return c != EOF && std::isspace(static_cast<unsigned char>(c));
}
char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Reads one piece of a line as a line buffer of `size` characters would hold it: at most
// size - 1 characters, ending after a newline. False at end of file with nothing read.
bool read_piece(std::FILE* f, long long size, std::string& line) {
  return memory_or_stop("oom line", [&] {
    return read_text_line(f, line, static_cast<size_t>(size - 1), LongLine::kPieces);
  });
}

// A whole line, read piece by piece: an interleaved block has one line per sequence, so a line
// longer than a piece must not count as the next sequence's line.
bool read_whole_line(std::FILE* f, long long size, std::string& line) {
  if (!read_piece(f, size, line)) return false;
  std::string piece;
  while (!line.empty() && line.back() != '\n' && read_piece(f, size, piece)) line += piece;
  return true;
}

// An integer after white space; beyond the int range it saturates (the callers' range checks
// then refuse it). False when no digit follows.
bool read_integer(std::FILE* f, int& value) {
  return scan_int(f, value) != NumberRead::kNone;
}

// The same at `pos` of `text`.
bool parse_int_at(const std::string& text, size_t pos, int& value) {
  return parse_int(text, pos, value) != NumberRead::kNone;
}

// The name at `pos`: the text up to the first two consecutive blanks, or the first 30 characters
// when there is no such pair or it lies 30 or more characters away; trailing white space removed.
// Returns the position just after the name. `cut` becomes true when the name was cut at 30
// characters in the middle of a word.
size_t take_name(const std::string& line, size_t pos, std::string& name, bool& cut) {
  const size_t pair = line.find("  ", pos);
  size_t len;
  if (pair == std::string::npos || pair - pos >= static_cast<size_t>(kMaxNameLength))
    len = std::min(static_cast<size_t>(kMaxNameLength), line.size() - pos);
  else
    len = pair - pos;
  name = line.substr(pos, len);
  cut = len == static_cast<size_t>(kMaxNameLength) && pos + len < line.size() &&
        !is_space(static_cast<unsigned char>(line[pos + len])) &&
        !is_space(static_cast<unsigned char>(line[pos + len - 1]));
  while (!name.empty() && is_space(static_cast<unsigned char>(name.back()))) name.pop_back();
  return pos + len;
}

// The text a name was cut from at `pos`: its 30 characters and the rest of the word they end in
// (at most 60 characters in all).
std::string whole_word(const std::string& line, size_t pos) {
  constexpr size_t kShown = 60;
  size_t end = std::min(line.size(), pos + static_cast<size_t>(kMaxNameLength));
  while (end < line.size() && end - pos < kShown &&
         !is_space(static_cast<unsigned char>(line[end])))
    end++;
  std::string word = line.substr(pos, end - pos);
  if (end - pos == kShown && end < line.size() && !is_space(static_cast<unsigned char>(line[end])))
    word += "...";
  return word;
}

// A console that keeps what is shown in a temporary file, to be shown later or dropped: a reading
// that may be tried again in another layout shows nothing until it is known to stand.
class HeldConsole {
 public:
  explicit HeldConsole(const Console& real) : file_(std::tmpfile()), console_(real) {
    if (file_) console_.out = file_.get();
  }
  bool holding() const { return static_cast<bool>(file_); }
  const Console& console() const { return console_; }
  std::string text() const {
    std::string t;
    if (!file_) return t;
    std::FILE* f = file_.get();
    std::fflush(f);
    std::rewind(f);
    for (int c; (c = std::getc(f)) != EOF;) t.push_back(static_cast<char>(c));
    return t;
  }

 private:
  FileHandle file_;
  Console console_;
};

// One line out of what a failed reading showed (its progress lines left out) and its message, for
// the line that tells what a layout ran into.
std::string failure_summary(const std::string& shown, const ProgramExit& e) {
  std::string one;
  auto add = [&](const std::string& piece) {
    std::string t;
    for (char c : piece)
      if (c != '\a' && c != '\r') t.push_back(c);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (t.empty()) return;
    if (!one.empty()) one += ' ';
    one += t;
  };
  size_t start = 0;
  while (start < shown.size()) {
    size_t end = shown.find('\n', start);
    if (end == std::string::npos) end = shown.size();
    const std::string piece = shown.substr(start, end - start);
    if (piece.rfind("Reading seq #", 0) != 0 && piece != "Sequential format.." &&
        piece != "Interlaved format..")
      add(piece);
    start = end + 1;
  }
  if (!e.message().empty()) {
    if (!one.empty()) one += ':';
    add(e.message());
  }
  return one;
}

// What a byte of a sequence line is: a site character to store (its upper-case form), a dot, a
// letter outside the alphabet, the end-of-file code 255, or anything else (skipped).
enum class SiteByte : unsigned char { kSkip, kStore, kDot, kBadLetter, kEnd };

struct SiteByteTable {
  std::array<SiteByte, 256> kind{};
  std::array<char, 256> upper{};
  SiteByteTable() {
    for (int u = 0; u < 256; u++) {
      const char c = static_cast<char>(std::toupper(u));
      upper[u] = c;
      if (u == 255)
        kind[u] = SiteByte::kEnd;
      else if (c == '.')
        kind[u] = SiteByte::kDot;
      else if (nuc_alphabet_index(c) >= 0)
        kind[u] = SiteByte::kStore;
      else if (std::isalpha(u))
        kind[u] = SiteByte::kBadLetter;
      else
        kind[u] = SiteByte::kSkip;
    }
  }
};

const SiteByteTable& site_bytes() {
  static const SiteByteTable table;
  return table;
}

// What ends a run of stored sites.
enum class SiteStop { kDone, kDot, kBadLetter, kEnd };

// Stores the site characters of line[p..] (upper case) in seq until it holds ls sites or the
// line is used up (kDone); stops with p at a dot, a letter outside the alphabet or the end-of-file
// byte, which the caller deals with.
SiteStop store_sites(const std::string& line, size_t& p, std::string& seq, int ls) {
  const SiteByteTable& bytes = site_bytes();
  for (; p < line.size() && static_cast<int>(seq.size()) < ls; p++) {
    const unsigned char u = static_cast<unsigned char>(line[p]);
    switch (bytes.kind[u]) {
      case SiteByte::kSkip:
        continue;
      case SiteByte::kStore:
        seq.push_back(bytes.upper[u]);
        continue;
      case SiteByte::kDot:
        return SiteStop::kDot;
      case SiteByte::kBadLetter:
        return SiteStop::kBadLetter;
      case SiteByte::kEnd:
        return SiteStop::kEnd;
    }
  }
  return SiteStop::kDone;
}

// What a gene line holds, for the line after a message about it.
constexpr const char* kGeneLineForm =
    "a G on the header line is followed by a gene line: G, the number of genes, then the gene "
    "lengths (as \"G 2 300 500\") or, on the lines after it, a gene mark for every site";

// What the readers of whole sequences (sequential and FASTA) do where store_sites stopped in
// sequence j at character c: a dot copies the first sequence's site; a letter outside the
// alphabet and the end-of-file byte end the run.
void sequential_stop(SiteStop stop, char c, std::vector<std::string>& seqs, int j,
                     const Console& console) {
  std::string& seq = seqs[static_cast<size_t>(j)];
  switch (stop) {
    case SiteStop::kDot:
      if (j == 0) FatalError("err: . in 1st seq.?");
      if (seqs[0].size() <= seq.size())
        FatalError(format_text("err: . at site %d seq %d has no site of the 1st seq to copy",
                               static_cast<int>(seq.size()) + 1, j + 1));
      seq.push_back(seqs[0][seq.size()]);
      return;
    case SiteStop::kBadLetter:
      std::fprintf(console.out, "\nerr: %c at %d seq %d.", upper(c),
                   static_cast<int>(seq.size()) + 1, j + 1);
      exit_after_message(-1);
    default:
      FatalError("err: EOF?");
  }
}

// How the sites are given to genes.
enum class GeneLayout { kOne, kCodon, kLengths, kMarks };

struct Reader {
  Reader(RunOptions& c, SequenceData& d, const Console& con, std::FILE* out, std::FILE* in)
      : com(c), data(d), console(con), fout(out), f(in) {}
  RunOptions& com;
  SequenceData& data;
  Console console;  // where the reading shows its lines (held while a layout is on trial)
  std::FILE* fout;
  std::FILE* f;
  long long lline = kMinLineBuffer;
  std::string line;
  bool interleaved = false;
  bool layout_given = false;  // an I or S on the header line
  GeneLayout layout = GeneLayout::kOne;
  std::vector<int> marks;  // gene of each site, per-site marks
  int long_name_seq = -1;  // first sequence whose name was cut at 30 characters mid-word
  std::string long_name;   // the word that name was cut from

  void format_letters(int& n_gene_lines, bool& codon);
  void gene_line(bool codon);
  void name_at(const std::string& text, size_t& p, int j);
  void sequential();
  void interleaved_blocks();
  void layout_by_trial();
  void fasta();
  void assign_genes();
  void add_long_name_detail(ProgramExit& e) const;
  void clear_sequences();
};

// Takes sequence j's name from text[p..] and moves p past it.
void Reader::name_at(const std::string& text, size_t& p, int j) {
  bool cut = false;
  const size_t start = p;
  p = take_name(text, p, data.seq_names[j], cut);
  if (cut && long_name_seq < 0) {
    long_name_seq = j;
    long_name = whole_word(text, start);
  }
  if (com.noisy > 1)
    std::fprintf(console.out, "Reading seq #%2d: %s\n", j + 1, data.seq_names[j].c_str());
}

void Reader::add_long_name_detail(ProgramExit& e) const {
  if (long_name_seq < 0) return;
  e.add_detail(format_text(
      "the name of seq %d (\"%s\") is longer than %d characters: a name keeps "
      "its first %d characters and what follows it is read as sites; "
      "shorten it to %d characters or fewer, followed by two blanks",
      long_name_seq + 1, long_name.c_str(), kMaxNameLength, kMaxNameLength, kMaxNameLength));
}

void Reader::clear_sequences() {
  for (auto& s : data.seqs) s.clear();
  for (auto& n : data.seq_names) n.clear();
  long_name_seq = -1;
  long_name.clear();
}

void Reader::format_letters(int& n_gene_lines, bool& codon) {
  if (!read_piece(f, lline, line)) FatalError("err ReadSeq: first line");
  for (char ch : line) {
    if (!is_alnum(static_cast<unsigned char>(ch))) continue;
    switch (const char c = upper(ch)) {
      case 'I':
        interleaved = true;
        layout_given = true;
        break;
      case 'S':
        interleaved = false;
        layout_given = true;
        break;
      case 'G':
        n_gene_lines++;
        break;
      case 'C':
        codon = true;
        break;
      default:
        std::fprintf(console.out, "\nBad option %c\n", c);
        exit_after_message(-1, format_text("after the numbers of sequences and sites the header "
                                           "line may hold only the letters I (interleaved), S "
                                           "(sequential), G (a gene line follows) and C (codon "
                                           "positions as genes), not %c",
                                           c));
    }
  }
}

void Reader::gene_line(bool codon) {
  int c;
  do c = std::getc(f);
  while (c != EOF && !is_alnum(c));
  if (c == EOF) FatalError("EOF at gene line");
  if (std::toupper(c) != 'G') {
    std::fprintf(console.out, "..Bad option %c\n", c);
    exit_after_message(-1, kGeneLineForm);
  }
  if (codon) FatalError("incorrect option format, use GC?\n");
  int ngene = 0;
  if (!read_integer(f, ngene)) FatalError("expecting #gene here..", kGeneLineForm);
  if (ngene > kMaxGenes && ngene > data.ls)
    FatalError("raise NGENE?",
               format_text("the gene line gives %d genes for %d sites: up to %d genes, or as many "
                           "genes as there are sites, are accepted",
                           ngene, data.ls, kMaxGenes));
  if (ngene < 1) FatalError(format_text("bad number of genes %d", ngene));
  data.ngene = ngene;
  memory_or_stop("oom zpf", [&] {
    size_gene_tables(data);
    size_gene_rates(com, ngene);
  });
  if (com.fix_rgene) {
    std::fprintf(console.out, "reading rates for genes from the seq. file, correct?");
    for (int g = 0; g < ngene; g++) {
      double& rate = com.gene_rate[g];
      if (std::fscanf(f, "%lf", &rate) != 1) FatalError("err: fix_rgene?");
      if (!(rate > 0 && rate <= kMaxFixedValue))
        FatalError(
            format_text("rate %g of gene %d on the gene line out of range: a positive "
                        "number up to %g accepted",
                        rate, g + 1, kMaxFixedValue));
    }
  }
  read_piece(f, lline, line);
  if (!is_blank_line(line)) {
    // Gene lengths: first from the rest of this line, then from the following text.
    int got = 0;
    size_t pos = 0;
    while (got < ngene) {
      while (pos < line.size() && !is_alnum(static_cast<unsigned char>(line[pos]))) pos++;
      if (!parse_int_at(line, pos, data.lgene[got])) break;
      while (pos < line.size() && is_digit(static_cast<unsigned char>(line[pos]))) pos++;
      got++;
    }
    for (; got < ngene; got++)
      if (!read_integer(f, data.lgene[got])) FatalError("EOF at lgene");
    long long sum = 0;
    bool negative = false;
    for (int g = 0; g < ngene; g++) {
      sum += data.lgene[g];
      negative |= data.lgene[g] < 0;
    }
    if (sum != data.ls || negative) {
      std::fprintf(console.out, "\n");
      for (int g = 0; g < ngene; g++) std::fprintf(console.out, "%6d", data.lgene[g]);
      if (sum != data.ls) std::fprintf(console.out, "\n%6d != %lld", data.ls, sum);
      FatalError("ls for genes",
                 format_text("the %d gene lengths on the gene line add up to %lld; they must be "
                             "whole numbers of 0 or more adding up to the %d sites of the header",
                             ngene, sum, data.ls));
    }
    layout = GeneLayout::kLengths;
    return;
  }
  // A gene mark per site: single digits below 10 genes, integers otherwise.
  marks.clear();
  marks.reserve(std::min(data.ls, kReserveSites));
  for (int h = 0; h < data.ls; h++) {
    const auto marks_short = [&] {
      FatalError("err: option lines",
                 format_text("the gene marks give %d sites of the %d of the header: one mark per "
                             "site is expected%s",
                             h, data.ls,
                             ngene < 10 ? " (single digits; the sequences' letters are skipped "
                                          "while looking for the next)"
                                        : ", integers between blanks"));
    };
    int mark = 0;
    if (ngene < 10) {
      do c = std::getc(f);
      while (c != EOF && !is_digit(c));
      if (c == EOF) marks_short();
      mark = c - '0';
    } else if (!read_integer(f, mark)) {
      marks_short();
    }
    if (mark < 1 || mark > ngene) {
      std::fprintf(console.out, "\ngene mark %d at %d?\n", mark, h + 1);
      exit_after_message(
          -1, format_text("the gene line gives %d genes: the marks of the sites "
                          "are 1 to %d, one per site%s",
                          ngene, ngene, ngene < 10 ? " (single digits)" : ", between blanks"));
    }
    marks.push_back(mark - 1);
  }
  if (!read_piece(f, lline, line)) FatalError("err: option lines");
  layout = GeneLayout::kMarks;
}

void Reader::sequential() {
  const int ns = data.ns, ls = data.ls;
  for (int j = 0; j < ns; j++) {
    if (!read_piece(f, lline, line)) FatalError("err: EOF?");
    if (is_blank_line(line)) {
      if (!read_piece(f, lline, line)) FatalError("err: EOF");
      if (!has_site_chars(line)) {
        std::fprintf(console.out, "err: empty line (seq %d)\n", j + 1);
        exit_after_message(-1);
      }
    }
    size_t p = 0;
    if (line[0] == '=' || line[0] == '>') p++;
    while (p < line.size() && is_space(static_cast<unsigned char>(line[p]))) p++;
    name_at(line, p, j);
    std::string& seq = data.seqs[j];
    for (;;) {
      for (SiteStop stop; (stop = store_sites(line, p, seq, ls)) != SiteStop::kDone; p++)
        sequential_stop(stop, line[p], data.seqs, j, console);
      if (static_cast<int>(seq.size()) == ls) break;
      if (!read_piece(f, lline, line)) {
        std::fprintf(console.out, "\nEOF at site %d, seq %d\n", static_cast<int>(seq.size()) + 1,
                     j + 1);
        exit_after_message(-1);
      }
      p = 0;
    }
  }
}

void Reader::interleaved_blocks() {
  const int ns = data.ns, ls = data.ls;
  auto done = [&] {
    for (int j = 0; j < ns; j++)
      if (static_cast<int>(data.seqs[j].size()) < ls) return false;
    return true;
  };
  for (int block = 0; !done(); block++) {
    for (int j = 0; j < ns; j++) {
      std::string& seq = data.seqs[j];
      auto site = [&] { return static_cast<int>(seq.size()) + 1; };
      for (bool skipping = true; skipping;) {
        if (!read_whole_line(f, lline, line)) {
          std::fprintf(console.out, "\nerr reading site %d, seq %d group %d", site(), j + 1,
                       block + 1);
          FatalError("err: EOF?");
        }
        skipping = !has_site_chars(line);
        if (skipping && j > 0) {
          std::fprintf(console.out, "\n%d, seq %d group %d", site(), j + 1, block + 1);
          FatalError("err: empty line.");
        }
      }
      size_t p = 0;
      if (block == 0) name_at(line, p, j);
      for (SiteStop stop; (stop = store_sites(line, p, seq, ls)) != SiteStop::kDone; p++) {
        switch (stop) {
          case SiteStop::kDot:
            if (j == 0) {
              std::fprintf(console.out, "err: . in 1st seq, group %d.\n", block + 1);
              exit_after_message(-1);
            }
            // Lines of the first sequence may be shorter than this one's: a dot needs a site to
            // copy.
            if (data.seqs[0].size() <= seq.size())
              FatalError(format_text(
                  "err: . at site %d seq %d group %d has no site of the 1st seq to copy", site(),
                  j + 1, block + 1));
            seq.push_back(data.seqs[0][seq.size()]);
            break;
          case SiteStop::kBadLetter:
            std::fprintf(console.out, "\nerr:%c at %d seq %d block %d.", upper(line[p]), site(),
                         j + 1, block + 1);
            exit_after_message(-1);
          default:
            FatalError("err: EOF");
        }
      }
    }
  }
}

void Reader::assign_genes() {
  const int ls = data.ls;
  data.site_pattern.assign(ls, 0);
  data.pattern_weight.assign(ls, 0.0);
  switch (layout) {
    case GeneLayout::kOne:
      break;
    case GeneLayout::kCodon:
      for (int h = 0; h < ls; h++) data.site_pattern[h] = h % 3;
      break;
    case GeneLayout::kLengths: {
      int h = 0;
      for (int g = 0; g < data.ngene; g++)
        for (int k = 0; k < data.lgene[g]; k++) data.site_pattern[h++] = g;
      break;
    }
    case GeneLayout::kMarks:
      std::copy(marks.begin(), marks.end(), data.site_pattern.begin());
      break;
  }
}

// Runs `body`; a failure coming out of it gets the line about a cut name, when there was one.
template <class Body>
void with_detail_of_long_names(Reader& r, Body&& body) {
  try {
    body();
  } catch (ProgramExit& e) {
    r.add_long_name_detail(e);
    throw;
  }
}

// Reads the sites in the layout of `interleaved`, showing the layout when noisy.
void read_in_layout(Reader& r) {
  if (r.com.noisy)
    std::fprintf(r.console.out,
                 r.interleaved ? "\nInterlaved format..\n" : "\nSequential format..\n");
  r.interleaved ? r.interleaved_blocks() : r.sequential();
}

void Reader::layout_by_trial() {
  const long start = std::ftell(f);
  const Console shown = console;
  HeldConsole as_sequential(shown), as_interleaved(shown);
  if (start < 0 || !as_sequential.holding() || !as_interleaved.holding()) {
    read_in_layout(*this);  // no way back to try the other layout
    return;
  }
  // One layout on trial: what it shows is held, its failure kept.
  struct Restore {
    Reader& r;
    Console c;
    ~Restore() { r.console = c; }
  };
  auto attempt = [&](bool in_blocks, const HeldConsole& held) -> std::optional<ProgramExit> {
    Restore restore{*this, shown};
    console = held.console();
    interleaved = in_blocks;
    try {
      read_in_layout(*this);
    } catch (const ProgramExit& e) {
      return e;
    }
    return std::nullopt;
  };
  std::optional<ProgramExit> sequential_failure = attempt(false, as_sequential);
  if (!sequential_failure) {
    std::fputs(as_sequential.text().c_str(), shown.out);
    return;
  }
  const int seq_long_name = long_name_seq;
  const std::string seq_long_word = long_name;
  clear_sequences();
  std::clearerr(f);
  std::optional<ProgramExit> interleaved_failure;
  if (std::fseek(f, start, SEEK_SET) == 0) {
    interleaved_failure = attempt(true, as_interleaved);
    if (!interleaved_failure) {
      std::fprintf(shown.out,
                   "\nThe header has no layout letter and the sites do not read one sequence "
                   "after another (%s): read as interleaved.\n",
                   failure_summary(as_sequential.text(), *sequential_failure).c_str());
      std::fputs(as_interleaved.text().c_str(), shown.out);
      return;
    }
  }
  // Neither layout reads: the sequential reading's failure, as it would have been shown.
  interleaved = false;
  long_name_seq = seq_long_name;
  long_name = seq_long_word;
  std::fputs(as_sequential.text().c_str(), shown.out);
  ProgramExit e = *sequential_failure;
  add_long_name_detail(e);
  e.add_detail(format_text(
      "%s reads neither in the sequential layout (above) nor in the interleaved one (%s); both "
      "were tried because the header line has no layout letter (I or S)",
      com.seqfile.empty() ? "the sequence file" : com.seqfile.c_str(),
      interleaved_failure ? failure_summary(as_interleaved.text(), *interleaved_failure).c_str()
                          : "the file cannot be read again"));
  throw e;
}

void Reader::fasta() {
  // Lines are read in pieces of this size; a ">" starts a name only at the start of a line.
  constexpr long long kFastaPiece = 1 << 16;
  if (com.noisy) std::fprintf(console.out, "\nFASTA format..\n");
  auto& names = data.seq_names;
  auto& seqs = data.seqs;
  names.clear();
  seqs.clear();
  bool line_start = true, in_name_line = false;
  constexpr int kNoLimit = std::numeric_limits<int>::max();
  while (read_piece(f, kFastaPiece, line)) {
    const bool starts_line = line_start;
    line_start = line.back() == '\n';
    size_t p = 0;
    if (starts_line) {
      in_name_line = false;
      while (p < line.size() && is_space(static_cast<unsigned char>(line[p])) && line[p] != '\n')
        p++;
      if (p < line.size() && line[p] == '>') {
        const int j = static_cast<int>(names.size());
        names.emplace_back();
        seqs.emplace_back();
        p++;
        while (p < line.size() && is_space(static_cast<unsigned char>(line[p]))) p++;
        name_at(line, p, j);
        in_name_line = true;  // the rest of a name line is its description
      }
    }
    if (in_name_line) continue;
    const int j = static_cast<int>(seqs.size()) - 1;
    std::string& seq = seqs[j];
    for (SiteStop stop; (stop = store_sites(line, p, seq, kNoLimit)) != SiteStop::kDone; p++)
      sequential_stop(stop, line[p], seqs, j, console);
  }
  const int ns = static_cast<int>(seqs.size());
  const size_t ls = seqs[0].size();
  for (int j = 0; j < ns; j++) {
    if (seqs[j].empty())
      FatalError(format_text("FASTA: seq %d (%s) has no sites", j + 1, names[j].c_str()));
    if (seqs[j].size() != ls)
      FatalError(format_text("FASTA: seq %d (%s) has %zu sites, seq 1 (%s) has %zu", j + 1,
                             names[j].c_str(), seqs[j].size(), names[0].c_str(), ls),
                 "the sequences of an alignment have the same number of sites, gaps included");
  }
  if (ls > static_cast<size_t>(kNoLimit) - 1) FatalError("FASTA: sequences too long");
  data.ns = ns;
  data.ls = static_cast<int>(ls);
  data.lgene[0] = data.ls;
  if (com.noisy) std::fprintf(console.out, "\nns = %d  \tls = %d\n", ns, data.ls);
}

// Refuses a number of sequences whose pairwise distances alone would not fit in memory.
void check_sequence_count(int ns) {
  const double have = usable_memory_bytes();
  const double pairs = static_cast<double>(ns) * (ns - 1.0) / 2;
  const double need = pairs * (sizeof(double) + sizeof(int));
  if (have > 0 && need > have)
    FatalError("too many sequences.. raise NS?",
               format_text("%d sequences have %.0f pairs: their distances alone need %s of "
                           "memory, more than the %s this machine has",
                           ns, pairs, memory_text(need).c_str(), memory_text(have).c_str()));
}

// A sequence file that is read first character: ">" for FASTA.
bool starts_fasta(std::FILE* f) {
  int c;
  do c = std::getc(f);
  while (is_space(c));
  if (c != EOF) std::ungetc(c, f);
  return c == '>';
}

int read_seq(RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout,
             std::FILE* fseq) {
  if (com.noisy > 8) print_ambiguity_table(console.out);
  Reader r(com, data, console, fout, fseq);
  data.site_pattern.clear();
  data.pattern_weight.clear();
  data.npatt = 0;
  size_gene_rates(com, 1);
  com.gene_rate[0] = 1;
  data.ngene = 1;
  size_gene_tables(data);

  if (starts_fasta(fseq)) {
    r.fasta();
    check_sequence_count(data.ns);
  } else {
    int ns = 0, ls = 0;
    bool nexus = false;
    if (!read_integer(fseq, ns) || !read_integer(fseq, ls)) {
      ReadNexusHeader(fseq, console, ns, ls, com.seqfile);
      nexus = true;
    }
    check_sequence_count(ns);
    if (ns < 1 || ls < 1)
      FatalError(format_text("bad numbers of sequences (%d) or sites (%d)", ns, ls));
    if (com.noisy) std::fprintf(console.out, "\nns = %d  \tls = %d\n", ns, ls);

    data.ns = ns;
    data.ls = ls;
    data.seq_names.assign(ns, std::string());
    data.seqs.assign(ns, std::string());
    for (auto& s : data.seqs) s.reserve(std::min(ls, kReserveSites));
    data.lgene[0] = ls;
    r.lline = std::max(2LL * ls + 80, kMinLineBuffer);

    if (!nexus) {
      int n_gene_lines = 0;
      bool codon = false;
      r.format_letters(n_gene_lines, codon);
      if (codon) {
        if (ls % 3 != 0 || n_gene_lines < 1)
          FatalError("option C?",
                     ls % 3 != 0 ? format_text("C (codon positions as three genes) needs a "
                                               "number of sites that is a multiple of 3, not %d",
                                               ls)
                                 : format_text("C (codon positions as three genes) comes with "
                                               "G, as in \"%d %d GC\"",
                                               ns, ls));
        // Fixed rates are read from a gene line, and C takes the place of that line: the rates
        // of the three positions would never be read and stay 0.
        if (com.fix_rgene)
          FatalError(
              "err: fix_rgene?",
              "fix_rgene = 1 reads the genes' rates from a gene line, and C (codon positions "
              "as three genes) takes the place of that line: set fix_rgene = 0 to estimate "
              "the rates of the three positions");
        data.ngene = 3;
        size_gene_tables(data);
        size_gene_rates(com, 3);
        for (int g = 0; g < 3; g++) data.lgene[g] = ls / 3;
        com.coding = 1;
        r.layout = GeneLayout::kCodon;
        n_gene_lines--;
      }
      for (int k = 0; k < n_gene_lines; k++) r.gene_line(codon);
    }

    if (!nexus && !r.layout_given) {
      r.layout_by_trial();
    } else {
      with_detail_of_long_names(r, [&] { read_in_layout(r); });
    }
  }
  const int ns = data.ns;
  r.assign_genes();
  bool clean = true;
  for (const auto& s : data.seqs)
    clean = clean && std::all_of(s.begin(), s.end(), [](char c) { return is_tcag(c); });
  if (clean) {
    com.cleandata = 1;
  } else if (com.cleandata == 1) {
    if (com.noisy)
      std::fprintf(console.out, "\nSites with gaps or missing data will be removed.\n");
    if (fout) {
      std::fprintf(fout, "\nBefore deleting alignment gaps. %d sites\n", data.ls);
      PrintAlignment(fout, data.seq_names, data.seqs, ns, data.ls, data.ls, 10, false);
    }
    RemoveIndel(com, data, console);
    if (data.ls == 0) FatalError("no sites left after removing gaps and ambiguities");
    if (fout) std::fprintf(fout, "\nAfter deleting gaps. %d sites\n", data.ls);
  }
  if (fout) PrintAlignment(fout, data.seq_names, data.seqs, ns, data.ls, data.ls, 10, false);
  if (com.noisy > 1) std::fprintf(console.out, "\nSequences read..\n");
  return 0;
}

}  // namespace

bool is_blank_line(const std::string& line) {
  return std::none_of(line.begin(), line.end(),
                      [](char c) { return is_alnum(static_cast<unsigned char>(c)); });
}

bool has_site_chars(const std::string& line) {
  return std::any_of(line.begin(), line.end(), [](char c) {
    return is_alpha(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '?';
  });
}

int ReadSeq(RunOptions& com, SequenceData& data, const Console& console, std::FILE* fout,
            std::FILE* fseq) {
  return memory_or_stop("oom zpf", [&] { return read_seq(com, data, console, fout, fseq); });
}

int ReadNexusHeader(std::FILE* fseq, const Console& console, int& ns, int& ls,
                    const std::string& file_name) {
  std::fprintf(console.out, "\nseq file is not vorn format.  Trying to read it as a paup file.");
  const std::string file = file_name.empty() ? "the sequence file" : file_name;
  std::string line;
  auto read_until = [&](const char* word, const char* eof_message, const std::string& detail) {
    for (;;) {
      if (!read_piece(fseq, kNexusLineBuffer, line)) FatalError(eof_message, detail);
      to_lower_text(line);
      if (line.find(word) != std::string::npos) return;
    }
  };
  int next;
  do next = std::getc(fseq);
  while (is_space(next));
  if (next != EOF) std::ungetc(next, fseq);
  read_until("begin data", "seq err1: EOF",
             next == EOF
                 ? "nothing is left in " + file +
                       " to read as a data set (does ndata ask for more data sets than it holds?)"
                 : file +
                       " is in none of the layouts read: tried PHYLIP (a first line with the "
                       "numbers of sequences and sites, as \"4 100\"), FASTA (a first line "
                       "starting with \">\") and NEXUS (a \"begin data;\" block, not found)");
  const std::string dimensions =
      "the NEXUS data block of " + file +
      " needs a line such as \"dimensions ntax=4 nchar=100;\" (sequences and sites) before its "
      "matrix";
  read_until("ntax", "seq err2: EOF", dimensions);
  const size_t eq = line.find('=', line.find("ntax"));
  if (eq == std::string::npos || !parse_int_at(line, eq + 1, ns)) FatalError("seq err", dimensions);
  const size_t nchar = line.find("nchar");
  if (nchar == std::string::npos) FatalError("err: expect nchar", dimensions);
  const size_t eq2 = line.find('=', nchar);
  if (eq2 == std::string::npos || !parse_int_at(line, eq2 + 1, ls)) FatalError("err", dimensions);
  std::fprintf(console.out, "\nns: %d\tls: %d\n", ns, ls);
  read_until("matrix", "seq err1: EOF",
             "the NEXUS data block of " + file + " has no \"matrix\" line before the sequences");
  return 0;
}

int RemoveIndel(const RunOptions& com, SequenceData& data, const Console& console) {
  const int ns = data.ns, ls = data.ls;
  std::vector<char> miss;
  assign_or_stop(miss, ls, 0, "oom miss");
  for (int j = 0; j < ns; j++) {
    int k = 0;
    for (int h = 0; h < ls; h++)
      if (!is_tcag(upper(data.seqs[j][h]))) {
        miss[h] = 1;
        k++;
      }
    if (k > 0) std::fprintf(console.out, "\n%6d ambiguity characters in seq. %d", k, j + 1);
  }
  if (com.noisy) std::fprintf(console.out, "\nThe following sites are removed: \n");
  for (int h = 0; h < ls; h++)
    if (miss[h]) std::fprintf(console.out, " %2d", h + 1);
  int kept = 0;
  for (int h = 0; h < ls; h++) {
    if (miss[h]) continue;
    for (int j = 0; j < ns; j++) data.seqs[j][kept] = data.seqs[j][h];
    data.site_pattern[kept] = data.site_pattern[h];
    kept++;
  }
  for (auto& s : data.seqs) s.resize(kept);
  data.site_pattern.resize(kept);
  data.pattern_weight.resize(kept);
  data.ls = kept;
  return 0;
}

}  // namespace tavlik
