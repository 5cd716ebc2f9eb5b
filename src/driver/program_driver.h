#pragma once

namespace tavlik {

/// Runs the whole program for the command line; returns the exit status of a normal run.
/// Failures end the run by throwing ProgramExit.
int RunProgram(int argc, char* argv[]);

}  // namespace tavlik
