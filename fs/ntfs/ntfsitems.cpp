#include "fs/ntfs/ntfsitems.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/imagefileruns.h"
#include "engine/jobparams.h"
#include "engine/scandataformat.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/paths.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/efsraw.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"
#include "platform/mounts.h"
#include "platform/pathdevices.h"
#include "platform/sysfs.h"

namespace vantrel {

namespace {

// The attribute mode of folder and root loads: index root and allocation, bodies copied.
constexpr int32_t kFolderMode = pmIndexRoot | pmIndexAlloc | pmCopyBodies;
// The mode of a record loaded for an item that holds none.
constexpr int32_t kResolveMode = pmIndexRoot | pmIndexAlloc | pmAttributes;
// The mode of the full record behind a minimal one.
constexpr int32_t kFullMode = pmIndexRoot | pmIndexAlloc | 0x04 | pmAttributes;
constexpr int32_t kFolderAttrFlag = 0x10000000;
// Piece size of the named-stream copy.
constexpr int32_t kStreamPiece = 2048;

// Class marks of a record in an item's store record: a full record's form is
// the minimal form followed by two more fields, so the reader must know which.
constexpr uint32_t kNoRecord = 0;
constexpr uint32_t kMinRecordMark = 1;
constexpr uint32_t kFullRecordMark = 2;

}  // namespace

std::string NtfsAttributesText(int32_t flags) {
  static const struct {
    int32_t bit;
    const char* name;
  } kNames[] = {{0x1, "Read only"},     {0x2, "Hidden"},       {0x4, "System"},
                {0x20, "Archive"},      {0x40, "Device"},      {0x80, "Normal"},
                {0x100, "Temporary"},   {0x200, "SparseFile"}, {0x400, "ReparsePoint"},
                {0x800, "Compressed"},  {0x1000, "Offline"},   {0x2000, "NotContentIndexed"},
                {0x4000, "Encrypted"},  {0x10000000, "SubDir"}};
  std::string text = "(" + std::to_string(flags) + ") ";
  std::string names;
  for (const auto& n : kNames)
    if (flags & n.bit) names += std::string(n.name) + ", ";
  if (!names.empty()) names.resize(names.size() - 2);
  return text + names;
}

std::string NtfsStreamSidecarPath(const std::string& targetPath, const std::string& streamName) {
  if (streamName.empty() || targetPath.empty()) return {};
  const size_t slash = targetPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
  // The stream name can name no folder: every "/" and ".." becomes harmless,
  // and the sidecar stays a file beside the target.
  const std::string safe = MakeSafeFileName(streamName, true);
  if (safe.empty()) return {};
  // The ":stream" part is kept whole (at most half the name) and the file's
  // own name gives way: a name cut back to the file's would overwrite it.
  const std::string suffix = ":" + ShortenFileName(safe, kSaveMaxNameLength / 2);
  if (base.size() + suffix.size() <= kSaveMaxNameLength) return folder + base + suffix;
  return folder + ShortenFileName(base, kSaveMaxNameLength - suffix.size()) + suffix;
}

// ---------------------------------------------------------------------------
// Construction

TNTFSVolumeItem::TNTFSVolumeItem(const std::string& name, bool isFolder, TVolume* volume)
    : TVolumeItem("TNTFSVolumeItem", name, isFolder, volume) {
  indexInParent = 0;
}

TNTFSVolumeItem::~TNTFSVolumeItem() {
  fRecord = nullptr;
  fDirEntry = nullptr;
}

TNTFSVolume* TNTFSVolumeItem::ntfsVolume() const { return dynamic_cast<TNTFSVolume*>(volume); }

void TNTFSVolumeItem::holdRecord(std::unique_ptr<TMinFileRecord> record) {
  fRecord = record.get();
  ownedRecord_ = std::move(record);
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, int32_t mode,
                                                                  std::unique_ptr<TFileRecord> reuse) {
  auto item = std::make_unique<TNTFSVolumeItem>("", false, volume);
  item->fCreateKind = ckFromMftNo;
  try {
    std::unique_ptr<TFileRecord> r = TFileRecord::CreateFromMFTNo(volume, mftNo, mode, std::move(reuse));
    const bool folder = r->GetIsDir();
    item->holdRecord(std::move(r));
    item->setContainer(folder);
  } catch (const std::exception& e) {
    item->logFmt(TLogLevel::ERROR, "CreateFromMFTNo: EXCEPTION occured: %s at address: %p", std::string(e.what()),
                 addressOf(item.get()));
  }
  return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromRecord(TNTFSVolume* volume, TMinFileRecord* record) {
  auto item = std::make_unique<TNTFSVolumeItem>("", false, volume);
  item->fCreateKind = ckFromRecord;
  item->fRecord = record;
  try {
    if (record) {
      if (record->status & TRecStatus::isVirtualParent) {
        item->Name = Format("MFT %d", record->mftNo);
        item->setContainer(true);
      } else {
        item->Name = record->GetName();
        item->setContainer(record->GetIsDir());
      }
    }
  } catch (const std::exception& e) {
    item->logFmt(TLogLevel::ERROR, "CreateFromRecord: EXCEPTION occured: %s at address: %p", std::string(e.what()),
                 addressOf(item.get()));
  }
  return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromDirEntry(TNTFSVolume* volume, TIdxDirEntry* entry) {
  auto item = std::make_unique<TNTFSVolumeItem>("", false, volume);
  item->fCreateKind = ckFromDirEntry;
  if (entry) {
    item->setContainer((entry->deFileFlags & kFolderAttrFlag) != 0);
    item->fDirEntry = entry;
  }
  return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromValues(TNTFSVolume* volume, const std::string& name,
                                                                   bool isFolder, int64_t parentMftNo, int64_t mftNo) {
  auto item = std::make_unique<TNTFSVolumeItem>(name, isFolder, volume);
  item->fCreateKind = isFolder ? ckFromValuesFolder : ckFromValuesFile;
  item->holdRecord(std::make_unique<TMinFileRecord>(false, parentMftNo, mftNo, 0, false, isFolder, name));
  return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromCompact(TStream& stream, TNTFSVolume* volume) {
  const auto started = std::chrono::steady_clock::now();
  const auto kind = static_cast<int32_t>(readLE32(stream));
  const auto mftNo = static_cast<int64_t>(readLE64(stream));
  std::unique_ptr<TNTFSVolumeItem> item;
  if (kind == ckFromMftNo) {
    const auto mode = static_cast<int32_t>(readLE32(stream));
    item = CreateFromMFTNo(volume, mftNo, mode);
  } else if (kind == ckFromValuesFolder || kind == ckFromValuesFile) {
    std::string name;
    ReadStringFromStream(stream, name);
    const auto parent = static_cast<int64_t>(readLE64(stream));
    item = CreateFromValues(volume, name, kind == ckFromValuesFolder, parent, mftNo);
  } else {
    item = std::make_unique<TNTFSVolumeItem>("", false, volume);
    item->fCreateKind = kind;
  }
  if (volume)
    volume->CreateFromStream_Short_Time_3 += static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return item;
}

void TNTFSVolumeItem::WriteCompact(TStream& stream) {
  writeLE32(stream, static_cast<uint32_t>(fCreateKind));
  writeLE64(stream, static_cast<uint64_t>(fRecord ? fRecord->mftNo : 0));
  if (fCreateKind == ckFromMftNo) {
    auto* full = dynamic_cast<TFileRecord*>(fRecord);
    writeLE32(stream, static_cast<uint32_t>(full ? full->parseMode : 0));
  } else if (fCreateKind == ckFromValuesFolder || fCreateKind == ckFromValuesFile) {
    WriteStringToStream(stream, Name);
    writeLE64(stream, static_cast<uint64_t>(fRecord ? fRecord->GetParentMftNo() : 0));
  }
}

int64_t TNTFSVolumeItem::GetCompactSize() {
  int64_t size = 12;
  if (fCreateKind == ckFromMftNo) size += 4;
  if (fCreateKind == ckFromValuesFolder || fCreateKind == ckFromValuesFile) size += GetStringStreamSize(Name) + 8;
  return size;
}

// ---------------------------------------------------------------------------
// Store record

std::unique_ptr<TDataManagerObject> TNTFSVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TNTFSVolumeItem>("", false, volumeOfOwner(owner));
}

void TNTFSVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                    TCustomScanDataManager* dataManager) {
  writeLE32(stream, static_cast<uint32_t>(fCreateKind));
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  if (!fRecord) {
    writeLE32(stream, kNoRecord);
  } else {
    writeLE32(stream, dynamic_cast<TFileRecord*>(fRecord) ? kFullRecordMark : kMinRecordMark);
    fRecord->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
  WriteObjectToStream(fDirEntry, ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
}

void TNTFSVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                     TCustomScanDataManager* dataManager) {
  fCreateKind = static_cast<int32_t>(readLE32(stream));
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  const uint32_t mark = readLE32(stream);
  TMinFileRecord_CreateParam param{ntfsVolume(), &stream};
  if (mark == kMinRecordMark) {
    holdRecord(TMinFileRecord::CreateFromStream(param));
  } else if (mark == kFullRecordMark) {
    holdRecord(TFileRecord::CreateFromStream(param));
  } else if (mark != kNoRecord) {
    throw std::runtime_error("Corrupted scan resume file");
  } else {
    ownedRecord_.reset();
    fRecord = nullptr;
  }
  if (ReadAssignedFlag(stream)) {
    ownedEntry_ = std::make_unique<TIdxDirEntry>(nullptr, 0);
    ownedEntry_->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    fDirEntry = ownedEntry_.get();
  } else {
    ownedEntry_.reset();
    fDirEntry = nullptr;
  }
}

int64_t TNTFSVolumeItem::GetStreamSize() {
  return 4 + TVolumeItem::GetStreamSize() + 4 + (fRecord ? fRecord->GetStreamSize() : 0) +
         GetObjectStreamSize(fDirEntry);
}

// ---------------------------------------------------------------------------
// Records

TFileRecord* TNTFSVolumeItem::GetFileRecord() {
  if (auto* full = dynamic_cast<TFileRecord*>(fRecord)) {
    // A pooled folder that no volume claimed reads through the volume that lists it.
    if (!full->volume) full->SetVolume(ntfsVolume());
    return full;
  }
  TMinFileRecord* m = fRecord;
  TNTFSVolume* v = ntfsVolume();
  if (!m || !v) return nullptr;
  if (m->diskOffset < 0) throw std::range_error("Range check error");
  std::unique_ptr<TFileRecord> r = TFileRecord::CreateFromDiskOfs(v, m->diskOffset, kFullMode);
  // A record the Linux ntfs3 driver wrote holds no number of its own: it has
  // the one the lost-file search placed it under.
  if (r->mftNo == 0 && m->mftNo > 0) r->mftNo = m->mftNo;
  if (!r->GetValid() || r->GetParentMftNo() != m->GetParentMftNo() || r->mftNo != m->mftNo) return nullptr;
  r->status = static_cast<TRecStatusFlags>(r->status | m->status);
  // The full record takes the small one's place in the pools, with its volume.
  r->volIdx = m->volIdx;
  TFileRecord* raw = r.get();
  if (ownedRecord_.get() == m) {
    // The minimal record was this item's own: the full one takes its place.
    holdRecord(std::move(r));
  } else {
    // A pool's record: the pool now holds the full record in its place.
    if (v->ReplaceMinRec(m, raw) > 0) {
      // The pool holds the full record now; the volume keeps the minimal one
      // alive for items that still point at it.
      (void)r.release();
      v->retiredRecords.emplace_back(m);
      fRecord = raw;
    } else {
      holdRecord(std::move(r));
    }
  }
  return raw;
}

namespace {

// Whether the record of a pool holds a $FILE_NAME of this name in this folder.
// A pooled record an item already read in full is looked at as it is.
bool recordHoldsName(TNTFSVolume* v, TMinFileRecord& pooled, const std::string& name, int64_t parent) {
  std::unique_ptr<TFileRecord> loaded;
  auto* r = dynamic_cast<TFileRecord*>(&pooled);
  if (!r) {
    if (pooled.diskOffset < 0) return false;
    loaded = TFileRecord::CreateFromDiskOfs(v, pooled.diskOffset, kResolveMode);
    r = loaded.get();
    if (!r->GetValid() || (r->mftNo != 0 && r->mftNo != pooled.mftNo)) return false;
  }
  const auto holds = [&](const TFileRecord& record) {
    for (const std::unique_ptr<TAttribute>& a : record.fAttributes) {
      const auto* fn = dynamic_cast<const TAttributeFilename*>(a.get());
      if (!fn || fn->fnName != name) continue;
      const int64_t folder = fn->fnParentRef & kMftRefMask;
      if ((folder == 0 ? 5 : folder) == parent) return true;
    }
    return false;
  };
  if (holds(*r)) return true;
  // A file of many names keeps the later ones in extension records, pooled
  // under its number; only those its attribute list names are its own (an
  // older record of the same number may have left others).
  if (!r->attrList || !v->recordPoolAMFTNo) return false;
  THashTable64& extensions = *v->recordPoolAMFTNo;
  for (void* value = extensions.findFirst(pooled.mftNo); value; value = extensions.findNext(pooled.mftNo)) {
    const auto* ext = dynamic_cast<const TFileRecord*>(static_cast<TMinFileRecord*>(value));
    if (!ext || !ext->IsExtension() || ext->BaseMftNo() != pooled.mftNo) continue;
    if (r->ListsRecord(ext->mftNo) && holds(*ext)) return true;
  }
  return false;
}

}  // namespace

void TNTFSVolumeItem::resolveRecord() {
  TNTFSVolume* v = ntfsVolume();
  if (fRecord || !v) return;
  const int64_t id = getID();
  if (v->hasFlag(flag_recordPoolVolume) && id != 0 && v->recordPoolSMFTNo) {
    THashTable64& t = *v->recordPoolSMFTNo;
    // A name that differs from a sibling's in letter case only was given a
    // suffix for the listing: the record still holds the name it had.
    const std::string& name = uniqueFrom.empty() ? nameBeforeRecord() : uniqueFrom;
    const int64_t parent = getParentID();
    std::vector<TMinFileRecord*> others;
    for (void* value = t.findFirst(id); value; value = t.findNext(id)) {
      auto* r = static_cast<TMinFileRecord*>(value);
      if (r->NameIs(name) && r->GetParentMftNo() == parent) {
        fRecord = r;
        break;
      }
      others.push_back(r);
    }
    // A file of several names (hard links) is pooled under one of them; a
    // name listed from a folder's index finds the record that holds it in
    // another $FILE_NAME attribute.
    for (size_t i = 0; !fRecord && i < others.size(); ++i)
      if (recordHoldsName(v, *others[i], name, parent)) fRecord = others[i];
  }
  if (auto* full = dynamic_cast<TFileRecord*>(fRecord); full && full->volIdx < 0) full->SetVolume(v);
  if (!fRecord && v->fMFTRecord && id != 0) holdRecord(TFileRecord::CreateFromMFTNo(v, id, kResolveMode));
}

std::unique_ptr<TFileRecord> TNTFSVolumeItem::releaseOwnRecord() {
  auto* full = dynamic_cast<TFileRecord*>(ownedRecord_.get());
  if (!full || fRecord != full) return nullptr;
  (void)ownedRecord_.release();
  fRecord = nullptr;
  return std::unique_ptr<TFileRecord>(full);
}

int32_t TNTFSVolumeItem::GetItemVolIdx() { return fRecord ? fRecord->volIdx : -1; }

int32_t TNTFSVolumeItem::GetAttributeFlags() {
  if (fDirEntry) return fDirEntry->deFileFlags;
  resolveRecord();
  if (auto* full = dynamic_cast<TFileRecord*>(fRecord)) return full->GetFNFlags();
  return 0;
}

// ---------------------------------------------------------------------------
// Accessors

int64_t TNTFSVolumeItem::getID() {
  if (fRecord) return fRecord->mftNo;
  if (fDirEntry) return fDirEntry->deMftNo;
  return 0;
}

int64_t TNTFSVolumeItem::getParentID() {
  if (fRecord) return fRecord->GetParentMftNo();
  if (fDirEntry) return fDirEntry->deParentMftNo;
  return 0;
}

const std::string& TNTFSVolumeItem::nameBeforeRecord() const {
  static const std::string kNoName;
  return !Name.empty() ? Name : fDirEntry ? fDirEntry->deName : kNoName;
}

std::string TNTFSVolumeItem::getName() {
  if (Name.empty() && !fDirEntry && fRecord) return fRecord->GetName();
  return nameBeforeRecord();
}

namespace {
TAttributeFilename* fileNameOf(TMinFileRecord* r) {
  auto* full = dynamic_cast<TFileRecord*>(r);
  return full ? full->fileName : nullptr;
}
// A time of $STANDARD_INFORMATION (at offset in its value; 0 created, 8
// modified, 16 record changed, 24 accessed); found is false without one.
uint64_t standardInfoFileTime(TMinFileRecord* r, size_t offset, bool& found) {
  auto* full = dynamic_cast<TFileRecord*>(r);
  TAttribute* si = full ? full->FindAttribute(atStandardInformation) : nullptr;
  found = si && si->GetValueData() && si->value().size() >= offset + 8;
  if (!found) return 0;
  return Get64(si->value().data() + offset);
}
int32_t standardInfoTime(TMinFileRecord* r, size_t offset, bool& found) {
  return FileTimeForView(standardInfoFileTime(r, offset, found));
}
// A time of the record: the file system keeps those of $STANDARD_INFORMATION
// current, while the file name's copy is refreshed only when the name changes
// (a file copied with its times shows its creation on the volume there);
// the file name's serves a record without the former.
int32_t recordTime(TMinFileRecord* r, size_t offset, int32_t TAttributeFilename::*field) {
  bool found = false;
  const int32_t t = standardInfoTime(r, offset, found);
  if (found) return t;
  TAttributeFilename* fn = fileNameOf(r);
  return fn ? fn->*field : 0;
}
// The same as stored, for the save: 0 (leave the saved file's time) for a
// value no FILETIME is (2^63 and above).
uint64_t recordFileTime(TMinFileRecord* r, size_t offset, uint64_t TAttributeFilename::*field) {
  bool found = false;
  uint64_t t = standardInfoFileTime(r, offset, found);
  if (!found) {
    TAttributeFilename* fn = fileNameOf(r);
    t = fn ? fn->*field : 0;
  }
  return t < (uint64_t{1} << 63) ? t : 0;
}
}  // namespace

int32_t TNTFSVolumeItem::getModifiedTime() {
  if (fDirEntry) return fDirEntry->deModifiedTime;
  resolveRecord();
  return recordTime(fRecord, 8, &TAttributeFilename::fnModifiedTime);
}

int32_t TNTFSVolumeItem::getCreationTime() {
  if (fDirEntry) return fDirEntry->deCreationTime;
  resolveRecord();
  return recordTime(fRecord, 0, &TAttributeFilename::fnCreationTime);
}

int32_t TNTFSVolumeItem::getChangeTime() {
  if (fDirEntry) return fDirEntry->deMftChangeTime;
  resolveRecord();
  return recordTime(fRecord, 16, &TAttributeFilename::fnMftChangeTime);
}

int32_t TNTFSVolumeItem::getAccessTime() {
  if (fDirEntry) return fDirEntry->deAccessTime;
  resolveRecord();
  return recordTime(fRecord, 24, &TAttributeFilename::fnAccessTime);
}

int64_t TNTFSVolumeItem::getFileSize() {
  if (isContainer()) return 0;
  if (fDirEntry) return fDirEntry->deFileSize;
  resolveRecord();
  auto* full = dynamic_cast<TFileRecord*>(fRecord);
  // A pooled file is a small record: its size is in the full record on the disk.
  if (!full && fRecord) {
    try {
      full = GetFileRecord();
    } catch (const std::range_error&) {
      full = nullptr;
    }
  }
  return full && full->data ? full->data->GetDataSize() : 0;
}

int64_t TNTFSVolumeItem::getEntryOffset() {
  resolveRecord();
  return fRecord && fRecord->diskOffset > 0 ? fRecord->diskOffset : 0;
}

int64_t TNTFSVolumeItem::getAllocEntryOffset() {
  resolveRecord();
  auto* full = dynamic_cast<TFileRecord*>(fRecord);
  if (!full) return 0;
  TAttribute* a = isContainer() ? static_cast<TAttribute*>(full->indexRoot) : full->data;
  if (!a) return 0;
  return full->diskOffset + (a->IsResident() ? a->GetValueOfs() : a->GetRunsOfs());
}

int64_t TNTFSVolumeItem::getDataOffset() {
  if (isContainer()) return 0;
  resolveRecord();
  auto* full = dynamic_cast<TFileRecord*>(fRecord);
  TNTFSVolume* v = ntfsVolume();
  if (!full || !full->data || !v || !v->disk || v->disk->getBlockSize() == 0) return 0;
  const int64_t blockSize = v->disk->getBlockSize();
  if (full->data->IsResident()) return full->diskOffset / blockSize;
  const int64_t lcn = FirstAllocatedLCN(full->data);
  const int64_t bpc = v->ntfsparams->BytesPerClus;
  // A damaged run list may name a cluster no disk holds: no block for it.
  if (lcn < 0 || bpc <= 0 || lcn > std::numeric_limits<int64_t>::max() / bpc) return 0;
  return lcn * bpc / blockSize;
}

std::string TNTFSVolumeItem::getStreamsText() {
  if (isContainer()) return "no ADS information";
  resolveRecord();
  auto* full = dynamic_cast<TFileRecord*>(fRecord);
  if (!full || full->streams.empty()) return "no ADS information";
  std::string text;
  for (const auto& s : full->streams) text += (text.empty() ? "" : ", ") + s.first;
  return text;
}

std::string TNTFSVolumeItem::getAttributesText() { return NtfsAttributesText(GetAttributeFlags()); }

std::string TNTFSVolumeItem::getKeyText() { return getName() + "_" + std::to_string(getParentID()); }

// ---------------------------------------------------------------------------
// Data

int32_t TNTFSVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || count <= 0 || !buffer) return 0;
  try {
  resolveRecord();
  auto* full = dynamic_cast<TFileRecord*>(fRecord);
  if (!full) full = GetFileRecord();
  if (!full || !full->GetValid()) return 0;
  // A read of the file's own data ends at the size the item shows (the one a
  // save writes): a record whose data runs longer than its folder entry says
  // gives no more than that. A named stream has its own size.
  if (!full->data || full->data->attrName.empty()) {
    const int64_t size = getFileSize();
    if (offset >= size) return 0;
    count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  }
  int64_t position = offset;
  int64_t got = 0;
  full->ReadData(position, count, true, got, count, buffer);
  return static_cast<int32_t>(got);
  } catch (const std::exception& e) {
    logException("readFileAt", e);
    return 0;
  }
}

bool TNTFSVolumeItem::getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) {
  if (isContainer() || offset < 0) return false;
  try {
    TNTFSVolume* v = ntfsVolume();
    if (!v || !v->disk || !v->ntfsparams || (v->FbadClusRecord && v->fNTFSSkipBadMarkedClus)) return false;
    resolveRecord();
    auto* full = dynamic_cast<TFileRecord*>(fRecord);
    if (!full) full = GetFileRecord();
    if (!full || !full->GetValid() || (full->GetFNFlags() & kNtfsEncryptedFlag)) return false;
    TAttribute* data = full->data;
    // The file's own data only, as readFileAt reads it: its clusters as they lie.
    if (!data || !data->attrName.empty() || !data->IsValid() || data->IsResident() || data->IsCompressed() ||
        IsReadAsCompressed(data, v))
      return false;
    // Past the initialized size the file reads as zeros, not as its clusters.
    const int64_t end = std::min({getFileSize(), data->GetDataSize(), data->realSize, data->GetInitializedSize()});
    if (offset >= end) return false;
    const int64_t bpc = v->ntfsparams->BytesPerClus;
    if (bpc <= 0) return false;
    TRunPos run;
    if (!FindRun(data, offset / bpc, run) || run.lcn < 0 || run.clustersLeft <= 0) return false;
    const int64_t clusters = std::min(run.clustersLeft, kDataRunLimit / bpc + 1);
    // A run outside the volume reads as zeros there.
    if (run.lcn > v->ntfsparams->CountOfClusters - clusters) return false;
    const int64_t inCluster = offset % bpc;
    length = std::min(clusters * bpc - inCluster, end - offset);
    return length > 0 && ImageFileRun(v->disk, v->DiskOffset + run.lcn * bpc + inCluster, length, fd, fileOffset);
  } catch (const std::exception& e) {
    logException("getDataRun", e);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Children

namespace {

// Whether the two records found on the disk at a and b are one record written
// twice: the same bytes once their fix-ups are applied, the update sequence
// number aside. Windows leaves such copies of MFT blocks in free space and in
// the shadow-copy store; listing each would show one file several times.
bool sameRecordTwice(TDisk* disk, int64_t a, int64_t b) {
  if (!disk || a < 0 || b < 0 || a == b) return a == b && a >= 0;
  uint8_t head[0x20];
  if (!disk->read(a, sizeof head, head) || std::memcmp(head, "FILE", 4) != 0) return false;
  const uint32_t size = Get32(head + 0x1C);
  if (size < 0x30 || size > 65536 || size % 512 != 0) return false;
  std::vector<uint8_t> first(size), second(size);
  if (!disk->read(a, size, first.data()) || !disk->read(b, size, second.data())) return false;
  if (std::memcmp(first.data(), second.data(), 0x20) != 0) return false;
  if (!ApplyFixups(first.data(), size) || !ApplyFixups(second.data(), size)) return false;
  const uint32_t usaAt = Get16(first.data() + 4);
  if (usaAt + 2 <= size) {
    first[usaAt] = first[usaAt + 1] = 0;
    second[usaAt] = second[usaAt + 1] = 0;
  }
  return first == second;
}

}  // namespace

bool TNTFSVolumeItem::addChildren(int32_t depth) {
  if (!isContainer() || hasStatus(TVolumeItemStatus::NOADDCHILDREN)) return false;
  if (LogWanted(TLogLevel::DEBUG))
    logFmt(TLogLevel::DEBUG, "addChildren called for: %s (MFTFileNo=%d)", getName(), getID());
  TNTFSVolume* v = ntfsVolume();
  if (!v) return false;
  std::unique_ptr<THashTable64> seen;
  try {
    TFileRecord* record = nullptr;
    try {
      record = GetFileRecord();
    } catch (const std::range_error&) {
      record = nullptr;
    }
    if (!record) {
      resolveRecord();
      record = dynamic_cast<TFileRecord*>(fRecord);
    }
    int64_t id = getID();
    // A folder found on the disk in a record without its own number (ntfs3
    // writes such headers) is known by its place in this volume's MFT: the
    // records found below it name that number as their parent. Its index
    // root alone may not name it (a large folder's entries lie in its index
    // blocks, which its attribute list may place in records not read here).
    if (id == 0 && record && record->loadKind == lkFromBuffer && record->diskOffset >= 0)
      id = std::max<int64_t>(v->MftNoAtDiskOffset(record->diskOffset), 0);
    // The number its parent's entry gave this folder: a damaged record may
    // claim another one in its header.
    const int64_t listedAsFolder = fDirEntry ? fDirEntry->deMftNo : 0;
    // An index entry that names a folder above this one (its parent, one
    // further up) would list that folder again inside itself, level after level.
    for (TVolumeItem* p = parent; p; p = p->parent) {
      auto* above = dynamic_cast<TNTFSVolumeItem*>(p);
      if (!above || above->volume != volume || !above->isContainer()) continue;
      const int64_t aboveId = above->getID();
      const int64_t aboveListed = above->fDirEntry ? above->fDirEntry->deMftNo : 0;
      for (const int64_t number : {id, listedAsFolder})
        if (number > 0 && (number == aboveId || number == aboveListed)) {
          logFmt(TLogLevel::WARNING, "folder \"%s\" leads back to \"%s\" (record %d): not listed", getName(),
                 above->getName(), number);
          return false;
        }
    }
    // A folder found on the disk in a record without its own number (ntfs3
    // writes such headers) has the id 0 until its index entries name it.
    const bool usePools = v->recordPoolPMFTNo != nullptr;
    const uint64_t inherited = fStatus & (TVolumeItemStatus::LOST | TVolumeItemStatus::DELETED);
    if (record && record->GetHasIdxRoot()) {
      TAttributeIndexRoot* root = record->indexRoot;
      if (!root->ChildrenComplete() && root->IndexUsable()) record->ReInitAllNonResidentAttr(true);
      root = record->indexRoot;
      if (root && root->ChildrenComplete() && root->IndexUsable()) {
        for (TIdxDirEntry* entry : root->entries.all()) {
          if (id == 0) id = entry->deParentMftNo;
          // The root names itself ("."): a folder never holds itself, or the tree would never end.
          if (entry->deMftNo == id || (listedAsFolder > 0 && entry->deMftNo == listedAsFolder)) continue;
          std::unique_ptr<TNTFSVolumeItem> child = CreateFromDirEntry(v, entry);
          child->setStatus(inherited, true);
          TNTFSVolumeItem* raw = child.get();
          if (usePools && raw->getID() >= 16) {
            if (!seen) seen = std::make_unique<THashTable64>(4);
            seen->add(raw, raw->getID());
          }
          if (addChild(std::unique_ptr<TVolumeItem>(child.release())) && depth > 0) raw->addChildren(depth - 1);
        }
      }
    }
    if (id > 0 && v->recordPoolPMFTNo) {
      THashTable64& pool = *v->recordPoolPMFTNo;
      // The pool records listed here by their number.
      std::unordered_multimap<int64_t, TMinFileRecord*> listedFromPool;
      for (void* value = pool.findFirst(id); value; value = pool.findNext(id)) {
        const int64_t position = pool.cursor();
        auto* r = static_cast<TMinFileRecord*>(value);
        bool skip = (v->fVolIdx != -1 && r->volIdx != -1 && r->volIdx != v->fVolIdx) || r->GetParentMftNo() == 0 ||
                    (r->GetParentMftNo() == 5 && IsNTFSSystemName(r->GetName()));
        // The Linux ntfs3 driver writes the older record header, without the
        // record's own number: a record found on the disk then has none, and
        // its place in this volume's MFT gives it.
        const int64_t number =
            r->mftNo > 0 || r->diskOffset < 0 ? r->mftNo : std::max<int64_t>(v->MftNoAtDiskOffset(r->diskOffset), 0);
        // A copy of this folder's own record (its number, under itself) is not
        // its child: each would list the copy again, without end.
        if (number == id || (listedAsFolder > 0 && number == listedAsFolder)) skip = true;
        if (!skip && seen && number > 15)
          if (auto* shown = static_cast<TNTFSVolumeItem*>(seen->find(number)); shown && r->NameIs(shown->getName()))
            skip = true;
        if (!skip && number > 15) {
          const auto [from, to] = listedFromPool.equal_range(number);
          for (auto it = from; it != to && !skip; ++it)
            skip = r->NameIs(it->second->GetName()) && sameRecordTwice(v->disk, r->diskOffset, it->second->diskOffset);
          if (!skip) listedFromPool.emplace(number, r);
        }
        if (!skip) {
          std::unique_ptr<TNTFSVolumeItem> child = CreateFromRecord(v, r);
          child->setStatus(TVolumeItemStatus::LOST, true);
          TNTFSVolumeItem* raw = child.get();
          TVolumeItem* target = this;
          if ((r->status & (TRecStatus::isVirtualParent | TRecStatus::isNameless)) && id == 5 && v->RootItem())
            target = v->RootItem()->getOrAddDummyFolder("$Orphaned");
          if (target->addChild(std::unique_ptr<TVolumeItem>(child.release())) && depth > 0)
            raw->addChildren(depth - 1);
        }
        pool.setCursor(position);
      }
    }
    if (id > 0 && v->fDeletedRecPool) {
      THashTable64& pool = *v->fDeletedRecPool;
      for (void* value = pool.findFirst(id); value; value = pool.findNext(id)) {
        const int64_t position = pool.cursor();
        const auto n = static_cast<int64_t>(reinterpret_cast<uintptr_t>(value));
        if (n != id && n != listedAsFolder) {
          std::unique_ptr<TNTFSVolumeItem> child = CreateFromMFTNo(v, n, kFolderMode);
          // A record whose header claims this folder's own number is no child
          // of it either (it would list itself again under itself).
          if (child->getID() != id) {
            child->setStatus(TVolumeItemStatus::DELETED, true);
            addChild(std::unique_ptr<TVolumeItem>(child.release()));
          }
        }
        pool.setCursor(position);
      }
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "addChildren: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
  seen.reset();
  // A name made unique keeps the real name and its extension: the items
  // that answer from their folder entry get that name first.
  for (uint32_t i = 0; i < children.count(); ++i)
    if (TVolumeItem* child = children.get(i); child && child->Name.empty()) child->Name = child->getName();
  makeChildNamesUnique(false, false);
  log(TLogLevel::DEBUG, "addChildren done");
  return true;
}

// ---------------------------------------------------------------------------
// Saving

uint8_t TNTFSVolumeItem::PreSave(const std::string& targetPath) {
  log(TLogLevel::DEBUG, "PreSave");
  uint8_t result = 1;
  try {
    if (GetAttributeFlags() & kNtfsEncryptedFlag) {
      TFileRecord* record = GetFileRecord();
      if (!record) {
        resolveRecord();
        record = dynamic_cast<TFileRecord*>(fRecord);
      }
      if (record && record->GetValid()) SaveEncryptedTo(*record, targetPath);
      result = 0;
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "PreSave: EXCEPTION occured: %s at address: %p", std::string(e.what()), addressOf(this));
  }
  log(TLogLevel::DEBUG, "PreSave: done");
  return result;
}

void TNTFSVolumeItem::PostSave(const std::string& targetPath) { postSave(targetPath, nullptr); }

void TNTFSVolumeItem::PostSaveWithParams(const std::string& targetPath, TSaveParams& params) {
  postSave(targetPath, &params);
}

void TNTFSVolumeItem::postSave(const std::string& targetPath, TSaveParams* params) {
  log(TLogLevel::DEBUG, "PostSave");
  TFileRecord* record = nullptr;
  try {
    resolveRecord();
    record = GetFileRecord();
  } catch (const std::exception& e) {
    logException("PostSave", e);
  }
  if (!record) {
    log(TLogLevel::DEBUG, "PostSave: done");
    return;
  }
  if (record->GetFNFlags() & kNtfsEncryptedFlag) {
    const std::string raw = targetPath + ".$efs";
    int64_t imported = 0;
    try {
      imported = ImportRawToEFS(raw, targetPath);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "PostSave: EXCEPTION in writing decrypted file %s: %s at address: %p", targetPath,
             std::string(e.what()), addressOf(this));
    }
    if (imported > 0) {
      try {
        const int64_t onDisk = FileSizeUNC(targetPath);
        if (onDisk == getFileSize()) {
          logFmt(TLogLevel::DEBUG, "PostSave: %s decryption successful, deleting EFS file.", targetPath);
          DeleteFileUNC(raw);
        } else {
          logFmt(TLogLevel::WARNING, "PostSave: %s decryption successful, but record filesize %d differs from filesystem size %d.",
                 targetPath, getFileSize(), onDisk);
        }
      } catch (const std::exception& e) {
        logFmt(TLogLevel::ERROR, "PostSave: EXCEPTION in EFS file deletion %s: %s at address: %p", targetPath,
               std::string(e.what()), addressOf(this));
      }
    } else {
      logFmt(TLogLevel::ERROR, "PostSave: Error decrypting EFS file %s.", raw);
      if (!EFSRawFunctionsAvailable())
        logFmt(TLogLevel::WARNING,
               "PostSave: this system has no raw EFS import (EFS is a Windows facility); the encrypted file stays in "
               "its raw backup form %s, which Windows can import",
               raw);
    }
    log(TLogLevel::DEBUG, "PostSave: done");
    return;
  }
  // A folder's streams lie beside the folder, as a file's beside the file.
  std::string path = targetPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> sidecars;
  if (!record->streams.empty() && !saveNamedStreams(*record, path, params, sidecars)) {
    // Cancelled: the save stops here, as it does within a file's data.
    log(TLogLevel::DEBUG, "PostSave: done");
    return;
  }
  try {
    // The stored FILETIMEs themselves: NTFS dates reach back to 1601 and on
    // to 30828 in steps of 100 ns, more than the seconds the views show.
    const auto created = static_cast<int64_t>(recordFileTime(record, 0, &TAttributeFilename::fnCreationFileTime));
    const auto accessed = static_cast<int64_t>(recordFileTime(record, 24, &TAttributeFilename::fnAccessFileTime));
    const auto modified = static_cast<int64_t>(recordFileTime(record, 8, &TAttributeFilename::fnModifiedFileTime));
    SetFileDateWIN(path, created, accessed, modified);
    // A stream is part of its file: its sidecar is dated as the file is, not by the save.
    for (const std::string& sidecar : sidecars) SetFileDateWIN(sidecar, created, accessed, modified);
    SetFileAttrWIN(path, record->GetFNFlags());
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "PostSave: EXCEPTION in setting fileattributes/timestamp for %s: %s at address: %p",
           targetPath, std::string(e.what()), addressOf(this));
  }
  log(TLogLevel::DEBUG, "PostSave: done");
}

bool TNTFSVolumeItem::saveNamedStreams(TFileRecord& record, const std::string& targetPath, TSaveParams* params,
                                       std::vector<std::string>& written) {
  // The list is copied: selecting a stream must not disturb the walk.
  const std::vector<std::pair<std::string, TAttribute*>> streams = record.streams;
  logFmt(TLogLevel::INFO, "PostSave: writing %d ADS objects", static_cast<int64_t>(streams.size()));
  for (const auto& [name, attribute] : streams) {
    if (!record.SelectDataStream(name) || !record.data) continue;
    const std::string streamPath = NtfsStreamSidecarPath(targetPath, name);
    if (streamPath.empty()) {
      log(TLogLevel::ERROR, "PostSave: a named stream without a name is not written");
      continue;
    }
    logFmt(TLogLevel::INFO, "PostSave: writing ADS object \"%s\"", streamPath);
    const int64_t size = record.data->GetDataSize();
    // Read from the record itself: a folder's streams are read as a file's.
    const TSideFileReader read = [&record](uint8_t* buffer, int64_t count, int64_t at) {
      int64_t got = 0;
      record.ReadData(at, count, true, got, count, buffer);
      return got;
    };
    const TSideFileResult result = params ? SaveSideFile(*this, *params, streamPath, size, kStreamPiece, read)
                                          : WriteSideFile(streamPath, size, kStreamPiece, read);
    if (result.stop == TSideFileResult::cancelled) break;
    if (result.kept) continue;
    if (result.stop == TSideFileResult::none) written.push_back(result.path);
    if (result.stop != TSideFileResult::none && result.stop != TSideFileResult::create)
      logFmt(TLogLevel::ERROR, "PostSave: ADS object \"%s\" written incompletely (%d of %d bytes)", streamPath,
             result.written, size);
  }
  record.SelectDataStream({});
  return !(params && params->cancelled);
}

// ---------------------------------------------------------------------------
// Wipe of deleted and lost records

namespace {

std::string canonicalPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

}  // namespace

bool NtfsDiskIsMounted(TDisk* disk, const std::string& root) {
  const std::string path = disk ? disk->getDevicePath() : std::string();
  if (path.empty()) return false;
  struct stat st {};
  if (::stat((root + path).c_str(), &st) != 0) return false;
  const bool device = S_ISBLK(st.st_mode);
  // The file behind a loop device, as its first line in sysfs names it (a
  // name may end in white space, so the line is not trimmed); "" for none.
  auto backingFileOf = [&root](const std::string& loopName) {
    const std::string text = ReadSysBytes(root + "/sys/block/" + loopName + "/loop/backing_file");
    const std::string backing = text.substr(0, text.find('\n'));
    return backing.empty() ? backing : canonicalPath(root + backing);
  };
  // The names the same bytes go by: the path, and for a loop device its backing file.
  std::vector<std::string> names = {canonicalPath(root + path)};
  const std::string kernelName = std::filesystem::path(names[0]).filename().string();
  if (device && kernelName.rfind("loop", 0) == 0) {
    const std::string backing = backingFileOf(kernelName);
    if (!backing.empty()) names.push_back(backing);
  }
  auto named = [&](const std::string& p) { return std::find(names.begin(), names.end(), p) != names.end(); };
  const TDevNumber dev{static_cast<uint32_t>(major(st.st_rdev)), static_cast<uint32_t>(minor(st.st_rdev))};
  for (const TMountEntry& m : ReadMountTable(root)) {
    if (device && m.hasDevNumber) {
      const TDevNumber mounted{m.major, m.minor};
      if (mounted == dev) return true;
      // A partition of the device is mounted.
      if (WholeDiskOf(mounted, root) == dev) return true;
    }
    if (m.source.empty() || m.source[0] != '/') continue;
    if (named(canonicalPath(root + m.source))) return true;
    // The same file mounted through a loop device.
    if (m.source.rfind("/dev/loop", 0) == 0) {
      const std::string backing = backingFileOf(m.source.substr(5));
      if (!backing.empty() && named(backing)) return true;
    }
  }
  return false;
}

int32_t TNTFSVolumeItem::wipeOwnEntry(TWipeParams& params) {
  constexpr int32_t notWiped = 20;
  logFmt(TLogLevel::INFO, "Wipe: wiping of deleted or lost NTFS file record %s; isContainer=%d", getFullPath(),
         isContainer() ? 1 : 0);
  TNTFSVolume* v = ntfsVolume();
  TFileRecord* rec = nullptr;
  try {
    if (!fRecord) resolveRecord();
    rec = GetFileRecord();
  } catch (const std::exception&) {
    rec = nullptr;
  }
  if (!v || !rec || !v->disk || !v->ntfsparams) {
    log(TLogLevel::ERROR, "Wipe: MFT record not found. Cannot wipe this item.");
    return notWiped;
  }
  TDisk* d = v->disk;
  const int64_t ofs = rec->diskOffset;
  const int64_t mftNo = rec->mftNo;
  const std::string name = rec->GetName();
  const int64_t parentNo = rec->GetParentMftNo();
  if (ofs <= 0 || ofs >= d->getSize()) {
    logFmt(TLogLevel::ERROR, "Wipe: rec.Ofs=%d, <= 0 or >= vol.disk.size=%d. Cannot wipe this item.", ofs,
           d->getSize());
    return notWiped;
  }
  // What the scan saw may be stale: a mounted file system may have reused the
  // record since, and the bitmap is read again from the disk.
  if (NtfsDiskIsMounted(d)) {
    logFmt(TLogLevel::ERROR, "Wipe: the disk \"%s\" is mounted. Cannot wipe MFT records of a mounted volume.",
           d->getSourceName());
    return notWiped;
  }
  // Cached blocks would answer what the disk held before.
  if (auto* cached = dynamic_cast<TCachedDisk*>(d)) cached->invalidate();
  v->FreeMFTBitmap();
  if (!v->LoadMFTBitmap()) {
    log(TLogLevel::ERROR, "Wipe: Error loading MFT Bitmap");
    return notWiped;
  }
  if (mftNo <= 17) {
    logFmt(TLogLevel::ERROR, "Wipe: Error MFTNo=%d <= 17. Cannot wipe MFT system record.", mftNo);
    return notWiped;
  }
  if (mftNo <= v->fMFTEntriesCount && v->isMFTRecordUsed(mftNo)) {
    logFmt(TLogLevel::ERROR, "Wipe: MFTNo=%d is used by the current MFT. Wiping this item is not allowed!", mftNo);
    return notWiped;
  }
  const int64_t size = v->ntfsparams->BytesPerFileRecord;
  logFmt(TLogLevel::INFO,
         "Wipe: rec.Ofs=%d is DELETED/LOST; rec.BytesAllocatedOnDisk=%d; rec.MFTNo=%d; volume.MFTEntriesCount=%d", ofs,
         size, mftNo, v->fMFTEntriesCount);
  if (size <= 0) return notWiped;
  if (!params.patternBuffer || params.patternLength < size) {
    log(TLogLevel::ERROR, "Wipe: aWipeParams.WorkingBufSize < rec.BytesAllocatedOnDisk");
    return notWiped;
  }
  // The bytes about to be overwritten must still be this unused record: "FILE",
  // the in-use flag clear, its own number, name and parent. A record of the
  // current MFT must also still lie at this offset.
  std::vector<uint8_t> now(static_cast<size_t>(size));
  std::string why;
  if (!d->read(ofs, size, now.data())) {
    why = "cannot be read";
  } else if (std::memcmp(now.data(), "FILE", 4) != 0) {
    why = "has no FILE signature";
  } else if (Get16(now.data() + 0x16) & 1) {
    why = "is in use";
  } else if (Get32(now.data() + 0x1C) != static_cast<uint32_t>(size)) {
    why = "has another size";
  } else if (Get16(now.data() + 4) >= 0x30 && Get32(now.data() + 0x2C) != static_cast<uint32_t>(mftNo)) {
    why = "has another MFT number";
  } else if (!ApplyFixups(now.data(), static_cast<uint32_t>(size))) {
    why = "has broken fixups";
  } else {
    std::unique_ptr<TFileRecord> again =
        TFileRecord::CreateFromBuffer(now.data(), static_cast<uint32_t>(size), v, kResolveMode, ofs);
    if (!again || again->GetName() != name || again->GetParentMftNo() != parentNo) {
      why = "has another name or parent";
    } else if (isDeleted() && !isLost()) {
      std::unique_ptr<TFileRecord> byNumber = TFileRecord::CreateFromMFTNo(v, mftNo, 0);
      if (!byNumber || byNumber->diskOffset != ofs) why = "is not where the MFT keeps this number";
    }
  }
  if (!why.empty()) {
    logFmt(TLogLevel::ERROR, "Wipe: the record at ofs %d (MFTNo=%d) %s now. Wiping this item is not allowed!", ofs,
           mftNo, why);
    return notWiped;
  }
  const int64_t last = ofs + size - 1;
  if (d->write(ofs, size, params.patternBuffer)) {
    logFmt(TLogLevel::INFO, "Wipe: ofs %d to %d successfully wiped", ofs, last);
    setStatus(TVolumeItemStatus::WIPED, true);
    if (!isContainer()) {
      params.bytesProcessed += getSize();
      params.itemsProcessed += 1;
    }
    return 0;
  }
  logFmt(TLogLevel::ERROR, "Wipe: Error wiping ofs %d to %d on volume \"%s\"", ofs, last, v->Name);
  return 3;
}

int32_t TNTFSVolumeItem::wipe(TWipeParams& params) {
  return wipeWithOwnEntry(params, "Wipe: wiping deleted or lost NTFS folder: %s");
}

}  // namespace vantrel
