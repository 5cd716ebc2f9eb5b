/*
 * Runs the include check on the real source tree, then on a tiny tree written to a temporary
 * directory. The fixture starts out sound, and a test that expects violations first adds or
 * overwrites files, so what is reported comes from that change alone.
 */
#include "layout/include_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace tavlik::testing {
namespace {

// The project's own tree: every include reaches only the libraries its folder declares.
TEST(IncludeLayout, EveryIncludeReachesADeclaredLibrary) {
  const auto libs = declared_libraries(TAVLIK_SOURCE_DIR "/src");
  // Stops here if a name is missing, since at() below would throw.
  ASSERT_TRUE(libs.contains("tavlik_base"));
  ASSERT_TRUE(libs.contains("tavlik_driver"));
  EXPECT_TRUE(libs.at("tavlik_base").deps.empty()) << "the bottom library declares no other";
  for (const std::string& v : include_violations(TAVLIK_SOURCE_DIR "/src")) ADD_FAILURE() << v;
}

// A small tree of two libraries shows what the check catches.
class SmallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("base"));
    std::filesystem::create_directories(dir.file("data"));
    write_file(dir.file("base/CMakeLists.txt"), "tavlik_add_library(tavlik_base SOURCES a.cpp)\n");
    // The call spans several lines, so the parser must read past line ends.
    write_file(dir.file("data/CMakeLists.txt"),
               "tavlik_add_library(tavlik_data DEPS tavlik_base SOURCES\n  b.cpp\n)\n");
    write_file(dir.file("base/a.h"), "#pragma once\n#include <vector>\n");
    // The first include stays within tavlik_data and needs no declaration; the second is covered
    // by DEPS.
    write_file(dir.file("data/b.cpp"), "#include \"data/b.h\"\n#include \"base/a.h\"\n");
    write_file(dir.file("data/b.h"), "#pragma once\n");
  }
  TempDir dir;
};

TEST_F(SmallTree, DownwardIncludesPass) {
  EXPECT_TRUE(include_violations(dir.path()).empty());
}

TEST_F(SmallTree, AnUpwardIncludeFails) {
  // The indented include must be found too.
  write_file(dir.file("base/a.cpp"), "#include \"base/a.h\"\n  #include \"data/b.h\"\n");
  const auto found = include_violations(dir.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0],
            "base/a.cpp: #include \"data/b.h\" (tavlik_base does not declare tavlik_data)");
}

TEST_F(SmallTree, AFolderThatIsNoLibraryAndACycleFail) {
  write_file(dir.file("data/c.cpp"), "#include \"search/x.h\"\n");
  // tavlik_data already depends on tavlik_base, so this closes the loop base, data, base.
  write_file(dir.file("base/CMakeLists.txt"),
             "tavlik_add_library(tavlik_base DEPS tavlik_data SOURCES a.cpp)\n");
  const auto found = include_violations(dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], "data/c.cpp: #include \"search/x.h\" (no library owns its folder)");
  // rfind from position 0 tests the prefix only, leaving the cycle's wording open.
  EXPECT_EQ(found[1].rfind("dependency cycle: ", 0), 0u) << found[1];
}

}  // namespace
}  // namespace tavlik::testing
