/*
 * Turns containers of objects, plain values, ranges and partitions into bytes and back, and moves
 * them in and out of scan store items. To save an item, its length is computed first, recorded in
 * the list entry and then filled by a writer; loading reads the entry and runs the matching
 * reader. A size function, its writer and its reader therefore describe one layout and have to be
 * changed together. Counts read from a stream are checked against a minimum record size before
 * entries are made. Object vectors can also be stored as a sub-list with one item per object.
 */
#include "engine/containerstreams.h"

#include <stdexcept>

namespace vantrel {

namespace {

// Each inline object takes at least one byte of its record.
constexpr uint64_t MinObjectBytes = 1;

// The detail goes to the log only; the exception carries just the context. Since this never
// returns, callers can use it as the failing branch of a check and go on with sound values.
[[noreturn]] void corrupted(const char* context, const std::string& detail) {
  LogFmt(TLogLevel::ERROR, "[%s] Corrupted scan resume file. %s", context, detail);
  throw ECorruptedStreamData(Format("[%s] Corrupted scan resume file", context));
}

// A null element is reported as a store error and not as corrupted data, because it is met while
// sizing or writing a container in memory, not while reading a file.
void requireObject(const TDataManagerObject* object, const char* context) {
  if (!object) throw EScanStoreError(Format("[%s] An element holds no object", context));
}

// Keys are written as unsigned 64-bit numbers but the tables use signed ones. A stored
// 0x8000000000000000 would turn into a negative key, so anything above INT64_MAX is treated as
// corruption.
int64_t checkedKey(uint64_t key, const char* context) {
  if (key > static_cast<uint64_t>(INT64_MAX)) corrupted(context, Format("Key=%u", key));
  return static_cast<int64_t>(key);
}

// The count of a hash table is patched once the entries are written.
void patchCount(TStream& stream, int64_t countAt, uint32_t count) {
  // The end is remembered and restored, so whatever is written next follows the entries and does
  // not overwrite the first of them. The stream has to allow moving back.
  const int64_t end = stream.position();
  stream.setPosition(countAt);
  writeLE32(stream, count);
  stream.setPosition(end);
}

}  // namespace

// ---------------------------------------------------------------------------
// Store items

void saveToDataManagerItem(bool present, int64_t size, const std::function<void(TStream&)>& writer,
                           TCustomScanDataManager& dataManager, uint32_t list, uint32_t index) {
  // Checked before the entry is touched, so a refused container leaves the stored item as it was.
  // It also keeps the cast of the size to 32 bits below from losing anything.
  if (present && (size < 0 || size > ScanStoreMaxItemSize)) {
    LogFmt(TLogLevel::ERROR, "[saveVectorToDataManager] Container too large for one store item. Size=%d", size);
    throw EScanStoreError("[saveVectorToDataManager] Container too large for one store item");
  }
  // The entry is read, changed and written back so that its other fields survive. A Size of 0
  // stands for an absent container; the tables and range collections sized in this code take at
  // least 4 bytes when present, so the two cannot be confused.
  TScanStoreEntry entry;
  dataManager.GetListEntry(list, index, entry);
  entry.Size = present ? static_cast<uint32_t>(size) : 0;
  dataManager.SetListEntry(list, index, entry);
  if (!present) return;
  TStreamLease lease(dataManager, list, index, size);
  lease.writeWhole(size, writer);
}

bool loadFromDataManagerItem(const std::function<void(TStream&)>& reader, TCustomScanDataManager& dataManager,
                             uint32_t list, uint32_t index) {
  TScanStoreEntry entry;
  dataManager.GetListEntry(list, index, entry);
  // For an absent container the reader is not run at all, so the caller's object keeps its present
  // content unless the caller acts on the false result.
  if (entry.Size == 0) return false;
  TStreamLease lease(dataManager, list, index, 0);
  lease.readWhole(reader);
  return true;
}

void saveUInt64VectorToDataManager(const TVectorUInt64* vector, TCustomScanDataManager& dataManager, uint32_t list,
                                   uint32_t index) {
  saveVectorToDataManager(vector, dataManager, list, writeUInt64Vector, uint64VectorStreamSize, index);
}

void loadUInt64VectorFromDataManager(std::unique_ptr<TVectorUInt64>& vector, TCustomScanDataManager& dataManager,
                                     uint32_t list, uint32_t index) {
  loadVectorFromDataManager(vector, dataManager, list, readUInt64Vector, index);
}

void saveWordVectorToDataManager(const TVectorWord* vector, TCustomScanDataManager& dataManager, uint32_t list,
                                 uint32_t index) {
  saveVectorToDataManager(vector, dataManager, list, writeWordVector, wordVectorStreamSize, index);
}

void loadWordVectorFromDataManager(std::unique_ptr<TVectorWord>& vector, TCustomScanDataManager& dataManager,
                                   uint32_t list, uint32_t index) {
  loadVectorFromDataManager(vector, dataManager, list, readWordVector, index);
}

// ---------------------------------------------------------------------------
// Inline object forms

void writeDataManagerObjectArray(const TDataManagerObjectArray& array, TStream& stream) {
  writeObjectVector(array, stream);
}

void readDataManagerObjectArray(TDataManagerObjectArray& array, TStream& stream, TDataManagerObjectClass cls,
                                TBaseObject* owner) {
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, MinObjectBytes, "readDataManagerObjectArray");
  // Objects already in the array are kept and read into in place, so pointers to them stay good;
  // only those beyond the stored count are destroyed. With 5 objects and a stored count of 3, the
  // last two go.
  if (array.size() > n) array.resize(n);
  // Objects are made as they are read, so a damaged record costs no more than it holds.
  for (uint32_t i = 0; i < n; ++i) {
    if (i == array.size()) array.emplace_back();
    // The class is needed only for empty slots: an array that already holds enough objects can be
    // read without one.
    if (!array[i]) {
      if (!cls) throw EScanStoreError("[readDataManagerObjectArray] No class to create the objects");
      array[i] = cls(owner);
    }
    array[i]->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
}

int64_t dataManagerObjectArrayStreamSize(const TDataManagerObjectArray& array) { return objectVectorStreamSize(array); }

void writeObjectVector(const TDataManagerObjectVector& vector, TStream& stream) {
  writeLE32(stream, static_cast<uint32_t>(vector.size()));
  for (const auto& o : vector) {
    // The count is already in the stream when a null element is found here, so the stream is left
    // incomplete and must not be used after the exception.
    requireObject(o.get(), "writeObjectVector");
    o->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
}

void readObjectVector(TDataManagerObjectVector& vector, TStream& stream, TDataManagerObjectClass cls) {
  // Unlike readDataManagerObjectArray, this drops the old objects and makes new ones without an
  // owner. If a record fails to read, the vector holds the objects read before it.
  vector.clear();
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, MinObjectBytes, "readObjectVector");
  if (n > 0 && !cls) throw EScanStoreError("[readObjectVector] No class to create the objects");
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<TDataManagerObject> o = cls(nullptr);
    o->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    vector.push_back(std::move(o));
  }
}

int64_t objectVectorStreamSize(const TDataManagerObjectVector& vector) {
  // The 4 bytes are the count that writeObjectVector puts first; the objects follow it without any
  // separators or lengths of their own.
  int64_t size = 4;
  for (const auto& o : vector) {
    requireObject(o.get(), "objectVectorStreamSize");
    size += o->GetStreamSize();
  }
  return size;
}

void writeIDObjectVector(const TIDObjectVector& vector, TStream& stream) {
  writeLE32(stream, static_cast<uint32_t>(vector.size()));
  for (const auto& [id, o] : vector) {
    requireObject(o.get(), "writeIDObjectVector");
    writeLE64(stream, id);
    o->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
}

void readIDObjectVector(TIDObjectVector& vector, TStream& stream, TDataManagerObjectClass cls) {
  vector.clear();
  const uint32_t n = readLE32(stream);
  // The 8 bytes are the id alone, a lower bound for one pair.
  checkStreamCount(stream, n, 8, "readIDObjectVector");
  if (n > 0 && !cls) throw EScanStoreError("[readIDObjectVector] No class to create the objects");
  for (uint32_t i = 0; i < n; ++i) {
    // Ids stay unsigned here, so the full 64-bit range is accepted, in contrast to the keys of the
    // hash tables, which go through checkedKey.
    const uint64_t id = readLE64(stream);
    std::unique_ptr<TDataManagerObject> o = cls(nullptr);
    o->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    vector.emplace_back(id, std::move(o));
  }
}

int64_t idObjectVectorStreamSize(const TIDObjectVector& vector) {
  int64_t size = 4;
  for (const auto& [id, o] : vector) {
    requireObject(o.get(), "idObjectVectorStreamSize");
    size += 8 + o->GetStreamSize();
  }
  return size;
}

void writeStringObjectList(const TStringObjectList& list, TStream& stream,
                           const std::function<uint32_t(TDataManagerObject*)>& classifier) {
  writeLE32(stream, static_cast<uint32_t>(list.size()));
  for (const auto& [name, o] : list) {
    TDataManagerObject::WriteStringToStream(stream, name);
    // Null objects are allowed in this list, so the classifier may be called with null and has to
    // return a number for it. WriteObjectToStream then records whether an object follows.
    writeLE32(stream, classifier(o.get()));
    TDataManagerObject::WriteObjectToStream(o.get(), ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  }
}

void readStringObjectList(TStringObjectList& list, TStream& stream,
                          const std::function<TDataManagerObjectClass(uint32_t)>& classOfNumber, TBaseObject* owner) {
  list.clear();
  const uint32_t n = readLE32(stream);
  // A name (4 bytes at least), a class number and a presence flag.
  checkStreamCount(stream, n, 12, "readStringObjectList");
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    TDataManagerObject::ReadStringFromStream(stream, name);
    const uint32_t number = readLE32(stream);
    const TDataManagerObjectClass cls = classOfNumber(number);
    std::unique_ptr<TDataManagerObject> o;
    // The presence flag is looked at before it is read: a class number without a class is
    // corruption only when an object really follows. An entry without an object may carry any
    // number.
    if (!TDataManagerObject::CheckNextLength(stream, 0) && !cls)
      corrupted("readStringObjectList", Format("Unknown class number %u", number));
    TDataManagerObject::ReadObjectFromStream(o, cls, owner, ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    // Cut only after the whole name was read, so the stream position stays right for the next
    // entry: a name of 300 bytes keeps its first 255.
    if (name.size() > 255) name.resize(255);
    list.emplace_back(std::move(name), std::move(o));
  }
}

int64_t stringObjectListStreamSize(const TStringObjectList& list) {
  int64_t size = 4;
  for (const auto& [name, o] : list)
    size += TDataManagerObject::GetStringStreamSize(name) + 4 + TDataManagerObject::GetObjectStreamSize(o.get());
  return size;
}

// ---------------------------------------------------------------------------
// Hash tables

void writeObjectHashTable(const THashTable64& table, TStream& stream) {
  auto& t = const_cast<THashTable64&>(table);  // iteration moves the cursor only
  // The table has a single built-in cursor. It is put back after the walk so that a caller in the
  // middle of its own iteration can go on from the same entry.
  const int64_t saved = t.cursor();
  const int64_t countAt = stream.position();
  // A placeholder, overwritten by patchCount with the number of entries actually written.
  writeLE32(stream, 0);
  uint32_t count = 0;
  int64_t key = 0;
  // The walk ends at the first null value, so a table written this way must hold an object under
  // every key.
  for (void* v = t.first(key); v; v = t.next(key)) {
    writeLE64(stream, static_cast<uint64_t>(key));
    static_cast<TDataManagerObject*>(v)->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    ++count;
  }
  t.setCursor(saved);
  patchCount(stream, countAt, count);
}

void readObjectHashTable(THashTable64& table, TStream& stream, TDataManagerObjectClass cls) {
  // Old values are destroyed only if the table owns them; otherwise the table just forgets them,
  // and freeing them remains the business of whoever does own them.
  if (table.ownsValues())
    table.freeAll();
  else
    table.clear();
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, 8, "readObjectHashTable");
  if (n > 0 && !cls) throw EScanStoreError("[readObjectHashTable] No class to create the objects");
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t key = checkedKey(readLE64(stream), "readObjectHashTable");
    std::unique_ptr<TDataManagerObject> o = cls(nullptr);
    o->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    // The table stores a bare pointer. Until this call the unique_ptr frees the object if reading
    // fails; afterwards its life depends on whether the table owns its values.
    table.add(o.release(), key);
  }
}

int64_t objectHashTableStreamSize(const THashTable64& table) {
  auto& t = const_cast<THashTable64&>(table);
  const int64_t saved = t.cursor();
  int64_t size = 4;
  int64_t key = 0;
  // Has to stop at the same entry as writeObjectHashTable, which is why it uses the same loop;
  // each entry counts 8 bytes of key plus the object.
  for (void* v = t.first(key); v; v = t.next(key)) size += 8 + static_cast<TDataManagerObject*>(v)->GetStreamSize();
  t.setCursor(saved);
  return size;
}

void saveObjectHashTableToDataManager(const THashTable64* table, TCustomScanDataManager& dataManager, uint32_t list,
                                      uint32_t index) {
  saveVectorToDataManager(table, dataManager, list, writeObjectHashTable, objectHashTableStreamSize, index);
}

void loadObjectHashTableFromDataManager(THashTable64& table, TCustomScanDataManager& dataManager, uint32_t list,
                                        uint32_t index, TDataManagerObjectClass cls) {
  // The result is ignored: when the item is empty the table is not cleared and keeps what it held
  // before the call.
  loadFromDataManagerItem([&](TStream& s) { readObjectHashTable(table, s, cls); }, dataManager, list, index);
}

void writeValueHashTable(const THashTable64* table, TStream& stream, const TValueWriter& writeValue) {
  // An absent table is just the flag 0, in 4 bytes. A present but empty one is the flag 1 and a
  // count of 0, in 8 bytes, so the reader can tell them apart.
  if (!table) {
    writeLE32(stream, 0);
    return;
  }
  writeLE32(stream, 1);
  auto& t = const_cast<THashTable64&>(*table);
  const int64_t saved = t.cursor();
  const int64_t countAt = stream.position();
  writeLE32(stream, 0);
  uint32_t count = 0;
  int64_t key = 0;
  // Runs on the cursor and not on the returned value, because a plain value may be 0 and would
  // look like the end of the table. The end is reached when the cursor arrives at the capacity.
  for (t.first(key); t.cursor() < t.capacity(); t.next(key)) {
    int64_t k = 0;
    void* v = t.currentEntry(k);
    writeLE64(stream, static_cast<uint64_t>(k));
    if (writeValue)
      writeValue(v, stream);
    else
      writeLE64(stream, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
    ++count;
  }
  t.setCursor(saved);
  patchCount(stream, countAt, count);
}

void readValueHashTable(THashTable64& table, TStream& stream, const TValueReader& readValue) {
  // The flag for an absent table: the caller's table is left untouched, not emptied.
  if (readLE32(stream) == 0) return;
  table.clear();
  const uint32_t n = readLE32(stream);
  // An entry is at least its 8-byte key; without a reader the value is a plain 8-byte number,
  // which makes 16.
  checkStreamCount(stream, n, readValue ? 8 : 16, "readValueHashTable");
  // Room is made only after the count was checked, so a damaged count cannot ask for a huge table.
  table.ensureCapacity(n);
  for (uint32_t i = 0; i < n; ++i) {
    const int64_t key = checkedKey(readLE64(stream), "readValueHashTable");
    // Without a reader only the low 32 bits are kept, so plain values have to fit in them:
    // 0x100000005 would come back as 5.
    void* value = readValue ? readValue(stream)
                            : reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(readLE64(stream))));
    table.add(value, key);
  }
}

int64_t valueHashTableStreamSize(const THashTable64* table, const TValueSize& valueSize) {
  if (!table) return 4;
  auto& t = const_cast<THashTable64&>(*table);
  const int64_t saved = t.cursor();
  // Flag and count, 4 bytes each. Three plain entries then add 16 bytes apiece, 56 in all. A
  // valueSize given here has to agree with the writeValue used for the same table.
  int64_t size = 8;
  int64_t key = 0;
  for (t.first(key); t.cursor() < t.capacity(); t.next(key)) {
    int64_t k = 0;
    size += 8 + (valueSize ? valueSize(t.currentEntry(k)) : 8);
  }
  t.setCursor(saved);
  return size;
}

void saveValueHashTableToDataManager(const THashTable64* table, TCustomScanDataManager& dataManager, uint32_t list,
                                     uint32_t index, const TValueWriter& writeValue, const TValueSize& valueSize) {
  // An absent table is still an item: its flag says so.
  saveToDataManagerItem(
      true, valueHashTableStreamSize(table, valueSize), [&](TStream& s) { writeValueHashTable(table, s, writeValue); },
      dataManager, list, index);
}

void loadValueHashTableFromDataManager(THashTable64& table, TCustomScanDataManager& dataManager, uint32_t list,
                                       uint32_t index, const TValueReader& readValue) {
  loadFromDataManagerItem([&](TStream& s) { readValueHashTable(table, s, readValue); }, dataManager, list, index);
}

// ---------------------------------------------------------------------------
// Object vectors as sub-lists

void saveObjectVectorToDataManager(const TDataManagerObjectVector& vector, TCustomScanDataManager& dataManager,
                                   uint32_t list, uint32_t index) {
  // All elements are checked before the old sub-list is cleared, so a null element leaves the
  // stored objects in place.
  for (const auto& o : vector) requireObject(o.get(), "saveObjectVectorToDataManager");
  const uint32_t sub = dataManager.GetItemBlock(list, index);
  // Without this the new items would be added behind those of the previous save, and loading would
  // return both.
  dataManager.ClearList(sub);
  for (const auto& o : vector) {
    const uint32_t k = dataManager.CreateList(sub, 0, 0, "");
    o->SetStorable(true);
    TDataManagerObject::WriteToDataManager(o.get(), dataManager, sub, k);
  }
}

void loadObjectVectorFromDataManager(TDataManagerObjectVector& vector, TCustomScanDataManager& dataManager,
                                     uint32_t list, TBaseObject* owner, TDataManagerObjectClass cls, uint32_t index) {
  vector.clear();
  const uint32_t sub = dataManager.GetItemBlock(list, index);
  const uint32_t n = dataManager.GetItemCount(sub);
  if (n > 0 && !cls) throw EScanStoreError("[loadObjectVectorFromDataManager] No class to create the objects");
  for (uint32_t i = 0; i < n; ++i) {
    std::unique_ptr<TDataManagerObject> o = cls(owner);
    o->SetStorable(true);
    TDataManagerObject::ReadFromDataManager(o, cls, owner, dataManager, sub, i);
    // An item that yields no object is skipped, so the vector can be shorter than the sub-list and
    // positions may shift: 5 items with the second one empty give 4 objects, the third item at
    // index 1.
    if (o) vector.push_back(std::move(o));
  }
}

// ---------------------------------------------------------------------------
// Range collections

int64_t rangeCollectionStreamSize(const TRangeCollection* collection) {
  // Sized by the capacity, not by the number of ranges in use: a capacity of 10 takes 12 + 240 =
  // 252 bytes. Null gives 0, the size of an absent item.
  return collection ? 12 + 24 * static_cast<int64_t>(collection->getCapacity()) : 0;
}

void saveRangeCollectionToDataManager(const TRangeCollection* collection, TCustomScanDataManager& dataManager,
                                      uint32_t list, uint32_t index,
                                      const std::function<uint32_t(void*)>& dataToId) {
  // The writer uses the collection without a test; that holds because saveToDataManagerItem does
  // not run the writer when told the container is absent.
  saveToDataManagerItem(
      collection != nullptr, rangeCollectionStreamSize(collection),
      [&](TStream& s) { collection->saveToStream(s, dataToId); }, dataManager, list, index);
}

void loadRangeCollectionFromDataManager(TRangeCollection* collection, TCustomScanDataManager& dataManager,
                                        uint32_t list, uint32_t index,
                                        const std::function<void*(uint32_t)>& idToData) {
  if (!collection) return;
  // An item stored without a collection holds nothing to read: the collection is left empty.
  if (!loadFromDataManagerItem([&](TStream& s) { collection->loadFromStream(s, idToData); }, dataManager, list, index))
    collection->clear();
}

// ---------------------------------------------------------------------------
// Partition lists

TPartitionList_With_Streamer::TPartitionList_With_Streamer(TDisk* owner)
    : TDataManagerObject("TPartitionList_With_Streamer"), owner(owner) {
  partitions.reserve(1);
}

std::unique_ptr<TDataManagerObject> TPartitionList_With_Streamer::CreateFromStream(TBaseObject* owner) {
  // An owner that is not a TDisk, or is null, gives a list with a null owner, and the partitions
  // read later are made with that same owner.
  return std::make_unique<TPartitionList_With_Streamer>(dynamic_cast<TDisk*>(owner));
}

void TPartitionList_With_Streamer::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  writeLE32(stream, static_cast<uint32_t>(partitions.size()));
  for (TPartition* p : partitions) {
    WriteStringToStream(stream, p->getName());
    writeLE64(stream, static_cast<uint64_t>(p->firstBlock));
    writeLE64(stream, static_cast<uint64_t>(p->lastBlock));
  }
}

void TPartitionList_With_Streamer::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  const uint32_t n = readLE32(stream);
  // The smallest record is a 4-byte empty name and two 8-byte block numbers.
  checkStreamCount(stream, n, 20, "TPartitionList_With_Streamer.ReadFromStream");
  // All or nothing: partitions are handed over only once every record was sound.
  std::vector<std::unique_ptr<TPartition>> read;
  for (uint32_t i = 0; i < n; ++i) {
    std::string name;
    ReadStringFromStream(stream, name);
    const uint64_t first = readLE64(stream);
    const uint64_t last = readLE64(stream);
    // Both numbers must fit a signed 64-bit value, and the last block may equal the first but not
    // precede it: 2048 and 2048 pass, 2048 and 2047 do not.
    if (first > static_cast<uint64_t>(INT64_MAX) || last > static_cast<uint64_t>(INT64_MAX) || last < first)
      corrupted("TPartitionList_With_Streamer.ReadFromStream", Format("firstBlock=%u lastBlock=%u", first, last));
    read.push_back(std::make_unique<TPartition>(name, owner, static_cast<int64_t>(first), static_cast<int64_t>(last)));
  }
  // Nothing above has touched the list, so a corrupted record leaves it as it was, and the local
  // unique_ptrs free the partitions already read. From here on the list holds bare pointers to the
  // new ones.
  partitions.clear();
  for (auto& p : read) partitions.push_back(p.release());
}

int64_t TPartitionList_With_Streamer::GetStreamSize() {
  int64_t size = 4;
  // The 16 bytes are the first and last block numbers; the rest is the name in its stream form.
  for (TPartition* p : partitions) size += GetStringStreamSize(p->getName()) + 16;
  return size;
}

}  // namespace vantrel
