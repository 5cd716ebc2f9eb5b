/*
 * Prints a tree as a list of branches or in parenthesis form. WriteTree checks the root and hands
 * it to a Writer, whose clade() calls itself for children that have children and tip() for the
 * rest. Both count the nodes written, which bounds the recursion.
 */
#include "tree/tree_writer.h"

#include "base/fatal_error.h"

namespace tavlik {
namespace {

struct Writer {
  std::FILE* f;
  const TreeState& t;
  std::span<const std::string> names;
  bool with_names;
  bool with_lengths;
  const TreeWriteOptions& options;
  int written = 0;  // nodes written; more than the node array holds means the lists loop

  // Child lists that loop would recurse without end; in a 9-node array the tenth node written ends
  // the run.
  void count() {
    if (++written > t.capacity()) FatalError("WriteTree: the nodes do not form a tree");
  }

  void tip(int c) {
    count();
    // A childless node outside the name list (an internal node) is written by number.
    if (with_names && c >= 0 && static_cast<size_t>(c) < names.size()) {
      if (options.node_label) std::fprintf(f, "%d_", c + 1);
      std::fprintf(f, "%s", names[static_cast<size_t>(c)].c_str());
    } else {
      std::fprintf(f, "%d", c + 1);
    }
  }

  void clade(int a) {
    count();
    const Node& node = t.nodes[static_cast<size_t>(a)];
    // Bare numbers up to 9 are single digits and can stand together, as in ((12)(34)) for 4
    // species. With more species, 12 could be one tip or two, so commas are needed.
    const bool separated = t.ns > 9 || with_names || with_lengths;
    std::fputc('(', f);
    for (int k = 0; k < node.nchild; k++) {
      const int c = node.child[static_cast<size_t>(k)];
      if (c < 0 || c >= t.capacity()) FatalError("WriteTree: the nodes do not form a tree");
      const Node& cn = t.nodes[static_cast<size_t>(c)];
      if (cn.nchild > 0) {
        clade(c);
        if (options.node_label) std::fprintf(f, " %d ", c + 1);
      } else {
        tip(c);
      }
      if (with_lengths) std::fprintf(f, ":%.6f", cn.blength);
      if (k + 1 < node.nchild && separated) std::fputs(", ", f);
    }
    std::fputc(')', f);
    if (options.noisy >= 9 && t.ns > 9 && with_lengths) std::fprintf(f, " #%d ", a + 1);
  }
};

}  // namespace

void PrintBranches(std::FILE* f, const Tree& tree) {
  for (int i = 0; i < tree.nbranch; i++)
    std::fprintf(f, " %3d..%-3d", tree.branch_nodes[static_cast<size_t>(i)][0] + 1,
                 tree.branch_nodes[static_cast<size_t>(i)][1] + 1);
}

void WriteTree(std::FILE* f, const TreeState& t, std::span<const std::string> names,
               bool with_names, bool with_lengths, const TreeWriteOptions& options) {
  const int root = t.tree.root;
  if (root < 0 || root >= t.capacity()) FatalError("WriteTree: no root");
  Writer w{f, t, names, with_names, with_lengths, options};
  w.clade(root);
  // clade() writes numbers only after the children it visits, so the root's own number is added
  // here.
  if (options.node_label) std::fprintf(f, " %d ", root + 1);
  std::fputc(';', f);
}

}  // namespace tavlik
