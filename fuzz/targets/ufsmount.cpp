// The UFS reader on a volume image: mount (either variant and byte order),
// the walk of every folder with the names removals left in their slack and
// the files the journal brings back, a read of every file, the volume's
// dump, and a save of the whole tree into a destination folder, as a user
// who ticks the root does. Nothing may land outside the destination, and no
// saved entry may be a link or a special file. The input is the volume.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/volumes.h"
#include "fs/ufs/ufsvolume.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

namespace {
// What one save may write, and how many checks it may make: a folder may be
// reached on several paths, so the tree can be far larger than the image.
constexpr int64_t kSaveByteBudget = 32 << 20;
constexpr int64_t kCheckBudget = 80000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  std::vector<uint8_t> bytes = fuzz::diskBytes(data, size);
  if (bytes.empty()) return 0;
  TMemoryDisk disk(std::move(bytes));
  disk.open(false);
  TUFSVolume volume(&disk, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  TVolumeItem* root = volume.RootItem();
  fuzz::WalkStats stats;
  fuzz::walkAndRead(root, stats);
  std::vector<std::string> lines;
  volume.dumpProperties(lines);
  int64_t checks = 0;
  fuzz::saveTreeChecked(root, kSaveByteBudget, [&](const std::string&) { return ++checks > kCheckBudget; });
  return 0;
}
