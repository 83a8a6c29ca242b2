#include "fs/ntfs/ntfsattributes.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>

#include "foundation/datetime.h"
#include "foundation/bytes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {


namespace {

// Run-list fields wider than this are not decoded.
constexpr uint32_t kMaxRunFieldBytes = 8;

bool startsWith(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, 4) == 0; }

}  // namespace

TAttrBody::TAttrBody() { ASAN_POISON_MEMORY_REGION(inline_, kInline); }

TAttrBody::~TAttrBody() { ASAN_UNPOISON_MEMORY_REGION(inline_, kInline); }

void TAttrBody::assign(const uint8_t* first, const uint8_t* last) {
  const auto n = static_cast<size_t>(last - first);
  heap_.reset();
  ASAN_POISON_MEMORY_REGION(inline_, kInline);
  if (n > kInline) {
    heap_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    std::memcpy(heap_.get(), first, n);
  } else {
    ASAN_UNPOISON_MEMORY_REGION(inline_, n);
    if (n > 0) std::memcpy(inline_, first, n);
  }
  size_ = n;
}

TAttribute::TAttribute(const uint8_t* header, int copyFlag, TFileRecord* record, const char* className,
                       bool keepValue)
    : TBaseObject(className), record(record) {
  if (!header || !record || bytesLeftInRecord(header) < 16) return;
  attrFlags = Get16(header + 0x0C) & ~0x007E;
  attrType = Get32(header);
  hasHeader = true;
  SetResident(header[8] == 0);
  SetValid(attrType < 512);

  const uint8_t nameLength = header[9];
  if (nameLength != 0) {
    const uint8_t* namePos = header + Get16(header + 0x0A);
    const int64_t left = bytesLeftInRecord(namePos);
    if (inRecord(namePos, 2 * nameLength) && left > 0) attrName = NtfsNameToUTF8(namePos, nameLength, left);
  }

  if (IsResident()) {
    if (!inRecord(header, 0x18)) {
      SetValid(false);
      return;
    }
    const uint8_t* valueData = header + Get16(header + 0x14);
    valueLen = Get32(header + 0x10);
    if (inRecord(valueData, valueLen)) {
      valueOfs = static_cast<uint16_t>(valueData - record->recordBuf);
      copyResidentValue(valueData, copyFlag, keepValue);
    } else {
      valueLen = 0;
      SetValid(false);
    }
    return;
  }
  if (!inRecord(header, 0x38)) {
    SetValid(false);
    return;
  }
  lowVCN = static_cast<int64_t>(Get64(header + 0x10));
  highVCN = static_cast<int64_t>(Get64(header + 0x18));
  compressionUnit = header[0x22];
  allocatedSize = static_cast<int64_t>(Get64(header + 0x28));
  realSize = static_cast<int64_t>(Get64(header + 0x30));
  if (inRecord(header, 0x40)) initializedSize = static_cast<int64_t>(Get64(header + 0x38));
  const uint8_t* runList = header + Get16(header + 0x20);
  if (inRecord(runList, 1)) {
    runsOfs = static_cast<uint16_t>(runList - record->recordBuf);
    copyRunList(runList, copyFlag);
  } else {
    SetValid(false);
  }
}

int64_t TAttribute::bytesLeftInRecord(const uint8_t* p) const {
  if (!record || !record->recordBuf || !p || p < record->recordBuf) return 0;
  const int64_t used = std::min<int64_t>(record->headerBytesInUse(), record->recordBufSize);
  const int64_t at = p - record->recordBuf;
  return at > used ? 0 : used - at;
}

bool TAttribute::inRecord(const uint8_t* p, int64_t n) const {
  if (!record || !record->recordBuf || !p || p < record->recordBuf || n < 0) return false;
  const int64_t allocated = std::min<int64_t>(record->headerBytesAllocated(), record->recordBufSize);
  return (p - record->recordBuf) + n <= allocated;
}

void TAttribute::copyResidentValue(const uint8_t* data, int copyFlag, bool keep) {
  // The strict copy refuses an empty value, and one as large as the record.
  if (copyFlag == 2 && !(valueLen > 0 && valueLen < record->headerBytesAllocated())) {
    valueLen = 0;
    SetValid(false);
    return;
  }
  valueInRecord = true;
  if (!keep) return;
  body_.assign(data, data + valueLen);
  hasValue = true;
  setFlag(afPrivateCopy, true);
}

void TAttribute::copyRunList(const uint8_t* list, int copyFlag) {
  // The run list ends at its 0 byte; one without it inside the record is damaged.
  int64_t pos = 0;
  for (;;) {
    if (!inRecord(list + pos, 1)) {
      SetValid(false);
      return;
    }
    const uint8_t h = list[pos];
    if (h == 0) break;
    pos += 1 + (h & 0x0F) + (h >> 4);
  }
  if (copyFlag == 2 && pos == 0) {
    SetValid(false);
    return;
  }
  body_.assign(list, list + pos + 1);
  runsLen = static_cast<int32_t>(pos + 1);
  hasRuns = true;
  setFlag(afPrivateCopy, true);
}

int64_t TAttribute::GetDataSize() const {
  if (!hasHeader) return 0;
  return IsResident() ? valueLen : realSize;
}

int64_t TAttribute::GetInitializedSize() const {
  const int64_t size = GetDataSize();
  if (IsResident() || initializedSize < 0 || initializedSize > size) return size;
  return initializedSize;
}

int64_t TAttribute::GetAllocSize() const {
  if (!hasHeader) return 0;
  return IsResident() ? valueLen : allocatedSize;
}

const std::vector<TNtfsRun>& TAttribute::decodedRuns() const {
  if (runsDecoded_) return decoded_;
  runsDecoded_ = true;
  if (!GetRunList()) return decoded_;
  int64_t lcn = 0;
  uint64_t vcn = static_cast<uint64_t>(lowVCN);
  uint32_t pos = 0;
  const uint8_t* p = body_.data();
  const uint32_t size = static_cast<uint32_t>(body_.size());
  while (pos < size && p[pos] != 0) {
    const uint32_t lengthBytes = p[pos] & 0x0F;
    const uint32_t offsetBytes = p[pos] >> 4;
    if (lengthBytes > kMaxRunFieldBytes || offsetBytes > kMaxRunFieldBytes ||
        pos + 1 + lengthBytes + offsetBytes > size)
      break;
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) length |= static_cast<uint64_t>(p[pos + 1 + i]) << (8 * i);
    uint64_t delta = 0;
    for (uint32_t i = 0; i < offsetBytes; ++i) delta |= static_cast<uint64_t>(p[pos + 1 + lengthBytes + i]) << (8 * i);
    if (offsetBytes > 0 && offsetBytes < 8 && (delta >> (8 * offsetBytes - 1)) & 1) delta |= ~0ull << (8 * offsetBytes);
    // A run of 2^32 clusters or more is no run of a real volume.
    if (length >= (1ull << 32)) break;
    pos += 1 + lengthBytes + offsetBytes;
    TNtfsRun run;
    run.vcn = static_cast<int64_t>(vcn);
    run.length = static_cast<int64_t>(length);
    if (delta != 0) {
      lcn = static_cast<int64_t>(static_cast<uint64_t>(lcn) + delta);
      run.lcn = lcn;
    }
    run.posAfter = pos;
    decoded_.push_back(run);
    vcn += length;
  }
  return decoded_;
}

bool TAttribute::JoinPiece(const TAttribute& next) {
  if (IsResident() || next.IsResident() || !hasHeader || !next.hasHeader) return false;
  if (next.GetLowVCN() <= highVCN || next.GetHighVCN() < next.GetLowVCN()) return false;
  decodedRuns();
  for (const TNtfsRun& run : next.decodedRuns()) decoded_.push_back(run);
  highVCN = next.GetHighVCN();
  return true;
}

// ---------------------------------------------------------------------------

TAttributeFilename::TAttributeFilename(const uint8_t* header, int copyFlag, TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeFilename", false) {
  if (!IsResident() || !valueInRecord) return;
  const uint8_t* p = record->recordBuf + valueOfs;
  if (bytesLeftInRecord(p) < 68) return;
  fnParentRef = static_cast<int64_t>(Get64(p));
  fnCreationFileTime = Get64(p + 8);
  fnModifiedFileTime = Get64(p + 16);
  fnAccessFileTime = Get64(p + 32);
  fnCreationTime = FileTimeForView(fnCreationFileTime);
  fnModifiedTime = FileTimeForView(fnModifiedFileTime);
  fnMftChangeTime = FileTimeForView(Get64(p + 24));
  fnAccessTime = FileTimeForView(fnAccessFileTime);
  fnAllocSize = static_cast<int64_t>(Get64(p + 40));
  fnRealSize = static_cast<int64_t>(Get64(p + 48));
  fnFileFlags = static_cast<int32_t>(Get32(p + 56));
  fnNameSpace = p[65];
  const uint8_t nameLength = p[64];
  if (nameLength > 0 && inRecord(p + 66, 2 * nameLength))
    fnName = NtfsNameToUTF8(p + 66, nameLength, bytesLeftInRecord(p + 66));
}

TAttributeVOLUMEINFORMATION::TAttributeVOLUMEINFORMATION(const uint8_t* header, int copyFlag, TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeVOLUMEINFORMATION") {
  if (!IsResident() || !hasValue || value().size() < 12) return;
  majorVersion = value()[8];
  minorVersion = value()[9];
  volFlags = Get16(value().data() + 10);
}

TAttributeVolumeName::TAttributeVolumeName(const uint8_t* header, int copyFlag, TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeVolumeName") {
  if (!IsResident() || !hasValue) return;
  if (valueLen > 1024) {
    SetValid(false);
    return;
  }
  volName = NtfsNameToUTF8(value().data(), valueLen / 2, valueLen);
  logFmt(TLogLevel::DEBUG, "volname=%s", volName);
}

// ---------------------------------------------------------------------------

TAttributeListEntry::TAttributeListEntry() : TBaseObject("TAttributeListEntry") {}

TAttributeListEntry::~TAttributeListEntry() = default;

TAttributeList::TAttributeList(const uint8_t* header, TNTFSVolume* volume, int copyFlag, TFileRecord* record)
    : TAttribute(header, copyFlag, record, "TAttributeList") {
  ReInitAttrListStruc(volume);
}

void TAttributeList::ReInitAttrListStruc(TNTFSVolume* volume) {
  log(TLogLevel::DEBUG, "ReInitAttrListStruc - entered");
  if (!hasHeader) return;
  SetValid(true);
  const int64_t size = GetDataSize();
  // Nor can a list be larger than the volume that holds it.
  const int64_t volumeBytes = volume ? volume->ntfsparams->TotalBytes : kMaxAttributeListSize;
  if (size < 0 || size > kMaxAttributeListSize || (!IsResident() && size > volumeBytes)) {
    SetValid(false);
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  const int64_t got = ReadNonResidentBody(this, buffer.data(), size, volume, false, false, size, 0);
  if (got < size) {
    logFmt(TLogLevel::ERROR, "ReInitAttrListStruc: could not read attributeList body (MFTNo=%d, MFTOfs=%d)",
           record->mftNo, record->diskOffset);
    return;
  }
  entries.clear();
  int64_t pos = 0;
  while (pos + 32 <= size) {
    const uint8_t* p = buffer.data() + pos;
    const uint32_t type = Get32(p);
    const uint16_t length = Get16(p + 4);
    if (length == 0 || type == 0xFFFFFFFF) break;
    const int64_t ref = static_cast<int64_t>(Get64(p + 16));
    const int64_t mft = ref & kMftRefMask;
    if (mft != record->mftNo) {
      auto entry = std::make_unique<TAttributeListEntry>();
      entry->entryType = type;
      entry->entryValid = type < 512;
      const uint8_t nameLength = p[6];
      const int64_t nameAt = pos + p[7];
      if (nameLength > 0 && nameAt + 2 * nameLength <= size)
        entry->entryName = NtfsNameToUTF8(buffer.data() + nameAt, nameLength, 512);
      entry->entryLowVCN = static_cast<int64_t>(Get64(p + 8));
      entry->entryRef = ref;
      if (entry->entryValid) {
        entries.push_back(std::move(entry));
      } else {
        logFmt(TLogLevel::DEBUG,
               "ReInitAttrListStruc: invalid Attributelist entry type %d in MFT basefilerecord %d, recOfs=%d; entry "
               "lowVcn=%d, pointing to MFTNo %d",
               type, record->mftNo, record->diskOffset, entry->entryLowVCN, mft);
      }
    }
    pos += length;
  }
}

// ---------------------------------------------------------------------------
// The attribute search of a record

TAttribute* TFileRecord::FindAttribute(uint32_t type, const std::string& attrName, bool anyName) {
  for (const auto& a : fAttributes)
    if (a->attrType == type && (anyName || a->attrName == attrName)) return a.get();
  return nullptr;
}

void TFileRecord::resolveAttributeList() {
  if (!volume || !volume->ntfsparams) return;
  // Record 0 reads its extension records through its own $DATA: the volume
  // has no $MFT yet while it is being loaded.
  TAttribute* mftData = volume->fMFTRecord ? volume->fMFTRecord->data : (loadingMftRecord0_ ? data : nullptr);
  if (!mftData) {
    logFmt(TLogLevel::DEBUG, "Attribute list of MFTNo=%d: no MFT to read its extension records from", mftNo);
    return;
  }
  // The extension records in list order, each once; entries for this record
  // itself were left out when the list was read.
  std::vector<int64_t> numbers;
  for (const auto& e : attrList->entries) {
    const int64_t n = e->entryMftNo();
    if (n != mftNo && std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
  }
  if (numbers.size() > kMaxExtensionRecords) {
    logFmt(TLogLevel::WARNING, "Attribute list of MFTNo=%d names %d extension records; the first %d are read", mftNo,
           static_cast<int64_t>(numbers.size()), static_cast<int64_t>(kMaxExtensionRecords));
    numbers.resize(kMaxExtensionRecords);
  }
  const uint32_t size = volume->ntfsparams->BytesPerFileRecord;
  const int32_t extensionMode = pmAttributes | (parseMode & pmCopyBodies);
  std::vector<uint8_t> buffer(size);
  for (const int64_t n : numbers) {
    int64_t position = 0;
    if (n < 0 || __builtin_mul_overflow(n, static_cast<int64_t>(size), &position)) continue;
    if (ReadNonResidentBody(mftData, buffer.data(), size, volume, false, false, size, position) < size ||
        !startsWith(buffer.data(), "FILE") || Get32(buffer.data() + 0x1C) != size ||
        !ApplyFixups(buffer.data(), size)) {
      logFmt(TLogLevel::DEBUG, "Extension record %d of MFTNo=%d cannot be read", n, mftNo);
      continue;
    }
    // Only a record that names this one as its base is parsed: an extension
    // record's own list, if it has one, is never read.
    const auto baseRef = static_cast<int64_t>(Get64(buffer.data() + 0x20));
    if (baseRef == 0 || (baseRef & kMftRefMask) != mftNo) {
      logFmt(TLogLevel::DEBUG, "Extension record %d names base record %d, not %d: not taken", n, baseRef & kMftRefMask,
             mftNo);
      continue;
    }
    int64_t diskOfs = -1;
    TRunPos run;
    if (FindRun(mftData, position / volume->ntfsparams->BytesPerClus, run) && run.lcn >= 0)
      diskOfs = run.lcn * volume->ntfsparams->BytesPerClus + volume->DiskOffset + position % volume->ntfsparams->BytesPerClus;
    std::unique_ptr<TFileRecord> ext = CreateFromBuffer(buffer.data(), size, volume, extensionMode, diskOfs);
    takeListedAttributes(*ext, n);
  }
}

void TFileRecord::takeListedAttributes(TFileRecord& extension, int64_t n) {
  for (auto& a : extension.fAttributes) {
    if (!a) continue;
    const bool listed = std::any_of(attrList->entries.begin(), attrList->entries.end(), [&](const auto& e) {
      return e->entryMftNo() == n && e->entryType == a->attrType && e->entryName == a->attrName;
    });
    if (!listed) continue;
    a->record = this;
    fAttributes.push_back(std::move(a));
  }
  std::erase_if(extension.fAttributes, [](const auto& a) { return !a; });
}

bool TFileRecord::ListsRecord(int64_t number) const {
  return attrList && std::any_of(attrList->entries.begin(), attrList->entries.end(),
                                 [&](const auto& e) { return e->entryMftNo() == number; });
}

int32_t TFileRecord::AdoptExtensionRecords(const std::vector<TFileRecord*>& extensions) {
  if (!attrList || IsExtension()) return 0;
  int32_t taken = 0;
  std::vector<int64_t> seen;
  for (TFileRecord* ext : extensions) {
    // Each listed record once, and only one that names this record as its base.
    if (!ext || ext == this || !ext->IsExtension() || ext->BaseMftNo() != mftNo || ext->mftNo == mftNo ||
        std::find(seen.begin(), seen.end(), ext->mftNo) != seen.end() || seen.size() >= kMaxExtensionRecords)
      continue;
    if (!ListsRecord(ext->mftNo)) continue;
    seen.push_back(ext->mftNo);
    takeListedAttributes(*ext, ext->mftNo);
    ++taken;
  }
  if (taken == 0) return 0;
  joinSplitAttributes();
  assignRoles();
  return taken;
}

void TFileRecord::joinSplitAttributes() {
  // Almost every record holds each non-resident attribute in one piece: then
  // there is nothing to join, and the list stays as it stands.
  bool split = false;
  for (size_t i = 0; i < fAttributes.size() && !split; ++i) {
    const TAttribute* a = fAttributes[i].get();
    if (a->IsResident()) continue;
    for (size_t j = i + 1; j < fAttributes.size() && !split; ++j) {
      const TAttribute* b = fAttributes[j].get();
      split = !b->IsResident() && b->attrType == a->attrType && b->attrName == a->attrName;
    }
  }
  if (!split) return;
  std::vector<std::unique_ptr<TAttribute>> kept;
  kept.reserve(fAttributes.size());
  std::vector<bool> taken(fAttributes.size(), false);
  for (size_t i = 0; i < fAttributes.size(); ++i) {
    if (taken[i]) continue;
    TAttribute* first = fAttributes[i].get();
    if (first->IsResident()) {
      kept.push_back(std::move(fAttributes[i]));
      continue;
    }
    // Every piece of the same type and name, in VCN order; the piece at VCN 0
    // carries the sizes and becomes the whole attribute.
    std::vector<size_t> pieces;
    for (size_t j = i; j < fAttributes.size(); ++j) {
      const TAttribute* b = fAttributes[j].get();
      if (!taken[j] && !b->IsResident() && b->attrType == first->attrType && b->attrName == first->attrName)
        pieces.push_back(j);
    }
    std::sort(pieces.begin(), pieces.end(),
              [&](size_t x, size_t y) { return fAttributes[x]->GetLowVCN() < fAttributes[y]->GetLowVCN(); });
    for (size_t j : pieces) taken[j] = true;
    TAttribute* whole = fAttributes[pieces[0]].get();
    for (size_t k = 1; k < pieces.size(); ++k)
      if (!whole->JoinPiece(*fAttributes[pieces[k]]))
        logFmt(TLogLevel::DEBUG, "MFTNo=%d: piece of attribute type %d at VCN %d overlaps the one before; dropped",
               mftNo, whole->attrType, fAttributes[pieces[k]]->GetLowVCN());
    kept.push_back(std::move(fAttributes[pieces[0]]));
  }
  fAttributes = std::move(kept);
}

bool TFileRecord::SelectDataStream(const std::string& streamName) {
  if (!streamName.empty()) {
    if (streams.empty()) return false;
    for (const auto& s : streams)
      if (s.first == streamName) data = s.second;
  } else {
    data = FindAttribute(atData);
  }
  return data && data->IsValid();
}

void TFileRecord::ReInitAllNonResidentAttr(bool full) {
  if (LogWanted(TLogLevel::DEBUG))
    logFmt(TLogLevel::DEBUG, "ReInitAllNonResidentAttr: %s @ %d (%d)", GetName(), diskOffset, full ? 1 : 0);
  if (!volume || !indexRoot) return;
  if (indexRoot->indexAlloc) indexRoot->indexAlloc->SetValid(true);
  if (full)
    indexRoot->ParseIndex(pmIndexRoot | pmIndexAlloc, volume);
  else if (indexRoot->previewCount == 0)
    indexRoot->ParseIndex(pmIndexRoot | pmIndexAlloc | pmIndexPreview, volume);
}

}  // namespace vantrel
