// Mounting a ReFS volume: the chain from block 30 to the partition block,
// then the whole tree walked (deleted entries and the tables merged through
// reference entries included), every file read and the tree saved.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "fs/refs/refsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/refsinput.h"

using namespace vantrel;

namespace {
constexpr int64_t kSaveByteBudget = 64 << 20;
constexpr int64_t kItemBudget = 20000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  std::vector<uint8_t> bytes = fuzz::refsDiskBytes(data, size);
  if (bytes.empty()) return 0;
  TMemoryDisk disk(std::move(bytes));
  auto volume = std::make_unique<TReFSVolume>(&disk, nullptr);
  // A volume that does not mount is mounted by force, as a deleted-files scan does.
  if (!volume->mount(true, false) && !volume->mountForce(true, true)) return 0;
  TVolumeItem* root = volume->RootItem();
  if (!root) return 0;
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
