// The program's entry point. The main window does not exist yet: until it
// does, the program says so and ends with a non-zero exit code.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "vantrel: the main window is not built yet; only the test suite runs (scripts/test).\n");
  return 2;
}
