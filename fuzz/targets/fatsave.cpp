// Saving the whole tree of a FAT volume image, as a user who ticks the root
// does: first the overall-size walk, then the save into a destination
// folder. Every saved file or folder stands for one directory entry of the
// volume, so the save never makes more entries than the volume has 32-byte
// slots, and nothing may land outside the destination folder. The input is
// the volume.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "fs/fat/fat.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

namespace {
// What one save may write to the memory-backed destination.
constexpr int64_t kSaveByteBudget = 64 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  std::vector<uint8_t> bytes = fuzz::diskBytes(data, size);
  if (bytes.empty()) return 0;
  const int64_t maxEntries = static_cast<int64_t>(bytes.size()) / 32 + 1;
  TMemoryDisk disk(std::move(bytes));
  auto volume = std::make_unique<TFATVolume>(&disk, nullptr);
  if (!volume->mount(true, true)) {
    volume = std::make_unique<TFATVolume>(&disk, nullptr);
    if (!volume->mountFAT(true, true, false)) return 0;
  }
  TVolumeItem* root = volume->RootItem();
  if (!root) return 0;
  TVolumeItemList list;
  list.push(root);

  // The overall size, as measured before the save.
  TCalcOverAllSizeParams sizes;
  sizes.recursive = true;
  sizes.onCheckCancel = [&](TBaseObject*, TGeneralParams&) {
    return sizes.foldersWalked + sizes.overallCount > maxEntries;
  };
  traverseItemList(list, sizes);
  FUZZ_CHECK(sizes.foldersWalked + sizes.overallCount <= maxEntries,
             "the size walk met more items than the volume has directory entries");

  int64_t checks = 0;
  bool tooMany = false;
  const fuzz::TreeCount c = fuzz::saveTreeChecked(root, kSaveByteBudget, [&](const std::string& dest) {
    if (++checks % 64 == 0) {
      const fuzz::TreeCount now = fuzz::countTree(dest);
      tooMany = now.files + now.folders > maxEntries + 1;
    }
    return tooMany;
  });
  FUZZ_CHECK(!tooMany && c.files + c.folders <= maxEntries + 1,
             "the save made more files and folders than the volume has directory entries");
  return 0;
}
