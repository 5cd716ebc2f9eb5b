#include "driver/gene_by_gene.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal_error.h"
#include "base/file_handle.h"
#include "driver/evaluate_trees.h"
#include "likelihood/parameters.h"
#include "search/tree_score.h"

namespace tavlik {

void SplitGenesToFiles(const SequenceData& data, const Console& console) {
  std::fprintf(console.out, "Separating sites in genes into different files.\n\n\n");
  const int ls = std::min(data.ls, static_cast<int>(data.site_pattern.size()));
  std::string line;
  for (int g = 0; g < data.ngene; g++) {
    int count = 0;
    for (int h = 0; h < ls; h++) count += data.site_pattern[static_cast<size_t>(h)] == g;
    const std::string name = format_text("Gene%d.seq", g + 1);
    FileHandle f;
    if (!f.open(name, "w")) FatalError("file creation err.");
    std::fprintf(console.out, "%d sites in gene %d go to file %s\n", count, g + 1, name.c_str());
    std::fprintf(f.get(), "%8d%8d\n", data.ns, count);
    for (int j = 0; j < data.ns; j++) {
      const std::string& seq = data.seqs[static_cast<size_t>(j)];
      line.clear();
      for (int h = 0; h < ls; h++)
        if (data.site_pattern[static_cast<size_t>(h)] == g)
          line.push_back(seq[static_cast<size_t>(h)]);
      std::fprintf(f.get(), "%-20s  %s\n", data.seq_names[static_cast<size_t>(j)].c_str(),
                   line.c_str());
    }
    close_output(f, name);  // a full disk must not leave a gene file cut short unsaid
  }
}

void narrow_to_gene(const SequenceData& whole, int g, SequenceData& view) {
  const int first = whole.pattern_start[static_cast<size_t>(g)];
  const int end = whole.pattern_start[static_cast<size_t>(g + 1)];
  view.ns = whole.ns;
  view.ngene = 1;
  size_gene_tables(view);
  // lgene is cumulative: with entries 300 and 500 the second gene has 500 - 300 = 200 sites.
  view.ls =
      whole.lgene[static_cast<size_t>(g)] - (g > 0 ? whole.lgene[static_cast<size_t>(g - 1)] : 0);
  view.lgene[0] = view.ls;
  view.npatt = end - first;
  view.pattern_start[0] = 0;
  view.pattern_start[1] = view.npatt;
  view.seq_names = whole.seq_names;
  view.seqs.resize(whole.seqs.size());
  for (size_t j = 0; j < whole.seqs.size(); j++)
    view.seqs[j].assign(whole.seqs[j], static_cast<size_t>(first), static_cast<size_t>(view.npatt));
  view.pattern_weight.assign(whole.pattern_weight.begin() + first,
                             whole.pattern_weight.begin() + end);
  // Keeps the sites in order and shifts their patterns to start at 0: with first 40 and end 65,
  // pattern 52 becomes 12, and 65 belongs to the next gene.
  view.site_pattern.clear();
  for (int p : whole.site_pattern)
    if (p >= first && p < end) view.site_pattern.push_back(p - first);
  view.pi = whole.gene_pi[static_cast<size_t>(g)];
  view.gene_pi[0] = view.pi;
}

int GeneByGene(RunContext& ctx, std::FILE* fout) {
  const Console& console = ctx.console;
  const int ngene = ctx.data.ngene;
  std::fprintf(console.out, "\nStart from gene (1-%d)? ", ngene);
  const int answer = prompt_int(console, 1);
  // A gene beyond the last would leave nothing analysed.
  if (answer > ngene)
    FatalError(format_text("no gene %d to start from", answer),
               format_text("the alignment has %d genes: answer 1 to %d", ngene, ngene));
  const int start = answer < 1 ? 0 : answer - 1;

  // The likelihood, the evaluation and the search read ctx.data: it holds one gene's view while
  // that gene is analysed, and the whole data set again afterwards.
  SequenceData whole = std::move(ctx.data);
  std::FILE* rst = ctx.files.rst.get();
  std::vector<double> x;
  for (int g = start; g < ngene; g++) {
    narrow_to_gene(whole, g, ctx.data);
    const SequenceData& gene = ctx.data;
    std::fprintf(console.out, "\n\nGene #%4d  ls:%4d  npatt:%4d\n", g + 1, gene.ls, gene.npatt);
    for (std::FILE* f : {fout, rst})
      if (f) std::fprintf(f, "\nGene #%4d  ls:%4d  npatt:%4d\n", g + 1, gene.ls, gene.npatt);
    // A gene of no sites (none on the gene line, or none left by cleandata) has nothing to
    // analyse: it is said, the run goes on, and the exit status tells.
    if (gene.npatt == 0) {
      std::fprintf(console.out, "\nGene %d has no sites: nothing to analyse.\n", g + 1);
      ctx.note_failure();
      continue;
    }
    if (ctx.com.runmode == 0) {
      EvaluateTrees(ctx, fout);
    } else {
      x.assign(max_param_count(gene), 0.0);
      ctx.lk.initials = ctx.files.in_values.get();
      if (StepwiseAdditionML(ctx.lk, ctx.search, fout, x) != 0) ctx.note_failure();
    }
  }
  ctx.data = std::move(whole);
  return 0;
}

}  // namespace tavlik
