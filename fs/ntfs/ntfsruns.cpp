#include "fs/ntfs/ntfsruns.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disks.h"
#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"

namespace vantrel {

namespace {

// A cluster's worth of memory for the partial clusters of one read, taken
// from this thread's spares and given back when the read is done: a read
// may load records that read clusters too, so each read holds its own, and
// a save of many small files does not ask the heap for one per file.
class TClusterBuffer {
 public:
  explicit TClusterBuffer(int64_t size) {
    if (!spares().empty()) {
      buffer_ = std::move(spares().back());
      spares().pop_back();
    }
    buffer_.resize(static_cast<size_t>(size));
  }
  ~TClusterBuffer() {
    if (spares().size() < kKeptSpares) spares().push_back(std::move(buffer_));
  }
  TClusterBuffer(const TClusterBuffer&) = delete;
  TClusterBuffer& operator=(const TClusterBuffer&) = delete;

  uint8_t* data() { return buffer_.data(); }
  // What a read of got bytes left of the cluster is zeros, as in a fresh buffer.
  void clearAfter(int64_t got) {
    const auto from = static_cast<size_t>(std::clamp<int64_t>(got, 0, static_cast<int64_t>(buffer_.size())));
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(from), buffer_.end(), 0);
  }

 private:
  static constexpr size_t kKeptSpares = 8;
  static std::vector<std::vector<uint8_t>>& spares() {
    thread_local std::vector<std::vector<uint8_t>> kept;
    return kept;
  }
  std::vector<uint8_t> buffer_;
};

uint32_t bytesPerClusOf(const TNTFSVolume* volume) {
  return volume && volume->ntfsparams ? volume->ntfsparams->BytesPerClus : 4096;
}

// Records below 16 are the file system's own ($MFT, $Bitmap, $Secure, ...).
constexpr int64_t kFirstUserRecordNo = 16;

// The contents of a user's file: a save or a viewer passes over them once, so
// they take no cache line from the records and indexes the reader comes back to.
bool isUserFileData(const TAttribute* attribute) {
  if (attribute->attrType != atData || !attribute->record) return false;
  const TFileRecord* r = attribute->record;
  return (r->IsExtension() ? r->BaseMftNo() : r->mftNo) >= kFirstUserRecordNo;
}

// Bytes read once and kept by the caller, never through a cache line: a
// user's file, or a folder's index allocation, which is read whole into the
// buffer it is parsed from (copying it into the lines and out again was a
// third of a listing, and pushed out the MFT lines the listing comes back to).
bool readsOnce(const TAttribute* attribute) {
  return attribute->attrType == atIndexAllocation || isUserFileData(attribute);
}

// How many clusters from the start of a run of count clusters at lcn the
// volume refuses to read (ReadClusRun's bounds): all of them when the run
// crosses the volume's end, for the refusal stands for each cluster after
// the first as well; the ones before the volume's start when it starts there.
int64_t clustersRefusedByVolume(const TNTFSVolume* volume, int64_t lcn, int64_t count) {
  if (!volume || !volume->ntfsparams || count <= 0) return 0;
  const int64_t clusters = volume->ntfsparams->CountOfClusters;
  if (lcn > clusters - count) return count;
  if (lcn < 0) return std::min(-lcn, count);
  return 0;
}

// A damaged run list can send a large file's runs outside the volume: the
// attribute tells it once, where and what is read instead, not once per
// cluster of every read of the file.
void tellRunOutsideVolume(TAttribute* attribute, const TNTFSVolume* volume, int64_t vcn, int64_t lcn, int64_t count) {
  if ((attribute->attrFlags & TAttribute::afRunOutsideTold) != 0) return;
  attribute->attrFlags |= TAttribute::afRunOutsideTold;
  attribute->logFmt(TLogLevel::ERROR,
                    "Clusters outside the volume: MFT record %d, attribute type 0x%x, VCN %d: %d clusters at LCN %d "
                    "(the volume has %d) read as zeros; further such runs of this attribute are not told",
                    attribute->record ? attribute->record->mftNo : -1, attribute->attrType, vcn, count, lcn,
                    volume->ntfsparams->CountOfClusters);
}

}  // namespace

bool FindRun(const TAttribute* attribute, int64_t vcn, TRunPos& found) {
  if (!attribute || !attribute->GetRunList()) return false;
  if (vcn < attribute->GetLowVCN() || vcn > attribute->GetHighVCN()) return false;
  const std::vector<TNtfsRun>& runs = attribute->decodedRuns();
  auto it = std::upper_bound(runs.begin(), runs.end(), vcn, [](int64_t v, const TNtfsRun& r) { return v < r.vcn; });
  if (it == runs.begin()) return false;
  const TNtfsRun& run = *(it - 1);
  if (vcn >= run.vcn + run.length) return false;
  found.lcn = run.lcn == -1 ? -1 : run.lcn + (vcn - run.vcn);
  found.clustersLeft = run.length - (vcn - run.vcn);
  found.runStartLcn = run.lcn;
  found.posAfter = run.posAfter;
  return true;
}

// How many clusters from vcn on (vcn itself having none) FindRun finds no run
// for, at most limit: the reads fill such a gap with zeros in one step, where
// a damaged attribute claiming millions of clusters beyond its runs had them
// looked up and zeroed cluster by cluster.
int64_t ClustersWithoutRun(const TAttribute* attribute, int64_t vcn, int64_t limit) {
  if (!attribute->GetRunList()) return limit;
  const int64_t low = attribute->GetLowVCN();
  const int64_t high = attribute->GetHighVCN();
  const std::vector<TNtfsRun>& runs = attribute->decodedRuns();
  // The next VCN that FindRun answers for: inside the attribute's VCN range,
  // and inside the last run that starts at or before it.
  int64_t v = vcn + 1;
  while (v - vcn < limit && v <= high) {
    if (v < low) {
      v = low;
      continue;
    }
    auto it = std::upper_bound(runs.begin(), runs.end(), v, [](int64_t x, const TNtfsRun& r) { return x < r.vcn; });
    if (it != runs.begin() && v < (it - 1)->vcn + (it - 1)->length) return v - vcn;
    if (it == runs.end()) break;
    v = it->vcn;
  }
  return limit;
}

int64_t FirstAllocatedLCN(const TAttribute* attribute) {
  if (!attribute || attribute->IsResident()) return -1;
  int64_t vcn = 0;
  TRunPos run;
  while (FindRun(attribute, vcn, run)) {
    if (run.lcn != -1) return run.lcn;
    vcn += run.clustersLeft;
  }
  return -1;
}

bool IsReadAsCompressed(const TAttribute* attribute, const TNTFSVolume* volume) {
  // Only the units NTFS writes are decompressed: 16 clusters of at most 4 KiB.
  // Any other unit size from the disk leaves the data as it is stored.
  return attribute && attribute->IsCompressed() && attribute->compressionUnit == kNtfsCompressionUnit &&
         bytesPerClusOf(volume) <= kNtfsMaxCompressedClusterSize;
}

int64_t ReadClusters(TAttribute* attribute, int64_t count, uint8_t* buffer, TNTFSVolume* volume, bool decompress,
                     int64_t size, int64_t vcn) {
  if (!attribute || !attribute->IsValid() || attribute->IsResident() || !buffer || count <= 0) return 0;
  if (decompress && IsReadAsCompressed(attribute, volume))
    return ReadCompressedUnits(attribute, count, buffer, volume, size, vcn);
  const int64_t bpc = bytesPerClusOf(volume);
  // The cluster count may come from a damaged run list: the product is
  // checked, never computed past 64 bits.
  int64_t wanted = 0;
  if (__builtin_mul_overflow(bpc, count, &wanted)) wanted = INT64_MAX;
  if (bpc <= 0 || size < wanted) {
    attribute->logFmt(TLogLevel::DEBUG,
                      "Buffer to small cluscnt*BytesPerClus > bufsize: %d>%d; cluscnt=%d, bytesPerClus=%d",
                      wanted, size, count, bpc);
    return 0;
  }
  const bool once = readsOnce(attribute);
  int64_t placedBytes = 0;
  while (count > 0) {
    int64_t placed = 0;
    TRunPos run;
    if (FindRun(attribute, vcn, run)) {
      const int64_t k = std::min(run.clustersLeft, count);
      const int64_t refused = run.lcn == -1 ? 0 : clustersRefusedByVolume(volume, run.lcn, k);
      if (run.lcn == -1) {
        std::memset(buffer + placedBytes, 0, static_cast<size_t>(k * bpc));
        placed = k;
      } else if (refused > 0) {
        // Asked one at a time they would be refused each: they are zeros at once.
        tellRunOutsideVolume(attribute, volume, vcn, run.lcn, refused);
        std::memset(buffer + placedBytes, 0, static_cast<size_t>(refused * bpc));
        placed = refused;
      } else if (volume && volume->ReadClusRun(k, buffer + placedBytes, run.lcn, size - placedBytes, once)) {
        placed = k;
      }
    } else {
      const int64_t k = std::min(ClustersWithoutRun(attribute, vcn, count), count);
      attribute->logFmt(TLogLevel::DEBUG,
                        "Run not found (VCN=%d, MFTNo=%d, recOfs=%d, attrType=%d); %d clusters read as zeros.", vcn,
                        attribute->record->mftNo, attribute->record->diskOffset, attribute->attrType, k);
      std::memset(buffer + placedBytes, 0, static_cast<size_t>(k * bpc));
      // No run maps them (the record that held it is lost): their bytes are
      // not known, and a save must not take the zeros for the file's.
      NoteUnreadBytes(buffer + placedBytes, k * bpc);
      placed = k;
    }
    if (placed == 0) {
      // One cluster of zeros, so that the next pass starts at the following VCN.
      std::memset(buffer + placedBytes, 0, static_cast<size_t>(bpc));
      placed = 1;
    }
    vcn += placed;
    placedBytes += placed * bpc;
    count -= placed;
  }
  return placedBytes;
}

int64_t ReadCompressedUnits(TAttribute* attribute, int64_t count, uint8_t* buffer, TNTFSVolume* volume, int64_t size,
                            int64_t vcn) {
  if (!IsReadAsCompressed(attribute, volume) || count <= 0 || vcn < 0) return 0;
  const int64_t bpc = bytesPerClusOf(volume);
  const int64_t unit = int64_t{1} << attribute->compressionUnit;
  const int64_t unitBytes = unit * bpc;
  // Two work buffers of one unit (at most 64 KiB each) for this call.
  std::vector<uint8_t> raw(static_cast<size_t>(unitBytes));
  std::vector<uint8_t> out(static_cast<size_t>(unitBytes));
  int64_t unitVCN = vcn - vcn % unit;
  int64_t skip = vcn - unitVCN;
  int64_t placedBytes = 0;
  while (count > 0) {
    std::fill(raw.begin(), raw.end(), 0);
    int64_t filled = 0;
    bool sparseTail = false;
    while (filled < unit) {
      TRunPos run;
      if (!FindRun(attribute, unitVCN + filled, run)) {
        if (filled == 0)
          attribute->logFmt(TLogLevel::ERROR, "Run not found (MFTNo=%d, recOfs=%d, attrType=%d, unitVCN=%d, runPos=%d)",
                            attribute->record->mftNo, attribute->record->diskOffset, attribute->attrType, unitVCN, 0);
        break;
      }
      const int64_t take = std::min(unit - filled, run.clustersLeft);
      if (run.lcn == -1) {
        if (filled > 0)
          sparseTail = true;
        else if (take < unit)
          attribute->logFmt(TLogLevel::ERROR, "Invalid LCN count value for sparse compression unit: %d", take);
      } else if (clustersRefusedByVolume(volume, run.lcn, take) > 0) {
        // The volume refuses the whole piece: zeros, told once for the file
        // rather than once for each unit.
        tellRunOutsideVolume(attribute, volume, unitVCN + filled, run.lcn, take);
        std::memset(raw.data() + filled * bpc, 0, static_cast<size_t>(take * bpc));
      } else if (!volume->ReadClusRun(take, raw.data() + filled * bpc, run.lcn, unitBytes - filled * bpc,
                                     isUserFileData(attribute))) {
        std::memset(raw.data() + filled * bpc, 0, static_cast<size_t>(take * bpc));
      }
      filled += take;
    }
    if (filled == 0) break;
    const uint8_t* unitData = raw.data();
    if (sparseTail) {
      std::fill(out.begin(), out.end(), 0);
      uint32_t produced = 0;
      if (DecompressBufLZ77(raw.data(), out.data(), static_cast<uint32_t>(unitBytes), produced,
                            static_cast<uint32_t>(unitBytes)))
        unitData = out.data();
    }
    const int64_t moveClus = std::min(unit - skip, count);
    if (placedBytes + moveClus * bpc > size) {
      attribute->logFmt(TLogLevel::ERROR, "Error filling buffer (moveclus: %d)", moveClus);
      break;
    }
    std::memcpy(buffer + placedBytes, unitData + skip * bpc, static_cast<size_t>(moveClus * bpc));
    placedBytes += moveClus * bpc;
    count -= moveClus;
    skip = 0;
    unitVCN += unit;
    if (filled < unit) break;  // the runs ended inside this unit
  }
  return placedBytes;
}

int64_t ReadNonResidentBody(TAttribute* attribute, uint8_t* buffer, int64_t size, TNTFSVolume* volume,
                            bool decompress, bool useAllocatedSize, int64_t count, int64_t offset) {
  if (!attribute || !buffer) return 0;
  if (size < count) {
    attribute->logFmt(TLogLevel::ERROR, "Error: bufsize < dataCount (%d<%d)", size, count);
    return 0;
  }
  if (count <= 0 || offset < 0) return 0;
  try {
    if (attribute->IsResident()) {
      const uint8_t* value = attribute->GetValueData();
      if (!value || offset >= attribute->valueLen) return 0;
      const int64_t n = std::min(attribute->valueLen - offset, count);
      std::memcpy(buffer, value + offset, static_cast<size_t>(n));
      return n;
    }
    if (!volume) return 0;
    const int64_t limit = useAllocatedSize ? attribute->allocatedSize : attribute->realSize;
    if (offset >= limit) {
      attribute->logFmt(TLogLevel::ERROR, "Error: dataoffset>=newDatasize (%d>=%d)", offset, limit);
      return 0;
    }
    const int64_t bpc = bytesPerClusOf(volume);
    int64_t vcn = offset / bpc;
    const int64_t inCluster = offset % bpc;
    int64_t rest = std::min(limit - offset, count);
    int64_t total = 0;
    const int64_t mftNo = attribute->record->mftNo;
    if (inCluster != 0) {
      // Partial clusters pass through a buffer of this call: a read may load
      // records (extension records of a split attribute) that read clusters too.
      TClusterBuffer cb(bpc);
      const int64_t got = ReadClusters(attribute, 1, cb.data(), volume, decompress, bpc, vcn);
      if (got < bpc) cb.clearAfter(got);
      if (got < bpc)
        attribute->logFmt(TLogLevel::ERROR,
                          "ReadNonResidentBody read error 1, bytesRead=%d, MFTNo=%d, vcn=%d, toRead=1 clus, "
                          "BytesPerClus=%d, decompress=%d",
                          got, mftNo, vcn, bpc, decompress ? 1 : 0);
      const int64_t take = std::min(bpc - inCluster, rest);
      std::memcpy(buffer, cb.data() + inCluster, static_cast<size_t>(take));
      total += take;
      rest -= take;
      ++vcn;
      if (got < bpc) return total;
    }
    const int64_t middle = rest / bpc;
    if (middle > 0) {
      const int64_t got = ReadClusters(attribute, middle, buffer + total, volume, decompress, size - total, vcn);
      if (got < middle * bpc) {
        attribute->logFmt(TLogLevel::ERROR, "ReadNonResidentBody read error 2, MFTNo=%d, vcn=%d, toRead=%d clus", mftNo,
                          vcn, middle);
        attribute->logFmt(TLogLevel::ERROR,
                          "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, clusCount=%d, newdatasize=%d, "
                          "allocatedSize=%d, dataSize=%d",
                          got, rest, middle, limit, attribute->allocatedSize, attribute->realSize);
        // What was not read is zeros, never the buffer's old bytes, and the
        // count says where the data stopped.
        const int64_t placed = std::max<int64_t>(got, 0);
        std::memset(buffer + total + placed, 0, static_cast<size_t>(middle * bpc - placed));
        return total + placed;
      }
      total += middle * bpc;
      rest -= middle * bpc;
      vcn += middle;
    }
    if (rest > 0) {
      if (size - total >= rest && bpc >= rest) {
        TClusterBuffer cb(bpc);
        const int64_t got = ReadClusters(attribute, 1, cb.data(), volume, decompress, bpc, vcn);
        if (got < bpc) {
          cb.clearAfter(got);
          attribute->logFmt(TLogLevel::ERROR,
                            "ReadNonResidentBody read error 3, MFTNo=%d, vcn=%d, toRead=1, BytesPerClus=%d, decompress=%d",
                            mftNo, vcn, bpc, decompress ? 1 : 0);
          attribute->logFmt(TLogLevel::ERROR,
                            "ReadNonResidentBody error info: bytesRead=%d, restBytes=%d, newdatasize=%d, "
                            "allocatedSize=%d, dataSize=%d",
                            got, rest, limit, attribute->allocatedSize, attribute->realSize);
        }
        const int64_t placed = std::clamp<int64_t>(got, 0, rest);
        std::memcpy(buffer + total, cb.data(), static_cast<size_t>(rest));
        total += placed;
      } else {
        attribute->logFmt(TLogLevel::ERROR,
                          "Error in move to buffer 3 (restbytes=%d, bufsizeRemaining=%d, BytesPerClus=%d)", rest,
                          size - total, bpc);
      }
    }
    return total;
  } catch (std::exception& e) {
    attribute->reraiseException(e);
  }
}

bool TFileRecord::ReadData(int64_t& position, int64_t count, bool decompress, int64_t& bytesRead, int64_t bufferSize,
                           void* buffer) {
  bytesRead = 0;
  if (bufferSize < count) return false;
  try {
    if (!data) return false;
    const int64_t fileSize = data->GetDataSize();
    if (fileSize == 0) return true;
    if (position < 0 || position >= fileSize) return false;
    const int64_t toRead = std::min(count, fileSize - position);
    bytesRead = ReadNonResidentBody(data, static_cast<uint8_t*>(buffer), bufferSize, volume, decompress, false, toRead,
                                    position);
    // Past the initialized size the file holds zeros; its clusters there
    // hold whatever was on the disk before.
    const int64_t initialized = data->GetInitializedSize();
    if (bytesRead > 0 && position + bytesRead > initialized) {
      const int64_t from = std::max<int64_t>(initialized - position, 0);
      std::memset(static_cast<uint8_t*>(buffer) + from, 0, static_cast<size_t>(bytesRead - from));
    }
    position += bytesRead;
    return bytesRead == toRead;
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p", std::string(e.what()),
           static_cast<const void*>(this));
    return false;
  }
}

}  // namespace vantrel
