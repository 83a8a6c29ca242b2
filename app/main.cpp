// The program's entry point. The main window does not exist yet: until it
// does, the program reads its configuration, says so and ends with a non-zero
// exit code.
#include <cstdio>
#include <string>

#include "foundation/config.h"
#include "foundation/paths.h"

int main(int argc, char** argv) {
  vantrel::InitGlobalOSVars(false);
  std::string error;
  if (!vantrel::InitConfig(&error)) {
    std::fprintf(stderr, "vantrel: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "vantrel: the main window is not built yet; only the test suite runs (scripts/test).\n");
  vantrel::FreeConfig();
  return 2;
}
