#include "tree/tree_reader.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal_error.h"
#include "base/text_input.h"

namespace tavlik {
namespace {

// The cast matters: the <cctype> functions are defined only for EOF and unsigned char values, and
// a plain char above 127 may be negative.
bool is_space(int c) {
  return c != EOF && std::isspace(static_cast<unsigned char>(c));
}
bool is_digit(int c) {
  return c != EOF && std::isdigit(static_cast<unsigned char>(c));
}
bool is_graph(int c) {
  return c != EOF && std::isgraph(static_cast<unsigned char>(c));
}

// The returned character is already consumed, so a caller that only wants to look must hand it to
// put_back.
int skip_space(std::FILE* f) {
  int c;
  do c = std::fgetc(f);
  while (is_space(c));
  return c;
}

// One character of push-back is all the standard guarantees, so there must be a read between two
// calls.
void put_back(int c, std::FILE* f) {
  if (c != EOF) std::ungetc(c, f);
}

// An integer that fits an int; a larger one reads as no number (its digits are consumed).
bool read_int(std::FILE* f, int& value) {
  return scan_int(f, value) == NumberRead::kOk;
}

bool read_line(std::FILE* f, std::string& line, size_t max) {
  return read_text_line(f, line, max, LongLine::kPieces);
}

// A blank-delimited word after white space, keeping its first `max` characters.
bool read_word(std::FILE* f, std::string& word, size_t max) {
  word.clear();
  int c = skip_space(f);
  if (c == EOF) return false;
  for (; c != EOF && !is_space(c); c = std::fgetc(f))
    if (word.size() < max) word.push_back(static_cast<char>(c));
  // The delimiter goes back because it may be a newline that a later line read still has to see.
  put_back(c, f);
  return true;
}

// Discards the rest of the line after a tree, however long (a long comment must not be read as
// the next tree). A "(" there outside brackets is another tree on the line, which is skipped
// too: the console says so, since tree files hold one tree per line.
void skip_rest_of_tree_line(std::FILE* f, const Console& console) {
  int depth = 0;
  bool tree = false;
  for (int c = std::fgetc(f); c != EOF && c != '\n'; c = std::fgetc(f)) {
    if (c == '[') depth++;
    if (c == ']' && depth > 0) depth--;
    if (c == '(' && depth == 0) tree = true;
  }
  if (tree)
    std::fprintf(console.out,
                 "\nA tree file holds one tree per line: the text after a tree on its line, "
                 "another tree among it, is skipped.\n");
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Blanks are not listed because names may contain them; a newline does end a name.
bool ends_species(int c) {
  return c == EOF || c == '\n' ||
         std::string_view("(),:#$;").find(static_cast<char>(c)) != std::string_view::npos;
}

[[noreturn]] void too_many_branches(const Console& console, int nbranch) {
  std::fprintf(console.out, "nbranch %d", nbranch);
  FatalError("too many branches in tree?");
}

// Makes `c` the next child of `p` through a new branch.
void attach(TreeState& t, int p, int c, const Console& console) {
  Tree& tr = t.tree;
  // Tested before anything is written, since both the branch list and the array of children have a
  // fixed size here.
  if (tr.nbranch >= static_cast<int>(tr.branch_nodes.size()) ||
      t.nodes[static_cast<size_t>(p)].nchild >= t.capacity())
    too_many_branches(console, tr.nbranch + 1);
  // The new branch's index is stored in the child's branch_no, which keeps the branch list and the
  // node records in step. Branches are thus numbered in the order their far nodes appear in the
  // text.
  tr.branch_nodes[static_cast<size_t>(tr.nbranch)] = {p, c};
  Node& node = t.nodes[static_cast<size_t>(c)];
  node.parent = p;
  node.branch_no = tr.nbranch;
  tr.nbranch++;
  t.add_child(p, c);
}

// Reads the species text that starts with `c` and returns its tip index, or -1 for a name not
// among the sequences.
int read_species(std::FILE* f, int c, const SequenceData& data, const Console& console) {
  const int ns = data.ns;
  std::string text(1, static_cast<char>(c));
  const int next = std::fgetc(f);
  put_back(next, f);
  // With fewer than 10 species, digits may be written without separators: for 5 species "(12)"
  // gives "1" here, and the "2" is left for the next call. From 10 species on, "12" is one number.
  if (!(ns < 10 && is_digit(c) && is_digit(next))) {
    // Blanks do not end a name; trailing blanks and control characters are dropped.
    while (text.size() < static_cast<size_t>(kMaxSpeciesText)) {
      const int ch = std::fgetc(f);
      if (ends_species(ch)) {
        put_back(ch, f);
        break;
      }
      text.push_back(static_cast<char>(ch));
    }
    while (!text.empty() && !is_graph(static_cast<unsigned char>(text.back()))) text.pop_back();
  }
  // Text made only of digits is taken as a species number, even if a sequence has that very name.
  if (std::all_of(text.begin(), text.end(), [](char ch) { return is_digit(ch); })) {
    // Nine digits always fit an int. Longer text becomes INT_MAX instead of being converted, so it
    // fails the range test below and the cast in the message cannot overflow.
    const long long number = text.size() > 9 ? INT_MAX : std::atoll(text.c_str());
    if (number < 1 || number > ns) {
      std::fprintf(console.out, "\nReadaTreeN: species %d not in data.\n",
                   static_cast<int>(number));
      exit_after_message(-1);
    }
    // Species count from 1 in the file and tips from 0 in the tree.
    return static_cast<int>(number) - 1;
  }
  // Guards the loop when fewer names than ns are held.
  const int named = std::min(ns, static_cast<int>(data.seq_names.size()));
  int found = -1, matches = 0;
  for (int i = 0; i < named; i++) {
    if (data.seq_names[static_cast<size_t>(i)] != text) continue;
    if (matches++ == 0) found = i;
  }
  if (matches == 1) return found;
  // A name several sequences share does not tell which tip is meant.
  if (matches > 1)
    std::fprintf(console.out, "\nSpecies %s? %d sequences have this name.\n", text.c_str(),
                 matches);
  else
    std::fprintf(console.out, "\nSpecies %s?\n", text.c_str());
  return -1;
}

// The bytes left in the file from the current position, or -1 when that cannot be told.
long long bytes_left(std::FILE* f) {
  // Measures by seeking to the end and back, so the caller's position is unchanged. A stream that
  // cannot tell its position, such as a pipe, gives -1.
  const long here = std::ftell(f);
  if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return end < here ? -1 : end - here;
}

// A header's tree count can be no larger than the trees the rest of the file can hold: each
// names ns species with at least one character each. A larger count (which would also size the
// tree-comparison table) ends the run.
void check_tree_count(std::FILE* ftree, int ns, int ntree) {
  if (ntree <= 0) return;
  const long long left = bytes_left(ftree);
  // Without a known size there is nothing to compare with, so the count is accepted as it stands.
  if (left < 0) return;
  // For 5 species and 60 bytes left this is 60 / 5 + 1 = 13 trees. The added one keeps the limit
  // generous when the division rounds down.
  const long long most = left / std::max(ns, 1) + 1;
  if (ntree > most)
    FatalError(
        format_text("the tree file header announces %d trees, but the rest of the file "
                    "can hold at most %lld",
                    ntree, most));
}

}  // namespace

int ReadTreeFileHeader(std::FILE* ftree, int ns, int& ntree, bool& nexus, bool stop_at_begin_tree,
                       const Console& console) {
  nexus = false;
  // Stays -1 unless a count is accepted below. For 5 sequences, "5 3" gives 3, and so does a lone
  // "3".
  ntree = -1;
  int first = 0, second = 0;
  const bool got_first = read_int(ftree, first);
  const bool got_second = got_first && read_int(ftree, second);
  if (got_second && first == ns) {
    ntree = second;
    check_tree_count(ftree, ns, ntree);
    return 0;
  }
  if (got_first && !got_second) {
    ntree = first;
    check_tree_count(ftree, ns, ntree);
    return 0;
  }
  // Looks for the first tree or the first word. The "(" is put back because the tree parser needs
  // it; in "#NEXUS" the "#" is passed over and the "N" ends the loop, which leads to the NEXUS
  // search.
  for (;;) {
    const int c = std::fgetc(ftree);
    if (c == EOF) return 0;
    if (c == '(') {
      std::ungetc(c, ftree);
      return 0;
    }
    if (std::isalnum(static_cast<unsigned char>(c))) break;
  }
  std::fprintf(console.out, "\n# seqs in tree file does not match.  Read as the nexus format.\n");
  std::string line;
  for (;;) {
    if (!read_line(ftree, line, kMaxTreeHeaderLine))
      FatalError("tree err1: EOF",
                 got_second
                     ? format_text("the tree file starts with %d %d, but the alignment has %d "
                                   "sequences, and no NEXUS \"begin trees\" block follows: start "
                                   "it with \"%d <number of trees>\", or with the first tree",
                                   first, second, ns, ns)
                     : format_text("the tree file starts neither with a tree, nor with the numbers "
                                   "of species and trees (as \"%d 1\"), nor with a NEXUS "
                                   "\"begin trees\" block",
                                   ns));
    if (lower(line).find("begin tree") != std::string::npos) break;
  }
  nexus = true;
  // Here the file stands just after the line with "begin tree", and a translate table, if there is
  // one, is still unread.
  if (stop_at_begin_tree) return 0;
  size_t at = std::string::npos;
  for (;;) {
    if (!read_line(ftree, line, kMaxTreeHeaderLine))
      FatalError("tree err2: EOF", "the NEXUS trees block has no \"translate\" table");
    if ((at = lower(line).find("translate")) != std::string::npos) break;
  }
  // A table written on the "translate" line itself ends there; otherwise it ends at the first
  // ";" after that line, and the rest of that line is skipped.
  if (line.find(';', at) != std::string::npos) return 0;
  for (;;) {
    const int c = std::fgetc(ftree);
    if (c == EOF) FatalError("tree err3: EOF", "the NEXUS translate table does not end with \";\"");
    if (c == ';') break;
  }
  // Drops what follows the ";" on its line, so that the next read starts on a fresh line.
  if (!read_line(ftree, line, kMaxTreeHeaderLine)) FatalError("tree err4: EOF");
  return 0;
}

bool no_more_trees(std::FILE* ftree, bool nexus) {
  const long here = std::ftell(ftree);
  // Without a position to return to, looking ahead would lose input, so the answer is that trees
  // may follow.
  if (here < 0) return false;
  int c = skip_space(ftree);
  bool end = c == EOF;
  // In a NEXUS block any word without "tree" in it, such as "end;", closes the list. Otherwise any
  // visible character counts as a further tree.
  if (!end && nexus) {
    put_back(c, ftree);
    std::string word;
    end = !read_word(ftree, word, kMaxTreeHeaderLine) ||
          lower(word).find("tree") == std::string::npos;
  }
  // The look ahead may have hit the end of the file; clearing that state and going back makes the
  // test invisible to the next read.
  std::clearerr(ftree);
  std::fseek(ftree, here, SEEK_SET);
  return end;
}

int SkipNexusTreeLabel(std::FILE* ftree, const Console& console) {
  // Comments in brackets between the trees of the block are skipped: a comment taken as the next
  // label's first word ended the trees there.
  for (int c = skip_space(ftree);; c = skip_space(ftree)) {
    if (c != '[') {
      put_back(c, ftree);
      break;
    }
    for (int depth = 1; depth > 0;) {
      c = std::fgetc(ftree);
      if (c == EOF) return -1;
      if (c == '[') depth++;
      if (c == ']') depth--;
    }
  }
  std::string word;
  if (!read_word(ftree, word, kMaxTreeHeaderLine)) return -1;
  if (lower(word).find("tree") == std::string::npos) return -1;
  const char* form =
      "a tree of a NEXUS tree block is written \"tree name = [&U] (...);\", its \"(\" after the "
      "comment in brackets";
  // The name runs to the first "=": a name written against its "=" (one=[&U]) is read the same
  // as one with blanks around it.
  int c = std::fgetc(ftree);
  for (; c != EOF && c != '='; c = std::fgetc(ftree))
    if (c == '(') FatalError("err treefile: strange", form);
  if (c == '=') {
    c = skip_space(ftree);
    if (c == '(') FatalError("err treefile: strange", form);
  }
  for (; c != ']'; c = std::fgetc(ftree)) {
    if (c == EOF) {
      std::fprintf(console.out, "err or end of treefile: expect ]\n");
      return -1;
    }
    if (c == '(') FatalError("err treefile: strange", form);
  }
  return 0;
}

int ReadaTreeN(std::FILE* ftree, TreeState& t, const SequenceData& data, int& haslength,
               bool popline, const Console& console, int* unlengthed) {
  const int ns = data.ns;
  if (ns < 1 || 2 * ns - 1 > t.capacity())
    FatalError(format_text("ReadaTreeN: a node array of %d cannot hold a tree of %d species",
                           t.capacity(), ns));
  const int max_nodes = 2 * ns - 1;
  haslength = 0;
  t.ns = ns;
  Tree& tr = t.tree;
  tr.nnode = ns;
  tr.nbranch = 0;
  tr.root = -1;
  for (int i = 0; i < max_nodes; i++) {
    Node& node = t.nodes[static_cast<size_t>(i)];
    node.branch_no = -1;
    node.parent = -1;
    node.mark = 0;
    node.nchild = 0;
    node.blength = 0;
  }

  int c = skip_space(ftree);
  put_back(c, ftree);
  if (is_digit(c)) return ReadaTreeB(ftree, t, ns, popline, console);

  std::vector<int> used(static_cast<size_t>(ns), 0);
  std::vector<char> has_length(static_cast<size_t>(max_nodes), 0);
  int current = -1;  // node whose children are being read
  int done = -1;     // last completed node: the owner of a following length or mark
  int depth = 0;
  bool lengths = false, marks = false;
  for (;;) {
    c = std::fgetc(ftree);
    if (c == EOF) return -1;
    if (!is_graph(c)) continue;
    switch (c) {
      case '(': {
        depth++;
        if (tr.nnode >= max_nodes)
          FatalError("too many nodes in tree?",
                     format_text("a tree of %d species has at most %d nodes: check that the "
                                 "tree names no more species than the alignment holds, and its "
                                 "parentheses (one pair around each group, none empty)",
                                 ns, max_nodes));
        const int fresh = tr.nnode++;
        if (current < 0)
          tr.root = fresh;
        else
          attach(t, current, fresh, console);
        current = fresh;
        break;
      }
      case ')':
        if (current < 0) FatalError("unbalanced parentheses in tree: \")\" without \"(\"");
        if (t.nodes[static_cast<size_t>(current)].nchild == 0)
          FatalError("empty parentheses \"()\" in tree");
        depth--;
        done = current;
        current = t.nodes[static_cast<size_t>(current)].parent;
        break;
      case ',':
        break;
      case ':': {
        if (done < 0) FatalError("branch length before any node in tree");
        double length = 0;
        const NumberRead r = scan_real(ftree, length);
        if (r == NumberRead::kNone)
          FatalError(format_text("branch length of node %d in tree is not a number", done + 1));
        if (r == NumberRead::kOutOfRange)
          FatalError(format_text("branch length of node %d in tree is beyond the range of numbers",
                                 done + 1));
        t.nodes[static_cast<size_t>(done)].blength = length;
        has_length[static_cast<size_t>(done)] = 1;
        lengths = true;
        break;
      }
      case '#':
      case '$': {
        if (done < 0) FatalError("branch mark before any node in tree");
        int mark = 0;
        if (!read_int(ftree, mark))
          FatalError(format_text("branch mark of node %d in tree is not an integer", done + 1));
        t.nodes[static_cast<size_t>(done)].mark = mark;
        marks = true;
        break;
      }
      case ';':
        if (depth > 0)
          FatalError("; in treefile",
                     format_text("the tree ends with \";\" while %d \"(\" %s still open", depth,
                                 depth == 1 ? "is" : "are"));
        break;
      default: {
        if (current < 0) FatalError("species outside parentheses in tree");
        const int tip = read_species(ftree, c, data, console);
        if (tip < 0) return -1;
        attach(t, current, tip, console);
        done = tip;
        used[static_cast<size_t>(tip)]++;
        break;
      }
    }
    if (depth == 0) break;
  }

  if (popline) skip_rest_of_tree_line(ftree, console);
  if (tr.nnode != tr.nbranch + 1)
    std::fprintf(console.out, "\nnnode%6d !=  nbranch%6d + 1\n", tr.nnode, tr.nbranch);
  if (std::any_of(used.begin(), used.end(), [](int n) { return n != 1; })) return -1;
  if (tr.nbranch > 2 * ns - 2) too_many_branches(console, tr.nbranch);
  update_traversal(t);
  haslength = (lengths ? 1 : 0) + (marks ? 2 : 0);
  if (unlengthed) {
    *unlengthed = 0;
    if (lengths)
      for (int v : t.postorder) *unlengthed += v != tr.root && !has_length[static_cast<size_t>(v)];
  }
  return 0;
}

int ReadaTreeB(std::FILE* ftree, TreeState& t, int ns, bool popline, const Console& console) {
  if (ns < 1 || 2 * ns - 1 > t.capacity())
    FatalError(format_text("ReadaTreeB: a node array of %d cannot hold a tree of %d species",
                           t.capacity(), ns));
  t.ns = ns;
  Tree& tr = t.tree;
  int nbranch = 0;
  if (!read_int(ftree, nbranch)) {
    if (popline) skip_rest_of_tree_line(ftree, console);
    return -1;
  }
  if (nbranch < 1 || nbranch > 2 * ns - 2)
    FatalError(format_text("ReadaTreeB: number of branches %d out of range", nbranch));
  bool readable = true;
  for (int i = 0; i < nbranch && readable; i++) {
    for (int j = 0; j < 2; j++) {
      int number = 0;
      if (!read_int(ftree, number)) {
        readable = false;  // every later read would stop at the same character
        break;
      }
      if (number < 1 || number > 2 * ns - 1) FatalError("ReadaTreeB: node numbers out of range");
      tr.branch_nodes[static_cast<size_t>(i)][static_cast<size_t>(j)] = number - 1;
    }
  }
  if (popline) skip_rest_of_tree_line(ftree, console);
  if (!readable) return -1;
  tr.nbranch = nbranch;
  tr.root = tr.branch_nodes[0][0];
  for (int i = 0; i < nbranch; i++) {
    if (tr.branch_nodes[static_cast<size_t>(i)][0] < ns) {
      std::fprintf(console.out, "Ancestors in the data?  Check lkl carefully.\n");
      break;
    }
  }
  NodesFromBranches(t);
  // The likelihood and the writer walk from the root: every node 0..nnode-1 must be reached
  // exactly once.
  const bool tree_ok =
      update_traversal(t) && static_cast<int>(t.preorder.size()) == tr.nnode &&
      std::all_of(t.preorder.begin(), t.preorder.end(), [&](int v) { return v < tr.nnode; });
  if (!tree_ok) FatalError("ReadaTreeB: the branches do not form one tree");
  return 0;
}

}  // namespace tavlik
