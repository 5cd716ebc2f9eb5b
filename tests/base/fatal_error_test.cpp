#include "base/fatal_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

// What main shows for the exit `body` ends with.
std::string shown_for(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.status(), -1);
    return testing::capture_output([&](std::FILE* f) { report_program_exit(e, f); });
  }
  return "(no exit)";
}

TEST(FatalError, DetailLinesFollowTheMessageInEveryForm) {
  EXPECT_EQ(shown_for([] { FatalError("ncatG", "ncatG = 50 in x.ctl: 2 to 40"); }),
            "\nerror: ncatG.\nncatG = 50 in x.ctl: 2 to 40\n");
  // A caller that knows the input adds its own line after the inner one.
  EXPECT_EQ(shown_for([] {
              with_detail([] { FatalError("lnGamma", "x = -1"); },
                          [] { return std::string("alpha = -2"); });
            }),
            "\nerror: lnGamma.\nx = -1\nalpha = -2\n");
  // The thrower printed its message, which may end without a newline: the detail starts a line.
  EXPECT_EQ(shown_for([] { exit_after_message(-1, "seq 1 has a long name"); }),
            "\nseq 1 has a long name\n");
  EXPECT_EQ(shown_for([] { exit_after_message(-1); }), "");
  // Nothing is built when nothing fails.
  bool built = false;
  EXPECT_EQ(with_detail([] { return 3; },
                        [&] {
                          built = true;
                          return std::string();
                        }),
            3);
  EXPECT_FALSE(built);
}

TEST(FormatText, HasNoLengthLimit) {
  const std::string long_name(5000, 'x');
  EXPECT_EQ(format_text("<%s>%d", long_name.c_str(), 7), "<" + long_name + ">7");
}

}  // namespace
}  // namespace tavlik
