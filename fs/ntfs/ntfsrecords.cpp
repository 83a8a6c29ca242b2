/*
 * Builds file record objects from raw NTFS records found by MFT number, by disk offset or in a
 * caller's buffer, and saves and restores them for scan state. Records read here have their fixups
 * applied first; then LinkBaseRecord notes the base reference and ParseAttributes walks the
 * attributes, follows the attribute list and picks the name, data and index that the getters
 * answer from. Those picks are bare pointers into fAttributes, which owns the objects. recordBuf
 * is set only while a load runs. Loads can nest, so a per-thread depth counter both limits them
 * and gives each level its own buffer.
 */
#include "fs/ntfs/ntfsrecords.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "disk/disks.h"
#include "foundation/bytes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsindex.h"
#include "fs/ntfs/ntfsruns.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {


namespace {

constexpr int32_t kFolderFlag = 0x10000000;
// ParseAttributes adds this bit to the file name's flags when it finds a non-empty $EFS stream; it
// is the same bit as the Windows encrypted file attribute.
constexpr int32_t kEncryptedFlag = 0x4000;
// The records $MFTMirr keeps a copy of.
constexpr int64_t kMirroredRecords = 4;

// Records loaded while another record is being parsed (extension records of
// an attribute list, base records of a split attribute). Damaged records can
// name each other in a chain; this bounds how deep such loads nest.
thread_local int32_t recordLoadDepth = 0;
constexpr int32_t kMaxRecordLoadDepth = 8;

// The bytes of the record being loaded at each depth, kept from one load to
// the next: a scan loads every record of the MFT, and a fresh buffer per
// record cost more than reading it. Each is filled whole before it is used.
uint8_t* loadBuffer(uint32_t size) {
  // Callers hold a LoadDepthGuard, so the outermost load uses slot 1 and the eighth nested one
  // slot 8. A nested load therefore cannot overwrite the bytes its parent is still parsing. The
  // clamp matters because CreateFromBuffer raises the depth without checking the limit.
  thread_local std::array<std::vector<uint8_t>, kMaxRecordLoadDepth + 1> buffers;
  std::vector<uint8_t>& buffer = buffers[static_cast<size_t>(std::clamp(recordLoadDepth, 0, kMaxRecordLoadDepth))];
  // The buffer grows but does not shrink, so it can be longer than the record and hold old bytes
  // past it. Callers must go by the record size they asked for.
  if (buffer.size() < size) buffer.resize(size);
  return buffer.data();
}

// Counts one load for as long as it lives, also when an exception unwinds it; otherwise failed
// loads would use up the depth limit for the rest of the thread. A copy would count down twice for
// one count up, hence no copying.
struct LoadDepthGuard {
  LoadDepthGuard() { ++recordLoadDepth; }
  ~LoadDepthGuard() { --recordLoadDepth; }
  LoadDepthGuard(const LoadDepthGuard&) = delete;
  LoadDepthGuard& operator=(const LoadDepthGuard&) = delete;
};

constexpr std::array<std::pair<TRecStatusFlags, const char*>, 13> kStatusNames = {{
    {TRecStatus::condUnknown, "condUnknown"},
    {TRecStatus::condGood, "condGood"},
    {TRecStatus::condBad, "condBad"},
    {TRecStatus::valid, "valid"},
    {TRecStatus::allAttrBodiesInit, "allAttrBodiesInit"},
    {TRecStatus::reachableFromRoot, "reachableFromRoot"},
    {TRecStatus::isPoolRec, "isPoolRec"},
    {TRecStatus::isVirtualParent, "isVirtualParent"},
    {TRecStatus::isOrphaned, "isOrphaned"},
    {TRecStatus::hasIdxAlloc, "hasIdxAlloc"},
    {TRecStatus::hasIdxRoot, "hasIdxRoot"},
    {TRecStatus::isDir, "isDir"},
    {TRecStatus::isNameless, "isNameless"},
}};

// Compares exactly four bytes and checks no length, so p must have at least four readable bytes.
bool startsWith(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, 4) == 0; }

constexpr size_t kUsualAttributeCount = 8;

}  // namespace

// Names come out in table order, each followed by a comma, so the text ends in one, as in
// "valid,isDir,". No matching bit gives an empty string.
std::string RecStatusToStr(TRecStatusFlags flags) {
  std::string text;
  for (const auto& [bit, name] : kStatusNames)
    if (flags & bit) text += std::string(name) + ",";
  return text;
}

// ---------------------------------------------------------------------------

TMinFileRecord::TMinFileRecord(int64_t diskOffset, int64_t mftNo, const char* className)
    : TDataManagerObject(className), diskOffset(diskOffset), mftNo(mftNo) {}

// Makes a record from known values without reading the disk, and marks it valid at once. The
// number comes before the disk offset here but after it in the constructor this delegates to; both
// are 64-bit integers, so the compiler will not notice a swap.
TMinFileRecord::TMinFileRecord(bool hasIdxRoot, int64_t parentMftNo, int64_t mftNo, int64_t diskOffset,
                               bool hasIdxAlloc, bool isDir, const std::string& name)
    : TMinFileRecord(diskOffset, mftNo) {
  loadKind = lkFromValues;
  this->parentMftNo = parentMftNo;
  this->name = name;
  setStatusBit(TRecStatus::hasIdxAlloc, hasIdxAlloc);
  setStatusBit(TRecStatus::hasIdxRoot, hasIdxRoot);
  setStatusBit(TRecStatus::isDir, isDir);
  setStatusBit(TRecStatus::valid, true);
}

// Reads into a temporary, then builds the result through the values constructor. Of the stored
// status, only the folder and index bits are passed on; the valid bit is set by that constructor.
// The volume is not part of the stored fields and comes from the parameter.
std::unique_ptr<TMinFileRecord> TMinFileRecord::CreateFromStream(const TMinFileRecord_CreateParam& param) {
  TMinFileRecord read(0, 0);
  read.ReadFromStream(0, 0, *param.stream, nullptr);
  auto r = std::make_unique<TMinFileRecord>((read.status & TRecStatus::hasIdxRoot) != 0, read.parentMftNo, read.mftNo,
                                            read.diskOffset, (read.status & TRecStatus::hasIdxAlloc) != 0,
                                            (read.status & TRecStatus::isDir) != 0, read.name);
  // Makes ReadFromStream return at once for this record, so a later call neither overwrites it nor
  // moves the stream.
  r->loadKind = lkRestored;
  r->volume = param.volume;
  return r;
}

// Packs the low 32 bits of the record number above those of the parent: record 40 in folder 5
// gives 0x0000002800000005. The casts to 32 bits keep a negative parent from spreading its sign
// over the upper half.
uint64_t TMinFileRecord::GetRecordKey() {
  return (static_cast<uint64_t>(static_cast<uint32_t>(mftNo)) << 32) | static_cast<uint32_t>(GetParentMftNo());
}

// This list fixes the order and width of the stored fields for writing, reading and size counting
// alike. Changing an entry changes the layout, and state saved earlier no longer reads back
// correctly.
TScanStateFields TMinFileRecord::GetStreamFields() {
  return {{&loadKind, 2}, {&diskOffset, 8}, {&mftNo, 8}, {&parentMftNo, 8}, {&status, 2}, {&volIdx, 2}};
}

void TMinFileRecord::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  WriteFieldsToStream(*this, stream);
  WriteStringToStream(stream, name);
}

// Mirrors WriteToStream: the fields first, then the name. The kind is sign-extended from its
// stored width, so 0xFFFF comes back as -1.
void TMinFileRecord::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  if (loadKind == lkRestored) return;
  ReadFieldsFromStream(*this, stream);
  // loadKind is stored in 16 bits.
  loadKind = static_cast<int16_t>(loadKind & 0xFFFF);
  ReadStringFromStream(stream, name);
}

// Must count the same parts that WriteToStream writes, so anything added there has to be added
// here.
int64_t TMinFileRecord::GetStreamSize() { return GetFieldsStreamSize(*this) + GetStringStreamSize(name); }

// ---------------------------------------------------------------------------

TFileRecord::TFileRecord(TNTFSVolume* volume) : TMinFileRecord(0, 0, "TFileRecord") { this->volume = volume; }

TFileRecord::~TFileRecord() = default;

uint32_t TFileRecord::headerBytesInUse() const { return recordBuf && recordBufSize >= 0x20 ? Get32(recordBuf + 0x18) : 0; }

// The size the record claims for itself, or 0 without a buffer that reaches past this field (0x1C
// plus four bytes is 0x20). Loads compare it with the volume's record size before parsing, and
// ParseAttributes uses it to bound its walk.
uint32_t TFileRecord::headerBytesAllocated() const {
  return recordBuf && recordBufSize >= 0x20 ? Get32(recordBuf + 0x1C) : 0;
}

// Hands back a record object even when the volume is null, the MFT is not loaded, the nesting is
// too deep or the read fails, so callers must check validity and not just the pointer. Mode 0
// finds the record's place on disk without parsing it, which leaves it invalid. A record passed as
// reuse is cleared and becomes the result.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromMFTNo(TNTFSVolume* volume, int64_t number, int32_t mode,
                                                          std::unique_ptr<TFileRecord> reuse) {
  std::unique_ptr<TFileRecord> r = freshRecord(volume, std::move(reuse));
  r->parseMode = mode;
  r->loadKind = lkFromMftNo;
  if (!volume) return r;
  r->mftNo = number;
  r->SetValid(false);
  if (recordLoadDepth >= kMaxRecordLoadDepth) {
    r->logFmt(TLogLevel::ERROR, "Record loads nested too deep; MFTNo=%d not loaded", number);
    return r;
  }
  // Taken before the load starts, because loadBuffer chooses its slot by the depth.
  LoadDepthGuard depth;
  // Record 0 describes where the MFT lies, so it cannot be read through the MFT's runs like the
  // others and is found through the boot parameters.
  if (number == 0) {
    r->loadMFTRecord0(mode);
  } else if (volume->fMFTRecord) {
    try {
      r->loadFromMFT(number, mode);
    } catch (std::exception& e) {
      // The bytes may have been in a local buffer that the exception has already destroyed, so the
      // pointer must go before anything else uses the record.
      r->recordBuf = nullptr;
      r->logFmt(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (MFTNo %d)", std::string(e.what()),
                static_cast<const void*>(r.get()), number);
      r->reraiseException(e);
    }
  } else {
    r->logFmt(TLogLevel::ERROR, "MFT not assigned for volume \"%s\" @%d. Requested MFTNo=%d.", volume->Name,
              volume->DiskOffset, number);
  }
  return r;
}

void TFileRecord::loadMFTRecord0(int32_t mode) {
  const TNTFSParams& p = *volume->ntfsparams;
  // The $MFT's own record, else its copy in $MFTMirr (which keeps records 0
  // to 3): the copy's $DATA runs lead to the same MFT.
  const int64_t places[] = {p.MetaMftStartLcn, p.MetaMftMirrorStartLcn};
  for (size_t i = 0; i < 2 && !GetValid(); ++i) {
    // A mirror cluster of zero or below is no usable place, and one equal to the first would only
    // read the same bytes again.
    if (i == 1 && (places[1] <= 0 || places[1] == places[0])) break;
    if (i == 1)
      log(TLogLevel::WARNING, "$MFT record 0 unusable; loading it from $MFTMirr.");
    loadMFTRecord0At(places[i], mode);
  }
  if (GetValid())
    log(TLogLevel::INFO, "$MFT successfully loaded.");
  else
    log(TLogLevel::ERROR, "$MFT load error.");
}

void TFileRecord::loadMFTRecord0At(int64_t lcn, int32_t mode) {
  const TNTFSParams& p = *volume->ntfsparams;
  const uint32_t size = p.BytesPerFileRecord;
  std::vector<uint8_t> buffer(size);
  int64_t offset = 0;
  bool read = false;
  // Turns the cluster into a byte offset on the disk: cluster 786432 of 4096 bytes on a volume
  // starting at 1048576 gives 3222274048. If a step overflows or the result is negative, nothing
  // is read and the attempt fails.
  if (!__builtin_mul_overflow(lcn, static_cast<int64_t>(p.BytesPerClus), &offset) &&
      !__builtin_add_overflow(offset, volume->DiskOffset, &offset) && offset >= 0) {
    diskOffset = offset;
    volume->logFmt(TLogLevel::DEBUG, "Loading $MFT entry. Volume diskoffset=%d, MetaMftStartLcn=%d, BytesPerClus=%d => $MFT ofs=%d",
                   volume->DiskOffset, lcn, p.BytesPerClus, diskOffset);
    read = volume->readDiskBytes(diskOffset, buffer.data(), size);
  }
  // Set before the check below, since headerBytesAllocated reads through recordBuf.
  recordBuf = buffer.data();
  recordBufSize = size;
  if (read && headerBytesAllocated() == size) {
    if (ApplyFixups(buffer.data(), size)) {
      LinkBaseRecord();
      loadingMftRecord0_ = true;
      ParseAttributes(mode);
      loadingMftRecord0_ = false;
      // ParseAttributes accepts a record with any kept attribute, but $MFT is useless without its
      // $DATA, whose runs lead to the other records. Marking it invalid here makes loadMFTRecord0
      // go on to the mirror.
      if (fileName && fileName->fnName == "$MFT") SetValid(data && data->IsValid());
    } else {
      log(TLogLevel::ERROR, "NTFS file system error: $MFT fixup-usa is not valid.");
    }
  }
  recordBuf = nullptr;
  recordBufSize = 0;
}

// Reads the record as a slice of the MFT's own $DATA, so a fragmented MFT needs no special care.
// With 1024-byte records, number 42 starts at byte 43008. The caller has already made sure that
// fMFTRecord is set.
void TFileRecord::loadFromMFT(int64_t number, int32_t mode) {
  const TNTFSParams& p = *volume->ntfsparams;
  const uint32_t size = p.BytesPerFileRecord;
  TAttribute* mftData = volume->fMFTRecord->data;
  int64_t position = 0;
  const bool inRange = number >= 0 && !__builtin_mul_overflow(number, static_cast<int64_t>(size), &position);
  uint8_t* const bytes = loadBuffer(size);
  // A negative or overflowing number, or an MFT without $DATA, counts as zero bytes read and so
  // ends in the error branch below.
  const int64_t got =
      inRange && mftData ? ReadNonResidentBody(mftData, bytes, size, volume, false, false, size, position) : 0;
  if (got < size) {
    logFmt(TLogLevel::ERROR, "Error reading MFTNo=%d, MFTOfs=%d, BytesPerFileRecord=%d, BytesPerClus=%d", number,
           position, size, p.BytesPerClus);
    return;
  }
  // Records 0 to 3 have a copy in $MFTMirr, read when the MFT's own is unusable.
  if (number < kMirroredRecords && !(startsWith(bytes, "FILE") && Get32(bytes + 0x1C) == size) &&
      p.MetaMftMirrorStartLcn > 0) {
    // The mirror's cluster number comes from the boot sector: a damaged one can
    // put the offset past what 64 bits hold, and then there is no mirror to read.
    int64_t mirror = 0;
    const bool mirrorInRange =
        !__builtin_mul_overflow(static_cast<int64_t>(p.MetaMftMirrorStartLcn), static_cast<int64_t>(p.BytesPerClus),
                                &mirror) &&
        !__builtin_add_overflow(mirror, volume->DiskOffset + number * size, &mirror);
    // The mirror gets its own buffer, so if it turns out no better, the bytes from the MFT are
    // still there for the normal path below.
    std::vector<uint8_t> copy(size);
    if (mirrorInRange && volume->readDiskBytes(mirror, copy.data(), size) && startsWith(copy.data(), "FILE") &&
        Get32(copy.data() + 0x1C) == size && ApplyFixups(copy.data(), size)) {
      logFmt(TLogLevel::WARNING, "MFTNo=%d unusable; read from $MFTMirr", number);
      diskOffset = mirror;
      recordBuf = copy.data();
      recordBufSize = size;
      if (mode != 0) {
        LinkBaseRecord();
        ParseAttributes(mode);
      }
      recordBuf = nullptr;
      recordBufSize = 0;
      return;
    }
  }
  recordBuf = bytes;
  recordBufSize = size;
  if (headerBytesAllocated() == size && startsWith(bytes, "FILE")) {
    if (ApplyFixups(bytes, size)) {
      TRunPos run;
      // Translates the position in the MFT to a place on disk. With 4096-byte clusters, position
      // 43008 is cluster 10 of the MFT plus 2048 bytes; if that cluster is at LCN 100, the record
      // lies 411648 bytes into the volume. Without a real cluster the offset becomes -1, which
      // ReloadFromDisk refuses.
      if (FindRun(mftData, position / p.BytesPerClus, run) && run.lcn >= 0)
        diskOffset = run.lcn * p.BytesPerClus + volume->DiskOffset + position % p.BytesPerClus;
      else
        diskOffset = -1;
      if (mode != 0) {
        LinkBaseRecord();
        ParseAttributes(mode);
      }
    } else {
      logFmt(TLogLevel::ERROR, "MFTNo=%d has no valid fixup-usa; MFTOfs=%d", number, position);
    }
  }
  recordBuf = nullptr;
  recordBufSize = 0;
}

// Needs no loaded MFT, only the volume's parameters. The record number is not known beforehand;
// ParseAttributes takes it from the record header where the header has one. Reaching the nesting
// limit returns an unparsed record without a log entry.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromDiskOfs(TNTFSVolume* volume, int64_t diskOfs, int32_t mode) {
  auto r = std::make_unique<TFileRecord>(volume);
  r->parseMode = mode;
  r->loadKind = lkFromDiskOfs;
  if (!volume) return r;
  if (recordLoadDepth >= kMaxRecordLoadDepth) return r;
  LoadDepthGuard depth;
  try {
    r->loadFromDiskOfs(diskOfs, mode);
  } catch (std::exception& e) {
    r->recordBuf = nullptr;
    r->logFmt(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (aDiskOfs=%d)", std::string(e.what()),
              static_cast<const void*>(r.get()), diskOfs);
    r->reraiseException(e);
  }
  return r;
}

void TFileRecord::loadFromDiskOfs(int64_t offset, int32_t mode) {
  const uint32_t size = volume->ntfsparams->BytesPerFileRecord;
  // Filled whole by the read before anything looks at it.
  uint8_t* const bytes = loadBuffer(size);
  // Stored before the read, so a record that cannot be read or parsed still tells where it was
  // looked for.
  diskOffset = offset;
  if (!volume->readDiskBytes(offset, bytes, size)) return;
  recordBuf = bytes;
  recordBufSize = size;
  if (startsWith(bytes, "FILE") && headerBytesAllocated() == size) {
    if (!ApplyFixups(bytes, size)) {
      logFmt(TLogLevel::DEBUG, "Record at diskOfs=%d has broken fixups; not parsed", offset);
      recordBuf = nullptr;
      recordBufSize = 0;
      return;
    }
    LinkBaseRecord();
    ParseAttributes(mode);
  }
  recordBuf = nullptr;
  recordBufSize = 0;
}

// Brings a used record back to its starting state. Any member added to either class must be reset
// here too, or its value leaks from one file into the next when records are reused.
void TFileRecord::resetForReuse(TNTFSVolume* v) {
  // TMinFileRecord
  diskOffset = 0;
  mftNo = 0;
  parentMftNo = 0;
  name.clear();
  status = 0;
  volIdx = -1;
  volume = v;
  loadKind = 0;
  // TFileRecord
  recordBuf = nullptr;
  recordBufSize = 0;
  reserved = 0;
  // Destroys the attributes that streams, indexRoot, fileName and data point to, so all of these
  // are cleared along with it.
  fAttributes.clear();
  streams.clear();
  indexRoot = nullptr;
  fileName = nullptr;
  data = nullptr;
  attrList.reset();
  baseRef = 0;
  parseMode = 0;
  loadingMftRecord0_ = false;
}

std::unique_ptr<TFileRecord> TFileRecord::freshRecord(TNTFSVolume* volume, std::unique_ptr<TFileRecord> reuse) {
  if (!reuse) return std::make_unique<TFileRecord>(volume);
  reuse->resetForReuse(volume);
  return reuse;
}

// Parses bytes the caller already has. Neither the signature nor the fixups are handled here, so
// the caller must have applied the fixups beforehand. Null bytes give an unparsed record.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromBuffer(const uint8_t* bytes, uint32_t size, TNTFSVolume* volume,
                                                           int32_t mode, int64_t diskOfs,
                                                           std::unique_ptr<TFileRecord> reuse) {
  std::unique_ptr<TFileRecord> r = freshRecord(volume, std::move(reuse));
  r->parseMode = mode;
  r->loadKind = lkFromBuffer;
  if (!bytes) return r;
  // Counted although no limit is checked, so that records loaded during this parse take a deeper
  // buffer slot.
  LoadDepthGuard depth;
  r->recordBuf = bytes;
  r->recordBufSize = size;
  r->diskOffset = diskOfs;
  try {
    r->LinkBaseRecord();
    r->ParseAttributes(mode);
  } catch (std::exception& e) {
    r->recordBuf = nullptr;
    r->reraiseException(e);
  }
  r->recordBuf = nullptr;
  r->recordBufSize = 0;
  return r;
}

// Appends to the base fields, so the stored order is base fields, these two, then the name.
TScanStateFields TFileRecord::GetStreamFields() {
  TScanStateFields fields = TMinFileRecord::GetStreamFields();
  fields.push_back({&reserved, 4});
  fields.push_back({&parseMode, 4});
  return fields;
}

// Attributes are not stored, only how the record was found. A record loaded by number or by offset
// is read from the volume again in its old mode; any other kind gets back its stored place,
// numbers and name, without attributes.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromStream(const TMinFileRecord_CreateParam& param) {
  TFileRecord read(param.volume);
  read.ReadFromStream(0, 0, *param.stream, nullptr);
  std::unique_ptr<TFileRecord> r;
  if (read.loadKind == lkFromMftNo) {
    r = CreateFromMFTNo(param.volume, read.mftNo, read.parseMode);
  } else if (read.loadKind == lkFromDiskOfs) {
    r = CreateFromDiskOfs(param.volume, read.diskOffset, read.parseMode);
  } else {
    r = std::make_unique<TFileRecord>(param.volume);
    r->diskOffset = read.diskOffset;
    r->mftNo = read.mftNo;
    r->parentMftNo = read.parentMftNo;
    r->name = read.name;
    r->parseMode = read.parseMode;
  }
  // Set last, because the two loaders above write their own kind.
  r->loadKind = lkRestored;
  return r;
}

// Reads and checks the new bytes before touching the record, so a failed read or bad fixups leave
// the earlier attributes in place. A successful reload destroys them, and pointers taken to them
// before the call must not be used afterwards.
void TFileRecord::ReloadFromDisk(TDisk* disk, uint32_t size) {
  if (!disk || diskOffset < 0 || size < 0x30 || size > kMaxRecordSize) return;
  std::vector<uint8_t> buffer(size);
  if (!disk->read(diskOffset, size, buffer.data())) return;
  if (!ApplyFixups(buffer.data(), size)) {
    logFmt(TLogLevel::DEBUG, "Record at diskOfs=%d has broken fixups; not parsed again", diskOffset);
    return;
  }
  recordBuf = buffer.data();
  recordBufSize = size;
  try {
    LinkBaseRecord();
    ParseAttributes(parseMode);
  } catch (std::exception& e) {
    recordBuf = nullptr;
    recordBufSize = 0;
    reraiseException(e);
  }
  recordBuf = nullptr;
  recordBufSize = 0;
}

// Must run before ParseAttributes, which treats extension records differently. The reference takes
// eight bytes at 0x20, hence the minimum of 0x28; a base record has zero there.
void TFileRecord::LinkBaseRecord() {
  if (!recordBuf || recordBufSize < 0x28) return;
  baseRef = static_cast<int64_t>(Get64(recordBuf + 0x20));
}

// The first attribute with a given name wins and later ones are ignored. The list only borrows the
// pointer.
void TFileRecord::addStream(const std::string& streamName, TAttribute* attribute) {
  for (const auto& s : streams)
    if (s.first == streamName) return;
  streams.emplace_back(streamName, attribute);
}

// Returns false if there is no buffer or the mode asks for nothing. True means only that the walk
// ran; whether it kept anything is told by the valid bit.
bool TFileRecord::ParseAttributes(int32_t mode) {
  if (!recordBuf) return false;
  indexRoot = nullptr;
  fileName = nullptr;
  data = nullptr;
  if ((mode & (pmAttributes | pmCopyBodies | pmFileNameOnly)) == 0) return false;
  const int copyFlag = (mode & pmCopyBodies) ? 2 : 1;
  const bool fileNameOnly = (mode & pmFileNameOnly) != 0;
  fAttributes.clear();
  streams.clear();
  attrList.reset();
  // Only a header of 0x30 bytes or more holds the record's own number: in the
  // older header (update sequence at 0x2A, as the Linux ntfs3 driver still
  // writes) 0x2C is part of the update sequence array.
  if (recordBufSize >= 0x30 && Get16(recordBuf + 4) >= 0x30) mftNo = Get32(recordBuf + 0x2C);
  // The $MFT's bitmap, in record 0 or in one of its extension records.
  const bool mftRecord = mftNo == 0 && !IsExtension() ? true : IsExtension() && BaseMftNo() == 0;
  // Collected during the walk and applied at the end, because the file name they belong to is not
  // chosen until assignRoles has run.
  int32_t extraFileFlags = 0;
  // The smaller of the claimed size and the real buffer, so a damaged header cannot lead the walk
  // past the bytes at hand.
  const int64_t allocated = std::min<int64_t>(headerBytesAllocated(), recordBufSize);
  int64_t pos = recordBufSize >= 0x16 ? Get16(recordBuf + 0x14) : allocated;
  while (pos + 16 <= allocated) {
    const uint8_t* header = recordBuf + pos;
    const uint32_t type = Get32(header);
    const uint32_t length = Get32(header + 4);
    // Stops at the end marker or at the first header that makes no sense, keeping the attributes
    // found so far. A zero length would otherwise hold the loop at the same place forever.
    if (length == 0 || length > 0xFFFF || type == 0xFFFFFFFF || type > 511) break;
    std::unique_ptr<TAttribute> a;
    if (type == atFileName) {
      a = std::make_unique<TAttributeFilename>(header, 1, this);
    } else if (!fileNameOnly) {
      switch (type) {
        case atAttributeList:
          // Extension records hold no list of their own: one there is ignored.
          if (!attrList && !IsExtension()) {
            auto list = std::make_unique<TAttributeList>(header, volume, 2, this);
            if (list->IsValid()) attrList = std::move(list);
          }
          break;
        case atStandardInformation: a = std::make_unique<TAttribute>(header, 1, this); break;
        case atVolumeName: a = std::make_unique<TAttributeVolumeName>(header, 1, this); break;
        case atVolumeInformation: a = std::make_unique<TAttributeVOLUMEINFORMATION>(header, 1, this); break;
        case atData: a = std::make_unique<TAttributeData>(header, copyFlag, this); break;
        // Gets 2 in every mode, the value other attributes get only with pmCopyBodies: ExtendParse
        // may parse this index later, when recordBuf is gone.
        case atIndexRoot: a = std::make_unique<TAttributeIndexRoot>(header, volume, 2, this); break;
        case atIndexAllocation: a = std::make_unique<TAttributeIndexAllocation>(header, 2, this); break;
        case atBitmap:
          // The MFT's, and a folder's $I30 one (its index blocks in use).
          a = std::make_unique<TAttribute>(header, mftRecord ? copyFlag : 1, this);
          if (!mftRecord && !(a->IsResident() && a->attrName == "$I30")) a.reset();
          break;
        case atLoggedUtilityStream:
          a = std::make_unique<TAttribute>(header, copyFlag, this);
          // Only the $EFS stream marks an encrypted file. The same attribute
          // type named $TXF_DATA (transactional NTFS) sits on the root of
          // every Windows volume since Vista and on files a transaction
          // touched: taken as encryption, their data was never saved.
          if (a->IsValid() && a->GetDataSize() > 0 && a->attrName == "$EFS") extraFileFlags |= kEncryptedFlag;
          break;
        default: break;
      }
    }
    if (a && a->IsValid()) {
      // Most records hold a handful of attributes: room for them at once, not
      // grown one push at a time (the lost-files scan parses every record
      // found), and none for the empty records an MFT holds in plenty.
      if (fAttributes.capacity() == 0) fAttributes.reserve(kUsualAttributeCount);
      fAttributes.push_back(std::move(a));
    }
    // Lengths cover header and body, so they chain the attributes: one at 0x38 with length 0x60
    // puts the next at 0x98.
    pos += length;
  }
  if (attrList && !attrList->entries.empty()) {
    // Record 0 reads its extension records through the $DATA piece it holds.
    assignRoles();
    resolveAttributeList();
  }
  joinSplitAttributes();
  // Roles point into fAttributes, so they are chosen again after the steps that may change it, and
  // before the index and the flags below rely on them.
  assignRoles();
  if (indexRoot && indexRoot->IsValid()) indexRoot->ParseIndex(mode, volume);
  if (fileName) fileName->fnFileFlags |= extraFileFlags;
  SetValid(!fAttributes.empty());
  if (mode & pmCopyBodies) setStatusBit(TRecStatus::allAttrBodiesInit, true);
  return true;
}

// Works on the index already held and reads nothing from disk; the other attributes stay as first
// parsed. The new mode is remembered and is the one a later reload or restore uses.
void TFileRecord::ExtendParse(int32_t mode) {
  if (mode == parseMode) return;
  parseMode = mode;
  try {
    if (indexRoot && indexRoot->IsValid()) indexRoot->ParseIndex(mode, volume);
  } catch (std::exception& e) {
    reraiseException(e);
  }
}

// Starts from nothing each time, so it can be run again whenever the attribute list has changed.
void TFileRecord::assignRoles() {
  indexRoot = nullptr;
  fileName = nullptr;
  data = nullptr;
  streams.clear();
  for (const auto& a : fAttributes) {
    switch (a->attrType) {
      case atFileName: {
        // A Win32 (or Win32 and DOS) name wins over a DOS or POSIX one.
        auto* fn = static_cast<TAttributeFilename*>(a.get());
        // Namespace 0 is POSIX, 1 Win32, 2 DOS and 3 both Win32 and DOS. If PROGRA~1 (2) comes
        // before Program Files (1), the second replaces the first; in the other order the long
        // name stays. Among several long names, as with hard links, the first is kept.
        const bool currentShort = fileName && (fileName->fnNameSpace == 0 || fileName->fnNameSpace == 2);
        const bool newLong = fn->fnNameSpace == 1 || fn->fnNameSpace == 3;
        if (!fileName || (currentShort && newLong)) fileName = fn;
        break;
      }
      // Named $DATA attributes become streams. Of the unnamed ones, the piece with the lowest
      // starting cluster is the main data: between pieces starting at 0 and 512, the one at 0 wins
      // in either order.
      case atData:
        if (!a->attrName.empty())
          addStream(a->attrName, a.get());
        else if (!data || a->GetLowVCN() < data->GetLowVCN())
          data = a.get();
        break;
      case atIndexRoot:
        // Only a folder's name index counts; system files such as $Secure have indexes under other
        // names.
        if (!indexRoot && (a->attrName == "$I30" || a->attrName.empty()))
          indexRoot = static_cast<TAttributeIndexRoot*>(a.get());
        break;
      default: break;
    }
  }
}

bool TFileRecord::GetHasIdxRoot() { return indexRoot != nullptr; }

bool TFileRecord::GetHasIdxAlloc() { return indexRoot && indexRoot->IsLargeIndex(); }

// The mask drops the sequence number from the top 16 bits of the reference, so 0x0003000000000005
// gives 5, the root folder. A parent of 0 is also shown as the root. Without a file name, virtual
// parents and nameless records go under the root, while the root itself and the rest report 0.
int64_t TFileRecord::GetParentMftNo() {
  if (fileName) {
    const int64_t parent = fileName->fnParentRef & kMftRefMask;
    return parent == 0 ? 5 : parent;
  }
  if (mftNo == 5) return 0;
  return (status & (TRecStatus::isVirtualParent | TRecStatus::isNameless)) ? 5 : 0;
}

// Records marked as virtual parents or nameless get a made-up name from their number, such as "MFT
// 37"; others without a file name give an empty string.
std::string TFileRecord::GetName() {
  if (fileName) return fileName->fnName;
  if (status & (TRecStatus::isVirtualParent | TRecStatus::isNameless)) return Format("MFT %d", mftNo);
  return {};
}

bool TFileRecord::GetIsDir() {
  if (fileName) return (fileName->fnFileFlags & kFolderFlag) != 0;
  return (status & TRecStatus::isDir) != 0;
}

int32_t TFileRecord::GetFNFlags() { return fileName ? fileName->fnFileFlags : 0; }
int32_t TFileRecord::GetFNCreationTime() { return fileName ? fileName->fnCreationTime : 0; }
int32_t TFileRecord::GetFNModifiedTime() { return fileName ? fileName->fnModifiedTime : 0; }
int32_t TFileRecord::GetFNAccessTime() { return fileName ? fileName->fnAccessTime : 0; }

// Judges from the run list alone whether the content can still exist; no data is read. Resident
// data is good because it sits in the record itself, while non-resident data that is invalid or
// has no size is bad.
void TFileRecord::CheckDataCondition() {
  if (!volume || !data) return;
  if (data->IsResident()) {
    setStatusBit(TRecStatus::condGood, true);
    return;
  }
  if (!data->IsValid() || data->GetDataSize() <= 0) {
    setStatusBit(TRecStatus::condBad, true);
    return;
  }
  const int64_t clusters = volume->ntfsparams->CountOfClusters;
  int64_t sparse = 0;
  int64_t allocatedClusters = 0;
  for (const TNtfsRun& run : data->decodedRuns()) {
    // LCN -1 marks a sparse run. Anything else outside the volume ends the count, but the runs
    // before it still stand.
    if (run.lcn < -1 || run.lcn >= clusters) break;
    (run.lcn == -1 ? sparse : allocatedClusters) += run.length;
  }
  // With 10 sparse and 6 allocated clusters the data is good. If the very first run is out of
  // range, both sums are 0 and it is bad. Purely sparse data sets neither bit.
  if (sparse + allocatedClusters > 0) {
    if (allocatedClusters > 0) setStatusBit(TRecStatus::condGood, true);
  } else {
    setStatusBit(TRecStatus::condBad, true);
  }
}

}  // namespace vantrel
