// The program's entry point. The main window does not exist yet: until it
// does, the program says so and ends with a non-zero exit code.
#include <cstdio>

#include "foundation/datetime.h"
#include "foundation/utils.h"

int main(int argc, char** argv) {
  // Module initialisation, first of all: the time-zone bias, then the
  // arguments every later module queries.
  vantrel::InitTimeZoneBias();
  vantrel::SetCommandLine(argc, argv);
  std::fprintf(stderr, "vantrel: the main window is not built yet; only the test suite runs (scripts/test).\n");
  return 2;
}
