/*
 * Keeps the secondary windows in one process-wide record, which CreateOtherForms fills and
 * FreeOtherForms empties in exactly the reverse order. Both calls make or destroy widgets, so they
 * belong inside the lifetime of the QApplication. Between them the record owns its windows, except
 * the progress window.
 */
#include "ui/main/appforms.h"

#include "ui/dialogs/pendingdialogs.h"
#include "ui/info/diskinfofrm.h"
#include "ui/info/propertiesfrm.h"
#include "ui/main/progressfrm.h"
#include "ui/hex/diskviewer.h"
#include "ui/hex/diskviewerofsfrm.h"
#include "ui/hex/diskviewersearchfrm.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"
#include "ui/smart/smartfrm.h"
#include "ui/raid/raidform.h"
#include "ui/raid/zfsform.h"
#include "ui/remote/remoterec.h"
#include "ui/reports/badblkspopup.h"
#include "ui/reports/reportfrm.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/reports/wipereport.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/viewers/viewerfrm.h"

namespace vantrel {

// Defined here because the unique_ptr members need the complete window classes to delete them; the
// header only declares those classes.
TAppForms::TAppForms() = default;
TAppForms::~TAppForms() = default;

// Built at the first call and destroyed at process exit. A window still held then would outlive
// the QApplication, hence FreeOtherForms.
TAppForms& AppForms() {
  static TAppForms forms;
  return forms;
}

void CreateOtherForms(QWidget* mainWindow) {
  TAppForms& f = AppForms();
  f.RAIDForm = std::make_unique<TRAIDForm>();
  f.ZFSForm = std::make_unique<TZFSForm>();
  f.OptionsForm = std::make_unique<TOptionsForm>();
  f.remoteRecFrm = std::make_unique<TremoteRecFrm>();
  f.ViewerForm = std::make_unique<TViewerForm>();
  f.FormSearch = std::make_unique<TFormSearch>();
  f.FormOfs = std::make_unique<TFormOfs>();
  // Holds plain pointers to the two dialogs, so they are made before it and freed after it.
  f.FormDiskViewer = std::make_unique<TFormDiskViewer>(f.FormSearch.get(), f.FormOfs.get());
  f.FormWipeReport = std::make_unique<TFormWipeReport>();
  f.FormDiskInfo = std::make_unique<TFormDiskInfo>();
  f.FormProperties = std::make_unique<TFormProperties>();
  f.FormReport = std::make_unique<TFormReport>();
  f.FormSMART = std::make_unique<TFormSMART>();
  f.BadBlksFrm = std::make_unique<TBadBlksFrm>();
  f.ProgressForm = new TProgressForm(mainWindow);
  f.FormScanLog = std::make_unique<TFormScanLog>();
  f.NTFSInfoFrm = std::make_unique<TNTFSInfoFrm>();
}

void FreeOtherForms() {
  TAppForms& f = AppForms();
  f.NTFSInfoFrm.reset();
  f.FormScanLog.reset();
  // Only forgets the pointer: the main window deletes its child, and a delete here could free it
  // twice.
  f.ProgressForm = nullptr;
  f.BadBlksFrm.reset();
  f.FormSMART.reset();
  f.FormReport.reset();
  f.FormProperties.reset();
  f.FormDiskInfo.reset();
  f.FormWipeReport.reset();
  f.FormDiskViewer.reset();
  f.FormOfs.reset();
  f.FormSearch.reset();
  f.ViewerForm.reset();
  f.remoteRecFrm.reset();
  f.OptionsForm.reset();
  f.ZFSForm.reset();
  f.RAIDForm.reset();
}

}  // namespace vantrel
