// Stream forms and store procedures of the containers that readers keep in
// their scan state: any container as one store item, arrays and vectors of
// persisted objects, hash tables, lists of named objects, partition lists and
// block-range collections. Counts are uint32, numbers little-endian; texts and
// objects use the encodings of TDataManagerObject. Every count read back is
// checked against the bytes left before anything is made for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disk/disks.h"
#include "disk/ranges.h"
#include "engine/datamanagerobject.h"
#include "engine/hashtables64.h"
#include "foundation/streamforms.h"

namespace vantrel {

using TDataManagerObjectArray = std::vector<std::unique_ptr<TDataManagerObject>>;
using TDataManagerObjectVector = std::vector<std::unique_ptr<TDataManagerObject>>;
using TIDObjectVector = std::vector<std::pair<uint64_t, std::unique_ptr<TDataManagerObject>>>;
using TStringObjectList = std::vector<std::pair<std::string, std::unique_ptr<TDataManagerObject>>>;

// ---------------------------------------------------------------------------
// Any container as the existing data item (list, index)

// present false stores an entry of size 0. The size is checked before the entry changes.
void saveToDataManagerItem(bool present, int64_t size, const std::function<void(TStream&)>& writer,
                           TCustomScanDataManager& dataManager, uint32_t list, uint32_t index);
// False (and reader not called) when the item stored no container.
bool loadFromDataManagerItem(const std::function<void(TStream&)>& reader, TCustomScanDataManager& dataManager,
                             uint32_t list, uint32_t index);

// writer(const C&, TStream&), size(const C&) -> int64_t; no container (null) stores size 0.
template <class C, class Writer, class Size>
void saveVectorToDataManager(const C* container, TCustomScanDataManager& dataManager, uint32_t list, Writer writer,
                             Size size, uint32_t index) {
  saveToDataManagerItem(
      container != nullptr, container ? static_cast<int64_t>(size(*container)) : 0,
      [&](TStream& s) { writer(*container, s); }, dataManager, list, index);
}

// reader(C&, TStream&). Size 0 frees the caller's container; otherwise one is made when there is none.
template <class C, class Reader>
void loadVectorFromDataManager(std::unique_ptr<C>& container, TCustomScanDataManager& dataManager, uint32_t list,
                               Reader reader, uint32_t index) {
  const bool present = loadFromDataManagerItem(
      [&](TStream& s) {
        if (!container) container = std::make_unique<C>();
        reader(*container, s);
      },
      dataManager, list, index);
  if (!present) container.reset();
}

void saveUInt64VectorToDataManager(const TVectorUInt64* vector, TCustomScanDataManager& dataManager, uint32_t list,
                                   uint32_t index);
void loadUInt64VectorFromDataManager(std::unique_ptr<TVectorUInt64>& vector, TCustomScanDataManager& dataManager,
                                     uint32_t list, uint32_t index);
void saveWordVectorToDataManager(const TVectorWord* vector, TCustomScanDataManager& dataManager, uint32_t list,
                                 uint32_t index);
void loadWordVectorFromDataManager(std::unique_ptr<TVectorWord>& vector, TCustomScanDataManager& dataManager,
                                   uint32_t list, uint32_t index);

// ---------------------------------------------------------------------------
// Inline forms of persisted objects (list and index -1, no data manager)

// count; each object's own bytes. Reading reuses the objects already in the
// array, frees those past the count and makes the missing ones.
void writeDataManagerObjectArray(const TDataManagerObjectArray& array, TStream& stream);
void readDataManagerObjectArray(TDataManagerObjectArray& array, TStream& stream, TDataManagerObjectClass cls,
                                TBaseObject* owner);
int64_t dataManagerObjectArrayStreamSize(const TDataManagerObjectArray& array);

// count; each object's own bytes. Reading empties the vector and makes new objects.
void writeObjectVector(const TDataManagerObjectVector& vector, TStream& stream);
void readObjectVector(TDataManagerObjectVector& vector, TStream& stream, TDataManagerObjectClass cls);
int64_t objectVectorStreamSize(const TDataManagerObjectVector& vector);

// count; per element the id (uint64) and the object's own bytes.
void writeIDObjectVector(const TIDObjectVector& vector, TStream& stream);
void readIDObjectVector(TIDObjectVector& vector, TStream& stream, TDataManagerObjectClass cls);
int64_t idObjectVectorStreamSize(const TIDObjectVector& vector);

// count; per entry the name (text form), the class number the classifier gives,
// and the object as a child object. Reading cuts names to 255 bytes.
void writeStringObjectList(const TStringObjectList& list, TStream& stream,
                           const std::function<uint32_t(TDataManagerObject*)>& classifier);
void readStringObjectList(TStringObjectList& list, TStream& stream,
                          const std::function<TDataManagerObjectClass(uint32_t)>& classOfNumber, TBaseObject* owner);
int64_t stringObjectListStreamSize(const TStringObjectList& list);

// ---------------------------------------------------------------------------
// Vectors with element callbacks: count; per element what the element writer writes

template <class E>
void writeCallbackVector(const std::vector<E>& vector, TStream& stream,
                         const std::function<void(const E&, TStream&)>& writeElement) {
  writeLE32(stream, static_cast<uint32_t>(vector.size()));
  for (const E& e : vector) writeElement(e, stream);
}

// Every element is taken to need at least one byte: a larger count is refused.
template <class E>
void readCallbackVector(std::vector<E>& vector, TStream& stream, const std::function<E(TStream&)>& readElement) {
  vector.clear();
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, 1, "readCallbackVector");
  for (uint32_t i = 0; i < n; ++i) vector.push_back(readElement(stream));
}

template <class E>
int64_t callbackVectorStreamSize(const std::vector<E>& vector, const std::function<int64_t(const E&)>& elementSize) {
  int64_t size = 4;
  for (const E& e : vector) size += elementSize(e);
  return size;
}

template <class E>
void saveCallbackVectorToDataManager(const std::vector<E>* vector, TCustomScanDataManager& dataManager, uint32_t list,
                                     uint32_t index, const std::function<void(const E&, TStream&)>& writeElement,
                                     const std::function<int64_t(const E&)>& elementSize) {
  saveToDataManagerItem(
      vector != nullptr, vector ? callbackVectorStreamSize(*vector, elementSize) : 0,
      [&](TStream& s) { writeCallbackVector(*vector, s, writeElement); }, dataManager, list, index);
}

template <class E>
void loadCallbackVectorFromDataManager(std::unique_ptr<std::vector<E>>& vector, TCustomScanDataManager& dataManager,
                                       uint32_t list, uint32_t index, const std::function<E(TStream&)>& readElement) {
  loadVectorFromDataManager(
      vector, dataManager, list, [&](std::vector<E>& v, TStream& s) { readCallbackVector(v, s, readElement); }, index);
}

// ---------------------------------------------------------------------------
// Hash tables

// Multi-value table of 64-bit keys to persisted objects: count; per entry, in
// table order, the key (uint64) and the object's own bytes. Reading clears the
// table (freeing its objects when it owns them) and adds new objects; the table
// should own them.
void writeObjectHashTable(const THashTable64& table, TStream& stream);
void readObjectHashTable(THashTable64& table, TStream& stream, TDataManagerObjectClass cls);
int64_t objectHashTableStreamSize(const THashTable64& table);
void saveObjectHashTableToDataManager(const THashTable64* table, TCustomScanDataManager& dataManager, uint32_t list,
                                      uint32_t index);
void loadObjectHashTableFromDataManager(THashTable64& table, TCustomScanDataManager& dataManager, uint32_t list,
                                        uint32_t index, TDataManagerObjectClass cls);

// A table of 64-bit keys to 32-bit values (or objects): uint32 1 (0 alone for no
// table); count; per entry the key and the value, written by the value writer or
// as a uint64. Reading a 0 leaves the table as it is.
using TValueWriter = std::function<void(void* value, TStream& stream)>;
using TValueReader = std::function<void*(TStream& stream)>;
using TValueSize = std::function<int64_t(void* value)>;
void writeValueHashTable(const THashTable64* table, TStream& stream, const TValueWriter& writeValue = nullptr);
void readValueHashTable(THashTable64& table, TStream& stream, const TValueReader& readValue = nullptr);
int64_t valueHashTableStreamSize(const THashTable64* table, const TValueSize& valueSize = nullptr);
void saveValueHashTableToDataManager(const THashTable64* table, TCustomScanDataManager& dataManager, uint32_t list,
                                     uint32_t index, const TValueWriter& writeValue = nullptr,
                                     const TValueSize& valueSize = nullptr);
void loadValueHashTableFromDataManager(THashTable64& table, TCustomScanDataManager& dataManager, uint32_t list,
                                       uint32_t index, const TValueReader& readValue = nullptr);

// ---------------------------------------------------------------------------
// Vectors of persisted objects as a sub-list: the item (list, index) is a list
// whose item k is the k-th object, each stored as a storable object when it can become one.

void saveObjectVectorToDataManager(const TDataManagerObjectVector& vector, TCustomScanDataManager& dataManager,
                                   uint32_t list, uint32_t index);
// Items that stored no object are skipped.
void loadObjectVectorFromDataManager(TDataManagerObjectVector& vector, TCustomScanDataManager& dataManager,
                                     uint32_t list, TBaseObject* owner, TDataManagerObjectClass cls, uint32_t index);

// ---------------------------------------------------------------------------
// Block-range collections: the collection's own stream form in the item; size 0 for none.

void saveRangeCollectionToDataManager(const TRangeCollection* collection, TCustomScanDataManager& dataManager,
                                      uint32_t list, uint32_t index,
                                      const std::function<uint32_t(void*)>& dataToId);
// Nothing happens without a collection; an item stored without one empties it.
void loadRangeCollectionFromDataManager(TRangeCollection* collection, TCustomScanDataManager& dataManager,
                                        uint32_t list, uint32_t index,
                                        const std::function<void*(uint32_t)>& idToData);
int64_t rangeCollectionStreamSize(const TRangeCollection* collection);

// ---------------------------------------------------------------------------
// The partitions a reader found on a disk.

class TPartitionList_With_Streamer : public TDataManagerObject {
 public:
  // owner: the parent disk of the partitions read back (may be null).
  explicit TPartitionList_With_Streamer(TDisk* owner = nullptr);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  // Replaces the vector's content with new partitions of the owner; the list does
  // not own them: whoever takes them frees them.
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  TDisk* owner;
  std::vector<TPartition*> partitions;
};

}  // namespace vantrel
