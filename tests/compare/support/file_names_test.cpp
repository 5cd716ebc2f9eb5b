/*
 * Checks how a file name is split at its extension and how open_with_extension uses that to choose
 * the path it opens, with real files in a temporary directory.
 */
#include "compare/support/file_names.h"

#include <gtest/gtest.h>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

struct ExtensionCase {
  const char* name;
  bool has;
  const char* stripped;
};

TEST(FileNames, HasExtension) {
  // The part after the last dot may be empty, as in "x.", but not hold a slash or hyphen. The dot
  // needs a character before it that is neither a slash nor another dot.
  const ExtensionCase cases[] = {{"lnf.pv", true, "lnf"},
                                 {"a/b.c", true, "a/b"},
                                 {"x.", true, "x"},
                                 {"lnf", false, "lnf"},
                                 {".pv", false, ".pv"},
                                 {"a/.pv", false, "a/.pv"},
                                 {"a..b", false, "a..b"},
                                 {"dir.d/file", false, "dir.d/file"},
                                 {"data.txt", true, "data"},
                                 {"lnf.r-t", false, "lnf.r-t"},
                                 {"/tmp/run/lnf", false, "/tmp/run/lnf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(has_extension(c.name), c.has) << c.name;
    EXPECT_EQ(strip_extension(c.name), c.stripped) << c.name;
  }
  EXPECT_EQ(join_strings("lnf", ".mt"), "lnf.mt");
}

TEST(FileNames, OpenWithExtensionAppendsOnlyWhenThereIsNone) {
  testing::TempDir dir;
  testing::write_file(dir.file("lnf.mt"), "matrix");
  testing::write_file(dir.file("data.txt"), "text");
  std::string name;
  {
    FileHandle f = open_with_extension(dir.file("lnf"), ".mt", "r", &name);
    EXPECT_EQ(name, dir.file("lnf.mt"));
    // The first letter tells which file was opened: m for matrix, t for text.
    EXPECT_EQ(std::fgetc(f.get()), 'm');
  }
  {
    FileHandle f = open_with_extension(dir.file("data.txt"), ".mt", "r", &name);
    EXPECT_EQ(name, dir.file("data.txt"));
    EXPECT_EQ(std::fgetc(f.get()), 't');
  }
  // No lnf.pv was written, and the message names the path with the extension added.
  EXPECT_EQ(testing::termination_of([&] { open_with_extension(dir.file("lnf"), ".pv", "r"); }),
            "cant open " + dir.file("lnf.pv"));
}

}  // namespace
}  // namespace tavlik
