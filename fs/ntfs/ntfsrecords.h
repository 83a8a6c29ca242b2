// MFT file records: the small record kept per found file (TMinFileRecord),
// the full parsed record with its attributes (TFileRecord) and the status set
// of both. A base record with an attribute list takes in the attributes of
// its extension records, so that every file is one set of attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/datamanagerobject.h"
#include "engine/readers.h"
#include "fs/ntfs/ntfsattributes.h"

namespace vantrel {

class TDisk;
class TNTFSVolume;
class TAttributeIndexRoot;
class TFileRecord;

// TRecStatusFlags: one bit per flag; each name is also its text.
using TRecStatusFlags = uint16_t;
struct TRecStatus {
  static constexpr TRecStatusFlags condUnknown = 0x0001;
  static constexpr TRecStatusFlags condGood = 0x0002;
  static constexpr TRecStatusFlags condBad = 0x0004;
  static constexpr TRecStatusFlags valid = 0x0008;
  static constexpr TRecStatusFlags allAttrBodiesInit = 0x0010;
  static constexpr TRecStatusFlags reachableFromRoot = 0x0040;
  static constexpr TRecStatusFlags isPoolRec = 0x0080;
  static constexpr TRecStatusFlags isVirtualParent = 0x0100;
  static constexpr TRecStatusFlags isOrphaned = 0x0200;
  static constexpr TRecStatusFlags hasIdxAlloc = 0x0400;
  static constexpr TRecStatusFlags hasIdxRoot = 0x0800;
  static constexpr TRecStatusFlags isDir = 0x1000;
  // A freed record without a file name (the Linux ntfs3 driver frees them
  // so): named by its number and listed in the folder of orphans.
  static constexpr TRecStatusFlags isNameless = 0x2000;
};

// The names of the set flags in bit order, each followed by a comma.
std::string RecStatusToStr(TRecStatusFlags flags);

// How a record came about (loadKind).
inline constexpr int32_t lkFromValues = 0;
inline constexpr int32_t lkFromMftNo = 1;
inline constexpr int32_t lkFromDiskOfs = 2;
inline constexpr int32_t lkFromBuffer = 3;
inline constexpr int32_t lkRestored = 4;

class TMinFileRecord;

// What restoring a record from a scan session needs.
struct TMinFileRecord_CreateParam {
  TNTFSVolume* volume = nullptr;
  TStream* stream = nullptr;
};

// A record the lost-files search reports as found counts as a file in the
// scan's running totals, whatever it describes.
class TMinFileRecord : public TDataManagerObject, public TFoundRecord {
 public:
  TFoundRecordKind foundRecordKind() const override { return TFoundRecordKind::file; }
  TMinFileRecord(int64_t diskOffset, int64_t mftNo, const char* className = "TMinFileRecord");
  TMinFileRecord(bool hasIdxRoot, int64_t parentMftNo, int64_t mftNo, int64_t diskOffset, bool hasIdxAlloc,
                 bool isDir, const std::string& name);
  // Reads the stream form at the stream's position: the three numbers, the
  // name and the three folder bits come back, the rest starts afresh.
  static std::unique_ptr<TMinFileRecord> CreateFromStream(const TMinFileRecord_CreateParam& param);

  virtual bool GetHasIdxRoot() { return (status & TRecStatus::hasIdxRoot) != 0; }
  virtual void SetHasIdxRoot(bool on) { setStatusBit(TRecStatus::hasIdxRoot, on); }
  virtual bool GetHasIdxAlloc() { return (status & TRecStatus::hasIdxAlloc) != 0; }
  virtual void SetHasIdxAlloc(bool on) { setStatusBit(TRecStatus::hasIdxAlloc, on); }
  virtual int64_t GetParentMftNo() { return parentMftNo; }
  virtual bool GetValid() { return (status & TRecStatus::valid) != 0; }
  virtual void SetValid(bool on) { setStatusBit(TRecStatus::valid, on); }
  virtual std::string GetName() { return name; }
  // Whether GetName() would give n, without copying the name.
  virtual bool NameIs(const std::string& n) { return name == n; }
  virtual void SetIsDir(bool on) { setStatusBit(TRecStatus::isDir, on); }
  virtual bool GetIsDir() { return (status & TRecStatus::isDir) != 0; }
  // Low 32 bits of mftNo above the low 32 bits of the parent.
  virtual uint64_t GetRecordKey();

  void SetVolume(TNTFSVolume* v) { volume = v; }

  TScanStateFields GetStreamFields() override;
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  int64_t diskOffset;
  int64_t mftNo;
  int64_t parentMftNo = 0;
  std::string name;
  TRecStatusFlags status = 0;
  int16_t volIdx = -1;
  TNTFSVolume* volume = nullptr;  // not owned
  int32_t loadKind = 0;

 protected:
  void setStatusBit(TRecStatusFlags bit, bool on) {
    status = on ? static_cast<TRecStatusFlags>(status | bit) : static_cast<TRecStatusFlags>(status & ~bit);
  }
};

// Attribute modes of a parse (bits).
inline constexpr int32_t pmIndexRoot = 0x01;
inline constexpr int32_t pmIndexAlloc = 0x02;
inline constexpr int32_t pmAttributes = 0x08;
inline constexpr int32_t pmCopyBodies = 0x10;
inline constexpr int32_t pmIndexPreview = 0x20;
inline constexpr int32_t pmFileNameOnly = 0x40;

class TFileRecord : public TMinFileRecord {
 public:
  explicit TFileRecord(TNTFSVolume* volume);
  ~TFileRecord() override;

  // Record n of the volume's MFT (record 0 from the boot sector's $MFT
  // cluster). reuse as for CreateFromBuffer.
  static std::unique_ptr<TFileRecord> CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, int32_t mode,
                                                      std::unique_ptr<TFileRecord> reuse = nullptr);
  // The record at a disk byte offset.
  static std::unique_ptr<TFileRecord> CreateFromDiskOfs(TNTFSVolume* volume, int64_t diskOfs, int32_t mode);
  // A record the caller read and checked (signature, fixups); size bytes at
  // bytes are borrowed for the call. reuse, when given, is a record an
  // earlier call made that the caller no longer needs: it comes back as this
  // record, as a fresh one would (a scan that parses every record it meets
  // and keeps few saves an allocation of the record and of its attribute
  // list for each).
  static std::unique_ptr<TFileRecord> CreateFromBuffer(const uint8_t* bytes, uint32_t size, TNTFSVolume* volume,
                                                       int32_t mode, int64_t diskOfs,
                                                       std::unique_ptr<TFileRecord> reuse = nullptr);

  // Reads the stream form (that of TMinFileRecord, then the reserved field
  // and parseMode) and loads the record again from the volume by its loadKind.
  static std::unique_ptr<TFileRecord> CreateFromStream(const TMinFileRecord_CreateParam& param);

  bool ParseAttributes(int32_t mode);
  // Carries a parse on to a mode that adds pmIndexRoot to the mode it was
  // made with: the folder's index entries are taken from its index root,
  // and the record is as a parse with that mode would have made it.
  void ExtendParse(int32_t mode);
  // Takes the base reference from the raw record.
  void LinkBaseRecord();
  // Reads the record again at diskOffset (size bytes) and parses it with
  // parseMode; no signature test (the caller checked it when it first found it).
  void ReloadFromDisk(TDisk* disk, uint32_t size);
  void CheckDataCondition();

  TScanStateFields GetStreamFields() override;

  bool GetHasIdxRoot() override;
  bool GetHasIdxAlloc() override;
  int64_t GetParentMftNo() override;
  std::string GetName() override;
  bool NameIs(const std::string& n) override { return fileName ? fileName->fnName == n : GetName() == n; }
  bool GetIsDir() override;
  int32_t GetFNFlags();
  int32_t GetFNCreationTime();
  int32_t GetFNModifiedTime();
  int32_t GetFNAccessTime();

  // The attribute of a type and name (any name when anyName); an attribute
  // that the attribute list spread over several records is one attribute.
  TAttribute* FindAttribute(uint32_t type, const std::string& name = {}, bool anyName = false);
  // An extension record: one whose base reference is set.
  bool IsExtension() const { return baseRef != 0; }
  int64_t BaseMftNo() const { return baseRef & 0xFFFFFFFFFFFFll; }
  // Whether the attribute list names an attribute held in record mftNo: an
  // extension record of this one, not one an older record of its number left.
  bool ListsRecord(int64_t mftNo) const;
  // Takes in the listed attributes of extension records found elsewhere
  // (freed ones a search picked up); each must name this record as its base.
  // The number of records taken.
  int32_t AdoptExtensionRecords(const std::vector<TFileRecord*>& extensions);
  bool SelectDataStream(const std::string& streamName);
  void ReInitAllNonResidentAttr(bool full);
  // File data: count bytes from position (advanced by what was read).
  bool ReadData(int64_t& position, int64_t count, bool decompress, int64_t& bytesRead, int64_t bufferSize,
                void* buffer);

  // The raw record during a load or parse; null between calls.
  const uint8_t* recordBuf = nullptr;
  uint32_t recordBufSize = 0;
  int32_t reserved = 0;
  std::vector<std::unique_ptr<TAttribute>> fAttributes;
  // Named data streams by name (attributes not owned).
  std::vector<std::pair<std::string, TAttribute*>> streams;
  TAttributeIndexRoot* indexRoot = nullptr;
  TAttributeFilename* fileName = nullptr;
  TAttribute* data = nullptr;
  std::unique_ptr<TAttributeList> attrList;
  // The raw base reference (MFT number and sequence); 0 in a base record.
  int64_t baseRef = 0;
  int32_t parseMode = 0;

  // Header fields of the raw record (valid during a parse).
  uint32_t headerBytesInUse() const;
  uint32_t headerBytesAllocated() const;

 private:
  // Reads, checks and parses the record at disk offset / MFT position.
  void loadFromMFT(int64_t number, int32_t mode);
  void loadMFTRecord0(int32_t mode);
  void loadMFTRecord0At(int64_t lcn, int32_t mode);
  void loadFromDiskOfs(int64_t offset, int32_t mode);
  void addStream(const std::string& streamName, TAttribute* attribute);
  // Every field as the constructor leaves it, for the given volume; the
  // lists keep their room.
  void resetForReuse(TNTFSVolume* volume);
  // reuse made afresh for the volume, or a new record when there is none.
  static std::unique_ptr<TFileRecord> freshRecord(TNTFSVolume* volume, std::unique_ptr<TFileRecord> reuse);
  // Loads each extension record the list names once, checks that it names
  // this record as its base, and takes in its listed attributes.
  void resolveAttributeList();
  // Moves the attributes of extension record n that the list names to this record.
  void takeListedAttributes(TFileRecord& extension, int64_t n);
  // Joins the pieces of every non-resident attribute in VCN order.
  void joinSplitAttributes();
  // fileName, data, streams and indexRoot from the attributes held.
  void assignRoles();

  // Set while record 0 is loaded: its own $DATA reads its extension records.
  bool loadingMftRecord0_ = false;
};

// The most extension records one base record takes in; real lists name a few
// hundred at most, and each costs a record read.
inline constexpr size_t kMaxExtensionRecords = 4096;

}  // namespace vantrel
