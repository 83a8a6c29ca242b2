// The options dialog's settings: every key of section "optionsform" with the
// control it fills and the engine value it reaches, the empty configuration,
// Cancel, and the reload that happens when the dialog is shown (and only then).
#include <QAbstractButton>
#include <QTest>

#include <functional>
#include <vector>

#include "engine/jobparams.h"
#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "optionstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

using EngineValue = std::function<std::string(TRecovery&)>;

EngineValue bit(TRecoveryOptions mask) {
  return [mask](TRecovery& e) { return std::string(e.hasOption(mask) ? "true" : "false"); };
}
EngineValue number(std::function<int64_t(TRecovery&)> get) {
  return [get](TRecovery& e) { return std::to_string(get(e)); };
}
EngineValue flag(std::function<bool(TRecovery&)> get) {
  return [get](TRecovery& e) { return std::string(get(e) ? "true" : "false"); };
}

// One stored value: what the control shows after loading it, what the engine
// holds after the hand-over, and what OK writes back.
struct Case {
  std::string stored;
  std::string control;
  std::string engine;
  std::string saved;
};

struct Row {
  std::string key;      // read under this key
  std::string savedAs;  // written under this key ("" = not written)
  std::string control;  // the control's object name ("" = no control)
  EngineValue target;   // null: reaches no engine value
  std::vector<Case> cases;
  // Written before the row's value (the settings a row needs beside its own).
  std::vector<std::pair<std::string, std::string>> with = {};
};

std::vector<Case> boolCases() { return {{"true", "true", "true", "true"}, {"FALSE", "false", "false", "false"}}; }

class OptionsSettings : public OptionsTest {
 protected:
  std::vector<Row> table() {
    const std::string sessions = root + "/sessions";
    return {
        // Hand-edited percentages beyond the track bar stop at its ends.
        {"scanRegionStartPercent", "", "TrackBarScanRegionStart", nullptr,
         {{"25", "25", "", ""}, {"0", "0", "", ""}, {"4294967321", "100", "", ""}, {"-4294967271", "0", "", ""}}},
        {"scanRegionStopPercent", "", "TrackBarScanRegionStop", nullptr,
         {{"75", "75", "", ""}, {"100", "100", "", ""}, {"4294967296", "100", "", ""}, {"-7", "0", "", ""}}},
        {"defaultMimeTypesFilter", "defaultMimeTypesFilter", "ComboBoxMimeFilter",
         [](TRecovery& e) { return e.FMimeFilter; },
         {{"1", "1", "image/*", "1"},
          {"5", "5", "(application/msword)|(application/msexcel)|(application/mspowerpoint)", "5"},
          {"0", "0", "*", "0"},
          {"12", "-1", "*", "-1"}}},
        {"customMimeTypesFilter", "customMimeTypesFilter", "customFilter", [](TRecovery& e) { return e.FMimeFilter; },
         {{"image/jpeg|image/png", "image/jpeg|image/png", "image/jpeg|image/png", "image/jpeg|image/png"}},
         {{"defaultMimeTypesFilter", "7"}}},
        {"autoAddBadBlocks", "autoAddBadBlocks", "CheckBoxAutoAddBadBlks", bit(0x1000), boolCases()},
        {"autoSkipBadBlocks", "autoSkipBadBlocks", "CheckBoxAutoSkipBadBlks", bit(0x2000), boolCases()},
        {"fastSkipBadBlocks", "fastSkipBadBlocks", "CheckBoxFastSkipBadBlks", bit(0x800), boolCases()},
        {"expertMode", "expertMode", "CheckBoxExpert", nullptr,
         {{"true", "true", "", "true"}, {"false", "false", "", "false"}}},
        {"autoRemoveEmptyFolders", "autoRemoveEmptyFolders", "CheckBoxAutoRemFolders", bit(0x4), boolCases()},
        {"skipUsedAllocBlocks", "skipUsedAllocBlocks", "ComboBoxSkipUsedAllocBlks",
         number([](TRecovery& e) { return e.FScanParams->skipUsedBlocks; }),
         {{"AUTO", "2", "2", "auto"}, {"yes", "0", "0", "yes"}, {"No", "1", "1", "no"}}},
        {"autoRename", "autoRename", "CheckBoxAutoRename", bit(0x8), boolCases()},
        {"detDelInLostFileScan", "detDelInLostFileScan", "CheckBoxDetDel", bit(0x2), boolCases()},
        {"onlyRootItemsLostFileScan", "onlyRootItemsLostFileScan", "CheckBoxOnlyRootItems", bit(0x100000),
         boolCases()},
        {"ignoreAllErrors", "ignoreAllErrors", "CheckBoxIgnoreAll", bit(0x20), boolCases()},
        {"resumeEnable", "resumeEnable", "CheckBoxEnableResume", bit(0x4000000), boolCases(),
         {{"resumeStoragePath", sessions}}},
        {"resumeStoragePath", "resumeStoragePath", "EditResumeStoragePath",
         [](TRecovery& e) { return e.FScanParams->resumeStorageFolder; },
         {{sessions, sessions, sessions, sessions}}},
        {"resumeStorageSizeLimit", "resumeStorageSizeLimit", "SpinResumeStorageSizeLimit",
         number([](TRecovery& e) { return e.FScanParams->resumeStorageLimit; }),
         {{"52428800", "50", "52428800", "52428800"}, {"1000000000", "100", "104857600", "104857600"}}},
        {"resumeLowMemMode", "resumeLowMemMode", "CheckBoxLowMemMode", bit(0x8000000), boolCases(),
         {{"resumeEnable", "true"}, {"resumeStoragePath", sessions}}},
        {"resumeAskDeleteOldSessions", "resumeAskDeleteOldSessions", "CheckAskDeleteResumeData", bit(0x10000000),
         boolCases()},
        {"autoblockoffsetDetection", "autoblockOffsetDetection", "CheckBoxAutoOffset", bit(0x80), boolCases()},
        {"lostVolumeScanQuick", "lostVolumeScanQuick", "CheckBoxLostVolumeScanQuick", bit(0x1), boolCases()},
        {"scanBurstSize", "scanBurstSize", "ComboBoxScanBurstSize",
         [](TRecovery& e) {
           return std::to_string(e.FScanParams->ScanBurstSize) + "/" + std::to_string(e.FWipeParams->burstSize);
         },
         {{"65536", "7", "65536/65536", "65536"}, {"16777216", "15", "16777216/16777216", "16777216"},
          {"512", "0", "512/512", "512"}}},
        {"MaxLostFileSize", "MaxLostFileSize", "SpinEditMaxLostFileSize",
         number([](TRecovery& e) { return e.FScanParams->MaxLostFileSize; }),
         {{"67108864", "67108864", "67108864", "67108864"},
          {"1099511627776", "1099511627776", "1099511627776", "1099511627776"},
          {"-5", "0", "0", "0"}}},
        {"MinLostFileSize", "MinLostFileSize", "SpinEditMinLostFileSize",
         number([](TRecovery& e) { return e.FScanParams->MinLostFileSize; }),
         {{"4096", "4096", "4096", "4096"}, {"0", "0", "0", "0"}}},
        {"autoConcatBrokenVideoStreams", "autoConcatBrokenVideoStreams", "CheckBoxConcatVideoPieces", bit(0x80000),
         boolCases()},
        {"wipeMethod", "wipeMethod", "ComboBoxWipeMethod", number([](TRecovery& e) { return e.FWipeParams->wipeMethod; }),
         {{"0", "0", "0", "0"}, {"1", "1", "1", "1"}, {"2", "2", "2", "2"}}},
        {"createWipeReport", "createWipeReport", "CheckBoxCreateWipeReport",
         flag([](TRecovery& e) { return e.FWipeParams->createReport; }), boolCases()},
        {"imageComprType", "imageComprType", "ComboBoxComprType",
         number([](TRecovery& e) { return e.FImageParams->compressionType; }),
         {{"1", "1", "1", "1"}, {"0", "0", "0", "0"}}},
        {"imageCreateMD5", "imageCreateMD5", "CheckBoxMD5", flag([](TRecovery& e) { return e.FImageParams->md5; }),
         boolCases()},
        // Without a control: read at every hand-over.
        {"CheckDiskFreeImageRestore", "", "", bit(0x8000), {{"true", "", "true", ""}, {"false", "", "false", ""}}},
        {"CheckDiskFreeImageCreation", "", "", bit(0x4000), {{"true", "", "true", ""}, {"false", "", "false", ""}}},
        {"DisableFATReverseLookupTable", "", "", bit(0x400000), {{"true", "", "true", ""}, {"false", "", "false", ""}}},
        {"UseSigMatcherInRawAnalyser", "", "", bit(0x800000), {{"false", "", "false", ""}, {"true", "", "true", ""}}},
    };
  }
};

// The main proof: for every option, the stored value reaches its control on
// load, the engine on apply, and the configuration again on save.
TEST_F(OptionsSettings, EveryKeyReachesItsControlAndEngineTargetAndIsSavedBack) {
  for (const Row& row : table()) {
    for (const Case& c : row.cases) {
      SCOPED_TRACE(row.key + "=" + c.stored);
      config = std::make_unique<TConfig>();
      SetConfig(config.get());
      for (const auto& [k, v] : row.with) config->writeValue("optionsform", k, v);
      config->writeValue("optionsform", row.key, c.stored);
      form->LoadOptionsFromConfig();
      if (!row.control.empty()) {
        EXPECT_EQ(controlValue(row.control), c.control);
      }
      form->ApplyOptionsToEngine();
      if (row.target) {
        EXPECT_EQ(row.target(*engine), c.engine);
      }
      if (!row.savedAs.empty()) {
        config = std::make_unique<TConfig>();
        SetConfig(config.get());
        form->SaveOptionsToConfig();
        EXPECT_EQ(config->readValue("optionsform", row.savedAs, "<missing>"), c.saved);
      }
    }
  }
  // The settings that are only written, and the log level that is not stored.
  form->CheckBoxUseDB->setChecked(true);
  form->EditDBFolder->setText("/srv/db");
  form->SaveOptionsToConfig();
  EXPECT_EQ(config->readValue("optionsform", "DBenabled", ""), "true");
  EXPECT_EQ(config->readValue("optionsform", "DBfolder", ""), "/srv/db");
  EXPECT_EQ(config->readValue("optionsform", "scanRegionStartPercent", "<missing>"), "<missing>");
  form->ComboBoxLogLevel->setCurrentIndex(3);
  form->ApplyOptionsToEngine();
  EXPECT_EQ(GetLogger()->level(), TLogLevel::WARNING);
}

TEST_F(OptionsSettings, EmptyConfigurationChangesOnlyAutoRemoveFoldersFilterAndBurstSizes) {
  engine->setOption(true, TRecoveryOption::fastSkipBadBlocks);
  engine->setOption(false, TRecoveryOption::autoRename);
  engine->setOption(true, TRecoveryOption::lostVolumeScanQuick);
  engine->FMimeFilter = "image/*";
  engine->FScanParams->ScanBurstSize = 65536;
  engine->FWipeParams->burstSize = 1048576;
  const TRecoveryOptions before = engine->getOptions();
  const TLogLevel level = GetLogger()->level();
  form->LoadOptionsFromConfig();
  form->ApplyOptionsToEngine();
  EXPECT_EQ(engine->getOptions(), before | TRecoveryOption::autoRemoveEmptyFolders);
  EXPECT_EQ(engine->FMimeFilter, "*");
  EXPECT_EQ(engine->FScanParams->ScanBurstSize, 8388608);
  EXPECT_EQ(engine->FWipeParams->burstSize, 8388608);
  EXPECT_EQ(GetLogger()->level(), level);  // no level chosen before the first showing
}

TEST_F(OptionsSettings, UnknownStoredChoicesKeepTheSelection) {
  config->writeValue("optionsform", "skipUsedAllocBlocks", "no");
  config->writeValue("optionsform", "scanBurstSize", "65536");
  form->LoadOptionsFromConfig();
  config->writeValue("optionsform", "skipUsedAllocBlocks", "sometimes");
  config->writeValue("optionsform", "scanBurstSize", "3000");
  form->LoadOptionsFromConfig();
  EXPECT_EQ(form->ComboBoxSkipUsedAllocBlks->currentIndex(), 1);
  EXPECT_EQ(form->getScanBurstSize(), 65536);
  form->ComboBoxScanBurstSize->setCurrentIndex(-1);
  form->SaveOptionsToConfig();
  EXPECT_EQ(config->readInt64("optionsform", "scanBurstSize", 0), 8388608);
}

TEST_F(OptionsSettings, WithoutEngineNothingIsLoadedOrApplied) {
  quietLog = false;
  form->setRecoveryEngine(nullptr);
  config->writeValue("optionsform", "autoRename", "false");
  form->CheckBoxAutoRename->setChecked(true);
  form->LoadOptionsFromConfig();
  form->ApplyOptionsToEngine();
  EXPECT_TRUE(form->CheckBoxAutoRename->isChecked());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TOptionsForm.LoadOptionsFromConfig - recoveryEngine not set!"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TOptionsForm.ApplyOptionsToEngine - recoveryEngine not set!"));
}

TEST_F(OptionsSettings, AskDeleteResumeDataWritesOnlyOnChange) {
  form->LoadOptionsFromConfig();
  ASSERT_TRUE(form->CheckAskDeleteResumeData->isChecked());
  form->setAskDeleteResumeData(true);
  EXPECT_EQ(config->readValue("optionsform", "resumeAskDeleteOldSessions", "<missing>"), "<missing>");
  form->setAskDeleteResumeData(false);
  EXPECT_EQ(config->readValue("optionsform", "resumeAskDeleteOldSessions", ""), "false");
  EXPECT_FALSE(engine->hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
}

// OK saves and applies and tells the main window; Cancel changes nothing, and
// the next showing shows the stored values again.
TEST_F(OptionsSettings, OkSavesAndAppliesCancelChangesNothing) {
  int applied = 0;
  form->OnApplied = [&] { ++applied; };
  form->show();
  ASSERT_TRUE(form->CheckBoxAutoRename->isChecked());
  const TRecoveryOptions before = engine->getOptions();
  form->CheckBoxAutoRename->setChecked(false);
  form->ComboBoxWipeMethod->setCurrentIndex(0);
  form->BitBtnCancel->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(engine->getOptions(), before);
  EXPECT_EQ(engine->FWipeParams->wipeMethod, 2);
  EXPECT_EQ(config->readValue("optionsform", "autoRename", "<missing>"), "<missing>");
  EXPECT_EQ(applied, 0);

  form->show();
  EXPECT_TRUE(form->CheckBoxAutoRename->isChecked());
  EXPECT_EQ(form->ComboBoxWipeMethod->currentIndex(), 2);
  form->CheckBoxAutoRename->setChecked(false);
  form->BitBtnOk->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_FALSE(engine->hasOption(TRecoveryOption::autoRename));
  EXPECT_EQ(config->readValue("optionsform", "autoRename", ""), "false");
  EXPECT_EQ(applied, 1);
}

// What the user sets in the dialog is what the next start of the program
// works with: the settings go to the user file on OK, and a new configuration
// read from the files (as a new process reads them) gives the same controls
// and the same engine values after the main window's first load and apply.
TEST_F(OptionsSettings, EverySettingOfTheDialogOutlivesARestart) {
  // The user file of an earlier run (a first run logs that it creates one).
  ::mkdir((root + "/cfg/vantrel").c_str(), 0700);
  { TFileStreamUNC(root + "/cfg/vantrel/vantrel.ini", fmCreate); }
  const auto startProgram = [&] {
    form.reset();
    engine.reset();
    SetConfig(nullptr);
    config = TConfig::createFromFiles();
    ASSERT_TRUE(config);
    SetConfig(config.get());
    engine = std::make_unique<TRecovery>();
    engine->FRawAnalyser = std::make_unique<TRawAnalyser>(engine.get());
    form = std::make_unique<TOptionsForm>();
    form->setRecoveryEngine(engine.get());
    form->setMimeTypes(&raw().mimeTypes());
    form->LoadOptionsFromConfig();
    form->ApplyOptionsToEngine();
  };
  const auto engineState = [&] {
    const TScanParams& p = *engine->FScanParams;
    return Format("options=%x filter=%s skip=%d folder=%s limit=%d burst=%d max=%d min=%d wipe=%d/%d/%d image=%d/%d",
                  engine->getOptions(), engine->FMimeFilter, p.skipUsedBlocks, p.resumeStorageFolder,
                  p.resumeStorageLimit, p.ScanBurstSize, p.MaxLostFileSize, p.MinLostFileSize,
                  engine->FWipeParams->burstSize, engine->FWipeParams->wipeMethod,
                  engine->FWipeParams->createReport ? 1 : 0, engine->FImageParams->compressionType,
                  engine->FImageParams->md5 ? 1 : 0);
  };
  const auto toggle = [](QCheckBox* box) { box->setChecked(!box->isChecked()); };

  startProgram();
  form->show();
  // A folder whose name holds "True": folder names are case-sensitive.
  const std::string sessions = root + "/TrueNAS/Sessions";
  form->ComboBoxMimeFilter->setCurrentIndex(TOptionsForm::kPresetCustom);
  form->customFilter = "image/jpeg|image/png";
  for (QCheckBox* box :
       {form->CheckBoxAutoAddBadBlks, form->CheckBoxAutoSkipBadBlks, form->CheckBoxFastSkipBadBlks,
        form->CheckBoxExpert, form->CheckBoxAutoRemFolders, form->CheckBoxAutoRename, form->CheckBoxDetDel,
        form->CheckBoxOnlyRootItems, form->CheckBoxIgnoreAll, form->CheckBoxEnableResume, form->CheckBoxLowMemMode,
        form->CheckAskDeleteResumeData, form->CheckBoxAutoOffset, form->CheckBoxLostVolumeScanQuick,
        form->CheckBoxConcatVideoPieces, form->CheckBoxCreateWipeReport, form->CheckBoxMD5})
    toggle(box);
  form->ComboBoxSkipUsedAllocBlks->setCurrentIndex(2);
  form->EditResumeStoragePath->setText(qs(sessions));
  form->SpinResumeStorageSizeLimit->setValue(42);
  form->ComboBoxScanBurstSize->setCurrentIndex(5);
  form->SpinEditMaxLostFileSize->setValue(67108864);
  form->SpinEditMinLostFileSize->setValue(4096);
  form->ComboBoxWipeMethod->setCurrentIndex(1);
  form->ComboBoxComprType->setCurrentIndex(1);
  const std::vector<std::string> names = {
      "ComboBoxMimeFilter",     "customFilter",           "CheckBoxAutoAddBadBlks",   "CheckBoxAutoSkipBadBlks",
      "CheckBoxFastSkipBadBlks", "CheckBoxExpert",        "CheckBoxAutoRemFolders",   "ComboBoxSkipUsedAllocBlks",
      "CheckBoxAutoRename",     "CheckBoxDetDel",         "CheckBoxOnlyRootItems",    "CheckBoxIgnoreAll",
      "CheckBoxEnableResume",   "EditResumeStoragePath",  "SpinResumeStorageSizeLimit", "CheckBoxLowMemMode",
      "CheckAskDeleteResumeData", "CheckBoxAutoOffset",   "CheckBoxLostVolumeScanQuick", "ComboBoxScanBurstSize",
      "SpinEditMaxLostFileSize", "SpinEditMinLostFileSize", "CheckBoxConcatVideoPieces", "ComboBoxWipeMethod",
      "CheckBoxCreateWipeReport", "ComboBoxComprType",    "CheckBoxMD5"};
  std::vector<std::string> set;
  for (const std::string& name : names) set.push_back(controlValue(name));
  form->BitBtnOk->click();
  ASSERT_FALSE(form->isVisible());
  const std::string applied = engineState();
  EXPECT_NE(applied.find(sessions), std::string::npos) << applied;

  startProgram();
  EXPECT_EQ(engineState(), applied);
  form->show();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(controlValue(names[i]), set[i]) << names[i];
}

// Edits the user cancelled stay cancelled: the answer to the question before
// old scan sessions are deleted applies and saves the dialog's settings
// outside a showing, and must not bring them back. Cancel, Escape and the
// window's close button all drop them.
TEST_F(OptionsSettings, CancelledEditsAreNotAppliedOrSavedLater) {
  const std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"Cancel", [&] { form->BitBtnCancel->click(); }},
      {"Escape", [&] { QTest::keyClick(form.get(), Qt::Key_Escape); }},
      {"close button", [&] { form->close(); }},
  };
  for (const auto& [way, closeWithoutOk] : ways) {
    SCOPED_TRACE(way);
    form->show();
    form->CheckBoxAutoRename->setChecked(false);
    form->ComboBoxWipeMethod->setCurrentIndex(0);
    form->ComboBoxMimeFilter->setCurrentIndex(1);
    form->SpinEditMaxLostFileSize->setValue(1048576);
    closeWithoutOk();
    ASSERT_FALSE(form->isVisible());
    const bool ask = !form->CheckAskDeleteResumeData->isChecked();
    form->setAskDeleteResumeData(ask);
    EXPECT_EQ(engine->hasOption(TRecoveryOption::resumeAskDeleteOldSessions), ask);
    EXPECT_TRUE(engine->hasOption(TRecoveryOption::autoRename));
    EXPECT_EQ(engine->FWipeParams->wipeMethod, 2);
    EXPECT_EQ(engine->FMimeFilter, "*");
    EXPECT_NE(engine->FScanParams->MaxLostFileSize, 1048576);
    EXPECT_EQ(config->readValue("optionsform", "autoRename", ""), "true");
    EXPECT_EQ(config->readValue("optionsform", "wipeMethod", ""), "2");
    EXPECT_EQ(config->readValue("optionsform", "defaultMimeTypesFilter", ""), "0");
  }
}

// The level is no stored setting: the debug menu may raise it after the
// dialog was last shown, and the answer to the question before old scan
// sessions are deleted, which applies the dialog's settings outside a
// showing, must not set it back to the level that showing displayed.
TEST_F(OptionsSettings, ResumeAnswerKeepsALevelChosenSinceTheLastShowing) {
  const TLogLevel before = GetLogger()->level();
  GetLogger()->setLogLevel(TLogLevel::INFO);
  form->show();
  form->BitBtnCancel->click();
  GetLogger()->setLogLevel(TLogLevel::DEBUG);
  form->setAskDeleteResumeData(!form->CheckAskDeleteResumeData->isChecked());
  EXPECT_EQ(GetLogger()->level(), TLogLevel::DEBUG);
  // A level the user picks and confirms with OK still holds.
  form->show();
  form->ComboBoxLogLevel->setCurrentIndex(static_cast<int>(TLogLevel::WARNING));
  form->BitBtnOk->click();
  EXPECT_EQ(GetLogger()->level(), TLogLevel::WARNING);
  GetLogger()->setLogLevel(before);
}

// Edits survive the dialog becoming active again (after a message box or a
// file dialog of its own); only a new showing reloads.
TEST_F(OptionsSettings, ReloadsWhenShownNotWhenActivated) {
  form->show();
  form->CheckBoxIgnoreAll->setChecked(false);
  form->EditResumeStoragePath->setText("/somewhere/else");
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(form.get(), &activate);
  // A message box of the dialog's own comes and goes.
  form->ComboBoxMimeFilter->setCurrentIndex(TOptionsForm::kPresetCustom);
  form->customFilter = "(image/*";
  form->BitBtnOkClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(form->isVisible());
  QApplication::sendEvent(form.get(), &activate);
  EXPECT_FALSE(form->CheckBoxIgnoreAll->isChecked());
  EXPECT_EQ(form->EditResumeStoragePath->text(), "/somewhere/else");
  form->hide();
  form->show();
  EXPECT_TRUE(form->CheckBoxIgnoreAll->isChecked());
  EXPECT_NE(form->EditResumeStoragePath->text(), "/somewhere/else");
}

}  // namespace
