// A file or folder of an NTFS volume. An item stands on an MFT record (a full
// TFileRecord, or a TMinFileRecord of a record pool) or on a directory entry of
// its parent folder's index; it answers from whichever it holds and loads its
// full record only when something needs it. Folders list their children from
// the folder index, the record pools of rebuilt volumes and the volume's table
// of unused MFT records. Saving adds the named data streams (as sidecar files),
// the $FILE_NAME times and attributes, and the raw EFS form of encrypted files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsrecords.h"

namespace vantrel {

class TDisk;
class TNTFSVolume;

// How an item was made (fCreateKind).
inline constexpr int32_t ckFromMftNo = 1;
inline constexpr int32_t ckFromValuesFolder = 5;
inline constexpr int32_t ckFromValuesFile = 6;
inline constexpr int32_t ckFromDirEntry = 7;
inline constexpr int32_t ckFromRecord = 8;
inline constexpr int32_t ckDeletedRoot = 9;

// The Windows attribute flag of an encrypted file.
inline constexpr int32_t kNtfsEncryptedFlag = 0x4000;

class TNTFSVolumeItem : public TVolumeItem {
 public:
  TNTFSVolumeItem(const std::string& name, bool isFolder, TVolume* volume);
  ~TNTFSVolumeItem() override;

  // reuse: a record to load into instead of a new one (see TFileRecord::CreateFromBuffer).
  static std::unique_ptr<TNTFSVolumeItem> CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, int32_t mode,
                                                          std::unique_ptr<TFileRecord> reuse = nullptr);
  // record is borrowed (a pool's).
  static std::unique_ptr<TNTFSVolumeItem> CreateFromRecord(TNTFSVolume* volume, TMinFileRecord* record);
  // entry is borrowed (the parent folder's index).
  static std::unique_ptr<TNTFSVolumeItem> CreateFromDirEntry(TNTFSVolume* volume, TIdxDirEntry* entry);
  static std::unique_ptr<TNTFSVolumeItem> CreateFromValues(TNTFSVolume* volume, const std::string& name,
                                                           bool isFolder, int64_t parentMftNo, int64_t mftNo);
  // The compact form of the analyser's table of deleted items.
  static std::unique_ptr<TNTFSVolumeItem> CreateFromCompact(TStream& stream, TNTFSVolume* volume);
  void WriteCompact(TStream& stream);
  int64_t GetCompactSize();

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  int64_t getID() override;
  int64_t getParentID() override;
  int64_t getEntryOffset() override;
  int64_t getAllocEntryOffset() override;
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override;
  int32_t getCreationTime() override;
  int32_t getChangeTime() override;
  int32_t getAccessTime() override;
  std::string getStreamsText() override;
  std::string getAttributesText() override;
  int64_t getFileSize() override;
  std::string getName() override;
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  // The clusters of the file's data from offset on that follow each other on
  // the disk, when the data is neither resident, compressed nor encrypted and
  // the disk is an image file: where they lie in it.
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override;
  bool addChildren(int32_t depth) override;
  uint8_t PreSave(const std::string& targetPath) override;
  void PostSave(const std::string& targetPath) override;
  // PostSave within a save: a named stream's write stops on the save's cancel.
  void PostSaveWithParams(const std::string& targetPath, TSaveParams& params) override;
  // A deleted or lost item: overwrites its MFT record (a folder's once its
  // children are wiped) after checking on the disk, right before the write,
  // that the record is still the unused one this item was made from.
  int32_t wipe(TWipeParams& params) override;
  virtual std::string getKeyText();

  TMinFileRecord* getMinRecord() { return fRecord; }
  // The full record, loading it when only a minimal one is held; null when none.
  TFileRecord* GetFileRecord();
  // Finds or loads the record of an item that holds none.
  void resolveRecord();
  // The name the item has before a record is read for it (its own, or its
  // directory entry's), without a copy.
  const std::string& nameBeforeRecord() const;
  // The full record the item loaded for itself, taken from it (the item then
  // holds none); null when it holds another.
  std::unique_ptr<TFileRecord> releaseOwnRecord();
  int32_t GetItemVolIdx();
  int32_t GetAttributeFlags();

  TMinFileRecord* fRecord = nullptr;  // see ownedRecord_
  TIdxDirEntry* fDirEntry = nullptr;  // the parent's index entry, or ownedEntry_
  int32_t fCreateKind = 0;

 private:
  TNTFSVolume* ntfsVolume() const;
  void holdRecord(std::unique_ptr<TMinFileRecord> record);
  // PostSave's work; params is the save's when there is one.
  void postSave(const std::string& targetPath, TSaveParams* params);
  // Each named stream as a sidecar file; false when the save was cancelled.
  // The sidecar files written go into written (each to take the times of the file it belongs to).
  bool saveNamedStreams(TFileRecord& record, const std::string& targetPath, TSaveParams* params,
                        std::vector<std::string>& written);
  // The result code of overwriting this item's own record.
  int32_t wipeOwnEntry(TWipeParams& params) override;

  // Records the item loaded for itself belong to no pool: the item frees them.
  std::unique_ptr<TMinFileRecord> ownedRecord_;
  // A directory entry restored from a scan session.
  std::unique_ptr<TIdxDirEntry> ownedEntry_;
};

// The text of a set of Windows file attribute flags: "(33) Read only, Archive".
std::string NtfsAttributesText(int32_t flags);
// The sidecar file of a named data stream: "<target>:<stream name>" with the
// name made safe; empty (refused) for an empty stream name.
std::string NtfsStreamSidecarPath(const std::string& targetPath, const std::string& streamName);
// Whether the disk (its innermost disk: a device, or an image file) or a file
// system on it is mounted; root prefixes the system paths (tests).
bool NtfsDiskIsMounted(TDisk* disk, const std::string& root = "");

}  // namespace vantrel
