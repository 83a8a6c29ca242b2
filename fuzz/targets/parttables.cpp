// Partition tables of every kind the reader knows - MBR with its EBR chain,
// GPT, Apple map, IRIX volume header - and the dynamic-disk database they
// lead to. The input is the disk (512-byte blocks); the disk manager scans
// it, places the dynamic volumes and the free-space areas, and every listed
// partition is read at its first and last block.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/disks.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  // Served from the input's runs, not copied out whole (zeros included).
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;

  TDiskManager manager;
  auto owned = std::make_unique<fuzz::TSparseDisk>(image);
  TDisk* disk = owned.get();
  disk->setWhole(true);
  if (!manager.addDisk(std::move(owned))) return 0;
  disk->scanForPartitions();
  manager.processLDMDisks();
  manager.createFreeSpaceDisks();
  manager.dumpDiskTree();

  fuzz::readSampleAll(manager);
  return 0;
}
