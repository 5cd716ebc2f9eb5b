/*
 * Checks the tree records: node views built from branch lists, trees written in each text form,
 * branch lists restored from the nodes, traversal orders and copying. Most tests build a TreeState
 * from hand-written branches or with random_tree, then compare its fields or its written text. The
 * branch list and the child lists describe the same tree twice, so a test that changes one calls
 * NodesFromBranches or BranchesFromNodes to bring the other in line. The copying tests also count
 * operator new calls.
 */
#include "tree/tree_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "allocation_counter.h"
#include "base/fatal_error.h"
#include "tree/tree_reader.h"
#include "tree/tree_writer.h"
#include "tree_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedConsole;
using testing::tree_from_branches;
using testing::written;

// Root 4 with children 0, 1 and 5; node 5 with children 2 and 3.
TreeState four_tip_tree() {
  TreeState t = tree_from_branches(4, {{4, 0}, {4, 1}, {4, 5}, {5, 2}, {5, 3}});
  // Listed by branch, but stored in the node at the far end: 0.0125 belongs to branch 4-5 and so
  // to node 5.
  const double lengths[] = {0.1, 0.25, 0.0125, 1.5, 2};
  for (int b = 0; b < 5; b++)
    t.nodes[static_cast<size_t>(t.tree.branch_nodes[static_cast<size_t>(b)][1])].blength =
        lengths[b];
  return t;
}

struct WriterCase {
  const char* label;
  bool names, lengths, node_label;
  const char* expected;
};

TEST(WriteTree, FourTipTreeInEveryForm) {
  const TreeState t = four_tip_tree();
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  // Tips are written 1-based, so node 2 appears as 3. Node labels put the number before a name, as
  // in 3_c, and after a clade's parenthesis, where node 5 shows as 6 and the root 4 as 5. A length
  // follows the label.
  const WriterCase cases[] = {
      {"numbers side by side", false, false, false, "(12(34));"},
      {"names", true, false, false, "(a, b, (c, d));"},
      {"numbers and lengths", false, true, false,
       "(1:0.100000, 2:0.250000, (3:1.500000, 4:2.000000):0.012500);"},
      {"names and lengths", true, true, false,
       "(a:0.100000, b:0.250000, (c:1.500000, d:2.000000):0.012500);"},
      {"node labels with names", true, false, true, "(1_a, 2_b, (3_c, 4_d) 6 ) 5 ;"},
      {"node labels without names", false, false, true, "(12(34) 6 ) 5 ;"},
      {"node labels with lengths", true, true, true,
       "(1_a:0.100000, 2_b:0.250000, (3_c:1.500000, 4_d:2.000000) 6 :0.012500) 5 ;"},
  };
  for (const auto& c : cases) {
    TreeWriteOptions opt;
    opt.node_label = c.node_label;
    EXPECT_EQ(written(t, names, c.names, c.lengths, opt), c.expected) << c.label;
  }
}

TEST(WriteTree, TenTipsAreSeparatedAndNoisyNineNumbersClades) {
  // Root 10 (index) over tips 0..8 and node 11, which holds tip 9.
  std::vector<std::pair<int, int>> b;
  for (int i = 0; i < 9; i++) b.emplace_back(10, i);
  b.emplace_back(10, 11);
  b.emplace_back(11, 9);
  TreeState t = tree_from_branches(10, b);
  // Ten species switch the writer to separators, even between one-digit numbers, so that 1 and 2
  // cannot be taken for 12.
  EXPECT_EQ(written(t, {}, false, false), "(1, 2, 3, 4, 5, 6, 7, 8, 9, (10));");
  TreeWriteOptions noisy9;
  noisy9.noisy = 9;
  // Without lengths the noisy form is not used.
  EXPECT_EQ(written(t, {}, false, false, noisy9), "(1, 2, 3, 4, 5, 6, 7, 8, 9, (10));");
  // Clades get their 1-based node number, #12 for node 11 and #11 for the root 10, placed before
  // the length.
  const std::string with = written(t, {}, false, true, noisy9);
  EXPECT_EQ(with,
            "(1:0.000000, 2:0.000000, 3:0.000000, 4:0.000000, 5:0.000000, 6:0.000000, "
            "7:0.000000, 8:0.000000, 9:0.000000, (10:0.000000) #12 :0.000000) #11 ;");
  // Fewer than ten tips: never.
  const TreeState small = four_tip_tree();
  EXPECT_EQ(written(small, {}, false, true, noisy9).find('#'), std::string::npos);
}

TEST(WriteTree, RootWithOneChildAndNameListShorterThanTheTree) {
  // Root 3 -> 4 -> {0, 1, 2}: single-child root keeps nnode = nbranch + 1.
  const TreeState t = tree_from_branches(3, {{3, 4}, {4, 0}, {4, 1}, {4, 2}});
  EXPECT_EQ(t.tree.nnode, t.tree.nbranch + 1);
  EXPECT_EQ(written(t, {}, false, false), "((123));");
  // The list has three names for five nodes, which is enough because only tips are written by
  // name.
  EXPECT_EQ(written(t, {"x", "y", "z"}, true, false), "((x, y, z));");
}

TEST(PrintBranches, OneBasedPairsWithoutNewline) {
  const TreeState t = four_tip_tree();
  const std::string out = testing::capture_output([&](std::FILE* f) { PrintBranches(f, t.tree); });
  EXPECT_EQ(out, "   5..1     5..2     5..6     6..3     6..4  ");
}

TEST(NodesFromBranches, BuildsTheNodeView) {
  const TreeState t = four_tip_tree();
  EXPECT_EQ(t.tree.nnode, 6);
  EXPECT_EQ(t.tree.root, 4);
  // branch_no is a place in the branch list: node 2 is the far end of branch 3. Child lists keep
  // the order of that list, so the root's is 0, 1, 5.
  const struct {
    int node, parent, branch_no;
    std::vector<int> children;
  } expected[] = {{0, 4, 0, {}}, {1, 4, 1, {}},          {2, 5, 3, {}},
                  {3, 5, 4, {}}, {4, -1, -1, {0, 1, 5}}, {5, 4, 2, {2, 3}}};
  for (const auto& e : expected) {
    const Node& n = t.nodes[static_cast<size_t>(e.node)];
    EXPECT_EQ(n.parent, e.parent) << e.node;
    EXPECT_EQ(n.branch_no, e.branch_no) << e.node;
    // Must hold before the loop, which indexes the expected children up to nchild.
    ASSERT_EQ(n.nchild, static_cast<int>(e.children.size())) << e.node;
    for (int k = 0; k < n.nchild; k++)
      EXPECT_EQ(n.child[static_cast<size_t>(k)], e.children[static_cast<size_t>(k)]);
  }
}

std::vector<std::pair<int, int>> branch_list(const Tree& tr) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < tr.nbranch; i++)
    out.emplace_back(tr.branch_nodes[static_cast<size_t>(i)][0],
                     tr.branch_nodes[static_cast<size_t>(i)][1]);
  return out;
}

TEST(BranchesFromNodes, KeepsAPreorderListAndReordersAnyOther) {
  const std::vector<std::pair<int, int>> preorder = {{5, 0}, {5, 6}, {6, 1}, {6, 7},
                                                     {7, 2}, {7, 3}, {5, 4}};
  const std::vector<std::pair<int, int>> shuffled = {{7, 3}, {5, 0}, {6, 7}, {5, 6},
                                                     {5, 4}, {7, 2}, {6, 1}};
  CapturedConsole con;
  TreeState a = tree_from_branches(5, preorder);
  BranchesFromNodes(a, con.console);
  EXPECT_EQ(branch_list(a.tree), preorder);
  TreeState b = tree_from_branches(5, shuffled);
  // The two-argument builder took 7, the near node of the first shuffled branch, as the root; its
  // 5 is the number of species. The real root is set here and the node records are rebuilt from it
  // before the branches are listed again.
  b.tree.root = 5;
  NodesFromBranches(b);
  // The walk goes down from 5, whose children were listed as 0, 6, 4; node 6 has 7 before 1, and
  // node 7 has 3 before 2. That gives the order expected below.
  BranchesFromNodes(b, con.console);
  // Children are kept in the order their branches were listed.
  const std::vector<std::pair<int, int>> expected = {{5, 0}, {5, 6}, {6, 7}, {7, 3},
                                                     {7, 2}, {6, 1}, {5, 4}};
  EXPECT_EQ(branch_list(b.tree), expected);
  // Moving a branch in the list must also update the number its far node holds.
  for (int i = 0; i < b.tree.nbranch; i++)
    EXPECT_EQ(b.nodes[static_cast<size_t>(expected[static_cast<size_t>(i)].second)].branch_no, i);
  EXPECT_EQ(con.text(), "");
}

TEST(BranchesFromNodes, ReportsANodeCountThatDoesNotMatch) {
  CapturedConsole con;
  TreeState t = four_tip_tree();
  // 5 branches call for 6 nodes, so a count of 7 draws the message, but the list still comes out
  // with its 5 branches.
  t.tree.nnode = 7;
  BranchesFromNodes(t, con.console);
  EXPECT_EQ(t.tree.nbranch, 5);
  EXPECT_EQ(con.text(), "nd!=nb+1\n");
}

// Reference walks by recursion.
void reference_orders(const TreeState& t, int v, std::vector<int>& pre, std::vector<int>& post) {
  // A node enters pre before its children and post after them, so one recursion gives both orders.
  pre.push_back(v);
  const Node& n = t.nodes[static_cast<size_t>(v)];
  for (int k = 0; k < n.nchild; k++)
    reference_orders(t, n.child[static_cast<size_t>(k)], pre, post);
  post.push_back(v);
}

TEST(Traversal, MatchesRecursiveWalksOnRandomTrees) {
  std::mt19937 rng(7);
  for (int rep = 0; rep < 40; rep++) {
    const int ns = 2 + static_cast<int>(rng() % 120);
    const TreeState t = testing::random_tree(ns, rng);
    std::vector<int> pre, post;
    reference_orders(t, t.tree.root, pre, post);
    ASSERT_EQ(static_cast<int>(post.size()), t.tree.nnode);
    EXPECT_EQ(t.postorder, post) << "ns " << ns;
    EXPECT_EQ(t.preorder, pre) << "ns " << ns;
    // Every node comes after all its children.
    std::vector<int> pos(static_cast<size_t>(t.capacity()), -1);
    // pos turns the order around, from a node to its place in postorder; array entries not in use
    // keep -1.
    for (size_t i = 0; i < t.postorder.size(); i++)
      pos[static_cast<size_t>(t.postorder[i])] = static_cast<int>(i);
    for (const int v : t.postorder)
      for (int k = 0; k < t.nodes[static_cast<size_t>(v)].nchild; k++)
        EXPECT_LT(
            pos[static_cast<size_t>(t.nodes[static_cast<size_t>(v)].child[static_cast<size_t>(k)])],
            pos[static_cast<size_t>(v)]);
  }
}

TEST(Traversal, RefusesChildListsThatLoop) {
  TreeState t = four_tip_tree();
  t.add_child(5, 4);  // the root becomes a child of its own child
  // With 4 under 5 and 5 under 4 a walk would never finish, so the update returns false, and the
  // functions that walk the tree throw instead of looping.
  EXPECT_FALSE(update_traversal(t));
  EXPECT_THROW(WriteTree(stdout, t, {}, false, false), ProgramExit);
  CapturedConsole con;
  EXPECT_THROW(BranchesFromNodes(t, con.console), ProgramExit);
}

TEST(TreeState, CopyIntoATreeOfTheSameSizeAllocatesNothing) {
  std::mt19937 rng(11);
  TreeState big = testing::random_tree(60, rng);
  TreeState other = testing::random_tree(60, rng);
  const Node* nodes_before = other.nodes.data();
  const int* post_before = other.postorder.data();
  const int* pre_before = other.preorder.data();
  // The two counts stand directly around the assignment, because test macros and writers may
  // allocate too and would blur the difference.
  const long before = testing::allocation_count();
  other = big;
  const long after = testing::allocation_count();
  EXPECT_EQ(after - before, 0);
  // Unchanged addresses show that the copy reused the arrays already there.
  EXPECT_EQ(other.nodes.data(), nodes_before);
  EXPECT_EQ(other.postorder.data(), post_before);
  EXPECT_EQ(other.preorder.data(), pre_before);
  // And it is the same tree.
  const auto names = testing::plain_names(60);
  EXPECT_EQ(written(other, names, true, true), written(big, names, true, true));
  EXPECT_EQ(other.postorder, big.postorder);
  EXPECT_EQ(testing::clades(other), testing::clades(big));
  // An edit of the copy leaves the original alone.
  other.nodes[static_cast<size_t>(other.tree.branch_nodes[0][1])].blength += 1;
  EXPECT_NE(written(other, names, true, true), written(big, names, true, true));
}

// The target grows from 2 * 4 - 1 = 7 nodes to 2 * 30 - 1 = 59.
TEST(TreeState, CopyIntoATreeOfAnotherSizeTakesItsSize) {
  std::mt19937 rng(5);
  const TreeState big = testing::random_tree(30, rng);
  TreeState small(4);
  small = big;
  EXPECT_EQ(small.capacity(), big.capacity());
  EXPECT_EQ(small.ns, 30);
  EXPECT_EQ(testing::clades(small), testing::clades(big));
  EXPECT_TRUE(update_traversal(small));
  EXPECT_EQ(small.postorder, big.postorder);
}

TEST(TreeState, AnEmptyTreeIsRefusedUntilASizedOneIsAssigned) {
  TreeState t;
  EXPECT_EQ(t.capacity(), 0);
  EXPECT_FALSE(update_traversal(t));
  EXPECT_THROW(WriteTree(stdout, t, {}, false, false), ProgramExit);
  const SequenceData data = testing::data_with_names({"a", "b", "c"});
  testing::CapturedConsole con;
  std::FILE* f = testing::stream_with("((a,b),c);");
  int code = 0;
  EXPECT_THROW(ReadaTreeN(f, t, data, code, true, con.console), ProgramExit);
  // The refused read may have moved the position; going back lets the next one start at the first
  // parenthesis.
  std::rewind(f);
  t = TreeState(3);
  EXPECT_EQ(ReadaTreeN(f, t, data, code, true, con.console), 0);
  std::fclose(f);
  EXPECT_EQ(written(t, {}, false, false), "((12)3);");
}

TEST(TreeState, SizeIsBoundedByMemoryOnly) {
  EXPECT_THROW(TreeState(0), ProgramExit);
  const TreeState t(5000);
  // A binary tree with 5000 tips has 4999 internal nodes, 9999 in all, and the array is sized for
  // that.
  EXPECT_EQ(t.capacity(), 2 * 5000 - 1);
  EXPECT_EQ(t.tree.branch_nodes.size(), 2u * 5000 - 1);
  // A node array no machine holds ends the run with the designed "oom" and a line saying why,
  // before anything is allocated.
  try {
    // 2^30 species would need 2^31 - 1 = 2147483647 nodes, the largest int.
    TreeState huge(1 << 30);
    FAIL() << "a tree of 2^30 species was built";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "oom");
    ASSERT_EQ(e.details().size(), 1u);
    EXPECT_NE(e.details()[0].find("the node array of a tree of 1073741824 species needs"),
              std::string::npos)
        << e.details()[0];
    EXPECT_NE(e.details()[0].find("this machine has"), std::string::npos);
  }
}

TEST(TreeState, StarTreeOfManyTipsKeepsEveryChild) {
  // The root of a star tree holds all 1200 tips (more than any fixed child list used to).
  const int ns = 1200;
  TreeState star(ns);
  // The branch list is filled in directly: node 1200, the first index after the tips, is the near
  // end of all 1200 branches.
  star.tree.root = ns;
  star.tree.nbranch = ns;
  for (int i = 0; i < ns; i++) star.tree.branch_nodes[static_cast<size_t>(i)] = {ns, i};
  NodesFromBranches(star);
  ASSERT_EQ(star.nodes[static_cast<size_t>(ns)].nchild, ns);
  for (int i = 0; i < ns; i++) EXPECT_EQ(star.nodes[static_cast<size_t>(ns)].child[i], i);
  EXPECT_EQ(static_cast<int>(star.postorder.size()), ns + 1);
  EXPECT_EQ(star.postorder.back(), ns);

  // Copies between a star and a binary tree of the same size: the first copy makes room for the
  // long list, after that copies back and forth allocate nothing.
  std::mt19937 rng(3);
  const TreeState binary = testing::random_tree(ns, rng);
  TreeState work(ns);
  work = star;
  work = binary;
  const long before = testing::allocation_count();
  for (int k = 0; k < 3; k++) {
    work = star;
    work = binary;
  }
  EXPECT_EQ(testing::allocation_count() - before, 0);
  EXPECT_EQ(testing::clades(work), testing::clades(binary));
  // The loop ended on the binary tree, so this copy shows that a child list cut short comes back
  // at its full length.
  work = star;
  EXPECT_EQ(work.nodes[static_cast<size_t>(ns)].nchild, ns);
  EXPECT_EQ(work.nodes[static_cast<size_t>(ns)].child[ns - 1], ns - 1);
}

}  // namespace
}  // namespace tavlik
