// The program's process-wide windows besides the main window, made by the
// start-up in a fixed order and freed at its end. Windows whose subsystem is
// not built yet are placeholders (ui/dialogs/pendingdialogs.h,
// ui/viewers/pendingviewers.h).
#pragma once

#include <memory>

class QWidget;

namespace vantrel {

class TBadBlksFrm;
class TFormDiskInfo;
class TFormDiskViewer;
class TFormOfs;
class TFormProperties;
class TFormReport;
class TFormSMART;
class TFormScanLog;
class TFormSearch;
class TFormWipeReport;
class TLanguageForm;
class TNTFSInfoFrm;
class TOptionsForm;
class TProgressForm;
class TRAIDForm;
class TViewerForm;
class TZFSForm;
class TremoteRecFrm;

struct TAppForms {
  TAppForms();
  ~TAppForms();

  std::unique_ptr<TRAIDForm> RAIDForm;
  std::unique_ptr<TZFSForm> ZFSForm;
  std::unique_ptr<TOptionsForm> OptionsForm;
  std::unique_ptr<TremoteRecFrm> remoteRecFrm;
  std::unique_ptr<TViewerForm> ViewerForm;
  std::unique_ptr<TFormSearch> FormSearch;
  std::unique_ptr<TFormOfs> FormOfs;
  std::unique_ptr<TFormDiskViewer> FormDiskViewer;
  std::unique_ptr<TFormWipeReport> FormWipeReport;
  std::unique_ptr<TFormDiskInfo> FormDiskInfo;
  std::unique_ptr<TFormProperties> FormProperties;
  std::unique_ptr<TFormReport> FormReport;
  std::unique_ptr<TFormSMART> FormSMART;
  std::unique_ptr<TBadBlksFrm> BadBlksFrm;
  // A child window of the main window, which frees it; null before it is made.
  TProgressForm* ProgressForm = nullptr;
  std::unique_ptr<TFormScanLog> FormScanLog;
  std::unique_ptr<TNTFSInfoFrm> NTFSInfoFrm;
};

TAppForms& AppForms();
// Creates the other windows in the start-up's order: the RAID and ZFS
// dialogs, the options and remote-assistance dialogs, the file viewer, the
// hex viewer's search and offset dialogs and the hex disk viewer, the wipe
// report, disk information, item properties, scan report and SMART windows,
// the bad-block pop-up, the progress window (a child of mainWindow), the scan
// log and the NTFS inspector.
void CreateOtherForms(QWidget* mainWindow);
// Frees them (the progress window goes with the main window).
void FreeOtherForms();

}  // namespace vantrel
