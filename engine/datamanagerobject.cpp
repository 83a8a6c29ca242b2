/*
 * Turns persisted objects into little-endian bytes and back, both inline in another record and as
 * items of a scan store. The text, block, flag and field helpers come as writer, reader and, for
 * most, size function, and these must agree byte for byte because store items are sized before
 * they are written. WriteToDataManager asks the object for its size, sets the item's entry, then
 * lets the object write itself through a TStreamLease; ReadFromDataManager takes the same path
 * back. A storable object gets a list of its own, with its bytes in item 0, and its children
 * follow once those bytes are done.
 */
#include "engine/datamanagerobject.h"

#include <algorithm>
#include <cstring>

#include "foundation/bufstream.h"
#include "foundation/bytes.h"

namespace vantrel {

// The stream is fetched from the store here and stays owned by the lease until the destructor
// moves it back, so a lease's scope decides how long the item's stream is out.
TStreamLease::TStreamLease(TCustomScanDataManager& dm, uint32_t list, uint32_t index, int64_t size)
    : dm(dm), list(list), index(index), stream(dm.GetDataBlockStream(list, index, size)) {}

TStreamLease::~TStreamLease() {
  // A destructor may run while an exception unwinds: a failing release is dropped.
  try {
    if (stream) dm.ReleaseDataBlockStream(list, index, std::move(stream));
  } catch (...) {
  }
}

// The size only sets how much memory is reserved, clamped to 0..ScanStoreMaxItemSize so that an
// odd value cannot ask for a huge block. What reaches the item is what the writer really produced,
// and an exception in the writer leaves the item's stream unwritten.
void TStreamLease::writeWhole(int64_t size, const std::function<void(TStream&)>& writer) {
  TMemoryStream bytes;
  bytes.bytes().reserve(static_cast<size_t>(std::clamp<int64_t>(size, 0, ScanStoreMaxItemSize)));
  writer(bytes);
  if (bytes.size() > 0) stream->writeBuffer(bytes.bytes().data(), bytes.size());
}

void TStreamLease::readWhole(const std::function<void(TStream&)>& reader) {
  // The length comes from the stream itself, which is why readers can open a lease with size 0.
  // This buffer must outlive the memory stream built over it, so the reader may not keep that
  // stream after it returns.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(stream->size(), 0)));
  stream->setPosition(0);
  if (!bytes.empty()) stream->readBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  TBufMemoryStream copy(bytes.data(), static_cast<int64_t>(bytes.size()));
  reader(copy);
}

// ---------------------------------------------------------------------------
// Texts

void TDataManagerObject::WriteStringToStream(TStream& stream, const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  writeLE32(stream, static_cast<uint32_t>(length));
  if (length <= 0) return;
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The padding is the remainder itself, not a rounding up to four: 5 bytes get 1 zero, 6 get 2, 7
  // get 3. The reader and GetStringStreamSize use the same sum, so stored texts stay readable only
  // if all three keep it.
  bytes.resize(bytes.size() + length % 4, 0);
  stream.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

// A zero or negative length gives an empty text and consumes nothing past the length.
void TDataManagerObject::ReadStringFromStream(TStream& stream, std::string& text) {
  const auto length = static_cast<int32_t>(readLE32(stream));
  text.clear();
  if (length <= 0) return;
  // Summed in 64 bits, since a length near the int32 maximum plus its padding would overflow. The
  // check after it comes before the allocation, so a damaged length cannot claim more memory than
  // the stream has bytes.
  const int64_t total = static_cast<int64_t>(length) + length % 4;
  checkStreamCount(stream, static_cast<uint64_t>(total), 1, "TDataManagerObject.ReadStringFromStream");
  std::vector<char> bytes(static_cast<size_t>(total));
  stream.readBuffer(bytes.data(), total);
  text.assign(bytes.data(), static_cast<size_t>(length));
}

// A text of 6 bytes takes 4 + 6 + 2 = 12 bytes; an empty one takes 4.
int64_t TDataManagerObject::GetStringStreamSize(const std::string& text) {
  const auto length = static_cast<int64_t>(text.size());
  return 4 + length + length % 4;
}

void TDataManagerObject::WriteWideStringToStream(TStream& stream, const std::u16string& text) {
  writeWideString(stream, text);
}

void TDataManagerObject::ReadWideStringFromStream(TStream& stream, std::u16string& text) {
  text = readWideString(stream);
}

int64_t TDataManagerObject::GetWideStringStreamSize(const std::u16string& text) { return wideStringStreamSize(text); }

void TDataManagerObject::WritePWideCharToStream(TStream& stream, const char16_t* buffer, uint32_t count) {
  writeLE32(stream, count);
  std::vector<uint8_t> raw(static_cast<size_t>(count) * 2);
  // Each unit is stored byte by byte in a fixed order, so the result does not depend on the
  // machine's own byte order.
  for (uint32_t i = 0; i < count; ++i) Put16(raw.data() + 2 * i, static_cast<uint16_t>(buffer[i]));
  stream.writeBuffer(raw.data(), static_cast<int64_t>(raw.size()));
}

// First half of reading a wide-character buffer: it consumes the count, and the caller then passes
// that count to ReadPWideCharFromStream. A count above the maximum is logged and raised as
// ECorruptedStreamData before any unit is read.
uint32_t TDataManagerObject::ReadPWideCharFromStream_GetLen(TStream& stream, uint32_t maximum,
                                                           const std::string& context) {
  const uint32_t count = readLE32(stream);
  if (count > maximum) {
    const std::string text =
        Format("%s Invalid DMO.ReadPWideCharFromStream_GetLen size %d expected no more than %d", context, count, maximum);
    LogText(TLogLevel::ERROR, text);
    throw ECorruptedStreamData(text);
  }
  return count;
}

// Expects the stream just past the count and a buffer with room for count units; no terminating
// zero is added.
void TDataManagerObject::ReadPWideCharFromStream(TStream& stream, char16_t* buffer, uint32_t count) {
  checkStreamCount(stream, count, 2, "TDataManagerObject.ReadPWideCharFromStream");
  std::vector<uint8_t> raw(static_cast<size_t>(count) * 2);
  stream.readBuffer(raw.data(), static_cast<int64_t>(raw.size()));
  for (uint32_t i = 0; i < count; ++i) buffer[i] = static_cast<char16_t>(Get16(raw.data() + 2 * i));
}

// ---------------------------------------------------------------------------
// Booleans, memory blocks, presence flags

void TDataManagerObject::WriteBooleanToStream(TStream& stream, bool value) { writeLE16(stream, EncodeBoolean(value)); }

// Only a stored 1 reads as true; 0, 2 or any other value reads as false.
bool TDataManagerObject::ReadBooleanFromStream(TStream& stream) { return DecodeBoolean(readLE16(stream)); }

void TDataManagerObject::WriteMemBlockToStream(TStream& stream, const std::vector<uint8_t>& block) {
  writeLE32(stream, static_cast<uint32_t>(block.size()));
  stream.writeBuffer(block.data(), static_cast<int64_t>(block.size()));
}

void TDataManagerObject::ReadMemBlockFromStream(TStream& stream, std::vector<uint8_t>& block) {
  const uint32_t size = readLE32(stream);
  if (size == 0) {
    block.clear();
    // Clearing alone keeps the capacity, so this asks for the memory of an earlier, larger block
    // to be given back.
    block.shrink_to_fit();
    return;
  }
  // Checked before the resize, so a size larger than the rest of the stream is caught while the
  // block still has its old content.
  checkStreamCount(stream, size, 1, "TDataManagerObject.ReadMemBlockFromStream");
  block.resize(size);
  stream.readBuffer(block.data(), size);
}

// The result tells the caller whether the object's own bytes must follow the flag.
bool TDataManagerObject::WriteAssignedFlag(TStream& stream, const void* object) {
  const bool present = object != nullptr;
  writeLE32(stream, present ? 1 : 0);
  return present;
}

// Any nonzero value counts as present, unlike the booleans above, where only 1 is true.
bool TDataManagerObject::ReadAssignedFlag(TStream& stream) { return readLE32(stream) != 0; }

// ---------------------------------------------------------------------------
// Child objects

void TDataManagerObject::WriteObjectToStream(TDataManagerObject* object, uint32_t list, uint32_t index,
                                             TStream& stream, TCustomScanDataManager* dataManager) {
  if (WriteAssignedFlag(stream, object)) object->WriteToStream(list, index, stream, dataManager);
}

// An object the caller already holds is reused and reads over its own state; the class and owner
// matter only when there is none. A null class is therefore an error only if the flag says an
// object follows.
void TDataManagerObject::ReadObjectFromStream(std::unique_ptr<TDataManagerObject>& object, TDataManagerObjectClass cls,
                                              TBaseObject* owner, uint32_t list, uint32_t index, TStream& stream,
                                              TCustomScanDataManager* dataManager) {
  if (!ReadAssignedFlag(stream)) {
    object.reset();
    return;
  }
  if (!object) {
    if (!cls) throw EScanStoreError("[TDataManagerObject.ReadObjectFromStream] No class to create the object");
    object = cls(owner);
  }
  object->ReadFromStream(list, index, stream, dataManager);
}

// The 4 bytes are the presence flag, which is written even for a null object.
int64_t TDataManagerObject::GetObjectStreamSize(TDataManagerObject* object) {
  return object ? 4 + object->GetStreamSize() : 4;
}

// ---------------------------------------------------------------------------
// Field lists

void TDataManagerObject::WriteFieldsToStream(TDataManagerObject& object, TStream& stream) {
  // The list has no field numbers or sizes in the stream, so the order and sizes from
  // GetStreamFields are the format itself: changing either makes earlier records unreadable.
  for (const TScanStateField& f : object.GetStreamFields()) {
    switch (f.size) {
      // A one-byte field is widened to 16 bits, the same width as a stored boolean.
      case 1: writeLE16(stream, *static_cast<const uint8_t*>(f.address)); break;
      case 2: {
        uint16_t v;
        // Copied with memcpy because the address is untyped and may belong to a field of another
        // type of the same size.
        std::memcpy(&v, f.address, 2);
        writeLE16(stream, v);
        break;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, f.address, 4);
        writeLE32(stream, v);
        break;
      }
      case 8: {
        uint64_t v;
        std::memcpy(&v, f.address, 8);
        writeLE64(stream, v);
        break;
      }
      // Other sizes go out as they lie in memory, with no byte-order conversion.
      default: stream.writeBuffer(f.address, f.size); break;
    }
  }
}

void TDataManagerObject::ReadFieldsFromStream(TDataManagerObject& object, TStream& stream) {
  const TScanStateFields fields = object.GetStreamFields();
  int64_t total = 0;
  // Must count as the writer does: fields of 1, 4 and 8 bytes need 2 + 4 + 8 = 14 bytes.
  for (const TScanStateField& f : fields) total += f.size == 1 ? 2 : f.size;
  // All or nothing: a record cut short leaves the object as it was.
  checkStreamCount(stream, static_cast<uint64_t>(total), 1, "TDataManagerObject.ReadFieldsFromStream");
  for (const TScanStateField& f : fields) {
    switch (f.size) {
      // Keeps the low byte of the 16 bits written for this field.
      case 1: *static_cast<uint8_t*>(f.address) = static_cast<uint8_t>(readLE16(stream)); break;
      case 2: {
        const uint16_t v = readLE16(stream);
        std::memcpy(f.address, &v, 2);
        break;
      }
      case 4: {
        const uint32_t v = readLE32(stream);
        std::memcpy(f.address, &v, 4);
        break;
      }
      case 8: {
        const uint64_t v = readLE64(stream);
        std::memcpy(f.address, &v, 8);
        break;
      }
      default: stream.readBuffer(f.address, f.size); break;
    }
  }
}

int64_t TDataManagerObject::GetFieldsStreamSize(TDataManagerObject& object) {
  int64_t total = 0;
  for (const TScanStateField& f : object.GetStreamFields()) total += f.size == 1 ? 2 : f.size;
  return total;
}

// The comparison is signed, so stored bytes FF FF FF FF read as -1 and pass a maximum of 10;
// ReadStringFromStream likewise takes a negative length as an empty text.
bool TDataManagerObject::CheckNextLength(TStream& stream, int32_t maximum) {
  const auto value = static_cast<int32_t>(readLE32(stream));
  stream.seek(-4, TSeekOrigin::soCurrent);
  return value <= maximum;
}

// ---------------------------------------------------------------------------
// Store items

void TDataManagerObject::WriteToDataManager(TDataManagerObject* object, TCustomScanDataManager& dataManager,
                                            uint32_t list, uint32_t index) {
  TScanStoreEntry entry;
  // The present entry is fetched first so that only its Size changes when it is set again.
  dataManager.GetListEntry(list, index, entry);
  if (!object) {
    // Size 0 is the mark for no object; ReadFromDataManager frees the caller's object when it
    // finds it.
    entry.Size = 0;
    dataManager.SetListEntry(list, index, entry);
    return;
  }
  const int64_t size = object->GetStreamSize();
  // Checked before the entry changes: an object that cannot fit one unit leaves the item as it was.
  if (size < 0 || size > ScanStoreMaxItemSize) {
    LogFmt(TLogLevel::ERROR, "[TDataManagerObject.WriteToDataManager] Object too large for one store item. Size=%d",
           size);
    throw EScanStoreError("[TDataManagerObject.WriteToDataManager] Object too large for one store item");
  }
  if (!object->IsStorable()) {
    // The entry records the size the object announced, while writeWhole stores what WriteToStream
    // produced, so GetStreamSize has to be exact.
    entry.Size = static_cast<uint32_t>(size);
    dataManager.SetListEntry(list, index, entry);
    TStreamLease lease(dataManager, list, index, size);
    lease.writeWhole(size, [&](TStream& stream) { object->WriteToStream(list, index, stream, &dataManager); });
    return;
  }
  // For a storable object this Size is just a nonzero mark that something is stored; the real byte
  // count goes into item 0 of the object's own list.
  entry.Size = 1;
  dataManager.SetListEntry(list, index, entry);
  if (dataManager.GetEntryBlock(entry) == ScanStoreNoBlock) {
    LogText(TLogLevel::ERROR, "[TDataManagerObject.WriteToDataManager] Corrupted scan resume file");
    return;
  }
  const uint32_t own = dataManager.GetItemBlock(list, index);
  dataManager.EnsureSubList(own, 0, false, size);
  // The item's entry tells how many of its bytes count, as a check of a
  // store cut short needs; its unit may be larger from an earlier save.
  TScanStoreEntry ownEntry;
  dataManager.GetListEntry(own, 0, ownEntry);
  if (ownEntry.Size != static_cast<uint32_t>(size)) {
    ownEntry.Size = static_cast<uint32_t>(size);
    dataManager.SetListEntry(own, 0, ownEntry);
  }
  {
    // The inner scope hands item 0's stream back to the store before the children are written into
    // the same list.
    TStreamLease lease(dataManager, own, 0, size);
    lease.writeWhole(size, [&](TStream& stream) { object->WriteToStream(own, 0, stream, &dataManager); });
  }
  object->WriteChildrenToStream(own, dataManager);
}

void TDataManagerObject::ReadFromDataManager(std::unique_ptr<TDataManagerObject>& object, TDataManagerObjectClass cls,
                                             TBaseObject* owner, TCustomScanDataManager& dataManager, uint32_t list,
                                             uint32_t index) {
  TScanStoreEntry entry;
  dataManager.GetListEntry(list, index, entry);
  if (entry.Size == 0) {
    object.reset();
    return;
  }
  if (!object) {
    if (!cls) throw EScanStoreError("[TDataManagerObject.ReadFromDataManager] No class to create the object");
    object = cls(owner);
  }
  // The layout is chosen by asking the object, not the entry, so an object must answer IsStorable
  // here as it did when it was written.
  if (!object->IsStorable()) {
    TStreamLease lease(dataManager, list, index, 0);
    lease.readWhole([&](TStream& stream) { object->ReadFromStream(list, index, stream, &dataManager); });
    return;
  }
  const uint32_t own = dataManager.GetItemBlock(list, index);
  {
    TStreamLease lease(dataManager, own, 0, 0);
    lease.readWhole([&](TStream& stream) { object->ReadFromStream(own, 0, stream, &dataManager); });
  }
  // Runs after the object's own bytes are read, so fields restored from item 0 can guide how the
  // children are read.
  object->ReadChildrenFromStream(own, dataManager);
}

}  // namespace vantrel
