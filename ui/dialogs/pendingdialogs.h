// What the main window's parts include to name the dialogs' subjects: the
// engine's classes by name and the options settings. Every dialog the main
// window calls is built; none stands in for a missing one any more.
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

}  // namespace vantrel
