// The program's settings: three ini layers (default, setup, user) read in that
// order, a later layer winning key by key; only the user layer is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/baseobject.h"

namespace vantrel {

class TEncryptedIniFile;

class TConfig : public TBaseObject {
 public:
  // A configuration with no files: every layer memory-only. Tests use it, and
  // so does code that runs before or without the program's start-up.
  TConfig();
  ~TConfig() override;

  // The program's configuration from its files: the default file
  // "<executable name>.ini" and "setup.ini" through the resource lookup, then
  // the user file of the same name in the dovoUserConfig folder (created
  // when missing). Null when the default file is missing: the ERROR line is
  // logged, *error (when given) says so for the user, and the caller ends
  // the program with a non-zero exit code. Replaces the data-folder templates
  // the default and setup layers hold.
  static std::unique_ptr<TConfig> createFromFiles(std::string* error = nullptr);

  std::string readValue(const std::string& section, const std::string& key, const std::string& def);
  std::string readValue(const std::string& section, const std::string& key, const char* def) {
    return readValue(section, key, std::string(def));
  }
  std::string readValue(const std::string& section, const std::string& key, int64_t def);
  std::string readValue(const std::string& section, const std::string& key, bool def);
  // "true"/"false" in any letter case, a number (non-zero is true); another
  // text logs a WARNING and gives the default.
  bool readBool(const std::string& section, const std::string& key, bool def);
  // Decimal or "0x" hexadecimal; a layer without a usable number leaves the earlier result.
  int64_t readInt64(const std::string& section, const std::string& key, int64_t def);
  void writeValue(const std::string& section, const std::string& key, const std::string& value);
  void writeValue(const std::string& section, const std::string& key, const char* value) {
    writeValue(section, key, std::string(value));
  }
  void writeValue(const std::string& section, const std::string& key, bool value);
  void writeInt64(const std::string& section, const std::string& key, int64_t value);

  // The files the layers came from; empty for a layer without one.
  const std::string& defaultFileName() const { return defaultPath_; }
  const std::string& setupFileName() const { return setupPath_; }
  const std::string& userFileName() const { return userPath_; }
  bool enableUserCfgDiskWrite() const { return enableUserCfgDiskWrite_; }

 private:
  // Writes into the user layer and saves it.
  void writeUser(const std::string& section, const std::string& key, const std::string& value);
  // The value through the layers as stored, without readValue's folding of "true"/"false".
  std::string rawValue(const std::string& section, const std::string& key, const std::string& def) const;

  std::unique_ptr<TEncryptedIniFile> defaultLayer_;
  std::unique_ptr<TEncryptedIniFile> setupLayer_;
  std::unique_ptr<TEncryptedIniFile> userLayer_;
  std::string defaultPath_;
  std::string setupPath_;
  std::string userPath_;
  bool enableUserCfgDiskWrite_ = true;
};

// The process-wide configuration; null when none was created.
TConfig* GetConfig();
void SetConfig(TConfig* config);

// Start-up's creation of the process-wide configuration: logs "initializing
// config", creates it from the files and installs it. False (nothing
// installed, *error filled) when the default file is missing; the program then
// ends with a non-zero exit code.
bool InitConfig(std::string* error = nullptr);
// Logs "freeing config", uninstalls and frees what InitConfig made.
void FreeConfig();

// Read through the process-wide configuration, or the default when there is none.
std::string ConfigReadValue(const std::string& section, const std::string& key, const std::string& def);
bool ConfigReadBool(const std::string& section, const std::string& key, bool def);
int64_t ConfigReadInt64(const std::string& section, const std::string& key, int64_t def);

}  // namespace vantrel
