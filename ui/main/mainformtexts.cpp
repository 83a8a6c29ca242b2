// The main window's words, pictures and configurable shape: the action table,
// the menus, the picture lists and the texts of the wizard pages, set once at
// the first activation.
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>

#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "ui/main/chooser.h"
#include "ui/main/mainform.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/results/resultsview.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/wizard/diagspage.h"
#include "ui/wizard/checkpage.h"
#include "ui/wizard/savevolpage.h"
#include "ui/wizard/sourcepage.h"
#include "ui/wizard/welcomepage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/disktoolspage.h"
#include "ui/wizard/resumepage.h"

namespace vantrel {

const std::vector<TMainActionSpec>& MainActionTable() {
  static const std::vector<TMainActionSpec> table = {
      {"ActionAbout", "action_about", "hint_about", "actionAboutVisible", true, "tb_about", ""},
      {"ActionCreateImageFile", "action_createimage", "hint_createimagefile", "actionCreateImageFileVisible", true,
       "tb_createimage", ""},
      {"ActionExit", "action_exit", "hint_exit", "actionExitVisible", true, "tb_exit", ""},
      {"ActionHelp", "action_help", "hint_help", "actionHelpVisible", true, "tb_help", "F1"},
      {"ActionLoadImageFile", "action_loadimage", "hint_loadimagefile", "ActionLoadImageFileVisible", true,
       "tb_loadimage", ""},
      {"ActionOptions", "action_options", "hint_options", "actionOptionsVisible", true, "tb_options", ""},
      {"ActionReconstructRAID", "action_raid", "hint_reconstructraid", "", true, "tb_raid", ""},
      {"ActionReconstructZFS", "action_zfs", "", "", true, "tb_zfs", ""},
      {"ActionResumeSessions", "action_resume_sessions_short", "", "", true, "tb_resume_sessions", ""},
      {"ActionRefreshDiskTree", "action_refreshdiskTree", "hint_refreshdiskTree", "ActionrefreshdiskTreeVisible", true,
       "", ""},
      {"ActionSave", "action_save", "hint_save", "", true, "tb_save", "Ctrl+S"},
      {"ActionOpenSavePath", "action_opensavepath", "hint_opensavepath", "", true, "tb_opensavepath", ""},
      {"ActionWipeItem", "action_wipeitem", "hint_wipe", "", true, "tb_wipe", ""},
      {"ActionProperties", "action_properties", "", "ActionPropertiesVisible", true, "", "Alt+Return"},
      {"ActionSaveFolderReport", "action_saveFolderReport", "hint_CreateFolderReport", "ActionSaveFolderReportVisible",
       true, "tb_saveFolderReport", ""},
      {"ActionSearch", "action_search", "hint_search", "ActionSearchVisible", true, "tb_search", ""},
      {"ActionSelectAll", "action_selectall", "hint_selectall", "ActionSelectAllVisible", true, "", "Ctrl+A"},
      {"ActionOpenLogFile", "action_openlogfile", "hint_openlogfile", "ActionOpenLogFileVisible", true, "", ""},
      {"ActionRestoreImageFile", "action_restoreimage", "", "ActionRestoreImageFileVisible", true, "tb_restoreimage",
       ""},
      {"ActionDiskInfo", "action_diskinfo", "", "actionDiskInfoVisible", true, "", ""},
      {"ActionRemoteRecovery", "action_remoterecovery", "hint_remoterecovery", "ActionRemoteRecoveryVisible", true,
       "tb_remote", "F10"},
      {"ActionCertMgr", "action_certmgr", "hint_certmgr", "ActionCertMgrVisible", true, "", ""},
      {"ActionOSDiskAdmin", "action_osdiskadmin", "hint_osdiskadmin", "ActionOSDiskAdminVisible", true, "", ""},
      {"ActionResizeItem", "action_resize", "hint_resizeitem", "", true, "", "F4"},
      {"ActionRenameItem", "action_rename", "hint_renameitem", "", true, "", "F2"},
      {"ActionView", "action_view", "hint_view", "", true, "", "Ctrl+V"},
      {"ActionViewDisk", "action_viewdisk", "", "actionViewDiskVisible", true, "", ""},
      {"ActionViewScanReport", "action_scanreport", "", "actionViewScanReportVisible", true, "", ""},
      {"ActionWipeDisk", "action_wipedisk", "", "actionWipeDiskVisible", true, "", ""},
      {"ActionRefreshDisk", "action_Refreshdisk", "", "actionRefreshDiskVisible", true, "", ""},
      {"ActionContinue", "action_continue", "", "", true, "", "Ctrl+Right"},
      {"ActionGoBack", "action_goback", "", "", true, "", "Ctrl+Left"},
      {"ActionProgressPause", "progressfrm_btnpause", "", "", true, "pause", ""},
      {"ActionProgressResume", "progressfrm_btnresume", "", "", true, "play", ""},
      {"ActionProgressCancel", "progressfrm_btncancel", "", "", true, "cancel", ""},
      {"ActionProgressShowLog", "frmscanlog_show", "", "actionProgressShowLogVisible", true, "", ""},
      {"ActionEmailRec", "action_emailrecovery", "hint_emailrecovery", "actionEmailRecVisible", false,
       "tb_emailrecovery", ""},
      {"ActionFuzzySearch", "action_fuzzysearch", "hint_fuzzysearch", "", true, "", ""},
      {"ActionAddToScanReport", "action_addtoscanreport", "hint_addtoscanreport", "actionAddToScanReportVisible", true,
       "", "Ctrl+T"},
      {"ActionSkipItem", "action_skipitem", "hint_skipitem", "actionSkipItemVisible", true, "", "Ctrl+K"},
      {"ActionCopyDisk", "action_copydisk", "", "actionCopyDiskVisible", true, "", ""},
      {"ActionCleanupDisk", "action_CleanupDisk", "", "actionCleanUpDiskVisible", true, "", ""},
      {"ActionResumeDelete", "action_resume_do_delete", "", "", true, "", ""},
      {"ActionFSSpecial", "action_FSSpecial", "", "actionFSSpecialVisible", false, "", "Ctrl+F12"},
      {"ActionSaveOpenFP", "", "hint_saveopen", "", true, "", "Ctrl+O"},
      {"ActionOpenItem", "", "hint_openitem", "", true, "", ""},
      {"ActionExportEFS", "", "hint_exportefs", "", true, "", ""},
      {"ActionImportEFS", "", "hint_importefs", "", true, "", ""},
      {"ActionParentFolder", "", "hint_parentfolder", "", true, "", ""},
  };
  return table;
}

namespace {

struct TPictureList {
  const char* name;
  int size;
  std::vector<const char*> pictures;
};

// The picture lists filled from the images folder, in index order.
const std::vector<TPictureList>& pictureLists() {
  static const std::vector<TPictureList> lists = {
      {"ImageListVolumeTypes",
       16,
       {"disk_volume", "disk_harddisk", "disk_volume_lost", "disk_cd", "disk_removable", "disk_harddisk_lost"}},
      {"ImageListMediaTypes",
       32,
       {"media_unknown", "media_card", "media_cd", "media_harddisk", "media_file", "media_spanned", "media_raid"}},
      {"ImageListScenarioTypes",
       64,
       {"op_explore", "op_deletedscan", "op_formattedscan", "op_lostvolumescan", "op_wipe", "op_diskdiags",
        "op_disktools", "op_resume"}},
      {"ImageListDiskTools",
       64,
       {"op_diskstore", "op_diskrestore", "op_diskcopy", "op_diskcleanup", "op_diskwipe", "op_diskview",
        "op_diskrefresh"}},
  };
  return lists;
}

}  // namespace

void TMainForm::initWizardPageContents() {
  LogFmt(TLogLevel::INFO, "TMainForm.initWizardPageContents");
  auto page = [this](const char* name) { return findChild<QWidget*>(name); };
  auto label = [this](const char* name) { return findChild<QLabel*>(name); };
  auto setText = [&](const char* name, const std::string& text) {
    if (QLabel* l = label(name)) l->setText(qs(text));
  };
  auto picture = [&](const char* name, const char* pictureName) { LoadPNG4(label(name), pictureName); };

  // 1. Frame.
  updateCaption();
  PanelWizardHeader->hide();
  const bool welcome = ConfigReadBool("main", "wiz_enable_welcome", true);
  PageControlWizardContent->setCurrentWidget(wizardSheet(welcome ? TWizardPage::Welcome : TWizardPage::SelectVolume));
  PageControlWizardNavigation->setCurrentWidget(page("TabSheetWizardNavigation"));
  fResults->tabs()->setCurrentWidget(page("TabSheetTable"));

  // 2. Wizard buttons and legend.
  picture("ImageWizardHeaderStep", "wiz_step");
  picture("ImageWizardHeaderPanel", "wiz_hdr");
  LoadPNG5(BitBtnWizardBack, "btn_back");
  BitBtnWizardBack->setText(qs(translate("wiz_goback")));
  LoadPNG5(BitBtnWizardContinue, "btn_forward");
  BitBtnWizardContinue->setText(qs(translate("wiz_continue")));
  BitBtnWizardContinue->setLayoutDirection(Qt::RightToLeft);
  setText("LabelLostFolder", translate("wiz_legend_lost"));
  setText("LabelNormalFolder", translate("wiz_legend_Normal"));
  picture("ImageLegendLost", "wiz_legend_lost");
  picture("ImageLegendNormal", "wiz_legend_normal");
  GroupBoxLegend->hide();

  // 3.-5. Actions, menus and the debug switch.
  initActionTexts();

  // 6. Picture lists.
  loadPictureLists();

  // 7. Welcome page.
  fWelcomePage->initContents();

  // 8.-11. Source-volume, save, resume and scenario pages (their trees come with those pages).
  fSourcePage->initTexts();
  fSavePage->pathEdit()->setText(qs(fRecovery->FSavePath));
  fResumePage->initTexts();

  // 12. Choosers.
  fScenarioPage->initContents(imageList("ImageListScenarioTypes"));
  fDiskToolsPage->initContents(imageList("ImageListDiskTools"));
  for (TChooser* c : {scenarioChooser(), diskToolsChooser()}) c->OnItemDblClick = [this](TChooser*) { WizardContinue(); };

  // 13. Check page.
  fCheckPage->initContents();

  // 14.-15. Results page: the views' texts, check boxes and thumbnails; the search box.
  fResults->initContents();
  EditSearch->setText(qs(translate("other_searchkeyword")));
  EditSearch->setEnabled(true);

  // 16. Diagnostics page.
  fDiagsPage->initTexts();

  // 17. Chooser orientation.
  applyChooserOrientation();

  // 18. The wizard's trees, check boxes and summary fields.
  initWizardControls();
}

void TMainForm::initActionTexts() {
  // 3. Actions.
  TImageList& actionPictures = *imageLists_["ImageListActions"];
  for (const TMainActionSpec& spec : MainActionTable()) {
    QAction* a = action(spec.name);
    if (!a) continue;
    if (*spec.caption) a->setText(qs(translate(spec.caption)));
    if (*spec.hint) {
      a->setToolTip(qs(translate(spec.hint)));
      a->setStatusTip(qs(translate(spec.hint)));
    }
    if (*spec.visibilityKey) a->setVisible(ConfigReadBool("main", spec.visibilityKey, spec.visibleByDefault));
    if (*spec.picture) {
      const int before = actionPictures.count();
      LoadPNG3(actionPictures, spec.picture);
      if (actionPictures.count() > before) a->setIcon(QIcon(actionPictures.get(before)));
    }
  }
  action("ActionFuzzySearch")->setCheckable(true);
  action("ActionFuzzySearch")->setChecked(ConfigReadBool("fuzzysearch", "actionFuzzySearchChecked", false));
  // Consoles of another system: the certificate manager has no counterpart
  // here; disk management is GNOME Disks when it is installed.
  action("ActionCertMgr")->setVisible(false);
  if (FindProgramInPath("gnome-disks").empty()) action("ActionOSDiskAdmin")->setVisible(false);

  // 4. Menus.
  for (const auto& [name, id] : std::vector<std::pair<const char*, const char*>>{
           {"MenuItemFile", "menu_file"},
           {"MenuItemEdit", "menu_edit"},
           {"MenuItemSearch", "menu_search"},
           {"MenuItemExtras", "menu_extras"},
           {"MenuItemExpert", "menu_expert"},
           {"MenuItemDebug", "menu_debug"},
           {"MenuItemHelp", "menu_help"}})
    if (QMenu* m = findChild<QMenu*>(name)) m->setTitle(qs(translate(id)));
  for (const auto& [name, id] : std::vector<std::pair<const char*, const char*>>{
           {"MenuItemFuzzySearch", "menuitem_fuzzysearch"},
           {"MenuItemOpen", "popupmenumain_open"},
           {"MenuItemSaveAs", "popupmenumain_saveas"},
           {"MenuItemSaveOpenFP", "popupmenumain_saveopenfp"},
           {"MenuItemView", "popupmenumain_view"},
           {"MenuItemRename", "popupmenumain_rename"},
           {"MenuItemResize", "popupmenumain_resize"},
           {"MenuItemWipe", "popupmenumain_wipe"},
           {"MenuItemExportEFS", "popupmenumain_exportefs"},
           {"MenuItemImportEFS", "popupmenumain_importefs"},
           {"MenuItemParentFolder", "popupmenumain_parentfolder"},
           {"MenuItemDebugFull", "menuitem_debugfull"},
           {"MenuItemDebugSimCrash", "menuitem_debugsimcrash"},
           {"MenuItemTestDeletedScan", "menuitem_testdeletedscan"},
           {"MenuItemSimCorruptDisk", "menuitem_simcorruptdisk"},
           {"MenuItemSimReadErrors", "menuitem_simreaderrors"}})
    if (QAction* a = action(name)) a->setText(qs(translate(id)));

  // 5. The debug switch: "-DEBUG" in any letter case.
  MenuItemDebug->menuAction()->setVisible(false);
  const std::vector<std::string> args = CommandLineArgs();
  for (size_t i = 1; i < args.size(); ++i) {
    std::string upper = args[i];
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper != "-DEBUG") continue;
    if (TLogger* logger = GetLogger()) logger->setLogLevel(TLogLevel::DEBUG);
    MenuItemDebug->menuAction()->setVisible(true);
  }
}

void TMainForm::loadPictureLists() {
  for (const TPictureList& list : pictureLists()) {
    auto images = std::make_unique<TImageList>(list.size, list.size);
    for (const char* p : list.pictures) LoadPNG3(*images, p);
    imageLists_[list.name] = std::move(images);
  }
  for (const char* p : {"folderclosed", "folderopen", "folderclosed_mac", "folderlostclosed", "folderlostopen",
                        "folderlostclosed_mac", "file", "filelost", "foldersearch"})
    LoadPNG3(*ImageListRecoveryItem, p);
  for (const char* p : {"folderclosedbig_mac", "folderlostclosedbig_mac"}) LoadPNG3(*ImageListRecoveryItemLarge, p);
  LoadPNG4(ImageSearch, "search");
  LoadPNG4(ImageSearchPopup, "details3");
}

void TMainForm::applyChooserOrientation() {
  std::string o = ConfigReadValue("main", "chooserOrientation", "horizontal");
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  int orientation = -1;
  if (o == "horizontal") orientation = 0;
  if (o == "vertical") orientation = 1;
  if (orientation < 0) return;
  for (TChooser* c : {scenarioChooser(), diskToolsChooser()}) {
    c->setOrientation(orientation);
    c->update();
  }
}

}  // namespace vantrel
