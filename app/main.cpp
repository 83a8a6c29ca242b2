// The program's entry point. The main window does not exist yet: until it
// does, the program reads its configuration, says so and ends with a non-zero
// exit code.
#include <cstdio>
#include <string>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "foundation/utils.h"
#include "fs/fat/fat.h"

int main(int argc, char** argv) {
  // Module initialisation, first of all: the time-zone bias, then the
  // arguments every later module queries.
  vantrel::InitTimeZoneBias();
  vantrel::SetCommandLine(argc, argv);
  vantrel::SetTranslateHook(&vantrel::translate);
  vantrel::InitGlobalOSVars(false);
  std::string error;
  if (!vantrel::InitConfig(&error)) {
    std::fprintf(stderr, "vantrel: %s\n", error.c_str());
    return 1;
  }
  // The disk layer's developer fault switches ("-SIMREADERRORS", "-SIMCORRUPTDISK").
  vantrel::InitDiskFaultSimulation();
  // Last of the module initialisation: the names of the item status bits.
  vantrel::InitItemStatusNames();
  // The readers the main window's registerFileSystems will register.
  vantrel::SetReaderRegistration(vantrel::TReaderModule::FAT, &vantrel::fat::registerFS);
  std::fprintf(stderr, "vantrel: the main window is not built yet; only the test suite runs (scripts/test).\n");
  vantrel::ReleaseItemStatusNames();
  vantrel::FreeConfig();
  return 2;
}
