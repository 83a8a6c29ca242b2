// The persisted records of items and volumes: what a scan session stores of
// a volume and its item tree, and the checked reading back of it.
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/streamforms.h"

namespace vantrel {

namespace {

// Depth of the store walks of the current thread (restoring and writing item trees).
thread_local int gStoreDepth = 0;

struct TStoreDepth {
  explicit TStoreDepth(const char* context) {
    if (gStoreDepth >= kItemTreeMaxDepth) {
      const std::string text =
          Format("[%s] Corrupted scan resume file. Item tree deeper than %d", context, kItemTreeMaxDepth);
      LogText(TLogLevel::ERROR, text);
      throw EScanStoreError(text);
    }
    ++gStoreDepth;
  }
  ~TStoreDepth() { --gStoreDepth; }
  TStoreDepth(const TStoreDepth&) = delete;
  TStoreDepth& operator=(const TStoreDepth&) = delete;
};

// A text of the item record: int32 length, then the bytes, no filler.
void writePlainText(TStream& stream, const std::string& text) {
  writeLE32(stream, static_cast<uint32_t>(text.size()));
  stream.writeBuffer(text.data(), static_cast<int64_t>(text.size()));
}

// The int32 length before a record text; a negative one is a corrupt record.
int32_t readTextLength(TStream& stream, const char* context) {
  const auto length = static_cast<int32_t>(readLE32(stream));
  if (length < 0) {
    const std::string text = Format("[%s] Corrupted scan resume file. Text length %d", context, length);
    LogText(TLogLevel::ERROR, text);
    throw ECorruptedStreamData(text);
  }
  return length;
}

std::string readPlainText(TStream& stream, const char* context) {
  const int32_t length = readTextLength(stream, context);
  checkStreamCount(stream, static_cast<uint64_t>(length), 1, context);
  std::string text(static_cast<size_t>(length), '\0');
  stream.readBuffer(text.data(), length);
  return text;
}

// A text of the volume record: the padded form of the persisted objects,
// refusing negative lengths (which that form would read as empty).
std::string readPaddedText(TStream& stream, const char* context) {
  readTextLength(stream, context);
  stream.seek(-4, TSeekOrigin::soCurrent);
  std::string text;
  TDataManagerObject::ReadStringFromStream(stream, text);
  return text;
}

[[noreturn]] void corruptRecord(const std::string& what) {
  const std::string text = "[TVolume.ReadFromStream] Corrupted scan resume file. " + what;
  LogText(TLogLevel::ERROR, text);
  throw ECorruptedStreamData(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// TVolumeItem: persistence

void TVolumeItem::writeRecord(TStream& stream) {
  writePlainText(stream, Name);
  writeLE32(stream, static_cast<uint32_t>(fStatus & 0xFFFFFFFFu));
  writePlainText(stream, typeText);
  writeLE32(stream, static_cast<uint32_t>(indexInParent));
}

void TVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  writeRecord(stream);
}

void TVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  // All fields are read before any is set: a damaged record leaves the item as it was.
  std::string name = readPlainText(stream, "TVolumeItem.ReadFromStream");
  const uint32_t status = readLE32(stream);
  std::string type = readPlainText(stream, "TVolumeItem.ReadFromStream");
  const auto index32 = static_cast<int32_t>(readLE32(stream));
  Name = std::move(name);
  fStatus.store(status, std::memory_order_relaxed);
  typeText = std::move(type);
  indexInParent = index32;
  folderCount = -1;
}

int64_t TVolumeItem::GetStreamSize() {
  return 16 + static_cast<int64_t>(Name.size()) + static_cast<int64_t>(typeText.size());
}

void TVolumeItem::WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) {
  TStoreDepth depth("TVolumeItem.WriteChildrenToStream");
  const uint32_t n = children.count();
  for (uint32_t k = 0; k < n; ++k) {
    dataManager.EnsureSubList(list, k + 1, true, 0);
    WriteToDataManager(children.get(k), dataManager, list, k + 1);
  }
  // Records of children that are gone since an earlier write would be read back as children.
  for (uint32_t k = dataManager.GetItemCount(list); k > n + 1; --k) {
    TScanStoreEntry entry;
    dataManager.GetListEntry(list, k - 1, entry);
    if (entry.Kind == skIndex || entry.Kind == skData) dataManager.RemoveItem(list, k - 1);
  }
}

void TVolumeItem::ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {
  TStoreDepth depth("TVolumeItem.ReadChildrenFromStream");
  const uint32_t count = dataManager.GetItemCount(list);
  const TDataManagerObjectClass cls = volume ? volume->getItemClass() : &TDummyVolumeItem::CreateFromStream;
  for (uint32_t k = 1; k < count; ++k) {
    TScanStoreEntry entry;
    dataManager.GetListEntry(list, k, entry);
    if (entry.Kind != skIndex && entry.Kind != skData) continue;  // removed
    std::unique_ptr<TDataManagerObject> object = cls(volume);
    ReadFromDataManager(object, cls, volume, dataManager, list, k);
    if (!object) continue;
    auto* item = dynamic_cast<TVolumeItem*>(object.get());
    if (!item) throw EScanStoreError("[TVolumeItem.ReadChildrenFromStream] Stored child is not an item");
    (void)object.release();
    // The rest of the system (full paths, parent-chain tests) needs the parent.
    item->parent = this;
    item->indexInParent = static_cast<int32_t>(children.push(item));
  }
  sortedBy = 0;
}

bool TVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TVolumeItem*>(&other);
  if (!o) return false;
  if (Name != o->Name || fixedSize != o->fixedSize || folderCount != o->folderCount || sortedBy != o->sortedBy ||
      sortedDir != o->sortedDir || fStatus != o->fStatus || typeText != o->typeText ||
      indexInParent != o->indexInParent || children.count() != o->children.count())
    return false;
  for (uint32_t i = 0; i < children.count(); ++i) {
    const TVolumeItem* a = children.get(i);
    const TVolumeItem* b = o->children.get(i);
    if (!a || !b) {
      if (a != b) return false;
      continue;
    }
    if (!a->IsEqual(*b)) return false;
  }
  return TDataManagerObject::IsEqual(other);
}
// ---------------------------------------------------------------------------
// TVolume: persistence

void TVolume::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  writeLE64(stream, static_cast<uint64_t>(reservedValue1));
  writeLE16(stream, static_cast<uint16_t>(sortColumn));
  writeLE16(stream, static_cast<uint16_t>(sortDirection));
  writeLE64(stream, static_cast<uint64_t>(DiskOffset));
  WriteStringToStream(stream, disk ? disk->getSourceName() : std::string());
  WriteStringToStream(stream, reservedText);
  WriteStringToStream(stream, Name);
  writeLE64(stream, static_cast<uint64_t>(reservedValue2));
  writeLE32(stream, static_cast<uint32_t>(allocBlockSize));
  writeLE64(stream, flags);
  writeLE32(stream, static_cast<uint32_t>(storeRecord));
  WriteStringToStream(stream, storeName);
}

void TVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  // Read into locals and checked first: a damaged record changes nothing.
  const auto r1 = static_cast<int64_t>(readLE64(stream));
  const int32_t column = readLE16(stream);
  const int32_t direction = readLE16(stream);
  const auto offset = static_cast<int64_t>(readLE64(stream));
  (void)readPaddedText(stream, "TVolume.ReadFromStream");  // the disk's source name
  std::string rText = readPaddedText(stream, "TVolume.ReadFromStream");
  std::string name = readPaddedText(stream, "TVolume.ReadFromStream");
  const auto r2 = static_cast<int64_t>(readLE64(stream));
  const auto blockSize = static_cast<int32_t>(readLE32(stream));
  const uint64_t flagWord = readLE64(stream);
  const auto record = static_cast<int32_t>(readLE32(stream));
  std::string sName = readPaddedText(stream, "TVolume.ReadFromStream");

  if (column > 4) corruptRecord(Format("Sort column %d", column));
  if (direction > 1) corruptRecord(Format("Sort direction %d", direction));
  if (offset < 0) corruptRecord(Format("Disk offset %d", offset));
  if (blockSize <= 0) corruptRecord(Format("Allocation block size %d", blockSize));

  reservedValue1 = r1;
  sortColumn = column;
  sortDirection = direction;
  DiskOffset = offset;
  reservedText = std::move(rText);
  Name = std::move(name);
  reservedValue2 = r2;
  allocBlockSize = blockSize;
  flags = flagWord;
  storeRecord = record;
  storeName = std::move(sName);
}

int64_t TVolume::GetStreamSize() {
  return 44 + GetStringStreamSize(disk ? disk->getSourceName() : std::string()) + GetStringStreamSize(reservedText) +
         GetStringStreamSize(Name) + GetStringStreamSize(storeName);
}

bool TVolume::SetStorable(bool value) {
  storable = value;
  return true;
}

void TVolume::WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) {
  const int64_t size = rootItem_ ? rootItem_->GetStreamSize() : 255;
  dataManager.EnsureSubList(list, 1, true, size);
  WriteToDataManager(rootItem_, dataManager, list, 1);
}

void TVolume::ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {
  if (rootItem_)
    rootItem_->clearChildren();
  else
    createDefaultRootItem();
  if (!rootItem_ || dataManager.GetItemCount(list) < 2) return;
  TScanStoreEntry entry;
  dataManager.GetListEntry(list, 1, entry);
  if (entry.Size == 0) return;  // written without a root
  // The root is lent to the reader of the store and taken back however it ends.
  std::unique_ptr<TDataManagerObject> lent(rootItem_);
  struct TTakeBack {
    std::unique_ptr<TDataManagerObject>& p;
    ~TTakeBack() { (void)p.release(); }
  } takeBack{lent};
  ReadFromDataManager(lent, getItemClass(), this, dataManager, list, 1);
}

}  // namespace vantrel
