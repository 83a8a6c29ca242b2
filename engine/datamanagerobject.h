// The base of every object that can be written into a scan store and read back
// in a later run, and the shared encodings (texts, wide texts, booleans, memory
// blocks, child objects, lists of plain fields) that give all records of a
// store one byte layout. Every number is little-endian.
//
// An object that is written inline inside another record gets list and index
// ScanStoreNoBlock and no data manager, and must not use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/scandatamanager.h"
#include "foundation/baseobject.h"
#include "foundation/stream.h"
#include "foundation/streamforms.h"

namespace vantrel {

class TDataManagerObject;

// A data stream of a store item, handed back to the store however the work ends.
struct TStreamLease {
  TCustomScanDataManager& dm;
  uint32_t list;
  uint32_t index;
  std::unique_ptr<TStream> stream;
  TStreamLease(TCustomScanDataManager& dm, uint32_t list, uint32_t index, int64_t size);
  ~TStreamLease();
  TStreamLease(const TStreamLease&) = delete;
  TStreamLease& operator=(const TStreamLease&) = delete;

  // The item written in one piece: writer fills a copy in memory (it may seek
  // back to patch a count), which then goes to the item in one write. Records
  // are written a field of a few bytes at a time, and a store file took two
  // system calls for each field. `size` is what the item is expected to take.
  void writeWhole(int64_t size, const std::function<void(TStream&)>& writer);
  // The item read in one piece and handed to reader as a stream in memory of
  // the same size.
  void readWhole(const std::function<void(TStream&)>& reader);
};

// One plain field for the field-list helpers: where it lies and how many bytes it has.
struct TScanStateField {
  void* address;
  uint16_t size;
};
using TScanStateFields = std::vector<TScanStateField>;

// The virtual constructor of a persisted class: each class offers
//   static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
// and callers name the class by passing &TClass::CreateFromStream. The owner is
// the object that will hold the new one (a volume for its items, a disk for a
// partition list).
using TDataManagerObjectClass = std::unique_ptr<TDataManagerObject> (*)(TBaseObject* owner);

class TDataManagerObject : public TBaseObject {
 public:
  ~TDataManagerObject() override = default;

  // The plain fields written by WriteFieldsToStream, in writing order.
  virtual TScanStateFields GetStreamFields() { return {}; }
  virtual void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) = 0;
  virtual void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) = 0;
  // Children of a storable object are items 1..n of its own list.
  virtual void WriteChildrenToStream(uint32_t list, TCustomScanDataManager& dataManager) {}
  virtual void ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) {}
  // Exactly the number of bytes WriteToStream writes.
  virtual int64_t GetStreamSize() = 0;
  // A storable object owns a list in the store: item 0 its own bytes, items 1..n its children.
  virtual bool IsStorable() const { return false; }
  // Whether the object is storable afterwards; the base cannot become storable.
  virtual bool SetStorable(bool value) { return false; }
  virtual bool IsEqual(const TDataManagerObject& other) const { return true; }

  // Texts: int32 length, the bytes, then (length mod 4) zero bytes.
  static void WriteStringToStream(TStream& stream, const std::string& text);
  static void ReadStringFromStream(TStream& stream, std::string& text);
  static int64_t GetStringStreamSize(const std::string& text);

  // Wide texts: int32 count of UTF-16 units, then the units.
  static void WriteWideStringToStream(TStream& stream, const std::u16string& text);
  static void ReadWideStringFromStream(TStream& stream, std::u16string& text);
  static int64_t GetWideStringStreamSize(const std::u16string& text);

  // Wide-character buffers: uint32 count, then the units.
  static void WritePWideCharToStream(TStream& stream, const char16_t* buffer, uint32_t count);
  // The count, checked against maximum (the caller's buffer) before anything else is read.
  static uint32_t ReadPWideCharFromStream_GetLen(TStream& stream, uint32_t maximum, const std::string& context);
  static void ReadPWideCharFromStream(TStream& stream, char16_t* buffer, uint32_t count);
  static int64_t GetPWideCharStreamSize(uint32_t count) { return 4 + 2 * static_cast<int64_t>(count); }

  static uint16_t EncodeBoolean(bool value) { return value ? 1 : 0; }
  static bool DecodeBoolean(uint16_t value) { return value == 1; }
  static void WriteBooleanToStream(TStream& stream, bool value);
  static bool ReadBooleanFromStream(TStream& stream);
  static int64_t GetBooleanStreamSize() { return 2; }

  // Memory blocks: uint32 size (0 for none, an empty vector), then the bytes.
  static void WriteMemBlockToStream(TStream& stream, const std::vector<uint8_t>& block);
  static void ReadMemBlockFromStream(TStream& stream, std::vector<uint8_t>& block);
  static int64_t GetMemBlockStreamSize(const std::vector<uint8_t>& block) {
    return 4 + static_cast<int64_t>(block.size());
  }

  // The presence flag of a child object: uint32 1 or 0.
  static bool WriteAssignedFlag(TStream& stream, const void* object);
  static bool ReadAssignedFlag(TStream& stream);

  static void WriteObjectToStream(TDataManagerObject* object, uint32_t list, uint32_t index, TStream& stream,
                                  TCustomScanDataManager* dataManager);
  // A flag of 0 frees the caller's object; otherwise the caller's object (or a
  // new one of the class) reads itself.
  static void ReadObjectFromStream(std::unique_ptr<TDataManagerObject>& object, TDataManagerObjectClass cls,
                                   TBaseObject* owner, uint32_t list, uint32_t index, TStream& stream,
                                   TCustomScanDataManager* dataManager);
  template <class T>
  static void ReadObjectFromStream(std::unique_ptr<T>& object, TDataManagerObjectClass cls, TBaseObject* owner,
                                   uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
    std::unique_ptr<TDataManagerObject> generic(object.release());
    ReadObjectFromStream(generic, cls, owner, list, index, stream, dataManager);
    object = adoptAs<T>(std::move(generic));
  }
  static int64_t GetObjectStreamSize(TDataManagerObject* object);

  static void WriteFieldsToStream(TDataManagerObject& object, TStream& stream);
  static void ReadFieldsFromStream(TDataManagerObject& object, TStream& stream);
  static int64_t GetFieldsStreamSize(TDataManagerObject& object);

  // Whether the next int32 of the stream is at most maximum; the position is left as it was.
  static bool CheckNextLength(TStream& stream, int32_t maximum);

  // A whole object, with its children, into the existing store item (list, index) and back.
  static void WriteToDataManager(TDataManagerObject* object, TCustomScanDataManager& dataManager, uint32_t list,
                                 uint32_t index);
  static void ReadFromDataManager(std::unique_ptr<TDataManagerObject>& object, TDataManagerObjectClass cls,
                                  TBaseObject* owner, TCustomScanDataManager& dataManager, uint32_t list,
                                  uint32_t index);
  template <class T>
  static void ReadFromDataManager(std::unique_ptr<T>& object, TDataManagerObjectClass cls, TBaseObject* owner,
                                  TCustomScanDataManager& dataManager, uint32_t list, uint32_t index) {
    std::unique_ptr<TDataManagerObject> generic(object.release());
    ReadFromDataManager(generic, cls, owner, dataManager, list, index);
    object = adoptAs<T>(std::move(generic));
  }

 protected:
  explicit TDataManagerObject(const char* className = "TDataManagerObject") : TBaseObject(className) {}

 private:
  // The object as the caller's type; one of another class is freed and raises.
  template <class T>
  static std::unique_ptr<T> adoptAs(std::unique_ptr<TDataManagerObject> object) {
    if (!object) return nullptr;
    T* typed = dynamic_cast<T*>(object.get());
    if (!typed) throw EScanStoreError("[TDataManagerObject] Stored object is not of the expected class");
    object.release();
    return std::unique_ptr<T>(typed);
  }
};

}  // namespace vantrel
