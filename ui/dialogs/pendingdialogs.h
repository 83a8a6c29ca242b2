// Placeholders of the windows that are not built yet: the RAID and ZFS pool
// dialogs, remote assistance and the information and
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

class TRAIDForm : public TBaseObject {
 public:
  TRAIDForm() : TBaseObject("TRAIDForm") {}
  void SetDiskManager(TDiskManager*) { LogDialogNotThereYet("TRAIDForm", "SetDiskManager"); }
  void SetRaidDisk(TDisk*, bool) { LogDialogNotThereYet("TRAIDForm", "SetRaidDisk"); }
  // Always false: the dialog cannot be confirmed while it is not there.
  bool execute() {
    LogDialogNotThereYet("TRAIDForm", "execute");
    return false;
  }
};

class TZFSForm : public TBaseObject {
 public:
  TZFSForm() : TBaseObject("TZFSForm") {}
  void SetDiskManager(TDiskManager*) { LogDialogNotThereYet("TZFSForm", "SetDiskManager"); }
  void SetSpannedDisk(TDisk*, bool) { LogDialogNotThereYet("TZFSForm", "SetSpannedDisk"); }
  bool execute() {
    LogDialogNotThereYet("TZFSForm", "execute");
    return false;
  }
};

class TremoteRecFrm : public TBaseObject {
 public:
  TremoteRecFrm() : TBaseObject("TremoteRecFrm") {}
  void Execute() { LogDialogNotThereYet("TremoteRecFrm", "Execute"); }
};

class TFormDiskInfo : public TBaseObject {
 public:
  TFormDiskInfo() : TBaseObject("TFormDiskInfo") {}
  void SetDisk(TDisk*) { LogDialogNotThereYet("TFormDiskInfo", "SetDisk"); }
};

class TFormProperties : public TBaseObject {
 public:
  TFormProperties() : TBaseObject("TFormProperties") {}
  void ShowItemProperties(TVolumeItem*) { LogDialogNotThereYet("TFormProperties", "ShowItemProperties"); }
};

class TFormSMART : public TBaseObject {
 public:
  TFormSMART() : TBaseObject("TFormSMART") {}
  void SetDisk(TDisk*) { LogDialogNotThereYet("TFormSMART", "SetDisk"); }
};

class TNTFSInfoFrm : public TBaseObject {
 public:
  TNTFSInfoFrm() : TBaseObject("TNTFSInfoFrm") {}
  void setRecovery(TRecovery*) { LogDialogNotThereYet("TNTFSInfoFrm", "setRecovery"); }
  void setVolume(TVolume*) { LogDialogNotThereYet("TNTFSInfoFrm", "setVolume"); }
  void showItem(TVolumeItem*) { LogDialogNotThereYet("TNTFSInfoFrm", "showItem"); }
};

}  // namespace vantrel
