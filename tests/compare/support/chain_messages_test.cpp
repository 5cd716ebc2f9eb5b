/*
 * Checks the texts a chain console shows, the termination exception with its report and status,
 * the buffered console and the processor clock. Expected strings include the leading newline and
 * the trailing ". " of warnings, since output is compared exactly.
 */
#include "compare/support/chain_messages.h"

#include <gtest/gtest.h>

#include <cmath>

#include "compare/chain_test_util.h"

namespace tavlik {
namespace {

using testing::CapturedChainConsole;

TEST(ChainMessages, WarningsAndLevelsAsTheChainShowsThem) {
  CapturedChainConsole c;
  c.console.print("\n# M:%d", 3);
  c.console.print_warning("small variance [%d,%d]: %g<%g*%g", 2, 1, 0.0, 1.0, 100.0);
  c.console.print_level_message(0, "\n# shown");
  // This console shows level 0 only, so the line is missing from the expected text.
  c.console.print_level_message(1, "\n# trace at level 1");
  EXPECT_EQ(c.text(), "\n# M:3\n#! Warning: small variance [2,1]: 0<1*100. \n# shown");
}

TEST(ChainMessages, TerminationCarriesTheTextAndStatusOne) {
  const std::string message =
      testing::termination_of([] { terminate_with_message("cant open %s", "lnf.pv"); });
  EXPECT_EQ(message, "cant open lnf.pv");
  try {
    terminate_with_message("wrong file type");
  } catch (const ProgramExit& e) {
    int status = 0;
    const std::string shown =
        testing::capture_output([&](std::FILE* f) { status = report_program_exit(e, f); });
    // The exception carries the bare message; the frame around it is added by the report, which
    // also returns the status.
    EXPECT_EQ(shown, "\n#! Terminated: wrong file type.\n");
    EXPECT_EQ(status, 1);
  }
}

TEST(ChainMessages, ABufferKeepsTheTextForLater) {
  CapturedChainConsole c;
  ChainConsole buffer = ChainConsole::buffered(c.console);
  buffer.print(".");
  buffer.print_warning("zero in log");
  EXPECT_EQ(c.text(), "");
  c.console.write(buffer.take_text());
  EXPECT_EQ(c.text(), ".\n#! Warning: zero in log. ");
  // Taking the text empties the buffer, so nothing is shown twice.
  EXPECT_EQ(buffer.take_text(), "");
}

TEST(ChainMessages, ProcessorTimeGrowsInThousandths) {
  const double t0 = cpu_seconds();
  volatile double sink = 0;
  // The volatile sink keeps the compiler from removing the loop, which has to use enough processor
  // time for t1 to exceed 0.
  for (int k = 0; k < 20000000; k++) sink = sink + k * 1e-9;
  const double t1 = cpu_seconds();
  EXPECT_GE(t1, t0);
  EXPECT_GT(t1, 0);
  EXPECT_DOUBLE_EQ(t1 * 1000, std::round(t1 * 1000));
}

}  // namespace
}  // namespace tavlik
