// An ini file held in memory (sections and key=value lines, names compared
// without letter case), loaded from and written back to a scrambled file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vantrel {

class TEncryptedIniFile {
 public:
  // A memory-only ini: never written back.
  TEncryptedIniFile() = default;

  bool valueExists(const std::string& section, const std::string& key) const;
  std::string readString(const std::string& section, const std::string& key, const std::string& def) const;
  void writeString(const std::string& section, const std::string& key, const std::string& value);
  int64_t ReadInt64(const std::string& section, const std::string& key, int64_t def) const;
  void WriteInt64(const std::string& section, const std::string& key, int64_t value);

 private:
  static std::string fold(const std::string& name);
  // Sections and keys by their lower-case names; the written names are kept for write-back.
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::map<std::string, Entry> entries;
    std::vector<std::string> order;
  };
  std::map<std::string, Section> sections_;
  std::vector<std::string> sectionOrder_;
};

}  // namespace vantrel
