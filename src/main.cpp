/*
 * Runs the command line and turns a ProgramExit thrown below into the exit status.
 */
#include <cstdio>

#include "base/fatal_error.h"
#include "driver/program_driver.h"

int main(int argc, char* argv[]) {
  try {
    return tavlik::run_command_line(argc, argv);
  } catch (const tavlik::ProgramExit& e) {
    return tavlik::report_program_exit(e, stdout);
  }
}
