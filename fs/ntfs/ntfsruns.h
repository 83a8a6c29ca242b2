// Run lists and attribute reading: finding the run that holds a VCN, and
// reading clusters and byte ranges of an attribute's value (zeros for sparse
// runs, LZNT1 for compressed units). An attribute that an attribute list
// spread over several records arrives here joined into one.
#pragma once

#include <cstdint>

namespace vantrel {

class TAttribute;
class TNTFSVolume;

// Run lists are decoded in one place, TAttribute::decodedRuns(); what follows
// works on its result.

// The run holding vcn: the LCN of vcn (-1 in a sparse run), the clusters
// left in the run from vcn, the run's own start LCN and the run-list
// position after the run.
struct TRunPos {
  int64_t lcn = -1;
  int64_t clustersLeft = 0;
  int64_t runStartLcn = -1;
  uint32_t posAfter = 0;
};
bool FindRun(const TAttribute* attribute, int64_t vcn, TRunPos& found);
// How many clusters from vcn on (vcn itself having none) FindRun finds no run
// for, at most limit.
int64_t ClustersWithoutRun(const TAttribute* attribute, int64_t vcn, int64_t limit);
// The LCN of the first allocated cluster, or -1.
int64_t FirstAllocatedLCN(const TAttribute* attribute);

// count clusters from vcn into buffer (size bytes); the bytes placed.
// Unreadable and unmapped clusters come back as zeros.
int64_t ReadClusters(TAttribute* attribute, int64_t count, uint8_t* buffer, TNTFSVolume* volume, bool decompress,
                     int64_t size, int64_t vcn);
int64_t ReadCompressedUnits(TAttribute* attribute, int64_t count, uint8_t* buffer, TNTFSVolume* volume,
                            int64_t size, int64_t vcn);
// count bytes of the attribute's value from offset (resident or not); the
// bytes read. useAllocatedSize reads up to the allocated instead of the real size.
int64_t ReadNonResidentBody(TAttribute* attribute, uint8_t* buffer, int64_t size, TNTFSVolume* volume,
                            bool decompress, bool useAllocatedSize, int64_t count, int64_t offset);

// The compression units the reader decompresses: 16 clusters of at most 4 KiB.
inline constexpr uint8_t kNtfsCompressionUnit = 4;
inline constexpr uint32_t kNtfsMaxCompressedClusterSize = 4096;
// Whether the attribute's data is read as LZNT1 compression units.
bool IsReadAsCompressed(const TAttribute* attribute, const TNTFSVolume* volume);

}  // namespace vantrel
