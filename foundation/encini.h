// An ini file held in memory (sections and key=value lines, names compared
// without letter case), loaded from and written back to a scrambled file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/unicodestream.h"

namespace vantrel {

// The key pair of the default and user configuration layers. The build's
// scrambling tool and the program read the same constants, so a change here
// changes both; files written with the old pair then read as garbage.
constexpr uint8_t ConfigKeyOffset = 0x3D;
constexpr uint8_t ConfigKeyMask = 0xA5;

// Every stored byte s of a plain byte p is X xor ((p + K) mod 256).
inline uint8_t ScrambleByte(uint8_t p, uint8_t keyOffset, uint8_t keyMask) {
  return static_cast<uint8_t>(keyMask ^ static_cast<uint8_t>(p + keyOffset));
}
inline uint8_t UnscrambleByte(uint8_t s, uint8_t keyOffset, uint8_t keyMask) {
  return static_cast<uint8_t>(static_cast<uint8_t>(s ^ keyMask) - keyOffset);
}

// A file stream that scrambles what it writes and unscrambles what it reads.
// With both keys 0 it is an ordinary file stream.
class TCryptedFileStream : public TFileStreamUNC {
 public:
  // Opens like TFileStreamUNC (and raises what it raises).
  TCryptedFileStream(const std::string& fileName, uint8_t keyOffset, uint8_t keyMask, uint16_t mode);
  int64_t read(void* buffer, int64_t count) override;
  // The caller's buffer is left unchanged.
  int64_t write(const void* buffer, int64_t count) override;

 private:
  uint8_t keyOffset_;
  uint8_t keyMask_;
};

class TEncryptedIniFile {
 public:
  // A memory-only ini: never written back.
  TEncryptedIniFile() = default;
  // Loads the whole file through a TCryptedFileStream opened with openMode
  // (fmCreate creates it empty). A file that cannot be opened or read leaves
  // an empty memory-only ini; a file that is no ini text logs a WARNING and
  // keeps the lines that are.
  TEncryptedIniFile(const std::string& fileName, uint8_t keyOffset, uint8_t keyMask, uint16_t openMode);

  bool valueExists(const std::string& section, const std::string& key) const;
  std::string readString(const std::string& section, const std::string& key, const std::string& def) const;
  void writeString(const std::string& section, const std::string& key, const std::string& value);
  int64_t ReadInt64(const std::string& section, const std::string& key, int64_t def) const;
  void WriteInt64(const std::string& section, const std::string& key, int64_t value);

  // Replaces the content with the parsed text; the number of lines that were
  // neither blank, comment, section nor key=value.
  int setText(const std::string& text);
  // The whole content as ini text, lines ending in CR LF.
  std::string text() const;

  void setNoWriteBack(bool flag) { noWriteBack_ = flag; }
  // Saves the content to the file: a scrambled temporary file beside it,
  // flushed, then renamed over it, so a failed save leaves the old file whole.
  // True when saved or when there is nothing to save to (memory-only, no
  // write-back); a failure logs an ERROR and gives false.
  bool writeBack();

  // Empty for a memory-only ini.
  const std::string& fileName() const { return fileName_; }

  // Bigger files are refused: no configuration or language file comes near.
  static constexpr int64_t MaxFileSize = 16 * 1024 * 1024;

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

  std::string fileName_;
  bool noWriteBack_ = false;
  uint8_t keyOffset_ = 0;
  uint8_t keyMask_ = 0;
  uint16_t openMode_ = fmOpenReadWrite;
};

}  // namespace vantrel
