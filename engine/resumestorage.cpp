#include "engine/resumestorage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

#include "disk/disks.h"
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/encini.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

const char* const kSectionPrefix = "section_";

std::string withTrailingSlash(const std::string& folder) {
  if (folder.empty() || folder.back() == '/') return folder;
  return folder + "/";
}

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// A plain unsigned decimal that fits max; anything else is not a number.
bool parseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

bool parseSigned(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  const bool negative = text[0] == '-';
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!parseUnsigned(negative ? text.substr(1) : text, limit, magnitude)) return false;
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The section names of ini text in the order they first appear (names compared
// without letter case, as the ini does).
std::vector<std::string> sectionNames(const std::string& text) {
  std::vector<std::string> names;
  std::vector<std::string> folded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') continue;
    const std::string name = trimBlanks(line.substr(1, line.size() - 2));
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(key);
    names.push_back(name);
  }
  return names;
}

// The whole file, or false when it is missing, no regular file or too large.
bool readTextFile(const std::string& fileName, int64_t maxSize, std::string& text) {
  if (!FileExistsUNC(fileName)) return false;
  try {
    TFileStreamUNC stream(fileName, fmOpenRead | fmShareDenyNone);
    const int64_t size = stream.size();
    if (size < 0 || size > maxSize) {
      LogFmt(TLogLevel::ERROR, "TResumeStorageManager > %s is %d bytes, more than a session index can be; ignored",
             fileName, size);
      return false;
    }
    text.assign(static_cast<size_t>(size), '\0');
    stream.setPosition(0);
    if (size > 0) stream.readBuffer(text.data(), size);
    return true;
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TResumeStorageManager > cannot read %s: %s", fileName, std::string(e.what()));
    return false;
  }
}

// The disk under the filters stacked on it (the engine's cache among them).
TDisk* unfiltered(TDisk* disk) {
  for (int depth = 0; disk && disk->filteredDisk && depth < 16; ++depth) disk = disk->filteredDisk;
  return disk;
}

// The partition a disk is, when it is a window on a parent disk.
TPartition* partitionOf(TDisk* disk) {
  auto* p = dynamic_cast<TPartition*>(unfiltered(disk));
  return p && p->parentDisk && p->parentDisk != p ? p : nullptr;
}

// The name a session keeps of its disk. A partition on an image or disk that
// names itself by its ID only is its parent's source with its place there:
// that ID names the parent's file without its folder, so the same partition
// of two images of one name (or of one image replaced by another) would take
// each other's sessions.
std::string sessionSourceName(TDisk* disk, int depth = 0) {
  if (TPartition* p = partitionOf(disk); p && depth < 16 && p->getSourceName() == p->getID())
    return Format("%s#%d-%d", sessionSourceName(p->parentDisk, depth + 1), p->firstBlock, p->lastBlock);
  return disk->getSourceName();
}

// What tells whether a session's disk was written since; a partition without
// an indicator of its own changes with its parent.
int64_t sessionIndicator(TDisk* disk, int depth = 0) {
  if (TPartition* p = partitionOf(disk); p && depth < 16 && p->getModificationIndicator() == 0)
    return sessionIndicator(p->parentDisk, depth + 1);
  return static_cast<int64_t>(disk->getModificationIndicator());
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers of the module

std::string fileSystemSetToString(TFileSystemSet set) {
  std::string text;
  for (int k = 0; k < FileSystemKindCount; ++k) {
    if (!InFileSystemSet(set, static_cast<TFileSystemKind>(k))) continue;
    if (!text.empty()) text += ", ";
    text += FileSystemKindName(static_cast<TFileSystemKind>(k));
  }
  return text;
}

TScanType strToScanType(const std::string& text, TScanType def) {
  for (int t = scanBrowse; t <= scanResume; ++t) {
    const std::string name = ScanTypeName(static_cast<TScanType>(t));
    if (name.size() != text.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i)
      equal = std::tolower(static_cast<unsigned char>(name[i])) == std::tolower(static_cast<unsigned char>(text[i]));
    if (equal) return static_cast<TScanType>(t);
  }
  return def;
}

std::string resumeFileKindName(TFileSystemKind kind) {
  std::string name = FileSystemKindName(kind);
  for (char& c : name)
    if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
      c = '_';
  return name;
}

int64_t resumeBaseNumber(const std::string& base) {
  static const std::string prefix = "resume_";
  if (base.size() < prefix.size() + 2 || base.compare(0, prefix.size(), prefix) != 0 || base.back() != '_') return -1;
  const std::string digits = base.substr(prefix.size(), base.size() - prefix.size() - 1);
  if (digits.empty() || digits.size() > 9) return -1;
  uint64_t value = 0;
  if (!parseUnsigned(digits, 999999999, value)) return -1;
  return static_cast<int64_t>(value);
}

// ---------------------------------------------------------------------------
// The manager

TResumeStorageManager::TResumeStorageManager() : TBaseObject("TResumeStorageManager") {}

TResumeStorageManager::~TResumeStorageManager() = default;

std::string TResumeStorageManager::getFolder() {
  std::lock_guard lock(lock_);
  return folder_;
}

void TResumeStorageManager::setStoreClass(TScanStoreClass storeClass) {
  std::lock_guard lock(lock_);
  storeClass_ = std::move(storeClass);
}

std::unique_ptr<TCustomScanDataManager> TResumeStorageManager::createStore(TFileSystemKind kind) {
  TScanStoreClass storeClass;
  {
    std::lock_guard lock(lock_);
    storeClass = storeClass_;
  }
  if (storeClass) return storeClass(kind);
  return std::make_unique<TFileScanDataManager>(static_cast<uint8_t>(kind));
}

std::string TResumeStorageManager::fileName(const TResumeSession& session, TFileSystemKind kind) const {
  return folder_ + session.ResumeFileNameBase + resumeFileKindName(kind) + ".dat";
}

bool TResumeStorageManager::fileExists(const TResumeSession& session, TFileSystemKind kind) const {
  return FileExistsUNC(fileName(session, kind));
}

std::string TResumeStorageManager::getResumeFileName(int session, TFileSystemKind kind) {
  std::lock_guard lock(lock_);
  if (!validIndex(session) || kind < 0 || kind >= FileSystemKindCount) return {};
  return fileName(sessions_[session], kind);
}

void TResumeStorageManager::readIndex(const std::string& folder) {
  const std::string dir = withTrailingSlash(folder);
  std::lock_guard lock(lock_);
  if (dir == folder_) return;
  folder_ = dir;
  sessions_.clear();
  if (dir.empty()) return;

  std::string text;
  if (!readTextFile(dir + IndexFileName, MaxIndexFileSize, text)) return;
  TEncryptedIniFile ini;
  ini.setText(text);
  for (const std::string& section : sectionNames(text)) {
    TResumeSession s;
    s.ResumeFileNameBase = ini.readString(section, "ResumeFileNameBase", "");
    // Only a base of our own form: the files named after it stay inside the folder.
    if (resumeBaseNumber(s.ResumeFileNameBase) < 0) {
      logFmt(TLogLevel::WARNING, "readIndex: section %s ignored (file name base \"%s\")", section,
             s.ResumeFileNameBase);
      continue;
    }
    s.DevicePath = ini.readString(section, "DevicePath", "");
    s.id = ini.readString(section, "id", "");
    const std::string scanType = ini.readString(section, "ScanType", "");
    s.ScanType = scanResume;
    for (int t = scanBrowse; t <= scanResume; ++t)
      if (scanType == ScanTypeName(static_cast<TScanType>(t))) s.ScanType = static_cast<TScanType>(t);
    uint64_t number = 0;
    if (parseUnsigned(ini.readString(section, "BlockSize", ""), UINT32_MAX, number))
      s.BlockSize = static_cast<uint32_t>(number);
    if (parseUnsigned(ini.readString(section, "Size", ""), static_cast<uint64_t>(INT64_MAX), number))
      s.Size = static_cast<int64_t>(number);
    int64_t indicator = 0;
    if (parseSigned(ini.readString(section, "ModificationIndicator", ""), indicator)) s.ModificationIndicator = indicator;
    std::string kinds = ini.readString(section, "AvailableFileSystems", "");
    size_t pos = 0;
    while (pos <= kinds.size()) {
      size_t comma = kinds.find(',', pos);
      if (comma == std::string::npos) comma = kinds.size();
      const std::string part = trimBlanks(kinds.substr(pos, comma - pos));
      for (int k = 0; k < FileSystemKindCount; ++k)
        if (part == FileSystemKindName(static_cast<TFileSystemKind>(k))) s.AvailableFileSystems |= FileSystemBit(static_cast<TFileSystemKind>(k));
      pos = comma + 1;
    }
    sessions_.push_back(std::move(s));
  }
  dropSessionsWithoutFiles();
}

bool TResumeStorageManager::writeIndex() {
  std::lock_guard lock(lock_);
  if (folder_.empty()) return false;
  TEncryptedIniFile ini;
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const TResumeSession& s = sessions_[i];
    const std::string section = kSectionPrefix + std::to_string(i + 1);
    ini.writeString(section, "DevicePath", s.DevicePath);
    ini.writeString(section, "id", s.id);
    ini.writeString(section, "ScanType", ScanTypeName(s.ScanType));
    ini.writeString(section, "BlockSize", std::to_string(s.BlockSize));
    ini.writeString(section, "Size", std::to_string(static_cast<uint64_t>(s.Size)));
    ini.writeString(section, "ResumeFileNameBase", s.ResumeFileNameBase);
    ini.writeString(section, "ModificationIndicator", std::to_string(s.ModificationIndicator));
    ini.writeString(section, "AvailableFileSystems", fileSystemSetToString(s.AvailableFileSystems));
  }
  const std::string text = ini.text();
  const std::string target = folder_ + IndexFileName;
  const std::string temp = target + ".tmp" + std::to_string(::getpid());
  try {
    {
      TFileStreamUNC out(temp, fmCreate);
      out.writeBuffer(text.data(), static_cast<int64_t>(text.size()));
      out.flush();
    }
    if (::rename(SysPath(temp).c_str(), SysPath(target).c_str()) != 0)
      throw std::runtime_error("cannot move the new index over the old one");
    GiveToInvokingUser(target);
    return true;
  } catch (const std::exception& e) {
    DeleteFileUNC(temp);
    logFmt(TLogLevel::ERROR, "writeIndex: cannot write %s: %s", target, std::string(e.what()));
    return false;
  }
}

int TResumeStorageManager::newSession(TDisk* disk, TFileSystemSet kinds) {
  std::lock_guard lock(lock_);
  int64_t largest = 0;
  for (const TResumeSession& s : sessions_) largest = std::max(largest, resumeBaseNumber(s.ResumeFileNameBase));
  TResumeSession s;
  if (disk) {
    s.DevicePath = sessionSourceName(disk);
    s.id = disk->getID();
    s.BlockSize = disk->getBlockSize();
    s.Size = disk->getSize();
    s.ModificationIndicator = sessionIndicator(disk);
  }
  s.AvailableFileSystems = kinds;
  s.ScanType = scanResume;
  s.ResumeFileNameBase = Format("resume_%d_", largest + 1);
  sessions_.push_back(std::move(s));
  logFmt(TLogLevel::INFO, "newSession: %s for %s", sessions_.back().ResumeFileNameBase, sessions_.back().DevicePath);
  return static_cast<int>(sessions_.size()) - 1;
}

bool TResumeStorageManager::findSession(TDisk* disk, TFileSystemKind kind, int& index, std::string& name,
                                        bool create) {
  index = -1;
  name.clear();
  if (!disk || kind < 0 || kind >= FileSystemKindCount) return false;
  const std::string source = sessionSourceName(disk);
  const uint32_t blockSize = disk->getBlockSize();
  const int64_t size = disk->getSize();
  std::lock_guard lock(lock_);
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const TResumeSession& s = sessions_[i];
    if (s.DevicePath == source && s.BlockSize == blockSize && s.Size == size) {
      index = static_cast<int>(i);
      name = fileName(s, kind);
      return FileExistsUNC(name);
    }
  }
  if (!create) return false;
  index = newSession(disk, FileSystemBit(kind));
  name = fileName(sessions_[index], kind);
  return false;
}

bool TResumeStorageManager::getSessionFiles(const std::string& folder, TDisk* disk, TResumeFileNames& names,
                                            TFileSystemSet& kinds) {
  for (std::string& n : names) n.clear();
  std::lock_guard lock(lock_);
  readIndex(folder);
  bool any = false;
  for (int k = 0; k < FileSystemKindCount; ++k) {
    const auto kind = static_cast<TFileSystemKind>(k);
    if (!InFileSystemSet(kinds, kind)) continue;
    int index = -1;
    std::string name;
    if (!findSession(disk, kind, index, name, false)) {
      kinds &= ~FileSystemBit(kind);
      continue;
    }
    // The stored state describes the disk as it was: a disk written since is scanned afresh.
    const int64_t indicator = sessionIndicator(disk);
    if (sessions_[index].ModificationIndicator != indicator) {
      logFmt(TLogLevel::WARNING,
             "getSessionFiles: %s changed since its session %s was stored (modification indicator %d, now %d)",
             sessions_[index].DevicePath, sessions_[index].ResumeFileNameBase,
             sessions_[index].ModificationIndicator, indicator);
      kinds &= ~FileSystemBit(kind);
      continue;
    }
    names[k] = name;
    any = true;
  }
  return any;
}

void TResumeStorageManager::openSessionStores(const std::string& folder, TDisk* disk, TResumeStores& stores,
                                              TFileSystemSet& kinds, bool requireExisting) {
  for (auto& store : stores) store.reset();
  if (folder.empty() || !DirectoryExistsUNC(folder)) {
    kinds = 0;
    return;
  }
  std::lock_guard lock(lock_);
  readIndex(folder);
  const TFileSystemSet asked = kinds;
  int session = -1;
  for (int k = 0; k < FileSystemKindCount; ++k) {
    const auto kind = static_cast<TFileSystemKind>(k);
    if (!InFileSystemSet(kinds, kind)) continue;
    int index = -1;
    std::string name;
    // Opening the stores of an existing session for reading never makes a new one.
    const bool exists = findSession(disk, kind, index, name, !requireExisting);
    if (name.empty() || (requireExisting && !exists)) {
      kinds &= ~FileSystemBit(kind);
      continue;
    }
    std::unique_ptr<TCustomScanDataManager> store = createStore(kind);
    store->SetFileName(name);
    store->setSessionIndex(index);
    stores[k] = std::move(store);
    session = index;
  }
  if (!validIndex(session)) return;
  TResumeSession& s = sessions_[session];
  if (requireExisting) {
    // Only the kinds that were asked for and are gone leave the session: a
    // reader opening one store must not make the session forget the others.
    s.AvailableFileSystems &= ~(asked & ~kinds);
  } else {
    // A new scan: the session describes the disk as it is now.
    s.AvailableFileSystems = kinds;
    s.ModificationIndicator = sessionIndicator(disk);
    s.id = disk->getID();
  }
  writeIndex();
}

int TResumeStorageManager::findSessionDisk(int session, const std::vector<TDisk*>& disks, TDisk*& disk) {
  disk = nullptr;
  std::lock_guard lock(lock_);
  if (!validIndex(session)) return 1;
  const TFileSystemSet kinds = sessions_[session].AvailableFileSystems;
  auto check = [&](TDisk* candidate, int& result) {
    if (!candidate) return false;
    for (int k = 0; k < FileSystemKindCount; ++k) {
      const auto kind = static_cast<TFileSystemKind>(k);
      if (!InFileSystemSet(kinds, kind)) continue;
      int index = -1;
      std::string name;
      const bool exists = findSession(candidate, kind, index, name, false);
      if (index != session) continue;
      disk = candidate;
      if (!exists)
        result = 1;
      else if (sessionIndicator(candidate) != sessions_[session].ModificationIndicator)
        result = 2;
      else
        result = 0;
      return true;
    }
    return false;
  };
  int result = 1;
  for (TDisk* d : disks) {
    if (check(d, result)) return result;
    if (!d) continue;
    const int32_t partitions = d->getPartitionCount();
    for (int32_t i = 0; i < partitions; ++i)
      if (check(d->getPartition(i), result)) return result;
  }
  return 1;
}

void TResumeStorageManager::validateSessions(const std::vector<TDisk*>& disks, const TSessionQuestion& question,
                                             int64_t limit) {
  std::unique_lock lock(lock_);
  const bool limited = limit > 0;
  bool passed = false;
  bool anyMarked = false;
  int64_t total = 0;
  std::string names;
  for (int i = static_cast<int>(sessions_.size()) - 1; i >= 0; --i) {
    sessions_[i].marked = false;
    TDisk* disk = nullptr;
    const int present = findSessionDisk(i, disks, disk);
    TResumeSession& s = sessions_[i];
    if (limited && passed) {
      s.marked = true;
      anyMarked = true;
      if (!names.empty()) names += ", ";
      names += s.DevicePath;
    }
    for (int k = 0; k < FileSystemKindCount; ++k) {
      const auto kind = static_cast<TFileSystemKind>(k);
      const std::string name = fileName(s, kind);
      if (!FileExistsUNC(name)) {
        if (present == 0) s.AvailableFileSystems &= ~FileSystemBit(kind);
        continue;
      }
      const int64_t size = FileSizeUNC(name);
      if (size > 0) total += size;
    }
    if (limited && total > limit) passed = true;
  }
  if (!limited || !anyMarked) return;
  logFmt(TLogLevel::INFO, "validateSessions: sessions over the limit of %d bytes: %s", limit, names);
  if (question) {
    // The question reaches the user: nothing is held while it waits.
    lock.unlock();
    const bool answer = question(names, total);
    lock.lock();
    if (!answer) return;
  }
  deleteMarkedSessions();
}

void TResumeStorageManager::deleteMarkedSessions() {
  std::lock_guard lock(lock_);
  bool any = false;
  for (const TResumeSession& s : sessions_) {
    if (!s.marked) continue;
    any = true;
    for (int k = 0; k < FileSystemKindCount; ++k) {
      const std::string name = fileName(s, static_cast<TFileSystemKind>(k));
      if (FileExistsUNC(name)) DeleteFileUNC(name);
    }
    logFmt(TLogLevel::INFO, "deleteMarkedSessions: %s (%s) deleted", s.ResumeFileNameBase, s.DevicePath);
  }
  if (!any) return;
  // The array stays in age order: the newest session is the last one.
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const TResumeSession& s) { return s.marked; }),
                  sessions_.end());
  writeIndex();
}

void TResumeStorageManager::setSessionMarked(int index, bool value) {
  std::lock_guard lock(lock_);
  if (validIndex(index)) sessions_[index].marked = value;
}

void TResumeStorageManager::removeSession(int index) {
  std::lock_guard lock(lock_);
  if (validIndex(index)) sessions_.erase(sessions_.begin() + index);
}

void TResumeStorageManager::dropSessionsWithoutFiles() {
  std::lock_guard lock(lock_);
  for (int i = static_cast<int>(sessions_.size()) - 1; i >= 0; --i) {
    bool any = false;
    for (int k = 0; k < FileSystemKindCount && !any; ++k) {
      const auto kind = static_cast<TFileSystemKind>(k);
      any = InFileSystemSet(sessions_[i].AvailableFileSystems, kind) && fileExists(sessions_[i], kind);
    }
    if (!any) removeSession(i);
  }
}

void TResumeStorageManager::updateSessionSizes() {
  std::lock_guard lock(lock_);
  for (TResumeSession& s : sessions_) {
    s.total = 0;
    for (int k = 0; k < FileSystemKindCount; ++k) {
      const auto kind = static_cast<TFileSystemKind>(k);
      if (InFileSystemSet(s.AvailableFileSystems, kind)) s.total += FileSizeUNC(fileName(s, kind));
    }
  }
}

int TResumeStorageManager::getSessionCount() {
  std::lock_guard lock(lock_);
  return static_cast<int>(sessions_.size());
}

std::optional<TResumeSession> TResumeStorageManager::getSession(int index) {
  std::lock_guard lock(lock_);
  if (!validIndex(index)) return std::nullopt;
  return sessions_[index];
}

void TResumeStorageManager::recordScanType(const std::string& storeFileName, TScanType scanType) {
  std::lock_guard lock(lock_);
  if (folder_.empty() || storeFileName.compare(0, folder_.size(), folder_) != 0) return;
  const std::string rest = storeFileName.substr(folder_.size());
  for (TResumeSession& s : sessions_) {
    if (rest.compare(0, s.ResumeFileNameBase.size(), s.ResumeFileNameBase) != 0) continue;
    if (s.ScanType == scanType) return;
    s.ScanType = scanType;
    writeIndex();
    return;
  }
}

// ---------------------------------------------------------------------------

TResumeStorageManager& getResumeStorageManager() {
  static TResumeStorageManager* manager = [] {
    static TResumeStorageManager instance;
    // Low-memory folders of a session read their children from its raw store.
    SetLowMemStoreOpener([](TDisk* disk, const std::string& storeName) -> std::unique_ptr<TCustomScanDataManager> {
      TResumeStores stores;
      TFileSystemSet kinds = FileSystemBit(fsRaw);
      instance.openSessionStores(storeName, disk, stores, kinds, true);
      return std::move(stores[fsRaw]);
    });
    return &instance;
  }();
  return *manager;
}

}  // namespace vantrel
