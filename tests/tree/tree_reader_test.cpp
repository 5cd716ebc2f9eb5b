/*
 * Checks how tree texts become tree records: the parenthesis form, the branch-list form, file
 * headers and NEXUS blocks, and last a round trip through the writer. The tables feed text through
 * a temporary stream, and read_tree turns one read into a ReadOutcome, so that a ProgramExit can
 * be compared like a return value. Trees that were read are turned back into text with written()
 * and compared with the expected string. Tests that read several trees keep one stream open, since
 * its position carries the state between calls: for NEXUS the order is ReadTreeFileHeader, then
 * SkipNexusTreeLabel, then ReadaTreeN.
 */
#include "tree/tree_reader.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal_error.h"
#include "tree/tree_writer.h"
#include "tree_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedConsole;
using testing::data_with_names;
using testing::stream_with;
using testing::written;

// What one read did: its return value, or the ProgramExit it ended with.
struct ReadOutcome {
  int status = 0;
  // Starts at a value no test expects, so a successful read that leaves the code unset fails the
  // comparison.
  int code = -9;
  bool exited = false;
  // Meaningful only when `exited` is true; otherwise it keeps this default.
  ExitKind kind = ExitKind::kFatal;
  std::string message;  // FatalError text
  std::string console;  // what the reader printed
};

// Reads one tree from `text` and catches ProgramExit, so both ways of ending give a ReadOutcome.
// `t` belongs to the caller and keeps whatever the reader stored in it.
ReadOutcome read_tree(const std::string& text, const SequenceData& data, TreeState& t,
                      bool popline = true) {
  ReadOutcome r;
  CapturedConsole con;
  std::FILE* f = stream_with(text);
  try {
    // The code goes straight into the outcome by reference, while the status is assigned only on a
    // normal return; after an exit it comes from the exception instead.
    r.status = ReadaTreeN(f, t, data, r.code, popline, con.console);
  } catch (const ProgramExit& e) {
    r.exited = true;
    r.kind = e.kind();
    r.message = e.message();
    r.status = e.status();
  }
  // Placed after the try block so that a read that ended in ProgramExit closes its stream too.
  std::fclose(f);
  r.console = con.text();
  return r;
}

// Concatenation by appending (sidesteps a false -Wrestrict of operator+ on long strings).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const auto p : parts) s.append(p);
  return s;
}

// Gives species i the one-letter name 'a' + i, so in the tables "b" and 2 mean the same species.
// Beyond 26 species the names are no longer letters; the 50-species case below holds nothing but
// parentheses, so its names are never looked up.
std::vector<std::string> names_of(int ns) {
  std::vector<std::string> n;
  for (int i = 0; i < ns; i++) n.push_back(std::string(1, static_cast<char>('a' + i)));
  return n;
}

// One text that is read to the end or refused with status -1, without ending the run. The species
// count is the length of `names`.
struct GoodCase {
  const char* label;
  std::vector<std::string> names;
  const char* text;
  // The code adds 1 for branch lengths and 2 for marks, so a tree with both gives 3. It is
  // compared only when the status is 0.
  int status, code;
  const char* numbers;  // written back with numbers, no lengths ("" when not read)
  const char* console;  // what the reader printed
};

// The species count decides how digits are read: with 5 species "(12)" is tips 1 and 2, with 12
// species it takes a comma to part them.
TEST(ReadaTreeN, TableOfTreeTexts) {
  const std::vector<std::string> twelve = names_of(12);
  // The two count messages can be traced by hand. "((1,2),3)" for 4 species has 4 + 2 clades = 6
  // nodes but only 4 branches, and 6 is not 4 + 1. "((1,2),1,3)" for 3 species has 3 + 2 = 5 nodes
  // but 5 branches, because species 1 is attached twice.
  const GoodCase cases[] = {
      {"single digits side by side", names_of(5), "((12)3(45));", 0, 0, "((12)3(45));", ""},
      {"two digits are one species when ns >= 10", twelve, "((12,1),2,3,4,5,6,7,8,9,(10,11));", 0,
       0, "((12, 1), 2, 3, 4, 5, 6, 7, 8, 9, (10, 11));", ""},
      {"names with blanks, trailing blank dropped",
       {"Homo sapiens", "Pan", "Gorilla g"},
       "((Homo sapiens, Pan ),Gorilla g\t);",
       0,
       0,
       "((12)3);",
       ""},
      {"names and numbers mixed over lines", names_of(4), "((a,\n2),\n (c, 4));", 0, 0,
       "((12)(34));", ""},
      {"lengths on tips and clades", names_of(3), "((1:0.1,2:2e-1):0.3,3: 4);", 0, 1, "((12)3);",
       ""},
      {"marks on tips and clades", names_of(3), "((1#1,2)$2,3 #-3);", 0, 2, "((12)3);", ""},
      {"lengths and marks", names_of(3), "((1:0.5#1,2),3);", 0, 3, "((12)3);", ""},
      {"single-child clades", names_of(4), "(((1)),2,3,4);", 0, 0, "(((1))234);", ""},
      {"missing species", names_of(4), "((1,2),3);", -1, 0, "",
       "\nnnode     6 !=  nbranch     4 + 1\n"},
      {"repeated species", names_of(3), "((1,2),1,3);", -1, 0, "",
       "\nnnode     5 !=  nbranch     5 + 1\n"},
      {"unknown name", names_of(3), "((a,zz),c);", -1, 0, "", "\nSpecies zz?\n"},
      {"names compare exactly", {"Ab", "c", "d"}, "((ab,c),d);", -1, 0, "", "\nSpecies ab?\n"},
      {"a name two sequences share",
       {"a", "a", "c"},
       "(a,a,c);",
       -1,
       0,
       "",
       "\nSpecies a? 2 sequences have this name.\n"},
      {"shared names are found by number", {"a", "a", "c"}, "(1,2,3);", 0, 0, "(123);", ""},
      {"end of file inside the tree", names_of(3), "((1,2),3", -1, 0, "", ""},
      {"empty file", names_of(3), "", -1, 0, "", ""},
      {"blank file", names_of(3), " \n\t\n", -1, 0, "", ""},
  };
  for (const auto& c : cases) {
    const SequenceData data = data_with_names(c.names);
    TreeState t(data.ns);
    const ReadOutcome r = read_tree(c.text, data, t);
    // Comes first because the status of an ended run says nothing about the row; the message shows
    // why it ended.
    ASSERT_FALSE(r.exited) << c.label << ": " << r.message;
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.console, c.console) << c.label;
    // A refused text makes no promise about the code or the tree records, so neither is compared.
    if (c.status != 0) continue;
    EXPECT_EQ(r.code, c.code) << c.label;
    EXPECT_EQ(written(t, c.names, false, false), c.numbers) << c.label;
  }
}

// Follows one small text into the individual fields. A length or mark belongs to the node read
// last, so the ":0.25$7" after the closing parenthesis goes to clade node 5 and not to tip b.
TEST(ReadaTreeN, FillsTheRecords) {
  const SequenceData data = data_with_names(names_of(4));
  TreeState t(4);
  const ReadOutcome r = read_tree("((a:0.1,b#2):0.25$7,c,d:1.5);\n", data, t);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 3);
  // Root 4 = first "(", node 5 = second; branches in reading order.
  EXPECT_EQ(t.tree.root, 4);
  // Four tips plus two opening parentheses; every node but the root hangs on one branch, which
  // gives 6 - 1 = 5 branches.
  EXPECT_EQ(t.tree.nnode, 6);
  EXPECT_EQ(t.tree.nbranch, 5);
  const std::array<int, 2> branches[] = {{4, 5}, {5, 0}, {5, 1}, {4, 2}, {4, 3}};
  for (int i = 0; i < 5; i++) EXPECT_EQ(t.tree.branch_nodes[static_cast<size_t>(i)], branches[i]);
  // `branch_no` is the index in `branches` of the branch whose far end is the node: tip 0 is the
  // far end of {5, 0}, index 1. The root has no such branch, hence -1 for it and for its parent.
  // Lengths and marks absent from the text are 0.
  const struct {
    int node, parent, branch_no, mark;
    double blength;
  } expected[] = {{0, 5, 1, 0, 0.1}, {1, 5, 2, 2, 0},   {2, 4, 3, 0, 0},
                  {3, 4, 4, 0, 1.5}, {4, -1, -1, 0, 0}, {5, 4, 0, 7, 0.25}};
  for (const auto& e : expected) {
    const Node& n = t.nodes[static_cast<size_t>(e.node)];
    EXPECT_EQ(n.parent, e.parent) << e.node;
    EXPECT_EQ(n.branch_no, e.branch_no) << e.node;
    EXPECT_EQ(n.mark, e.mark) << e.node;
    EXPECT_DOUBLE_EQ(n.blength, e.blength) << e.node;
  }
  // Children come before their parent, in reading order: a and b, then their clade 5, then c and
  // d, and the root last.
  EXPECT_EQ(t.postorder, (std::vector<int>{0, 1, 5, 2, 3, 4}));
  // The writer prints the absent lengths of b and c as zeros and leaves out the marks.
  EXPECT_EQ(written(t, data.seq_names, true, true),
            "((a:0.100000, b:0.000000):0.250000, c:0.000000, d:1.500000);");
}

// The first read must drop " first tree" up to the newline, or the second would start in the
// middle of that comment. Both reads fill the same TreeState, so records left over from the first
// tree would show in the second text.
TEST(ReadaTreeN, ASecondTreeStartsWhereTheLineWasCut) {
  const SequenceData data = data_with_names(names_of(3));
  TreeState t(3);
  CapturedConsole con;
  std::FILE* f = stream_with("((1,2),3); first tree\n(1,(2,3));\n");
  int code = 0;
  ASSERT_EQ(ReadaTreeN(f, t, data, code, true, con.console), 0);
  EXPECT_EQ(written(t, {}, false, false), "((12)3);");
  ASSERT_EQ(ReadaTreeN(f, t, data, code, true, con.console), 0);
  EXPECT_EQ(written(t, {}, false, false), "(1(23));");
  // Only the end of the file is left, which is a plain -1 and not a ProgramExit.
  EXPECT_EQ(ReadaTreeN(f, t, data, code, true, con.console), -1);
  std::fclose(f);
}

// One text that must end the run. `kind` tells where its message is found: in the exception for
// kFatal, on the console for kPrinted.
struct BadCase {
  const char* label;
  int ns;
  std::string text;
  ExitKind kind;
  const char* message;  // FatalError text (kFatal) or what was printed (kPrinted), a prefix
};

// Covers broken syntax, values out of range and inputs of 10 MB (10 << 20 characters), which must
// meet a limit with a message. The 5000 sevens are reported as 2147483647, the largest 32-bit int,
// so an overlong number is held at that value and does not wrap round to a valid species.
TEST(ReadaTreeN, BadTreesEndTheRunWithAClearMessage) {
  const std::string ten_mb(10u << 20, 'a');
  const BadCase cases[] = {
      {"closing parenthesis first", 3, ")(1,2,3);", ExitKind::kFatal,
       "unbalanced parentheses in tree"},
      {"species number out of range", 5, "((1,2),6,(3,4));", ExitKind::kPrinted,
       "\nReadaTreeN: species 6 not in data.\n"},
      {"species number zero", 12, "((1,2),0,(3,4));", ExitKind::kPrinted,
       "\nReadaTreeN: species 0 not in data.\n"},
      {"a huge species number", 12, join({"((1,2),", std::string(5000, '7'), ");"}),
       ExitKind::kPrinted, "\nReadaTreeN: species 2147483647 not in data."},
      {"length not a number", 3, "((1:abc,2),3);", ExitKind::kFatal,
       "branch length of node 1 in tree is not a number"},
      {"length with junk", 3, "((1:0.1.2,2),3);", ExitKind::kFatal,
       "branch length of node 1 in tree is not a number"},
      {"length beyond the range of numbers", 3, "((1:1e999,2),3);", ExitKind::kFatal,
       "branch length of node 1 in tree is beyond the range of numbers"},
      {"length before any node", 3, "(:0.1,1,2,3);", ExitKind::kFatal,
       "branch length before any node in tree"},
      {"mark not an integer", 3, "((1#x,2),3);", ExitKind::kFatal,
       "branch mark of node 1 in tree is not an integer"},
      {"semicolon inside", 3, "((1,2);3);", ExitKind::kFatal, "; in treefile"},
      {"empty parentheses", 3, "((),1,2,3);", ExitKind::kFatal, "empty parentheses"},
      {"species outside parentheses", 3, "a,(b,c);", ExitKind::kFatal,
       "species outside parentheses in tree"},
      {"more clades than the node array", 4, "(((((((1,2),3),4))))));", ExitKind::kFatal,
       "too many nodes in tree?"},
      {"10 MB of opening parentheses", 50, std::string(10u << 20, '('), ExitKind::kFatal,
       "too many nodes in tree?"},
      {"10 MB length", 3, join({"((1:", std::string(10u << 20, '1'), ",2),3);"}), ExitKind::kFatal,
       "branch length of node 1 in tree is not a number"},
      {"more tips than a child list holds", 3,
       [] {
         // Puts 600 + 1 = 601 tips under one parenthesis using just species 1 and 2. The node
         // count stays small, so the text runs into the branch limit and not the node limit.
         std::string s = "(";
         for (int i = 0; i < 600; i++) s += "1,";
         return s + "2);";
       }(),
       ExitKind::kFatal, "too many branches in tree?"},
  };
  for (const auto& c : cases) {
    const SequenceData data = data_with_names(names_of(c.ns));
    TreeState t(c.ns);
    const ReadOutcome r = read_tree(c.text, data, t);
    ASSERT_TRUE(r.exited) << c.label << " returned " << r.status;
    EXPECT_EQ(r.status, -1) << c.label;
    EXPECT_EQ(r.kind, c.kind) << c.label;
    // A kPrinted exit has already written its text to the console, so the exception's message is
    // not the one to compare.
    const std::string& shown = c.kind == ExitKind::kFatal ? r.message : r.console;
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test; the rest of the shown text is free to differ.
    EXPECT_EQ(shown.rfind(c.message, 0), 0u) << c.label << ": " << shown;
  }
  // A 10 MB name is cut at 255 characters and not found.
  const SequenceData data = data_with_names(names_of(3));
  TreeState t(3);
  const ReadOutcome r = read_tree(join({"((", ten_mb, ",b),c);"}), data, t);
  // Unlike the rows above, an unknown name does not end the run: it is printed and the read
  // returns -1.
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.console, "\nSpecies " + std::string(255, 'a') + "?\n");
}

// The rest of a tree's line is discarded whatever its length, and the next line's tree is read;
// a tree among the discarded text is said on the console.
TEST(ReadaTreeN, TheRestOfATreesLineIsDiscardedInWhole) {
  const SequenceData data = data_with_names(names_of(3));
  const struct {
    const char* label;
    std::string tail;
    // Whether the console notice is expected. The "(a)" inside the long bracketed comment must not
    // count as a tree.
    bool another_tree;
  } cases[] = {
      {"ten megabytes", std::string(10u << 20, 'x'), false},
      {"a long comment", " [" + std::string(300, 'x') + " (a) ]", false},
      {"a long comment starting with a digit", " " + std::string(300, '7'), false},
      {"a second tree", " ((1,3),2);", true},
  };
  for (const auto& c : cases) {
    // The assertions in the loop carry no label of their own, so the trace names the failing row.
    SCOPED_TRACE(c.label);
    TreeState t(3);
    CapturedConsole con;
    std::FILE* f = stream_with(join({"((1,2),3);", c.tail, "\n(1,(2,3));\n"}));
    int code = 0;
    ASSERT_EQ(ReadaTreeN(f, t, data, code, true, con.console), 0);
    EXPECT_EQ(written(t, {}, false, false), "((12)3);");
    ASSERT_EQ(ReadaTreeN(f, t, data, code, true, con.console), 0);
    EXPECT_EQ(written(t, {}, false, false), "(1(23));");
    // Compared after both reads, so the notice must appear exactly once for the first line, and
    // the second line, which has no tail, must add nothing.
    EXPECT_EQ(con.text(), c.another_tree ? "\nA tree file holds one tree per line: the text after "
                                           "a tree on its line, another tree among it, is "
                                           "skipped.\n"
                                         : "");
    std::fclose(f);
  }
}

// The text is a good tree for the six species in the data; what must stop the read is the
// TreeState made for five.
TEST(ReadaTreeN, RefusesANodeArrayTooSmallForTheData) {
  const SequenceData data = data_with_names(names_of(6));
  TreeState t(5);
  const ReadOutcome r = read_tree("((1,2),3,(4,5,6));", data, t);
  EXPECT_TRUE(r.exited);
}

// ---- branch form ----

TEST(ReadaTreeB, SevenBranchesForFiveSpeciesMakeEightNodes) {
  const SequenceData data = data_with_names(names_of(5));
  TreeState t(5);
  // The same entry point takes this form when the text starts with a number: first the branch
  // count, then (ancestor, descendant) pairs counted from 1. Here 6 has children 1, 7 and 5, node
  // 7 has 2 and 8, and 8 has 3 and 4. Node 6 is never a descendant, so it is the root, stored as 5
  // counting from 0.
  const ReadOutcome r = read_tree("7  6 1  6 7  7 2  7 8  8 3  8 4  6 5\n", data, t);
  ASSERT_FALSE(r.exited) << r.message;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(t.tree.nbranch, 7);
  EXPECT_EQ(t.tree.nnode, 8);
  EXPECT_EQ(t.tree.root, 5);
  EXPECT_EQ(written(t, {}, false, false), "(1(2(34))5);");
  EXPECT_EQ(r.console, "");
}

// A row with `fatal` set must end the run, and its `status` is not looked at.
struct BranchCase {
  const char* label;
  std::string text;
  int status;           // when it returns
  const char* console;  // printed
  const char* fatal;    // FatalError message, or null
};

// Node 9 passes the range check that stops node 10, yet 4 branches make a tree of only 5 nodes, so
// that row fails later, as not forming one tree. In the cycle row 6 and 7 are each other's
// ancestor; in the two-parents row species 4 is listed as a descendant twice.
TEST(ReadaTreeB, TableOfBranchLists) {
  const BranchCase cases[] = {
      {"a tip as an ancestor", "4 1 2 1 3 1 4 1 5", 0,
       "Ancestors in the data?  Check lkl carefully.\n", nullptr},
      {"node number too large", "4 6 1 6 2 6 3 10 4", 0, "",
       "ReadaTreeB: node numbers out of range"},
      {"node number zero", "4 6 1 6 2 6 3 0 4", 0, "", "ReadaTreeB: node numbers out of range"},
      {"a number that cannot be read", "4 6 1 6 2 6 x 6 4", -1, "", nullptr},
      {"too many branches for the node array", "9 6 1", 0, "",
       "ReadaTreeB: number of branches 9 out of range"},
      {"a cycle", "5 6 7 7 6 6 1 7 2 6 3", 0, "", "ReadaTreeB: the branches do not form one tree"},
      {"two parents", "5 6 1 6 2 6 3 6 4 6 4", 0, "",
       "ReadaTreeB: the branches do not form one tree"},
      {"a node beyond the tree", "4 9 1 9 2 9 3 9 4", 0, "",
       "ReadaTreeB: the branches do not form one tree"},
  };
  const SequenceData data = data_with_names(names_of(5));
  for (const auto& c : cases) {
    TreeState t(5);
    const ReadOutcome r = read_tree(c.text, data, t);
    // Checked before the rows part ways, so the fatal rows must also have printed nothing.
    EXPECT_EQ(r.console, c.console) << c.label;
    if (c.fatal) {
      ASSERT_TRUE(r.exited) << c.label;
      EXPECT_EQ(r.message, c.fatal) << c.label;
      continue;
    }
    ASSERT_FALSE(r.exited) << c.label << ": " << r.message;
    EXPECT_EQ(r.status, c.status) << c.label;
  }
}

// ---- header and NEXUS ----

struct HeaderCase {
  const char* label;
  std::string text;
  // -1 when the header gives no usable tree count: none present, a species count that differs from
  // the data, or a NEXUS file.
  int ntree;
  bool nexus;
  const char* console;
  // Null when no tree can be read after the header.
  const char* first_tree;  // the first tree read after the header, with numbers
};

// Printed as soon as a file is taken for NEXUS, so it also precedes the failures in the
// NexusFailures table.
constexpr const char* kNexusNote =
    "\n# seqs in tree file does not match.  Read as the nexus format.\n";

// Reading a tree after each header shows where the stream was left. With no header the first line
// is itself the tree and must still be there to read; with "6 2" the line is used up although its
// count is rejected.
TEST(ReadTreeFileHeader, TableOfHeaders) {
  const std::string nexus_body =
      "begin trees;\n  translate\n    1 a,\n    2 b,\n    3 c,\n    4 d,\n    5 e;\n"
      "  tree one = [&U] ((1,2),3,(4,5));\n  tree two = [&R] (1,(2,(3,(4,5))));\nend;\n";
  const HeaderCase cases[] = {
      {"species and trees", "5 2\n((1,2),3,(4,5));\n", 2, false, "", "((12)3(45));"},
      {"trees only", "2\n((1,2),3,(4,5));\n", 2, false, "", "((12)3(45));"},
      {"species count differs", "6 2\n((1,2),3,(4,5));\n", -1, false, "", "((12)3(45));"},
      {"no header", "((1,2),3,(4,5));\n", -1, false, "", "((12)3(45));"},
      {"empty file", "", -1, false, "", nullptr},
      {"nexus", join({"#NEXUS\n\n", nexus_body}), -1, true, kNexusNote, "((12)3(45));"},
      {"nexus in capitals",
       "#NEXUS\nBEGIN TREES;\nTRANSLATE 1 a, 2 b, 3 c, 4 d,\n 5 e;\n"
       "TREE one = [&U] ((1,2),3,(4,5));\nEND;\n",
       -1, true, kNexusNote, "((12)3(45));"},
      {"nexus translate table on one line",
       "#NEXUS\nbegin trees;\ntranslate 1 a, 2 b, 3 c, 4 d, 5 e;\n"
       "tree one = [&U] ((1,2),3,(4,5));\nend;\n",
       -1, true, kNexusNote, "((12)3(45));"},
      {"as many trees as the file can hold", "5 3\n(1,2,3,4,5);\n", 3, false, "", "(12345);"},
      {"nexus with a 10 MB comment line",
       join({"#NEXUS\n[", std::string(10u << 20, 'c'), "]\n", nexus_body}), -1, true, kNexusNote,
       "((12)3(45));"},
  };
  const SequenceData data = data_with_names(names_of(5));
  for (const auto& c : cases) {
    CapturedConsole con;
    std::FILE* f = stream_with(c.text);
    // Both start with values that are wrong for the plain rows, so a header read that fails to set
    // them is noticed.
    int ntree = 99;
    bool nexus = true;
    ASSERT_EQ(ReadTreeFileHeader(f, 5, ntree, nexus, false, con.console), 0) << c.label;
    EXPECT_EQ(ntree, c.ntree) << c.label;
    EXPECT_EQ(nexus, c.nexus) << c.label;
    EXPECT_EQ(con.text(), c.console) << c.label;
    TreeState t(5);
    int code = 0;
    // A NEXUS tree has "tree one = [&U]" in front of its first parenthesis, which ReadaTreeN must
    // not meet; a plain tree has no label to skip.
    if (nexus) {
      ASSERT_EQ(SkipNexusTreeLabel(f, con.console), 0) << c.label;
    }
    const int status = ReadaTreeN(f, t, data, code, true, con.console);
    if (c.first_tree) {
      ASSERT_EQ(status, 0) << c.label;
      EXPECT_EQ(written(t, {}, false, false), c.first_tree) << c.label;
    } else {
      EXPECT_EQ(status, -1) << c.label;
    }
    std::fclose(f);
  }
}

// A count no file of this size can hold (each tree names ns species) would size the
// tree-comparison table; it ends the run.
TEST(ReadTreeFileHeader, RefusesMoreTreesThanTheFileCanHold) {
  // The limits agree with one byte per species in the rest of the file, rounded up: 17 bytes for 5
  // species give 4 trees, 13 bytes give 3. The header table above has a row with 3 trees over the
  // same 13 bytes, just at the limit.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"5 2000000000\n((1,2),3,(4,5));\n",
       "the tree file header announces 2000000000 trees, but the rest of the file can hold at "
       "most 4"},
      {"7\n(1,2,3,4,5);\n",
       "the tree file header announces 7 trees, but the rest of the file "
       "can hold at most 3"},
  };
  for (const auto& c : cases) {
    CapturedConsole con;
    std::FILE* f = stream_with(c.text);
    int ntree = 0;
    bool nexus = false;
    try {
      ReadTreeFileHeader(f, 5, ntree, nexus, false, con.console);
      // Reached only if the count was accepted. It records the failure without leaving the
      // function, so the stream is still closed.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    std::fclose(f);
  }
}

// The end of the trees, told from a tree that fails to read; the position stays.
TEST(NoMoreTrees, TellsTheEndFromATree) {
  // The tree naming "zz" is not the end: it may fail to read later, but text is there. In NEXUS
  // mode "end;" closes the trees even though the file has not run out.
  const struct {
    const char* text;
    bool nexus;
    bool end;
  } cases[] = {
      {"", false, true},          {" \n\t\n", false, true},
      {"(1,2,3);", false, false}, {"  (a,zz,c);\n", false, false},
      {"end;\n", true, true},     {"  tree two = [&U] (1,2,3);\nend;", true, false},
      {"", true, true},
  };
  for (const auto& c : cases) {
    std::FILE* f = stream_with(c.text);
    EXPECT_EQ(no_more_trees(f, c.nexus), c.end) << c.text;
    std::string rest;
    // `ch` is an int so that EOF stays distinct from every byte value. Starting from the kept
    // position, the loop must collect the whole text again, leading blanks included.
    for (int ch; (ch = std::fgetc(f)) != EOF;) rest.push_back(static_cast<char>(ch));
    EXPECT_EQ(rest, c.text) << "the position is kept";
    std::fclose(f);
  }
}

// The statements differ in form on purpose of coverage: names or numbers, blanks or none around
// "=", and a nested comment standing between two trees.
TEST(SkipNexusTreeLabel, ReadsEveryTreeOfABlockThenStops) {
  const SequenceData data = data_with_names(names_of(5));
  CapturedConsole con;
  std::FILE* f = stream_with(
      "#NEXUS\nbegin trees;\ntranslate\n 1 a, 2 b, 3 c, 4 d, 5 e;\n"
      "tree one = [&U] ((1,2),3,(4,5));\ntree two = [&R] (a,(b,(c,(d,e))));\n"
      "tree three=[&U]((1,3),2,(4,5));\n[a comment [nested] between trees]\n"
      "tree four =[&U] ((1,4),2,(3,5));\nend;\n");
  int ntree = 0;
  bool nexus = false;
  ReadTreeFileHeader(f, 5, ntree, nexus, false, con.console);
  ASSERT_TRUE(nexus);
  TreeState t(5);
  int code = 0;
  std::vector<std::string> trees;
  // The label must be skipped before the tree is read, and && keeps ReadaTreeN from running once
  // "end;" makes the skip return nonzero. A tree that fails to read ends the loop as well, and
  // then shows as a missing entry in `trees`.
  while (SkipNexusTreeLabel(f, con.console) == 0 &&
         ReadaTreeN(f, t, data, code, true, con.console) == 0)
    trees.push_back(written(t, {}, false, false));
  EXPECT_EQ(trees, (std::vector<std::string>{"((12)3(45));", "(1(2(3(45))));", "((13)2(45));",
                                              "((14)2(35));"}));
  std::fclose(f);
}

// One NEXUS text that breaks off or is malformed. With `fatal` null, SkipNexusTreeLabel must
// return -1 instead of throwing.
struct NexusFailure {
  const char* label;
  std::string text;
  // Passed to ReadTreeFileHeader. When true the header is done at "begin trees" and needs no
  // translate table, so the failure comes from the tree label.
  bool stop_at_begin_tree;
  const char* fatal;  // from the header, or from SkipNexusTreeLabel
  // What is printed after kNexusNote, which every row is expected to show first.
  const char* console;
};

// The first four rows each get one stage further before the file ends: begin trees, translate, the
// table's closing semicolon, something after it. In the row with trees a and b, the bracketed
// comment of b must not be taken for the one a lacks.
TEST(SkipNexusTreeLabel, NexusFailures) {
  const NexusFailure cases[] = {
      {"no begin trees", "#NEXUS\nbegin data;\nend;\n", false, "tree err1: EOF", ""},
      {"no translate", "#NEXUS\nbegin trees;\ntree a = [&U] (1,2);\n", false, "tree err2: EOF", ""},
      {"translate without end", "#NEXUS\nbegin trees;\ntranslate\n 1 a, 2 b\n", false,
       "tree err3: EOF", ""},
      {"nothing after the translate table", "#NEXUS\nbegin trees;\ntranslate\n 1 a;", false,
       "tree err4: EOF", ""},
      {"tree without a bracketed comment", "#NEXUS\nbegin trees;\n tree a = ((1,2),3,(4,5));\n",
       true, "err treefile: strange", ""},
      {"tree without a bracketed comment nor blanks",
       "#NEXUS\nbegin trees;\n tree a=((1,2),3,(4,5));\n tree b = [&U] (1,2,3,4,5);\n", true,
       "err treefile: strange", ""},
      {"comment never closed", "#NEXUS\nbegin trees;\n tree a = [&U ", true, nullptr,
       "err or end of treefile: expect ]\n"},
  };
  for (const auto& c : cases) {
    CapturedConsole con;
    std::FILE* f = stream_with(c.text);
    // `skip` starts at 0, so the row without a fatal message passes only if SkipNexusTreeLabel was
    // reached and returned -1.
    int ntree = 0, skip = 0;
    bool nexus = false;
    std::string fatal;
    try {
      ReadTreeFileHeader(f, 5, ntree, nexus, c.stop_at_begin_tree, con.console);
      skip = SkipNexusTreeLabel(f, con.console);
    } catch (const ProgramExit& e) {
      fatal = e.message();
    }
    std::fclose(f);
    if (c.fatal) {
      EXPECT_EQ(fatal, c.fatal) << c.label;
    } else {
      EXPECT_EQ(fatal, "") << c.label;
      EXPECT_EQ(skip, -1) << c.label;
    }
    EXPECT_EQ(con.text(), std::string(kNexusNote) + c.console) << c.label;
  }
}

// ---- round trip ----

TEST(RoundTrip, RandomTreesReadBackTheSame) {
  // The fixed seed makes each run draw the same sequence, so a failing tree can be met again.
  std::mt19937 rng(2024);
  for (int rep = 0; rep < 60; rep++) {
    // Gives 5 to 60 species, on both sides of 10, where the written form of species numbers
    // changes.
    const int ns = 5 + static_cast<int>(rng() % 56);
    const auto names = testing::plain_names(ns);
    const SequenceData data = data_with_names(names);
    const TreeState original = testing::random_tree(ns, rng);
    const auto expected = testing::clades(original);
    // By name with lengths, and by number without them.
    const std::string by_name = written(original, names, true, true);
    TreeState back(ns);
    ReadOutcome r = read_tree(by_name, data, back);
    ASSERT_EQ(r.status, 0) << by_name << r.message;
    // Lengths but no marks were written, hence 1; the text by number has neither and gives 0
    // below.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(testing::clades(back), expected) << by_name;
    // Lengths are compared here as text, so they are held equal to the decimals the writer prints.
    EXPECT_EQ(written(back, names, true, true), by_name);
    // Internal nodes are numbered in reading order, which random_tree also uses.
    EXPECT_EQ(back.postorder, original.postorder);

    const std::string by_number = written(original, {}, false, false);
    TreeState again(ns);
    r = read_tree(by_number, data, again);
    ASSERT_EQ(r.status, 0) << by_number;
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(written(again, {}, false, false), by_number);
    // Comparing parents index by index works because both trees number their internal nodes in
    // reading order; the same tree numbered otherwise would fail here.
    for (int v = 0; v < original.tree.nnode; v++)
      EXPECT_EQ(again.nodes[static_cast<size_t>(v)].parent,
                original.nodes[static_cast<size_t>(v)].parent);
  }
}

}  // namespace
}  // namespace tavlik
