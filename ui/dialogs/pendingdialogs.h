// What the main window holds of dialogs that are not built yet: each says in
// the log that it is not there yet, answers "cancelled" where it must answer,
// and does nothing else. Every dialog the main window calls is built now; the
// line stays for the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "ui/dialogs/optionsform.h"

namespace vantrel {

class TDisk;
class TDiskManager;
class TRecovery;
class TStopWatch;
class TStream;
class TVolume;
class TVolumeItem;

// Logs WARNING "<what>: not there yet (<operation>)".
void LogDialogNotThereYet(const char* what, const char* operation);

}  // namespace vantrel
