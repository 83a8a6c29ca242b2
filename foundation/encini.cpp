#include "foundation/encini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/logger.h"

namespace vantrel {

// ---------------------------------------------------------------- TCryptedFileStream

TCryptedFileStream::TCryptedFileStream(const std::string& fileName, uint8_t keyOffset, uint8_t keyMask, uint16_t mode)
    : TFileStreamUNC(fileName, mode), keyOffset_(keyOffset), keyMask_(keyMask) {}

int64_t TCryptedFileStream::read(void* buffer, int64_t count) {
  const int64_t n = TFileStreamUNC::read(buffer, count);
  auto* p = static_cast<uint8_t*>(buffer);
  for (int64_t i = 0; i < n; ++i) p[i] = UnscrambleByte(p[i], keyOffset_, keyMask_);
  return n;
}

int64_t TCryptedFileStream::write(const void* buffer, int64_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  constexpr int64_t kChunk = 64 * 1024;
  uint8_t scrambled[kChunk];
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min(kChunk, count - done);
    for (int64_t i = 0; i < n; ++i) scrambled[i] = ScrambleByte(p[done + i], keyOffset_, keyMask_);
    const int64_t written = TFileStreamUNC::write(scrambled, n);
    done += written;
    if (written < n) break;
  }
  return done;
}

// ---------------------------------------------------------------- parsing

namespace {

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Line ends, NUL and the like inside a name or value would break the file
// apart on the next load (a value could plant keys of its own).
std::string oneLine(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return r;
}

}  // namespace

std::string TEncryptedIniFile::fold(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int TEncryptedIniFile::setText(const std::string& text) {
  sections_.clear();
  sectionOrder_.clear();
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  int junk = 0;
  std::string current;
  bool inSection = false;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimBlanks(text.substr(pos, end - pos));
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;

    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.find('\0') != std::string::npos) {
      ++junk;
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') {
        ++junk;
        continue;
      }
      const std::string name = trimBlanks(line.substr(1, line.size() - 2));
      const std::string fs = fold(name);
      auto [s, isNew] = sections_.try_emplace(fs);
      if (isNew) {
        s->second.name = name;
        sectionOrder_.push_back(fs);
      }
      current = fs;
      inSection = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !inSection) {
      ++junk;
      continue;
    }
    const std::string key = trimBlanks(line.substr(0, eq));
    if (key.empty()) {
      ++junk;
      continue;
    }
    Section& sec = sections_[current];
    const std::string fk = fold(key);
    // The first of two equal keys wins, as it does for a reader that searches from the top.
    auto [e, isNew] = sec.entries.try_emplace(fk);
    if (!isNew) continue;
    e->second.key = key;
    e->second.value = trimBlanks(line.substr(eq + 1));
    sec.order.push_back(fk);
  }
  return junk;
}

std::string TEncryptedIniFile::text() const {
  std::string out;
  bool first = true;
  for (const std::string& fs : sectionOrder_) {
    const Section& sec = sections_.at(fs);
    if (!first) out += "\r\n";
    first = false;
    out += "[" + oneLine(sec.name) + "]\r\n";
    for (const std::string& fk : sec.order) {
      const Entry& e = sec.entries.at(fk);
      out += oneLine(e.key) + "=" + oneLine(e.value) + "\r\n";
    }
  }
  return out;
}

// ---------------------------------------------------------------- files

TEncryptedIniFile::TEncryptedIniFile(const std::string& fileName, uint8_t keyOffset, uint8_t keyMask,
                                     uint16_t openMode)
    : fileName_(fileName), keyOffset_(keyOffset), keyMask_(keyMask), openMode_(openMode) {
  try {
    // A folder, device or pipe is no ini file (and opening a pipe would block).
    struct stat st{};
    if (::stat(SysPath(fileName).c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw EStreamError(Format("\"%s\" is no regular file", fileName));
    uint16_t mode = openMode;
    // A file the user may read but not write (a read-only file or file
    // system) still holds their settings: read it, and keep changes in memory.
    if (mode == fmOpenReadWrite && ::access(SysPath(fileName).c_str(), W_OK) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM) && ::access(SysPath(fileName).c_str(), R_OK) == 0) {
      LogFmt(TLogLevel::WARNING, "TEncryptedIniFile: %s is read-only; changed settings last for this run only",
             fileName);
      mode = fmOpenRead;
      noWriteBack_ = true;
    }
    TCryptedFileStream stream(fileName, keyOffset, keyMask, mode);
    const int64_t size = stream.size();
    if (size > MaxFileSize) {
      LogFmt(TLogLevel::ERROR, "TEncryptedIniFile: %s is %d bytes, more than an ini file can be; ignored", fileName,
             size);
      fileName_.clear();
      return;
    }
    std::string content(static_cast<size_t>(size), '\0');
    stream.setPosition(0);
    if (size > 0) stream.readBuffer(content.data(), size);
    const int junk = setText(content);
    if (junk > 0)
      LogFmt(TLogLevel::WARNING, "TEncryptedIniFile: %d lines of %s are no ini text and were skipped", junk, fileName);
  } catch (const std::exception& e) {
    if (!fileName.empty())
      LogFmt(TLogLevel::ERROR, "TEncryptedIniFile: cannot read %s (%s); using an empty in-memory ini", fileName,
             std::string(e.what()));
    sections_.clear();
    sectionOrder_.clear();
    fileName_.clear();
  }
}

namespace {

// Moves the file over an existing one in one step, so a reader sees the old
// file or the new one, never none. RenameFileUNC refuses to replace.
bool renameOver(const std::string& from, const std::string& to) {
  return ::rename(SysPath(from).c_str(), SysPath(to).c_str()) == 0;
}

// A rename is durable only once its folder is.
void flushFolderOf(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  const THandle fd = FileOpenUNC(folder, fmOpenRead);
  if (fd == INVALID_HANDLE_VALUE) return;
  THandleStreamUNC(fd).flush();
  FileCloseUNC(fd);
}

}  // namespace

bool TEncryptedIniFile::writeBack() {
  if (noWriteBack_ || fileName_.empty()) return true;
  if (openMode_ == fmCreate) openMode_ = fmOpenReadWrite;

  // A settings file that is a symbolic link (kept with the user's other
  // dotfiles) is saved where the link points: renaming over the link itself
  // would cut it off and leave the linked file stale.
  std::string target = fileName_;
  if (struct stat link{}; ::lstat(SysPath(fileName_).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(SysPath(fileName_).c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  // mkstemp: a new name beside the file, created exclusively (the file layer
  // has no such creation).
  std::string tmp = SysPath(target) + ".XXXXXX";
  std::string failure;
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    failure = Format("cannot create a temporary file beside it (%s)", std::strerror(errno));
  } else {
    // The rewritten file keeps the owner and permissions of the one it replaces.
    struct stat old{};
    if (::stat(SysPath(target).c_str(), &old) == 0) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0 && geteuid() == 0)
        LogFmt(TLogLevel::WARNING, "TEncryptedIniFile.writeBack: cannot keep the owner of %s", fileName_);
      ::fchmod(fd, old.st_mode & 07777);
    }
    FileCloseUNC(fd);
    try {
      TCryptedFileStream stream(tmp, keyOffset_, keyMask_, fmOpenWrite);
      stream.writeString(text());
      if (!stream.flush()) failure = Format("flushing failed (%s)", std::strerror(errno));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty() && !renameOver(tmp, target))
      failure = Format("cannot rename the temporary file over it (%s)", std::strerror(errno));
    if (!failure.empty()) DeleteFileUNC(tmp);
  }
  if (!failure.empty()) {
    LogFmt(TLogLevel::ERROR, "TEncryptedIniFile.writeBack: saving %s failed: %s", fileName_, failure);
    return false;
  }
  flushFolderOf(target);
  return true;
}

// ---------------------------------------------------------------- values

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
  // strtoll would accept blanks and a sign after "0x"; a number here is digits only.
  if (hex && !std::isxdigit(static_cast<unsigned char>(*begin))) return def;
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
