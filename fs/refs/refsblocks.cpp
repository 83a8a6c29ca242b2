/*
 * Keeps ReFS metadata blocks in memory and carries them through the scan store. A derived block
 * built with a volume and a block number reads its record in the constructor, while
 * CreateFromStream makes an object without a volume, which ReadFromStream then fills. Derived
 * classes write the base fields first and their own after them, and GetStreamSize adds up what
 * WriteToStream writes. The master-file-table block reads only its record at first; its entries
 * come in with readContent.
 */
#include "fs/refs/refsblocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "disk/diskmath.h"
#include "foundation/streamforms.h"
#include "foundation/utf8.h"
#include "fs/refs/refsvolume.h"

namespace vantrel {

using namespace refs;

namespace {

// Indexed by the value of TReFSBlockKind, so the names must stand in the enum's order. Raising
// kReFSBlockKindCount without adding a name would leave a null pointer at the end.
constexpr const char* kKindNames[kReFSBlockKindCount] = {
    "rbkUnknown",           "rbkMetadata_Generic",    "rbkMetadata_PartitionOffset",
    "rbkMetadata_MasterOffset", "rbkMetadata_BackupMasterOffset", "rbkMetadata_MasterFileTable",
    "rbkMetadata_Partition", "rbkMetadata_DataBlockLink", "rbkCluster_Generic"};

// No length goes into the stream with the bytes, so the vector must already have its full size
// when readBytes is called.
void writeBytes(TStream& s, const std::vector<uint8_t>& bytes) { s.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size())); }
void readBytes(TStream& s, std::vector<uint8_t>& bytes) { s.readBuffer(bytes.data(), static_cast<int64_t>(bytes.size())); }

}  // namespace

const char* ReFSBlockKindName(TReFSBlockKind kind) {
  return static_cast<int>(kind) < kReFSBlockKindCount ? kKindNames[kind] : kKindNames[0];
}

// ---------------------------------------------------------------------------
// TReFSBlock

TReFSBlock::TReFSBlock(TReFSVolume* volume, int64_t blockNr, TReFSBlockKind kind, const char* className)
    : TDataManagerObject(className), Volume(volume) {
  // A number of -1 means no block and is kept as 0. The shift divides by four, so blocks 8 to 11
  // all give 2. Without a volume the constructor stops after this, and the offsets, Kind and Valid
  // keep their initial values.
  BlockNr = blockNr == -1 ? 0 : blockNr;
  BlockNrDiv4 = BlockNr >> 2;
  if (!volume) return;
  // A block number read from the disk may be any value.
  DiskOffset = diskmath::positionOrPastEveryDisk(BlockNr, kBlockSize);
  DataOffset = DiskOffset + kDataOffset;
  Kind = kind;
  Valid = true;
}

std::unique_ptr<TDataManagerObject> TReFSBlock::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TReFSBlock>(nullptr, -1, rbkUnknown);
}

bool TReFSBlock::readWholeBlock(std::vector<uint8_t>& buffer) const {
  // The buffer gets its full size even when there is no volume to read from, so callers that
  // ignore the result can still index anywhere in the block.
  buffer.assign(static_cast<size_t>(kBlockSize), 0);
  return Volume && Volume->read(buffer.data(), kBlockSize, DiskOffset);
}

// The layout is two single bytes, four 64-bit values and one 32-bit value, 38 bytes in all.
// readBase must take the same fields in the same order, and kBaseStreamSize stands for them in the
// size methods, so a new field concerns all three.
void TReFSBlock::writeBase(TStream& s) {
  const uint8_t kind = Kind;
  const uint8_t valid = Valid ? 1 : 0;
  s.writeBuffer(&kind, 1);
  s.writeBuffer(&valid, 1);
  writeLE64(s, static_cast<uint64_t>(BlockNrDiv4));
  writeLE64(s, static_cast<uint64_t>(BlockNr));
  writeLE64(s, static_cast<uint64_t>(DiskOffset));
  writeLE64(s, static_cast<uint64_t>(DataOffset));
  writeLE32(s, static_cast<uint32_t>(RefCount));
}

void TReFSBlock::readBase(TStream& s) {
  uint8_t kind = 0;
  uint8_t valid = 0;
  s.readBuffer(&kind, 1);
  s.readBuffer(&valid, 1);
  // A kind outside the enum becomes rbkUnknown, and only the byte 1 counts as valid. The offsets
  // below are taken from the stream and not computed from BlockNr. Volume is not stored, so
  // readWholeBlock fails on a loaded block until a volume is set.
  Kind = kind < kReFSBlockKindCount ? static_cast<TReFSBlockKind>(kind) : rbkUnknown;
  Valid = valid == 1;
  BlockNrDiv4 = static_cast<int64_t>(readLE64(s));
  BlockNr = static_cast<int64_t>(readLE64(s));
  DiskOffset = static_cast<int64_t>(readLE64(s));
  DataOffset = static_cast<int64_t>(readLE64(s));
  RefCount = static_cast<int32_t>(readLE32(s));
}

void TReFSBlock::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) { writeBase(stream); }
void TReFSBlock::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) { readBase(stream); }
int64_t TReFSBlock::GetStreamSize() { return kBaseStreamSize; }

// ---------------------------------------------------------------------------
// Partition-offset block

TReFSBlock_POMB::TReFSBlock_POMB(TReFSVolume* volume, int64_t blockNr)
    : TReFSBlock(volume, blockNr, rbkMetadata_PartitionOffset, "TReFSBlock_POMB") {
  if (!volume || blockNr == -1) {
    Valid = false;
    return;
  }
  Volume->read(record.data(), static_cast<int64_t>(record.size()), DataOffset);
  // Replaces the Valid set by the base constructor. The number stored at block offset 176 must be
  // kPartitionOffsetBlock; the blockNr passed in is not part of the test.
  Valid = le64(record.data() + 176 - kDataOffset) == kPartitionOffsetBlock;
}

std::unique_ptr<TDataManagerObject> TReFSBlock_POMB::CreateFromStream(TBaseObject*) {
  return std::make_unique<TReFSBlock_POMB>(nullptr, -1);
}

void TReFSBlock_POMB::WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  writeBase(s);
  writeBytes(s, record);
  const uint8_t* r = record.data() - kDataOffset;  // block offsets below
  // The fields from here on add up to 8 + 24 + 24 + 2 + 2 = 60 bytes, which is what ReadFromStream
  // skips and GetStreamSize adds.
  writeLE64(s, le64(r + 64));
  for (int i = 0; i < 6; ++i) writeLE32(s, le32(r + 72 + 4 * i));
  writeLE64(s, le64(r + 160));
  writeLE64(s, le64(r + 168));
  writeLE64(s, le64(r + 176));
  writeLE16(s, le16(r + 184));
  s.writeBuffer(r + 186, 2);
}

void TReFSBlock_POMB::ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  readBase(s);
  readBytes(s, record);
  // The fields written after the record repeat it.
  uint8_t repeated[60];
  s.readBuffer(repeated, sizeof repeated);
}

int64_t TReFSBlock_POMB::GetStreamSize() { return kBaseStreamSize + static_cast<int64_t>(kPOMBRecordSize) + 60; }

// ---------------------------------------------------------------------------
// Master-offset block

TReFSBlock_MOMB::TReFSBlock_MOMB(TReFSVolume* volume, int64_t blockNr, TReFSBlockKind kind)
    : TReFSBlock(volume, blockNr, kind, "TReFSBlock_MOMB") {
  if (!volume || blockNr == -1) {
    Valid = false;
    return;
  }
  std::vector<uint8_t> block;
  readWholeBlock(block);
  std::copy_n(block.begin() + kDataOffset, kMOMBRecordSize, record.begin());
  uint32_t count = le32(block.data() + 88);
  // The stream format has six offset slots, at block offsets 92 to 115, so a larger count from the
  // disk is cut: 9 becomes 6.
  if (count > 6) count = 6;
  entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The offset counts from the block's start. The check widens it to 64 bits so that a value
    // near 4 GiB cannot wrap round to a small sum and pass.
    const uint32_t ofs = le32(block.data() + 92 + 4 * i);
    // An entry that would lie past the block's end is left empty.
    if (static_cast<int64_t>(ofs) + 25 > kBlockSize) continue;
    entries[i].blockNr = le64(block.data() + ofs);
    entries[i].value8 = le16(block.data() + ofs + 8);
    entries[i].value10 = le16(block.data() + ofs + 10);
  }
  Valid = true;
}

std::unique_ptr<TDataManagerObject> TReFSBlock_MOMB::CreateFromStream(TBaseObject*) {
  return std::make_unique<TReFSBlock_MOMB>(nullptr, -1);
}

void TReFSBlock_MOMB::WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  writeBase(s);
  // Shifted back so that the numbers below are offsets in the block, not in the record. Only
  // offsets from kDataOffset on may be used through it.
  const uint8_t* r = record.data() - kDataOffset;
  writeLE32(s, le32(r + 48));
  writeLE16(s, le16(r + 52));
  writeLE16(s, le16(r + 54));
  writeLE32(s, le32(r + 56));
  writeLE32(s, le32(r + 60));
  writeLE64(s, le64(r + 64));
  writeLE32(s, le32(r + 88));
  for (int i = 0; i < 6; ++i) writeLE32(s, le32(r + 92 + 4 * i));
  writeLE32(s, static_cast<uint32_t>(entries.size()));
  for (const TReFS_TableEntry& e : entries) {
    writeLE64(s, e.blockNr);
    writeLE16(s, e.value8);
    writeLE16(s, e.value10);
  }
}

void TReFSBlock_MOMB::ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  readBase(s);
  // Only the fields WriteToStream saved come back. The rest of the record, such as block offsets
  // 72 to 87, stays zero after loading.
  std::fill(record.begin(), record.end(), 0);
  uint8_t* r = record.data() - kDataOffset;
  auto put32 = [&](int ofs, uint32_t v) { std::memcpy(r + ofs, &v, 4); };
  auto put16 = [&](int ofs, uint16_t v) { std::memcpy(r + ofs, &v, 2); };
  put32(48, readLE32(s));
  put16(52, readLE16(s));
  put16(54, readLE16(s));
  put32(56, readLE32(s));
  put32(60, readLE32(s));
  const uint64_t v64 = readLE64(s);
  std::memcpy(r + 64, &v64, 8);
  put32(88, readLE32(s));
  for (int i = 0; i < 6; ++i) put32(92 + 4 * i, readLE32(s));
  const uint32_t n = readLE32(s);
  // One stored entry takes 8 + 2 + 2 = 12 bytes. The count is checked before the list is sized by
  // it.
  checkStreamCount(s, n, 12, "TReFSBlock_MOMB.ReadFromStream");
  entries.assign(n, {});
  for (TReFS_TableEntry& e : entries) {
    e.blockNr = readLE64(s);
    e.value8 = readLE16(s);
    e.value10 = readLE16(s);
  }
}

// The 52 covers seven single fields with 28 bytes and six offsets with 24. The 4 is the entry
// count.
int64_t TReFSBlock_MOMB::GetStreamSize() { return kBaseStreamSize + 52 + 4 + 12 * static_cast<int64_t>(entries.size()); }

// ---------------------------------------------------------------------------
// Master-file-table block

void TReFS_MasterFileTableEntry::setObjectId(uint32_t id) { std::memcpy(raw + 24, &id, 4); }
void TReFS_MasterFileTableEntry::setBlockNr(uint64_t nr) { std::memcpy(raw + 32, &nr, 8); }
void TReFS_MasterFileTableEntry::setValue0(uint32_t v) { std::memcpy(raw, &v, 4); }

TReFSBlock_MFTMB::TReFSBlock_MFTMB(TReFSVolume* volume, int64_t blockNr)
    : TReFSBlock(volume, blockNr, rbkMetadata_MasterFileTable, "TReFSBlock_MFTMB") {
  if (!volume || blockNr == -1) return;
  Volume->read(record.data(), static_cast<int64_t>(record.size()), DataOffset);
}

TReFSBlock_MFTMB::~TReFSBlock_MFTMB() { clearContent(); }

std::unique_ptr<TDataManagerObject> TReFSBlock_MFTMB::CreateFromStream(TBaseObject*) {
  return std::make_unique<TReFSBlock_MFTMB>(nullptr, -1);
}

void TReFSBlock_MFTMB::readContent() {
  if (!Volume) return;
  std::vector<uint8_t> block;
  readWholeBlock(block);
  uint64_t count = le64(block.data() + 80);
  // A count above 65535 is not believed and 6 is used instead. In either case the loop ends where
  // a whole entry no longer fits in the block.
  if (count > 0xFFFF) count = 6;
  size_t pos = kMFTEntriesStart;
  for (uint64_t i = 0; i < count && pos + kMFTEntrySize <= static_cast<size_t>(kBlockSize); ++i, pos += kMFTEntrySize) {
    TReFS_MasterFileTableEntry e;
    std::memcpy(e.raw, block.data() + pos, kMFTEntrySize);
    addObjectEntry(e);
  }
  // The position carries on from the first loop, so secondary entries are expected right after the
  // last object entry. They have no count: the walk ends at an entry that starts with zero or
  // whose 16-bit values at 4 and 6 are not both 16. Nothing is cleared beforehand, so a second
  // readContent appends the secondary entries again.
  for (int n = 0; n < 65536 && pos + kMFTEntrySize <= static_cast<size_t>(kBlockSize); ++n, pos += kMFTEntrySize) {
    const uint8_t* p = block.data() + pos;
    if (le32(p) == 0 || le16(p + 4) != 16 || le16(p + 6) != 16) break;
    TReFS_MasterFileTableEntry e;
    std::memcpy(e.raw, p, kMFTEntrySize);
    addSecondaryEntry(e);
  }
}

// The indexes hold raw pointers to entries owned by the lists, so all four must be emptied
// together. Pointers obtained from findEntry are dangling after this.
void TReFSBlock_MFTMB::clearContent() {
  objectEntries.clear();
  secondaryEntries.clear();
  objectIndex_.clear();
  secondaryIndex_.clear();
}

void TReFSBlock_MFTMB::appendEntry(std::vector<std::unique_ptr<TReFS_MasterFileTableEntry>>& list,
                                   std::unordered_map<uint64_t, TReFS_MasterFileTableEntry*>& index,
                                   const TReFS_MasterFileTableEntry& entry) {
  // Each entry has its own allocation, so the pointers kept in the index stay good when the list
  // grows.
  list.push_back(std::make_unique<TReFS_MasterFileTableEntry>(entry));
  // The first entry registered under an id is the one a look-up finds.
  index.emplace(entry.objectId(), list.back().get());
}

// An entry with replaceFlag set competes with the one already known under its id. Against a weight
// of 5, a new weight of 7 takes over and another 5 is ignored. The overwrite happens in place, so
// the index and pointers held elsewhere stay valid, and the old stored value is kept. Without the
// flag the entry is appended even if its id is known.
void TReFSBlock_MFTMB::addObjectEntry(const TReFS_MasterFileTableEntry& entry) {
  if (entry.replaceFlag != 0) {
    if (TReFS_MasterFileTableEntry* existing = findEntry(false, entry.objectId())) {
      if (existing->weight < entry.weight) {
        const uint32_t keep = existing->stored;
        *existing = entry;
        existing->stored = keep;
      }
      return;
    }
  }
  appendEntry(objectEntries, objectIndex_, entry);
}

void TReFSBlock_MFTMB::addSecondaryEntry(const TReFS_MasterFileTableEntry& entry) {
  appendEntry(secondaryEntries, secondaryIndex_, entry);
}

PReFS_MasterFileTableEntry TReFSBlock_MFTMB::findEntry(bool secondary, uint64_t objectId) const {
  const auto& index = secondary ? secondaryIndex_ : objectIndex_;
  auto it = index.find(objectId);
  return it == index.end() ? nullptr : it->second;
}

namespace {

// Each entry takes 4 + 4 + 8 + 4 + 4 + 8 = 32 bytes, the figure used in readMFTEntries and
// GetStreamSize. Of the raw bytes only three fields are written, so the others do not come back on
// loading.
void writeMFTEntries(TStream& s, const std::vector<std::unique_ptr<TReFS_MasterFileTableEntry>>& list) {
  writeLE32(s, static_cast<uint32_t>(list.size()));
  for (const auto& e : list) {
    writeLE32(s, e->value0());
    writeLE32(s, e->objectId());
    writeLE64(s, e->blockNr());
    writeLE32(s, e->stored);
    writeLE32(s, e->replaceFlag);
    writeLE64(s, e->weight);
  }
}

std::vector<TReFS_MasterFileTableEntry> readMFTEntries(TStream& s) {
  const uint32_t n = readLE32(s);
  checkStreamCount(s, n, 32, "TReFSBlock_MFTMB.ReadFromStream");
  std::vector<TReFS_MasterFileTableEntry> out(n);
  for (TReFS_MasterFileTableEntry& e : out) {
    e.setValue0(readLE32(s));
    e.setObjectId(readLE32(s));
    e.setBlockNr(readLE64(s));
    e.stored = readLE32(s);
    e.replaceFlag = readLE32(s);
    e.weight = readLE64(s);
  }
  return out;
}

}  // namespace

void TReFSBlock_MFTMB::WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  writeBase(s);
  writeLE32(s, le32(record.data()));
  writeLE64(s, le64(record.data() + 32));
  writeMFTEntries(s, objectEntries);
  writeMFTEntries(s, secondaryEntries);
}

void TReFSBlock_MFTMB::ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  readBase(s);
  clearContent();
  std::fill(record.begin(), record.end(), 0);
  const uint32_t v = readLE32(s);
  const uint64_t count = readLE64(s);
  std::memcpy(record.data(), &v, 4);
  std::memcpy(record.data() + 32, &count, 8);
  // appendEntry is used instead of addObjectEntry so that the saved list comes back entry by
  // entry, without the comparison by weight. Keeping the order also keeps which of several equal
  // ids a look-up finds.
  for (const auto& e : readMFTEntries(s)) appendEntry(objectEntries, objectIndex_, e);
  for (const auto& e : readMFTEntries(s)) appendEntry(secondaryEntries, secondaryIndex_, e);
}

int64_t TReFSBlock_MFTMB::GetStreamSize() {
  return kBaseStreamSize + 12 + 4 + 32 * static_cast<int64_t>(objectEntries.size()) + 4 +
         32 * static_cast<int64_t>(secondaryEntries.size());
}

// ---------------------------------------------------------------------------
// Partition block

TReFSBlock_PMB::TReFSBlock_PMB(TReFSVolume* volume, int64_t blockNr)
    : TReFSBlock(volume, blockNr, rbkMetadata_Partition, "TReFSBlock_PMB") {
  if (!volume || blockNr == -1) return;
  std::vector<uint8_t> block;
  readWholeBlock(block);
  std::copy_n(block.begin() + kDataOffset, kPMBRecordSize, record.begin());
  uint64_t count = le64(block.data() + 80);
  // A count above 65535 is replaced by 4. The length checks in the loop still bound the walk,
  // whichever count is used.
  if (count > 0xFFFF) count = 4;
  size_t pos = kPMBEntriesStart;
  for (uint64_t i = 0; i < count; ++i) {
    // An entry shorter than its head, or one that ends past the block, ends the walk.
    if (pos + 24 > static_cast<size_t>(kBlockSize)) break;
    TReFS_PartitionNameTableEntry e;
    std::memcpy(e.head, block.data() + pos, 24);
    const uint32_t length = e.length();
    // The length includes the 24-byte head. Refusing smaller values also guarantees progress,
    // since a length of 0 would leave pos where it is.
    if (length < 24 || pos + length > static_cast<size_t>(kBlockSize)) break;
    const size_t dataLength = std::min<size_t>(e.dataLength(), static_cast<size_t>(kBlockSize) - (pos + 24));
    e.data.assign(block.begin() + static_cast<std::ptrdiff_t>(pos + 24),
                  block.begin() + static_cast<std::ptrdiff_t>(pos + 24 + dataLength));
    // The text takes whole 16-bit units, so a data length of 7 gives 3 units and the odd byte
    // stays in data only.
    e.text = readUnits(block.data(), pos + 24, dataLength / 2, pos + 24 + dataLength);
    entries.push_back(std::move(e));
    if (entries.back().type() == kVolumeLabelEntryType) {
      // If several entries have the label type, the last one wins. Only the copy is cut at the
      // NUL; the entry's own text keeps its full length.
      labelIndex = static_cast<int32_t>(entries.size() - 1);
      // A label ends at its first NUL, as the text it stands for does.
      std::u16string text = entries.back().text;
      if (auto nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
      label = UTF16ToUTF8(text);
    }
    pos += length;
  }
}

std::unique_ptr<TDataManagerObject> TReFSBlock_PMB::CreateFromStream(TBaseObject*) {
  return std::make_unique<TReFSBlock_PMB>(nullptr, -1);
}

void TReFSBlock_PMB::WriteToStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  writeBase(s);
  const uint8_t* r = record.data() - kDataOffset;
  writeLE32(s, le32(r + 48));
  writeLE16(s, le16(r + 52));
  writeLE64(s, le64(r + 72));
  writeLE64(s, le64(r + 80));
  writeLE32(s, static_cast<uint32_t>(entries.size()));
  for (const TReFS_PartitionNameTableEntry& e : entries) {
    writeLE32(s, e.length());
    // The length, six 16-bit values and the 64-bit type make up the 24-byte head, which
    // ReadFromStream puts together again at the same positions.
    for (int i = 0; i < 6; ++i) writeLE16(s, le16(e.head + 4 + 2 * i));
    writeLE64(s, e.type());
    // The text with its terminating 0, as the entry holds it.
    std::u16string units = e.text;
    units.push_back(0);
    WritePWideCharToStream(s, units.data(), static_cast<uint32_t>(units.size()));
  }
  writeLE32(s, static_cast<uint32_t>(labelIndex));
  WriteStringToStream(s, label);
}

void TReFSBlock_PMB::ReadFromStream(uint32_t, uint32_t, TStream& s, TCustomScanDataManager*) {
  readBase(s);
  std::fill(record.begin(), record.end(), 0);
  uint8_t* r = record.data() - kDataOffset;
  const uint32_t v48 = readLE32(s);
  const uint16_t v52 = readLE16(s);
  const uint64_t v72 = readLE64(s);
  const uint64_t v80 = readLE64(s);
  std::memcpy(r + 48, &v48, 4);
  std::memcpy(r + 52, &v52, 2);
  std::memcpy(r + 72, &v72, 8);
  std::memcpy(r + 80, &v80, 8);
  const uint32_t n = readLE32(s);
  checkStreamCount(s, n, 28, "TReFSBlock_PMB.ReadFromStream");
  entries.assign(n, {});
  for (TReFS_PartitionNameTableEntry& e : entries) {
    const uint32_t length = readLE32(s);
    std::memcpy(e.head, &length, 4);
    for (int i = 0; i < 6; ++i) {
      const uint16_t v = readLE16(s);
      std::memcpy(e.head + 4 + 2 * i, &v, 2);
    }
    const uint64_t type = readLE64(s);
    std::memcpy(e.head + 16, &type, 8);
    const uint32_t units = ReadPWideCharFromStream_GetLen(s, 65536, "[TReFSBlock_PMB.ReadFromStream] PartitionDataAsWideChars");
    std::u16string text(units, 0);
    ReadPWideCharFromStream(s, text.data(), units);
    // Removes the terminating 0 that WriteToStream appended. Without this the text would grow by
    // one unit with each save and load.
    if (!text.empty()) text.pop_back();
    e.text = text;
    // The data bytes are not stored but rebuilt from the text, low byte first: the unit 0x0041
    // gives 41 00. Data of odd length therefore comes back one byte shorter.
    e.data.resize(2 * text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      e.data[2 * i] = static_cast<uint8_t>(text[i]);
      e.data[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    logFmt(TLogLevel::DEBUG, "[TReFSBlock_PMB.ReadFromStream] PartitionDataAsWideChars=%s", UTF16ToUTF8(e.text));
  }
  labelIndex = static_cast<int32_t>(readLE32(s));
  // An index from the stream must be -1, for no label, or point to an existing entry. The label
  // text is stored separately and is kept even if the index is reset.
  if (labelIndex < -1 || labelIndex >= static_cast<int32_t>(entries.size())) labelIndex = -1;
  ReadStringFromStream(s, label);
}

// The 22 covers the four record fields, 4 + 2 + 8 + 8, and the 4 after it the entry count. Each
// text is counted with its terminating 0, as it is written.
int64_t TReFSBlock_PMB::GetStreamSize() {
  int64_t size = kBaseStreamSize + 22 + 4;
  for (const auto& e : entries) size += 4 + 12 + 8 + GetPWideCharStreamSize(static_cast<uint32_t>(e.text.size() + 1));
  return size + 4 + GetStringStreamSize(label);
}

}  // namespace vantrel
