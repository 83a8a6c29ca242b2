#include "foundation/config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "foundation/encini.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {
std::atomic<TConfig*> gConfig{nullptr};
std::unique_ptr<TConfig> gOwnedConfig;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TConfig::TConfig()
    : TBaseObject("TConfig"),
      defaultLayer_(std::make_unique<TEncryptedIniFile>()),
      userLayer_(std::make_unique<TEncryptedIniFile>()) {}

TConfig::~TConfig() = default;

std::unique_ptr<TConfig> TConfig::createFromFiles(std::string* error) {
  auto c = std::make_unique<TConfig>();
  c->defaultLayer_.reset();
  c->userLayer_.reset();
  const std::string appName = ExtractFileNameOnly(GetExePath());

  // The default layer: without it the program has no sane settings at all.
  c->defaultPath_ = GetResourceFilePath(appName, "ini", "");
  if (!c->defaultPath_.empty()) {
    try {
      LogFmt(TLogLevel::INFO, "reading default config file: %s", c->defaultPath_);
      c->defaultLayer_ = std::make_unique<TEncryptedIniFile>(c->defaultPath_, ConfigKeyOffset, ConfigKeyMask, fmOpenRead);
      c->defaultLayer_->setNoWriteBack(true);
    } catch (const std::exception&) {
      c->defaultLayer_.reset();
    }
  }
  if (!c->defaultLayer_) {
    const std::string wanted = c->defaultPath_.empty() ? GetExeDir() + appName + ".ini" : c->defaultPath_;
    LogFmt(TLogLevel::ERROR, "cannot read default config file => stopping! %s", wanted);
    if (error) {
      std::string devVar = appName;
      for (char& ch : devVar) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const std::string share = std::filesystem::path(GetExeDir() + "../share/vantrel/").lexically_normal().string();
      *error = Format("cannot read the default configuration file \"%s.ini\": it is neither in $%s_DEV_PATH nor in "
                      "%s nor in %s; the installation is incomplete",
                      appName, devVar, GetExeDir(), share);
    }
    return nullptr;
  }

  // The setup layer: plain text, optional.
  const std::string setupPath = GetResourceFilePath("setup", "ini", "");
  if (!setupPath.empty()) {
    try {
      LogFmt(TLogLevel::INFO, "reading setup config file: %s", setupPath);
      auto setup = std::make_unique<TEncryptedIniFile>(setupPath, 0, 0, fmOpenRead);
      setup->setNoWriteBack(true);
      if (!setup->fileName().empty()) {
        c->setupLayer_ = std::move(setup);
        c->setupPath_ = setupPath;
      }
    } catch (const std::exception&) {
    }
  }

  // Data-folder templates: only the default and setup layers may move them.
  for (int i = 0; i < DataWritePathTypeCount; ++i) {
    const auto kind = static_cast<TDataWritePathType>(i);
    const std::string key = DataWritePathTemplateKey(kind);
    const std::string t = c->rawValue("main", key, GetDataWritePathTemplate(kind));
    if (t.empty()) {
      LogFmt(TLogLevel::WARNING, "config value [main] %s is empty, keeping %s", key, GetDataWritePathTemplate(kind));
      continue;
    }
    SetDataWritePathTemplate(kind, t);
  }

  c->enableUserCfgDiskWrite_ = c->readBool("main", "enableUserCfgDiskWrite", true);

  try {
    if (c->readBool("main", "enableUserCfgFile", true)) {
      c->userPath_ = GetAllowedDataWritePath(dovoUserConfig) + appName + ".ini";
      if (FileExistsUNC(c->userPath_)) {
        LogFmt(TLogLevel::INFO, "reading user config file: %s", c->userPath_);
        c->userLayer_ =
            std::make_unique<TEncryptedIniFile>(c->userPath_, ConfigKeyOffset, ConfigKeyMask, fmOpenReadWrite);
        // With disk writes switched off the file is read but never rewritten.
        if (!c->enableUserCfgDiskWrite_) c->userLayer_->setNoWriteBack(true);
      }
    }
  } catch (const std::exception&) {
    c->userLayer_.reset();
  }

  if (!c->userLayer_) {
    try {
      if (c->enableUserCfgDiskWrite_) {
        LogFmt(TLogLevel::ERROR, "cannot read user config file => will create new userconfig file %s", c->userPath_);
        c->userLayer_ = std::make_unique<TEncryptedIniFile>(c->userPath_, ConfigKeyOffset, ConfigKeyMask, fmCreate);
        if (!c->userLayer_->fileName().empty()) GiveToInvokingUser(c->userPath_);
      } else {
        LogFmt(TLogLevel::ERROR, "disk write is disabled => will create in-memory userconfig");
        c->userLayer_ = std::make_unique<TEncryptedIniFile>();
      }
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TConfig.create: EXCEPTION occured: %s at address: %p ", std::string(e.what()),
             static_cast<const void*>(nullptr));
      c->userLayer_.reset();
    }
  }
  return c;
}

std::string TConfig::rawValue(const std::string& section, const std::string& key, const std::string& def) const {
  std::string t = def;
  for (TEncryptedIniFile* layer : {defaultLayer_.get(), setupLayer_.get(), userLayer_.get()})
    if (layer && layer->valueExists(section, key)) t = layer->readString(section, key, t);
  return t;
}

std::string TConfig::readValue(const std::string& section, const std::string& key, const std::string& def) {
  const std::string t = rawValue(section, key, def);
  // A boolean written "TRUE" or "False" reads as "true"/"false". Inside a
  // longer text the letters stay as stored: folder names are case-sensitive
  // here, and "/mnt/TrueNAS" must not become another folder.
  const std::string folded = lower(t);
  if (folded == "true" || folded == "false") return folded;
  return t;
}

std::string TConfig::readValue(const std::string& section, const std::string& key, int64_t def) {
  return readValue(section, key, std::to_string(def));
}

std::string TConfig::readValue(const std::string& section, const std::string& key, bool def) {
  return readValue(section, key, std::string(def ? "true" : "false"));
}

bool TConfig::readBool(const std::string& section, const std::string& key, bool def) {
  const std::string v = readValue(section, key, def);
  if (v == "true") return true;
  if (v == "false") return false;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (!v.empty() && end && *end == '\0') return n != 0;
  // A hand-edited "yes" must not stop the program: the default stands.
  LogFmt(TLogLevel::WARNING, "config value [%s] %s=%s is no boolean, using %s", section, key, v,
         def ? "true" : "false");
  return def;
}

int64_t TConfig::readInt64(const std::string& section, const std::string& key, int64_t def) {
  int64_t v = def;
  for (TEncryptedIniFile* layer : {defaultLayer_.get(), setupLayer_.get(), userLayer_.get()})
    if (layer) v = layer->ReadInt64(section, key, v);
  return v;
}

void TConfig::writeUser(const std::string& section, const std::string& key, const std::string& value) {
  if (!userLayer_) return;
  userLayer_->writeString(section, key, value);
  userLayer_->writeBack();
}

void TConfig::writeValue(const std::string& section, const std::string& key, const std::string& value) {
  writeUser(section, key, value);
}

void TConfig::writeValue(const std::string& section, const std::string& key, bool value) {
  writeUser(section, key, value ? "true" : "false");
}

void TConfig::writeInt64(const std::string& section, const std::string& key, int64_t value) {
  writeUser(section, key, std::to_string(value));
}

TConfig* GetConfig() { return gConfig.load(); }
void SetConfig(TConfig* config) { gConfig.store(config); }

bool InitConfig(std::string* error) {
  LogFmt(TLogLevel::INFO, "initializing config");
  std::unique_ptr<TConfig> c = TConfig::createFromFiles(error);
  if (!c) return false;
  SetConfig(c.get());
  gOwnedConfig = std::move(c);
  return true;
}

void FreeConfig() {
  LogFmt(TLogLevel::INFO, "freeing config");
  SetConfig(nullptr);
  gOwnedConfig.reset();
}

std::string ConfigReadValue(const std::string& section, const std::string& key, const std::string& def) {
  TConfig* c = GetConfig();
  return c ? c->readValue(section, key, def) : def;
}
bool ConfigReadBool(const std::string& section, const std::string& key, bool def) {
  TConfig* c = GetConfig();
  return c ? c->readBool(section, key, def) : def;
}
int64_t ConfigReadInt64(const std::string& section, const std::string& key, int64_t def) {
  TConfig* c = GetConfig();
  return c ? c->readInt64(section, key, def) : def;
}

}  // namespace vantrel
