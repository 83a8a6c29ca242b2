#include "ui/dialogs/optionsform.h"

#include <algorithm>

#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "ui/dialogs/pendingdialogs.h"

namespace vantrel {

namespace {

constexpr const char* kSection = "optionsform";
constexpr int64_t kMB = 1048576;
constexpr int32_t kMaxLimitMB = 100;

}  // namespace

int32_t TOptionsForm::getResumeStorageSizeLimit() const {
  return static_cast<int32_t>(static_cast<int64_t>(SpinResumeStorageSizeLimit) * kMB);
}

void TOptionsForm::setResumeStorageSizeLimit(int64_t bytes) {
  SpinResumeStorageSizeLimit = static_cast<int32_t>(std::clamp<int64_t>(bytes / kMB, 0, kMaxLimitMB));
}

void TOptionsForm::LoadOptionsFromConfig() {
  LogFmt(TLogLevel::INFO, "TOptionsForm.LoadOptionsFromConfig");
  if (!recoveryEngine) {
    LogFmt(TLogLevel::ERROR, "TOptionsForm.LoadOptionsFromConfig - recoveryEngine not set!");
    return;
  }
  TRecovery& e = *recoveryEngine;
  CheckBoxEnableResume = ConfigReadBool(kSection, "resumeEnable", e.hasOption(TRecoveryOption::resumeEnable));
  EditResumeStoragePath = ConfigReadValue(kSection, "resumeStoragePath", e.FScanParams->resumeStorageFolder);
  setResumeStorageSizeLimit(ConfigReadInt64(kSection, "resumeStorageSizeLimit", e.FScanParams->resumeStorageLimit));
  CheckBoxLowMemMode = ConfigReadBool(kSection, "resumeLowMemMode", e.hasOption(TRecoveryOption::resumeLowMemMode));
  CheckAskDeleteResumeData =
      ConfigReadBool(kSection, "resumeAskDeleteOldSessions", e.hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  LogFmt(TLogLevel::INFO, "TOptionsForm.LoadOptionsFromConfig: DONE");
}

void TOptionsForm::SaveOptionsToConfig() {
  LogFmt(TLogLevel::INFO, "TOptionsForm.SaveOptionsToConfig");
  if (TConfig* c = GetConfig()) {
    c->writeValue(kSection, "resumeEnable", CheckBoxEnableResume);
    c->writeValue(kSection, "resumeStoragePath", EditResumeStoragePath);
    c->writeInt64(kSection, "resumeStorageSizeLimit", getResumeStorageSizeLimit());
    c->writeValue(kSection, "resumeLowMemMode", CheckBoxLowMemMode);
    c->writeValue(kSection, "resumeAskDeleteOldSessions", CheckAskDeleteResumeData);
  }
  LogFmt(TLogLevel::INFO, "TOptionsForm.SaveOptionsToConfig: DONE");
}

void TOptionsForm::ApplyOptionsToEngine() {
  LogFmt(TLogLevel::INFO, "TOptionsForm.ApplyOptionsToEngine");
  if (!recoveryEngine) {
    LogFmt(TLogLevel::ERROR, "TOptionsForm.ApplyOptionsToEngine - recoveryEngine not set!");
    return;
  }
  recoveryEngine->setResumeOptions(CheckBoxEnableResume, CheckBoxLowMemMode,
                                   {getResumeStorageSizeLimit(), EditResumeStoragePath, CheckAskDeleteResumeData});
  LogFmt(TLogLevel::INFO, "TOptionsForm.ApplyOptionsToEngine: done");
}

void TOptionsForm::setAskDeleteResumeData(bool ask) {
  if (CheckAskDeleteResumeData == ask) return;
  CheckAskDeleteResumeData = ask;
  ApplyOptionsToEngine();
  SaveOptionsToConfig();
}

bool TOptionsForm::execute() {
  LogDialogNotThereYet("TOptionsForm", "execute");
  return false;
}

}  // namespace vantrel
