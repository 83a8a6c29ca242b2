#include "foundation/encini.h"

#include <cctype>
#include <cstdlib>

namespace vantrel {

std::string TEncryptedIniFile::fold(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool TEncryptedIniFile::valueExists(const std::string& section, const std::string& key) const {
  auto s = sections_.find(fold(section));
  return s != sections_.end() && s->second.entries.count(fold(key)) != 0;
}

std::string TEncryptedIniFile::readString(const std::string& section, const std::string& key,
                                          const std::string& def) const {
  auto s = sections_.find(fold(section));
  if (s == sections_.end()) return def;
  auto e = s->second.entries.find(fold(key));
  return e == s->second.entries.end() ? def : e->second.value;
}

void TEncryptedIniFile::writeString(const std::string& section, const std::string& key, const std::string& value) {
  const std::string fs = fold(section);
  auto [s, newSection] = sections_.try_emplace(fs);
  if (newSection) {
    s->second.name = section;
    sectionOrder_.push_back(fs);
  }
  const std::string fk = fold(key);
  auto [e, newKey] = s->second.entries.try_emplace(fk);
  if (newKey) {
    e->second.key = key;
    s->second.order.push_back(fk);
  }
  e->second.value = value;
}

int64_t TEncryptedIniFile::ReadInt64(const std::string& section, const std::string& key, int64_t def) const {
  const std::string s = readString(section, key, "");
  if (s.empty()) return def;
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const char* begin = s.c_str() + (hex ? 2 : 0);
  char* end = nullptr;
  errno = 0;
  const long long v = hex ? static_cast<long long>(std::strtoull(begin, &end, 16)) : std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return def;
  return v;
}

void TEncryptedIniFile::WriteInt64(const std::string& section, const std::string& key, int64_t value) {
  writeString(section, key, std::to_string(value));
}

}  // namespace vantrel
