#include "ui/viewers/pendingviewers.h"

#include "foundation/logger.h"

namespace vantrel {

void LogNotThereYet(const char* what, const char* operation) {
  LogFmt(TLogLevel::WARNING, "%s: not there yet (%s)", std::string(what), std::string(operation));
}

}  // namespace vantrel
