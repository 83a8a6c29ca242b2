// The attributes of an MFT file record: the generic attribute (type, name,
// flags, resident value or run list), the few kinds decoded field by field
// ($FILE_NAME, $VOLUME_NAME, $VOLUME_INFORMATION) and the attribute list
// with which a file's attributes spread over extension records.
//
// Every attribute keeps a private copy of its body (resident value or run
// list): the raw record lives only while it is parsed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/baseobject.h"

namespace vantrel {

class TFileRecord;
class TNTFSVolume;

// Attribute type codes the reader knows.
inline constexpr uint32_t atStandardInformation = 0x10;
inline constexpr uint32_t atAttributeList = 0x20;
inline constexpr uint32_t atFileName = 0x30;
inline constexpr uint32_t atVolumeName = 0x60;
inline constexpr uint32_t atVolumeInformation = 0x70;
inline constexpr uint32_t atData = 0x80;
inline constexpr uint32_t atIndexRoot = 0x90;
inline constexpr uint32_t atIndexAllocation = 0xA0;
inline constexpr uint32_t atBitmap = 0xB0;
inline constexpr uint32_t atLoggedUtilityStream = 0x100;

// One decoded run of a run list.
struct TNtfsRun {
  int64_t vcn = 0;     // first VCN of the run
  int64_t length = 0;  // clusters
  int64_t lcn = -1;    // -1: sparse
  uint32_t posAfter = 0;  // byte position in the run list after the run
};

// The body an attribute keeps (its resident value or its run list): in the
// attribute itself up to kInline bytes, on the heap beyond. A scan parses
// every record it meets, and nearly every body ($STANDARD_INFORMATION, small
// data, run lists) is that small: one allocation less for each. Under the
// address sanitizer the unused inline bytes are poisoned, as a heap copy's
// end would be.
class TAttrBody {
 public:
  static constexpr size_t kInline = 80;
  TAttrBody();
  ~TAttrBody();
  TAttrBody(const TAttrBody&) = delete;
  TAttrBody& operator=(const TAttrBody&) = delete;

  // Takes a copy of the bytes (any it held go).
  void assign(const uint8_t* first, const uint8_t* last);
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> heap_;
  size_t size_ = 0;
  alignas(8) uint8_t inline_[kInline];
};

class TAttribute : public TBaseObject {
 public:
  // attrFlags: bits 0 and 7..15 come from the header; the others are ours.
  static constexpr int32_t afCompressed = 0x0001;
  static constexpr int32_t afResident = 0x0002;
  static constexpr int32_t afValid = 0x0004;
  static constexpr int32_t afPrivateCopy = 0x0008;
  static constexpr int32_t afAllocWalked = 0x0010;     // index root: the allocation was walked
  static constexpr int32_t afEntriesTaken = 0x0020;    // index root: its own entries were taken
  static constexpr int32_t afRunOutsideTold = 0x0040;  // a run outside the volume was told in the log
  static constexpr int32_t afEncrypted = 0x4000;
  static constexpr int32_t afSparse = 0x8000;

  // header: the attribute header inside the record that is being parsed
  // (record->recordBuf); copyFlag 2 asks for the strict body checks.
  TAttribute(const uint8_t* header, int copyFlag, TFileRecord* record, const char* className = "TAttribute")
      : TAttribute(header, copyFlag, record, className, true) {}
  ~TAttribute() override = default;

  bool IsResident() const { return (attrFlags & afResident) != 0; }
  bool IsValid() const { return (attrFlags & afValid) != 0; }
  void SetResident(bool on) { setFlag(afResident, on); }
  void SetValid(bool on) { setFlag(afValid, on); }
  bool IsCompressed() const { return (attrFlags & afCompressed) != 0; }

  const uint8_t* GetValueData() const { return hasHeader && IsResident() && hasValue ? body_.data() : nullptr; }
  const uint8_t* GetRunList() const { return hasHeader && !IsResident() && hasRuns ? body_.data() : nullptr; }
  uint32_t GetRunListSize() const { return hasRuns ? static_cast<uint32_t>(body_.size()) : 0; }
  // The copy of the resident value (empty when none was kept).
  std::span<const uint8_t> value() const { return hasValue ? body_.bytes() : std::span<const uint8_t>(); }
  // The copy of the run list, with its terminating 0 byte (empty when none was kept).
  std::span<const uint8_t> runs() const { return hasRuns ? body_.bytes() : std::span<const uint8_t>(); }
  uint16_t GetValueOfs() const { return IsResident() ? valueOfs : 0; }
  uint16_t GetRunsOfs() const { return IsResident() ? 0 : runsOfs; }
  int64_t GetDataSize() const;
  int64_t GetAllocSize() const;
  // How much of the data was ever written: bytes from there to the data size
  // read as zeros, whatever their clusters hold (a file extended ahead of its
  // writes, or cut off while written). The data size when the field is
  // missing or out of range.
  int64_t GetInitializedSize() const;
  int64_t GetLowVCN() const { return hasHeader && !IsResident() ? lowVCN : 0; }
  int64_t GetHighVCN() const { return hasHeader && !IsResident() ? highVCN : 0; }

  // The decoded runs (computed once); empty for a resident attribute.
  const std::vector<TNtfsRun>& decodedRuns() const;
  // Appends the runs of the piece that follows this one in VCN order (the
  // same attribute continued in another record); false, nothing changed,
  // when the piece does not start after this one's last VCN.
  bool JoinPiece(const TAttribute& next);

  int32_t attrFlags = 0;
  TFileRecord* record;  // not owned
  bool hasHeader = false;
  uint32_t attrType = 0;
  std::string attrName;

  // resident form
  bool hasValue = false;
  int64_t valueLen = 0;
  uint16_t valueOfs = 0;
  // non-resident form
  bool hasRuns = false;
  int32_t runsLen = 0;
  int64_t lowVCN = 0;
  int64_t highVCN = 0;
  int64_t allocatedSize = 0;
  int64_t realSize = 0;
  int64_t initializedSize = -1;  // -1: the header holds none
  uint8_t compressionUnit = 0;
  uint16_t runsOfs = 0;
  // The resident value lay inside the record and passed the checks (whether
  // or not it was copied).
  bool valueInRecord = false;

 protected:
  // keepValue false: a resident value is checked as for a copy but not
  // copied (a kind that decodes its fields while the record is parsed and
  // never reads its value again).
  TAttribute(const uint8_t* header, int copyFlag, TFileRecord* record, const char* className, bool keepValue);
  void setFlag(int32_t bit, bool on) { attrFlags = on ? (attrFlags | bit) : (attrFlags & ~bit); }
  // Bytes of the record's used part from p on (0 outside it).
  int64_t bytesLeftInRecord(const uint8_t* p) const;
  // Whether n bytes at p lie inside the record's allocated bytes.
  bool inRecord(const uint8_t* p, int64_t n) const;

 private:
  void copyResidentValue(const uint8_t* data, int copyFlag, bool keep);
  void copyRunList(const uint8_t* list, int copyFlag);

  // The resident value or the run list: an attribute has one form.
  TAttrBody body_;
  mutable bool runsDecoded_ = false;
  mutable std::vector<TNtfsRun> decoded_;
};

class TAttributeData : public TAttribute {
 public:
  TAttributeData(const uint8_t* header, int copyFlag, TFileRecord* record)
      : TAttribute(header, copyFlag, record, "TAttributeData") {}
};

// Its fields are decoded from the record; the value itself is not kept.
class TAttributeFilename : public TAttribute {
 public:
  TAttributeFilename(const uint8_t* header, int copyFlag, TFileRecord* record);

  int64_t fnParentRef = 0;
  int32_t fnCreationTime = 0;
  int32_t fnModifiedTime = 0;
  int32_t fnMftChangeTime = 0;
  int32_t fnAccessTime = 0;
  // The stored FILETIMEs the save restores: the seconds above keep neither
  // a time before 1970 or past 2106 nor the 100 ns steps.
  uint64_t fnCreationFileTime = 0;
  uint64_t fnModifiedFileTime = 0;
  uint64_t fnAccessFileTime = 0;
  int64_t fnAllocSize = 0;
  int64_t fnRealSize = 0;
  int32_t fnFileFlags = 0;
  uint8_t fnNameSpace = 0;
  std::string fnName;
};

class TAttributeVOLUMEINFORMATION : public TAttribute {
 public:
  TAttributeVOLUMEINFORMATION(const uint8_t* header, int copyFlag, TFileRecord* record);

  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint16_t volFlags = 0;
};

class TAttributeVolumeName : public TAttribute {
 public:
  TAttributeVolumeName(const uint8_t* header, int copyFlag, TFileRecord* record);

  std::string volName;
};

// One entry of an attribute list.
class TAttributeListEntry : public TBaseObject {
 public:
  TAttributeListEntry();
  ~TAttributeListEntry() override;

  bool entryValid = false;
  uint32_t entryType = 0;
  std::string entryName;
  int64_t entryLowVCN = 0;
  int64_t entryRef = 0;

  int64_t entryMftNo() const { return entryRef & 0xFFFFFFFFFFFFll; }  // the reference's MFT number
};

// The largest attribute list the reader reads.
inline constexpr int64_t kMaxAttributeListSize = 0x400000;

class TAttributeList : public TAttribute {
 public:
  TAttributeList(const uint8_t* header, TNTFSVolume* volume, int copyFlag, TFileRecord* record);

  // (Re)builds entries from the list's value.
  void ReInitAttrListStruc(TNTFSVolume* volume);

  std::vector<std::unique_ptr<TAttributeListEntry>> entries;
};

}  // namespace vantrel
