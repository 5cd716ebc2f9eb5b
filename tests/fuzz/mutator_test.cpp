// The mutation engine: the same seed gives the same mutations, and each kind of mutation does
// what it says.

#include "fuzz/mutator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace tavlik::fuzz {
namespace {

// Both texts end in a newline, so lines appended to this one start on their own line, and the
// tests below can take its whole length as the unchanged prefix.
const std::string kCtl = "seqfile = s.nuc\noutfile = out.txt\nmodel = 4\nkappa = 2\n";
const std::string kTree = "5 1\n((A:0.1,B:0.2):0.05,C:0.3,(D:0.1,E:0.1):0.02);\n";

TEST(FuzzRandom, SameSeedSameSequenceOtherSeedOther) {
  FuzzRandom a(42), b(42), c(43);
  bool differ = false;
  for (int i = 0; i < 100; i++) {
    // Drawn once per turn, since a second call to a would move it ahead of b. Once differ is true,
    // the short circuit stops drawing from c, as one difference is enough.
    const auto x = a.next();
    EXPECT_EQ(x, b.next());
    differ = differ || x != c.next();
  }
  EXPECT_TRUE(differ);
  FuzzRandom d(1);
  for (int i = 0; i < 1000; i++) {
    const int v = d.below(7);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 7);
  }
  // A bound of 0 leaves no value in range, and the answer must still be 0.
  EXPECT_EQ(d.below(0), 0);
}

TEST(Mutate, IsDeterministicPerSeed) {
  for (int kind = 0; kind < 4; kind++) {
    FuzzRandom a(7), b(7);
    Mutation ma, mb;
    const auto k = static_cast<FileKind>(kind);
    // Each call has its own generator and record, so the order in which the two arguments are
    // evaluated cannot affect the comparison.
    EXPECT_EQ(mutate(kTree, k, a, &ma), mutate(kTree, k, b, &mb));
    EXPECT_EQ(ma, mb);
  }
}

TEST(Mutate, EveryKindChangesTheText) {
  // Over a few seeds each mutation changes its input at least once, and the mutations differ.
  struct Kind {
    const char* name;
    std::string (*fn)(std::string, FuzzRandom&);
    const std::string& text;
  };
  const Kind kinds[] = {{"bytes", mutate_bytes, kTree},
                        {"lines", mutate_lines, kCtl},
                        {"numbers", mutate_numbers, kTree},
                        {"words", mutate_words, kTree},
                        {"options", mutate_options, kCtl}};
  for (const Kind& k : kinds) {
    std::set<std::string> seen;
    for (int seed = 0; seed < 40; seed++) {
      FuzzRandom r(static_cast<std::uint64_t>(seed));
      seen.insert(k.fn(k.text, r));
    }
    // The set merges equal results, and dropping the input itself leaves only real changes: 40
    // seeds must give at least five different ones.
    seen.erase(k.text);
    EXPECT_GE(seen.size(), 5u) << k.name;
  }
}

TEST(Mutate, CompositionChangesSitesNotNames) {
  // The names are made of base letters, so a mutation that replaced letters across the whole line
  // would be caught. By offset: header 0-3, first name and spaces 4-9, sites 10-17, newline 18,
  // second name 19-24, sites 25-32.
  const std::string seq = "2 8\nAcgt  ACGTACGT\nGtca  TTCCAAGG\n";
  std::set<std::string> seen;
  for (int seed = 0; seed < 30; seed++) {
    FuzzRandom r(static_cast<std::uint64_t>(seed));
    const std::string out = mutate_composition(seq, r);
    // An assertion, because the fixed offsets below mean nothing if the length changed.
    ASSERT_EQ(out.size(), seq.size());
    EXPECT_EQ(out.substr(0, 4), "2 8\n");
    EXPECT_EQ(out.substr(4, 6), "Acgt  ");
    EXPECT_EQ(out.substr(19, 6), "Gtca  ");
    // One class of bases (or one base) at the sites.
    const std::string sites = out.substr(10, 8) + out.substr(25, 8);
    const bool pyrimidines = sites.find_first_not_of("TC") == std::string::npos;
    const bool purines = sites.find_first_not_of("AG") == std::string::npos;
    EXPECT_TRUE(pyrimidines || purines) << sites;
    seen.insert(out);
  }
  EXPECT_GE(seen.size(), 4u);
}

TEST(Mutate, ManyOptionsAddSeveralOptionLines) {
  for (int seed = 0; seed < 20; seed++) {
    FuzzRandom r(static_cast<std::uint64_t>(seed));
    const std::string out = mutate_many_options(kCtl, r);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    ASSERT_EQ(out.rfind(kCtl, 0), 0u);
    const std::string added = out.substr(kCtl.size());
    const auto lines = std::count(added.begin(), added.end(), '\n');
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 5);
    EXPECT_EQ(added.find("file ="), std::string::npos) << "file names are left alone";
  }
}

TEST(Mutate, NumbersAreReplacedByAwkwardOnes) {
  // The only number of the text is replaced by one of the list.
  for (int seed = 0; seed < 20; seed++) {
    FuzzRandom r(static_cast<std::uint64_t>(seed));
    const std::string out = mutate_numbers("kappa = 2.5\n", r);
    ASSERT_EQ(out.rfind("kappa = ", 0), 0u) << out;
    // The 9 is the 8 characters of "kappa = " plus the final newline: from the unchanged input
    // this would cut out "2.5".
    const std::string value = out.substr(8, out.size() - 9);
    bool listed = false;
    for (const auto& n : awkward_numbers()) listed = listed || n == value;
    EXPECT_TRUE(listed) << value;
  }
}

TEST(Mutate, OptionLinesKeepTheirForm) {
  // An option mutation leaves lines of the form "keyword = value" (or drops one line).
  for (int seed = 0; seed < 50; seed++) {
    FuzzRandom r(static_cast<std::uint64_t>(seed));
    const std::string out = mutate_options(kCtl, r);
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      // Must stop the test here: with end at npos, end + 1 wraps to 0 and the loop would start
      // over without end.
      ASSERT_NE(end, std::string::npos) << out;
      const std::string line = out.substr(start, end - start);
      EXPECT_NE(line.find(" = "), std::string::npos) << line;
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace tavlik::fuzz
