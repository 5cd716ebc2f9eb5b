/*
 * Turns a hand-filled run into one with a parsed tree and a likelihood context, and copies that
 * tree into the plain parent-array form. The run's data must be filled in before attach_tree, and
 * attach_tree must come before ref_tree, which dereferences the tree.
 */
#include "support/model_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"
#include "tree/tree_reader.h"

namespace tavlik::testing {

ModelRun::~ModelRun() {
  std::fclose(quiet);
}

void attach_tree(ModelRun& run, const std::string& tree_text) {
  // Leaves at least one gene rate, even when ngene is 0.
  run.com.gene_rate.assign(static_cast<size_t>(std::max(run.data.ngene, 1)), 1.0);
  run.tree = std::make_unique<TreeState>(run.data.ns);
  std::FILE* f = stream_with(tree_text);
  int haslength = 0;
  EXPECT_EQ(ReadaTreeN(f, *run.tree, run.data, haslength, false, run.console), 0) << tree_text;
  std::fclose(f);
  // Comes last because it takes the tree just read.
  run.ctx = std::make_unique<LikelihoodContext>(run.com, run.data, *run.tree, run.model,
                                                run.classes, run.rng, run.console, run.opt);
}

RefTree ref_tree(const ModelRun& run) {
  RefTree t;
  const TreeState& ts = *run.tree;
  t.ntips = run.data.ns;
  t.root = ts.tree.root;
  t.parent.resize(ts.tree.nnode);
  t.blength.resize(ts.tree.nnode);
  for (int v = 0; v < ts.tree.nnode; v++) {
    t.parent[v] = ts.nodes[v].parent;
    t.blength[v] = ts.nodes[v].blength;
  }
  return t;
}

}  // namespace tavlik::testing
