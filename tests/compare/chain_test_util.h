#pragma once

// Helpers of the multiscale-chain tests: the chain's termination caught and checked, consoles
// that capture what the chain shows.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/fatal_error.h"
#include "compare/support/chain_messages.h"
#include "support/test_support.h"

namespace tavlik::testing {

/// Runs `body`, which must end the run with the chain's termination (status 1); returns the
/// message ("" and a test failure when it returns or ends otherwise).
template <class Body>
std::string termination_of(Body&& body) {
  try {
    body();
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.kind(), ExitKind::kTerminated) << e.message();
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  ADD_FAILURE() << "no termination";
  return "";
}

/// A chain console writing to a temporary stream; text() is what it showed.
struct CapturedChainConsole {
  CapturedChainConsole() : file(std::tmpfile()), console(file) {}
  ~CapturedChainConsole() { std::fclose(file); }
  CapturedChainConsole(const CapturedChainConsole&) = delete;
  CapturedChainConsole& operator=(const CapturedChainConsole&) = delete;
  std::string text() { return slurp_stream(file); }
  std::FILE* file;
  ChainConsole console;
};

}  // namespace tavlik::testing
