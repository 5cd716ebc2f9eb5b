#include "compare/support/replicate_draw.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "compare/support/chain_parallel.h"

namespace tavlik {
namespace {

// Replicates whose sums one pass over the distinct columns forms together.
constexpr int kGroup = 16;
// Draws generated ahead in one piece (at most, but always at least one group per worker).
constexpr std::size_t kChunkDraws = std::size_t{1} << 22;

std::uint64_t column_hash(const ChainMatrix& x, int s) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < x.rows(); i++) {
    std::uint64_t bits;
    std::memcpy(&bits, &x[i][s], sizeof bits);
    h = (h ^ bits) * 1099511628211ull;
    h ^= h >> 29;
  }
  return h;
}

bool same_column(const ChainMatrix& x, int s, int t) {
  for (int i = 0; i < x.rows(); i++)
    if (std::memcmp(&x[i][s], &x[i][t], sizeof(double)) != 0) return false;
  return true;
}

// The site a raw draw picks among n_sites, and whether it fell outside and was moved to the
// nearest end (-1 below, +1 above, 0 inside).
inline int site_of(std::uint32_t raw, int n_sites, double n_sites_d, int& outside) {
  int s = static_cast<int>(n_sites_d * raw_to_uniform(raw));
  outside = 0;
  if (s < 0) {
    outside = -1;
    s = 0;
  } else if (s >= n_sites) {
    outside = 1;
    s = n_sites - 1;
  }
  return s;
}

}  // namespace

SiteColumns merge_equal_columns(const ChainMatrix& x) {
  SiteColumns c;
  c.items = x.rows();
  c.sites = x.cols();
  c.column_of_site.assign(static_cast<std::size_t>(c.sites), 0);
  std::vector<int> first_site;  // of every distinct column
  std::unordered_multimap<std::uint64_t, int> seen;
  for (int s = 0; s < c.sites; s++) {
    const std::uint64_t h = column_hash(x, s);
    int found = -1;
    for (auto [it, end] = seen.equal_range(h); it != end; ++it)
      if (same_column(x, first_site[it->second], s)) {
        found = it->second;
        break;
      }
    if (found < 0) {
      found = static_cast<int>(first_site.size());
      first_site.push_back(s);
      seen.emplace(h, found);
    }
    c.column_of_site[s] = found;
  }
  c.columns = static_cast<int>(first_site.size());
  c.values.resize(static_cast<std::size_t>(c.items) * c.columns);
  for (int i = 0; i < c.items; i++)
    for (int p = 0; p < c.columns; p++)
      c.values[static_cast<std::size_t>(i) * c.columns + p] = x[i][first_site[p]];
  return c;
}

namespace {

// The draws, counts and sums of the replicates of one scale.
struct ReplicateDraw {
  const SiteColumns& x;
  int n_sites;
  double n_sites_d;
  std::size_t draws;  // per replicate
  double ratio;       // n / N
  ChainMatrix& r;
  std::vector<char>& outside_any;  // per replicate: a draw fell outside the sites

  // Counts the draws of replicates first..last-1 (at most kGroup; raw[k] is the k-th draw of
  // replicate `first`, the others following) into `cnt` and forms their sums.
  void group(int first, int last, const std::uint32_t* raw, std::int32_t* cnt) const {
    const int ncol = x.columns;
    std::fill(cnt, cnt + static_cast<std::size_t>(ncol) * kGroup, 0);
    for (int rep = first; rep < last; rep++) {
      const std::uint32_t* d = raw + static_cast<std::size_t>(rep - first) * draws;
      const int lane = rep - first;
      int outside_seen = 0;
      for (std::size_t k = 0; k < draws; k++) {
        int outside;
        const int s = site_of(d[k], n_sites, n_sites_d, outside);
        outside_seen |= outside;
        cnt[static_cast<std::size_t>(x.column_of_site[s]) * kGroup + lane]++;
      }
      if (outside_seen) outside_any[rep] = 1;
    }
    for (int i = 0; i < x.items; i++) {
      const double* xi = x.values.data() + static_cast<std::size_t>(i) * ncol;
      double acc[kGroup] = {};
      for (int p = 0; p < ncol; p++) {
        const double v = xi[p];
        const std::int32_t* c = cnt + static_cast<std::size_t>(p) * kGroup;
        for (int lane = 0; lane < kGroup; lane++) acc[lane] += c[lane] * v;
      }
      for (int rep = first; rep < last; rep++) r[i][rep] = acc[rep - first] / ratio;
    }
  }
};

}  // namespace

ChainMatrix generate_replicates(ChainConsole& console, PipelineRandom& rng, const SiteColumns& x,
                                int n, int b, int threads, DrawPath path) {
  ChainMatrix r(x.items, b);
  if (b <= 0) return r;
  std::vector<char> outside_any(static_cast<std::size_t>(b), 0);
  // With no sites there is nothing to draw from.
  const std::size_t draws = n > 0 && x.sites > 0 ? static_cast<std::size_t>(n) : 0;
  const ReplicateDraw job{x,
                          x.sites,
                          static_cast<double>(x.sites),
                          draws,
                          static_cast<double>(n) / static_cast<double>(x.sites),
                          r,
                          outside_any};
  const int group_count = (b + kGroup - 1) / kGroup;
  const int workers = std::max(1, std::min(threads, group_count));
  const std::size_t count_size = static_cast<std::size_t>(x.columns) * kGroup;
  const PipelineRandom start = rng;

  if (path == DrawPath::kJumpAhead && rng.linear()) {
    // Worker w takes a run of whole groups and makes their draws itself, from the generator
    // jumped ahead to the first of them: the same numbers the serial stream gives there.
    chain_parallel_blocks(workers, workers, [&](int w) {
      const int g_first = static_cast<int>(static_cast<long long>(group_count) * w / workers);
      const int g_last = static_cast<int>(static_cast<long long>(group_count) * (w + 1) / workers);
      PipelineRandom local = start;
      local.jump(static_cast<std::uint64_t>(g_first) * kGroup * draws);
      std::vector<std::uint32_t> buffer;
      std::vector<std::int32_t> cnt;
      resize_block(cnt, count_size);
      for (int g = g_first; g < g_last; g++) {
        const int first = g * kGroup;
        const int last = std::min(b, first + kGroup);
        local.fill_raw(buffer, static_cast<std::size_t>(last - first) * draws);
        job.group(first, last, buffer.data() + PipelineRandom::kHistory, cnt.data());
      }
    });
    rng.jump(static_cast<std::uint64_t>(b) * draws);
  } else {
    // The draws of a chunk of groups made serially into one buffer, the groups then shared
    // out; the chunks only share out the work.
    const int groups_in_buffer =
        static_cast<int>(kChunkDraws / (std::max<std::size_t>(draws, 1) * kGroup));
    const int groups_per_chunk = workers * std::max(1, groups_in_buffer / workers);
    std::vector<std::vector<std::int32_t>> counts(static_cast<std::size_t>(workers));
    for (auto& c : counts) resize_block(c, count_size);
    std::vector<std::uint32_t> buffer;
    for (int g0 = 0; g0 < group_count; g0 += groups_per_chunk) {
      const int g1 = std::min(group_count, g0 + groups_per_chunk);
      const int rep0 = g0 * kGroup;
      const int rep1 = std::min(b, g1 * kGroup);
      rng.fill_raw(buffer, static_cast<std::size_t>(rep1 - rep0) * draws);
      const std::uint32_t* raw = buffer.data() + PipelineRandom::kHistory;
      chain_parallel_blocks(workers, workers, [&](int w) {
        for (int g = g0 + w; g < g1; g += workers) {
          const int first = g * kGroup;
          job.group(first, std::min(b, first + kGroup),
                    raw + static_cast<std::size_t>(first - rep0) * draws, counts[w].data());
        }
      });
    }
  }

  // Warnings of draws outside the sites, in the serial order of the draws.
  for (int rep = 0; rep < b; rep++) {
    if (!outside_any[rep]) continue;
    PipelineRandom again = start;
    std::vector<std::uint32_t> buffer;
    // To the replicate's first draw, then its draws.
    std::uint64_t skip = static_cast<std::uint64_t>(rep) * draws;
    if (again.linear()) {
      again.jump(skip);
    } else {
      for (; skip > 0; skip -= std::min<std::uint64_t>(skip, kChunkDraws))
        again.fill_raw(buffer, std::min<std::uint64_t>(skip, kChunkDraws));
    }
    again.fill_raw(buffer, draws);
    for (std::size_t k = 0; k < draws; k++) {
      int outside;
      site_of(buffer[PipelineRandom::kHistory + k], job.n_sites, job.n_sites_d, outside);
      if (outside < 0) console.print_warning("negative? in rand");
      if (outside > 0) console.print_warning("unity? in rand");
    }
  }
  return r;
}

}  // namespace tavlik
