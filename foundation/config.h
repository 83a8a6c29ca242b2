// The program's settings: three ini layers (default, setup, user) read in that
// order, a later layer winning key by key; only the user layer is written.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vantrel {

class TEncryptedIniFile;

class TConfig {
 public:
  // A configuration with no files: every layer memory-only. Tests use it, and
  // so does code that runs before or without the program's start-up.
  TConfig();
  ~TConfig();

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

 private:
  friend class TConfigLoader;
  std::unique_ptr<TEncryptedIniFile> defaultLayer_;
  std::unique_ptr<TEncryptedIniFile> setupLayer_;
  std::unique_ptr<TEncryptedIniFile> userLayer_;
};

// The process-wide configuration; null when none was created.
TConfig* GetConfig();
void SetConfig(TConfig* config);

// Read through the process-wide configuration, or the default when there is none.
std::string ConfigReadValue(const std::string& section, const std::string& key, const std::string& def);
bool ConfigReadBool(const std::string& section, const std::string& key, bool def);
int64_t ConfigReadInt64(const std::string& section, const std::string& key, int64_t def);

}  // namespace vantrel
