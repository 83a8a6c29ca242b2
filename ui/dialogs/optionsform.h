// The options dialog's settings: read from the configuration section
// "optionsform", written back to it and handed to the engine. The main
// window applies them at its first activation, so that the engine works with
// the stored settings even when the dialog is never opened. The dialog's
// window with its pages is not built yet (execute says so); the settings it
// carries so far are those of scan resuming.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TRecovery;

class TOptionsForm : public TBaseObject {
 public:
  TOptionsForm() : TBaseObject("TOptionsForm") {}

  void setRecoveryEngine(TRecovery* engine) { recoveryEngine = engine; }
  void setMimeTypes(const std::vector<std::string>& types) { mimeTypes = types; }
  // The configuration into the settings; a missing key keeps the engine's value.
  void LoadOptionsFromConfig();
  // The settings into the configuration's user layer.
  void SaveOptionsToConfig();
  // The settings into the engine.
  void ApplyOptionsToEngine();
  // After the question before old scan sessions are deleted: when the
  // setting changes, it is applied and stored.
  void setAskDeleteResumeData(bool ask);
  // The window is not built yet: logs so and answers false.
  bool execute();

  // The storage size limit in bytes (whole megabytes, 0 to 100), as 32 bits.
  int32_t getResumeStorageSizeLimit() const;
  void setResumeStorageSizeLimit(int64_t bytes);

  std::function<void()> OnHelp;
  std::function<void()> OnApplied;

  // The settings (the dialog's controls once it is built).
  bool CheckBoxEnableResume = false;
  bool CheckBoxLowMemMode = false;
  bool CheckAskDeleteResumeData = true;
  std::string EditResumeStoragePath;
  int32_t SpinResumeStorageSizeLimit = 0;  // megabytes

 private:
  TRecovery* recoveryEngine = nullptr;
  std::vector<std::string> mimeTypes;
};

}  // namespace vantrel
