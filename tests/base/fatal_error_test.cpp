#include "base/fatal_error.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace tavlik {
namespace {

TEST(FatalError, ThrowsWithTheMessageAndPrintsTheDesignedText) {
  try {
    FatalError("oom pnode");
    FAIL() << "FatalError returned";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.message(), "oom pnode");
    EXPECT_EQ(e.status(), -1);
    std::string shown;
    int status = 0;
    shown = testing::capture_output([&](std::FILE* f) { status = report_program_exit(e, f); });
    EXPECT_EQ(shown, "\nerror: oom pnode.\n");
    EXPECT_EQ(status, 255);
  }
}

TEST(FormatText, HasNoLengthLimit) {
  const std::string long_name(5000, 'x');
  EXPECT_EQ(format_text("<%s>%d", long_name.c_str(), 7), "<" + long_name + ">7");
}

}  // namespace
}  // namespace tavlik
