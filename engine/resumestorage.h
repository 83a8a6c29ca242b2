// Resume sessions: the scan stores of one disk, tied to that disk across runs.
// The manager keeps the sessions of the storage folder in memory and in the
// text file "index.ini" there, finds the session of a disk by the disk's
// stable source name, names and makes the store objects of a session, checks
// the stored sessions against the disks that are present and deletes old
// sessions when their files pass a size limit.
//
// The index is outside data: unknown names and malformed numbers are ignored,
// and a session whose file-name base is not "resume_<digits>_" is dropped, so
// nothing but the session files inside the storage folder is ever deleted.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/filesystems.h"
#include "engine/scantype.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TCustomScanDataManager;
class TDisk;

struct TResumeSession {
  std::string DevicePath;  // the disk's source name (a partition's: its parent's, "#first-last" after it)
  std::string id;
  uint32_t BlockSize = 0;
  // Bytes of the session's scan files, as last summed (64 bits: stores pass 4 GiB).
  int64_t total = 0;
  int64_t Size = 0;
  int64_t ModificationIndicator = 0;
  TFileSystemSet AvailableFileSystems = 0;
  TScanType ScanType = scanResume;
  std::string ResumeFileNameBase;  // "resume_<n>_"
  bool marked = false;
};

using TResumeStores = std::array<std::unique_ptr<TCustomScanDataManager>, FileSystemKindCount>;
using TResumeFileNames = std::array<std::string, FileSystemKindCount>;
// Asked before old sessions are deleted: the names of their disks (joined by
// ", ") and the bytes the stored sessions hold; true deletes them.
using TSessionQuestion = std::function<bool(const std::string& names, int64_t total)>;
// Makes the (unopened) store of a kind; TFileScanDataManager unless replaced.
using TScanStoreClass = std::function<std::unique_ptr<TCustomScanDataManager>(TFileSystemKind kind)>;

class TResumeStorageManager : public TBaseObject {
 public:
  static constexpr const char* IndexFileName = "index.ini";
  // Larger index files are refused (no sessions): no real index comes near.
  static constexpr int64_t MaxIndexFileSize = 4 * 1024 * 1024;

  TResumeStorageManager();
  ~TResumeStorageManager() override;

  // Loads the sessions of the folder's index unless that folder is the one
  // read last (the sessions in memory stand); a missing index gives none.
  // Sessions none of whose scan files exist are dropped.
  void readIndex(const std::string& folder);
  // Rewrites the index of the current folder (in one step: a new file moved
  // over the old one). False when it could not be written.
  bool writeIndex();
  // A new session for the disk (not yet in the index file); its index.
  int newSession(TDisk* disk, TFileSystemSet kinds);
  // The disk's session: the first whose DevicePath equals the disk's source
  // name (for a partition, its parent's with its blocks) exactly and whose
  // block size and size equal the disk's. The file
  // name of the kind is handed out and the answer is whether that file
  // exists. Without a match and with create, a new session is made.
  bool findSession(TDisk* disk, TFileSystemKind kind, int& index, std::string& fileName, bool create);
  std::string getResumeFileName(int session, TFileSystemKind kind);
  // The existing scan files of the disk's session for the kinds of the set
  // (the others leave the set); false when there is none. A session whose
  // disk has changed since (its modification indicator differs) gives none.
  bool getSessionFiles(const std::string& folder, TDisk* disk, TResumeFileNames& names, TFileSystemSet& kinds);
  // Frees the stores, then makes one (unopened) store per kind of the set for
  // the disk's session (creating the session when requireExisting is not
  // set); kinds without a store leave the set. The session's kinds follow
  // and the index is written.
  void openSessionStores(const std::string& folder, TDisk* disk, TResumeStores& stores, TFileSystemSet& kinds,
                         bool requireExisting);
  // Whether the session's disk is among the disks (and their partitions): 0
  // present with its files and unchanged, 2 present but changed since, 1 not
  // present or its file missing. The disk found is handed out.
  int findSessionDisk(int session, const std::vector<TDisk*>& disks, TDisk*& disk);
  // Sessions older than those that fill the limit (bytes; negative or 0: no
  // limit) are marked and, after the question (or without one), deleted.
  // Kinds whose files are gone leave the sessions of present disks.
  void validateSessions(const std::vector<TDisk*>& disks, const TSessionQuestion& question, int64_t limit);
  // Deletes the files of the marked sessions and removes them; the others
  // keep their order. The index is written.
  void deleteMarkedSessions();
  void setSessionMarked(int index, bool value);
  void removeSession(int index);
  void dropSessionsWithoutFiles();
  void updateSessionSizes();
  int getSessionCount();
  std::optional<TResumeSession> getSession(int index);
  // The storage folder read last, with a trailing "/"; empty before.
  std::string getFolder();

  // The scan type a store of this file was created for (the store's CreateStore
  // tells it); the index is written when it changed.
  void recordScanType(const std::string& storeFileName, TScanType scanType);
  void setStoreClass(TScanStoreClass storeClass);
  std::unique_ptr<TCustomScanDataManager> createStore(TFileSystemKind kind);

 private:
  bool fileExists(const TResumeSession& session, TFileSystemKind kind) const;
  std::string fileName(const TResumeSession& session, TFileSystemKind kind) const;
  bool validIndex(int index) const { return index >= 0 && index < static_cast<int>(sessions_.size()); }

  std::recursive_mutex lock_;
  std::string folder_;
  std::vector<TResumeSession> sessions_;
  TScanStoreClass storeClass_;
};

// The process's manager, made on first use.
TResumeStorageManager& getResumeStorageManager();

// The kind names of the set in ascending order, joined by ", ".
std::string fileSystemSetToString(TFileSystemSet set);
// The scan type whose name equals the text ignoring letter case, else def.
TScanType strToScanType(const std::string& text, TScanType def);
// A kind's name as it appears in scan file names: " * / : < > ? \ | become "_".
std::string resumeFileKindName(TFileSystemKind kind);
// The session number of a file-name base "resume_<digits>_" (at most 9
// digits); -1 for anything else.
int64_t resumeBaseNumber(const std::string& base);

}  // namespace vantrel
