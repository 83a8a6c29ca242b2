#include "foundation/config.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "foundation/encini.h"
#include "foundation/logger.h"

namespace vantrel {

namespace {
std::atomic<TConfig*> gConfig{nullptr};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

TConfig::TConfig()
    : defaultLayer_(std::make_unique<TEncryptedIniFile>()), userLayer_(std::make_unique<TEncryptedIniFile>()) {}

TConfig::~TConfig() = default;

std::string TConfig::readValue(const std::string& section, const std::string& key, const std::string& def) {
  std::string t = def;
  for (TEncryptedIniFile* layer : {defaultLayer_.get(), setupLayer_.get(), userLayer_.get()})
    if (layer && layer->valueExists(section, key)) t = layer->readString(section, key, t);
  // "true"/"false" in any letter case become lower case, also inside a longer text.
  std::string folded = lower(t);
  for (const char* word : {"true", "false"}) {
    const std::string w = word;
    for (size_t pos = folded.find(w); pos != std::string::npos; pos = folded.find(w, pos + w.size()))
      t.replace(pos, w.size(), w);
  }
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

void TConfig::writeValue(const std::string& section, const std::string& key, const std::string& value) {
  if (userLayer_) userLayer_->writeString(section, key, value);
}

void TConfig::writeValue(const std::string& section, const std::string& key, bool value) {
  writeValue(section, key, std::string(value ? "true" : "false"));
}

void TConfig::writeInt64(const std::string& section, const std::string& key, int64_t value) {
  if (userLayer_) userLayer_->WriteInt64(section, key, value);
}

TConfig* GetConfig() { return gConfig.load(); }
void SetConfig(TConfig* config) { gConfig.store(config); }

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
