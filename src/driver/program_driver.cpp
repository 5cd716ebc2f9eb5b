#include "driver/program_driver.h"

#include "optim/fatal_error.h"

namespace tavlik {

int RunProgram(int, char*[]) { FatalError("the program driver is not built yet"); }

}  // namespace tavlik
