// The HFS reader on an image: mount (HFS Plus, HFSX, an HFS wrapper, plain
// HFS), the walk of every folder, a read of every file, then the
// overall-size walk and the save of the whole tree (resource forks and times
// included) into a destination folder, as a user who ticks the root does.
// The first input byte picks the device's block size (odd: 512 bytes, even:
// 2048 bytes); the rest is the disk. Nothing may land outside the
// destination, and no saved entry may be a link or a special file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/hfs/hfsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  const uint32_t blockSize = (data[0] & 1) ? 512 : 2048;
  static fuzz::TSparseImage image;
  image.loadPlain(data + 1, size - 1, blockSize);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image, blockSize);
  auto volume = std::make_unique<THFSVolume>(&disk, nullptr);
  if (!volume->mount(true, false) || !volume->RootItem()) return 0;
  for (int64_t b = 0; b < 64; ++b) volume->isAllocationBlockUsed(b * 997);
  TVolumeItem* root = volume->RootItem();
  fuzz::WalkStats stats;
  fuzz::walkAndRead(root, stats);
  // Every item stands for a folder or file record of the catalog, 88 bytes
  // at the least. The catalog's nodes are read through its blocks, which a
  // damaged fork may say hold more than its logical size.
  const THFSForkData* catalog = volume->catalogTree ? volume->catalogTree->forkData.get() : nullptr;
  const int64_t catalogBytes =
      catalog ? static_cast<int64_t>(std::min<uint64_t>(
                    std::max<uint64_t>(catalog->logicalSize,
                                       std::min<uint64_t>(catalog->totalBlocks, 1ULL << 32) *
                                           static_cast<uint64_t>(std::max<int64_t>(volume->allocBlockSize, 0))),
                    1ULL << 40))
              : 0;
  fuzz::saveWholeTree(root, catalogBytes / kHFSFolderRecordSize + 2);
  return 0;
}
