// Owned files: a write that failed is reported when the file is closed or checked, and two names
// of one file are told apart from names of two files.

#include "base/file_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fatal_error.h"
#include "support/test_support.h"

namespace tavlik {
namespace {

using testing::TempDir;
using testing::write_file;

// Opening /dev/full succeeds and stdio buffers the short text, so the failure shows only when the
// buffer is flushed. That is why fputs is not checked here: the error has to surface in
// check_output or close_output.
TEST(CloseOutput, AFullDeviceEndsTheRunWithTheFileName) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (bool check_first : {false, true}) {
    FileHandle f;
    ASSERT_TRUE(f.open("/dev/full", "w"));
    std::fputs("the report\n", f.get());
    try {
      if (check_first)
        check_output(f, "report.txt");
      else
        close_output(f, "report.txt");
      ADD_FAILURE() << "the failed write went unnoticed";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.message(), "cannot write report.txt: No space left on device");
      EXPECT_EQ(e.status(), -1);
    }
    // Only close_output must leave the handle empty, even though it throws; after check_output the
    // handle's state is not tested.
    if (!check_first) {
      EXPECT_FALSE(f) << "closed even so";
    }
  }
}

TEST(CloseOutput, AnErrorAlreadySeenIsStillReported) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  FileHandle f;
  ASSERT_TRUE(f.open("/dev/full", "w"));
  std::fputs("x", f.get());
  // A later fclose may have nothing left to write and succeed, so its result alone would not
  // reveal the loss.
  std::fflush(f.get());  // fails now; the stream keeps its error flag
  EXPECT_THROW(close_output(f, "out"), ProgramExit);
}

TEST(CloseOutput, GoodWritesAndEmptyHandlesPass) {
  TempDir dir;
  FileHandle f;
  ASSERT_TRUE(f.open(dir.file("a.txt"), "w"));
  std::fputs("text\n", f.get());
  check_output(f, "a.txt");
  close_output(f, "a.txt");
  EXPECT_FALSE(f);
  EXPECT_EQ(testing::read_file(dir.file("a.txt")), "text\n");
  // A handle that was never opened has nothing to flush, so both calls must return without an
  // exit.
  FileHandle empty;
  close_output(empty, "none");
  check_output(empty, "none");
}

TEST(SameFile, SpellingsAndLinksOfOneFile) {
  TempDir dir;
  write_file(dir.file("a"), "1");
  write_file(dir.file("b"), "1");
  // The symbolic link resolves to the path of a, but the hard link is a second name of equal
  // standing. Comparing resolved paths would miss it; only the identity of the file itself tells.
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  EXPECT_TRUE(same_file(dir.file("a"), dir.file("a")));
  EXPECT_TRUE(same_file(dir.file("a"), dir.path() + "/./a"));
  EXPECT_TRUE(same_file(dir.file("a"), dir.file("link")));
  EXPECT_TRUE(same_file(dir.file("hard"), dir.file("a")));
  EXPECT_FALSE(same_file(dir.file("a"), dir.file("b")));  // same content, two files
  // A name that leads to no file, missing or empty, equals nothing and must not raise an error.
  EXPECT_FALSE(same_file(dir.file("a"), dir.file("missing")));
  EXPECT_FALSE(same_file("", dir.file("a")));
}

}  // namespace
}  // namespace tavlik
