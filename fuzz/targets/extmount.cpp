// The ext reader on a volume image: mount, the used flag of the first
// blocks, the walk of every folder (entries without an inode among them), a
// read of every file, and a save of the whole tree into a scratch folder,
// which must stay inside its destination and make no links. The input is
// the volume.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "fs/ext/ext4volume.h"
#include "fs/ext/extformat.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

namespace {
// What one save may write to the memory-backed destination.
constexpr int64_t kSaveByteBudget = 32 << 20;
constexpr int64_t kSaveItemBudget = 20000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  // Mutated inodes would fail their checksums and stop there.
  ext::gVerifyMetadataChecksums = false;
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.open(false);
  Text4Volume volume(&disk, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  for (int64_t b = 0; b < 64; ++b) volume.isAllocationBlockUsed(b);
  volume.isAllocationBlockUsed(static_cast<int64_t>(volume.blockCount()) - 1);
  fuzz::WalkStats stats;
  fuzz::walkAndRead(volume.RootItem(), stats);

  const std::string scratch = fuzz::freshScratch();
  const std::string dest = scratch + "/dest";
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
  save.destinationFolder = dest;
  save.recursive = true;
  save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };
  save.onDiskFull = [](TBaseObject*, TGeneralParams&) { return 1; };
  int64_t checks = 0;
  save.onCheckCancel = [&](TBaseObject*, TGeneralParams&) {
    return save.bytesProcessed > kSaveByteBudget || ++checks > kSaveItemBudget;
  };
  TVolumeItemList list;
  list.push(volume.RootItem());
  saveItemList(list, save);
  const fuzz::TreeCount c = fuzz::countTree(dest);
  FUZZ_CHECK(c.links == 0 && c.others == 0, "the save made a link or a special file");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch, ec))
    FUZZ_CHECK(e.path().filename() == "dest", "the save wrote outside its destination");
  return 0;
}
