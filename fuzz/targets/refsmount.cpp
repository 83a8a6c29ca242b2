// Mounting a ReFS volume: the chain from block 30 to the partition block,
// then the whole tree walked (deleted entries and the tables merged through
// reference entries included), every file read and the tree saved.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/refs/refsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  auto volume = std::make_unique<TReFSVolume>(&disk, nullptr);
  // A volume that does not mount is mounted by force, as a deleted-files scan does.
  if (!volume->mount(true, false) && !volume->mountForce(true, true)) return 0;
  TVolumeItem* root = volume->RootItem();
  if (!root) return 0;
  fuzz::WalkStats stats;
  fuzz::walkAndRead(root, stats);

  // Every entry of a table is at least 24 bytes, and a table is merged into
  // one other at most: the tree cannot hold more items than this.
  fuzz::saveWholeTree(root, static_cast<int64_t>(disk.getSize() / 12) + 64);
  return 0;
}
