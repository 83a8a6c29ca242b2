// The XFS reader on a volume image: mount, the walk of every folder (the
// entries left in unused directory space among them, and freed inodes read
// through what their forks kept), a read of every file, and a save of the
// whole tree. The input is the volume. Nothing may land outside the
// destination, and no saved entry may be a link or a special file.
#include <cstdint>

#include "fs/xfs/xfsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

namespace {
// A folder may be reached on several paths (a deleted entry naming a live
// folder), so the tree can be far larger than the image.
constexpr int64_t kItemBudget = 20000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.open(false);
  TXFSVolume volume(&disk, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  fuzz::saveWholeTree(volume.RootItem(), kItemBudget);
  return 0;
}
