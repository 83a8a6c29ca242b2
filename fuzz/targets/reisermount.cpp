// The ReiserFS reader on a volume image: mount, the walk of every folder, a
// read of every file, and a save of the whole tree into a scratch folder,
// which must stay inside its destination and make no links; then the
// rebuild of every object in every block that looks like a leaf (deleted
// and lost files), listed, read and saved the same way. The input is the
// volume.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "fs/reiserfs/reiseranalyser.h"
#include "fs/reiserfs/reiservolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

namespace {
constexpr int64_t kSaveByteBudget = 32 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.open(false);
  TRFSVolume volume(&disk, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  fuzz::WalkStats stats;
  fuzz::walkAndRead(volume.RootItem(), stats);
  fuzz::saveTreeChecked(volume.RootItem(), kSaveByteBudget, [](const std::string&) { return false; });

  // Every block of the volume offered as a leaf, then the rebuilt items.
  const uint32_t bs = volume.blockSize();
  std::vector<uint8_t> block(bs);
  for (uint64_t b = 0; b < volume.blockCount() && b < 4096; ++b)
    if (volume.read(block.data(), bs, static_cast<int64_t>(b) * bs))
      volume.considerLeafBlock(b, block.data(), block.size());
  auto holder = TDummyVolumeItem::create("Deleted", true, &volume);
  TRFSAnalyser analyser(nullptr);
  analyser.recoverDeleted(volume, holder.get(), scanDeletedFiles);
  fuzz::WalkStats rebuilt;
  fuzz::walkAndRead(holder.get(), rebuilt);
  fuzz::saveTreeChecked(holder.get(), kSaveByteBudget, [](const std::string&) { return false; });
  return 0;
}
