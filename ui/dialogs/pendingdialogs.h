// Placeholders of the windows that are not built yet: the information and
// report windows. The start-up creates them in their order and the main
// window calls what it needs of them; each call says in the log that the
// window is not there yet, answers "cancelled" where it must answer, and
// does nothing else: the engine keeps its own options, no dialog is faked.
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

class TFormWipeReport : public TBaseObject {
 public:
  TFormWipeReport() : TBaseObject("TFormWipeReport") {}
  void ShowModalReport(TStopWatch*, TStream*) { LogDialogNotThereYet("TFormWipeReport", "ShowModalReport"); }
};

class TFormReport : public TBaseObject {
 public:
  TFormReport() : TBaseObject("TFormReport") {}
  void ShowReport(const std::string&) { LogDialogNotThereYet("TFormReport", "ShowReport"); }
};

// The bad-block window: its pop-up flag is kept, but there is no window to show.
class TBadBlksFrm : public TBaseObject {
 public:
  TBadBlksFrm() : TBaseObject("TBadBlksFrm") {}
  bool isVisible() const { return false; }
  void show() { LogDialogNotThereYet("TBadBlksFrm", "show"); }
  bool fPopupArmed = true;
};

class TFormScanLog : public TBaseObject {
 public:
  TFormScanLog() : TBaseObject("TFormScanLog") {}
  void show() { LogDialogNotThereYet("TFormScanLog", "show"); }
};

}  // namespace vantrel
