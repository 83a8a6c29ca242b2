// The ISO 9660 reader on an image: mount, the walk of every folder, a read
// of every file, then the overall-size walk and the save of the whole tree
// into a destination folder, as a user who ticks the root does. The first
// input byte picks the device's block size (even: 2048 bytes, an optical
// drive or an image file; odd: 512 bytes, a stick or a partition); the rest
// is the disk. Nothing may land outside the destination, and no saved entry
// may be a link or a special file.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "fs/iso/isovolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

namespace {
// What one save may write, and how many items a walk or a save may meet: a
// folder may be reached on several paths, so the tree can be far larger than
// the image.
constexpr int64_t kSaveByteBudget = 64 << 20;
constexpr int64_t kItemBudget = 20000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  const uint32_t blockSize = (data[0] & 1) ? 512 : 2048;
  static fuzz::TSparseImage image;
  image.loadPlain(data + 1, size - 1, blockSize);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image, blockSize);
  auto volume = std::make_unique<TISOVolume>(&disk, nullptr, nullptr);
  if (!volume->mount(true, false) || !volume->RootItem()) return 0;
  TRangeCollection ranges;
  volume->addMetadataRanges(ranges);
  TVolumeItem* root = volume->RootItem();
  fuzz::WalkStats stats;
  fuzz::walkAndRead(root, stats);

  TVolumeItemList list;
  list.push(root);
  TCalcOverAllSizeParams sizes;
  sizes.recursive = true;
  sizes.onCheckCancel = [&](TBaseObject*, TGeneralParams&) {
    return sizes.foldersWalked + sizes.overallCount > kItemBudget;
  };
  traverseItemList(list, sizes);

  int64_t checks = 0;
  fuzz::saveTreeChecked(root, kSaveByteBudget, [&](const std::string&) { return ++checks > 4 * kItemBudget; });
  return 0;
}
