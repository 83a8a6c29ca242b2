// The ReFS block parsers: every 16 KiB block of the input is read as each
// metadata kind (partition-offset, master-offset, master-file-table and
// partition block, directory table with its merges and extent descents),
// each block's store record is written, read back and written again, and a
// table's entries become items whose data is read.
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/stream.h"
#include "fs/refs/refsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

namespace {

void roundTrip(TReFSBlock& block, std::unique_ptr<TDataManagerObject> copy) {
  TMemoryStream first;
  block.WriteToStream(0, 0, first, nullptr);
  first.seek(0, TSeekOrigin::soBeginning);
  copy->ReadFromStream(0, 0, first, nullptr);
  TMemoryStream second;
  copy->WriteToStream(0, 0, second, nullptr);
  if (first.bytes() != second.bytes()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  // Served from the input's runs: a sparse input describes up to 32 MiB,
  // which copied out whole (zeros included) cost more than the parsing.
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  TReFSVolume volume(&disk, nullptr);
  const int64_t blocks = static_cast<int64_t>(volume.lastBlockIndex()) + 1;
  for (int64_t nr = 0; nr < blocks && nr < 512; ++nr) {
    TReFSBlock_POMB pomb(&volume, nr);
    roundTrip(pomb, TReFSBlock_POMB::CreateFromStream(nullptr));
    TReFSBlock_MOMB momb(&volume, nr);
    roundTrip(momb, TReFSBlock_MOMB::CreateFromStream(nullptr));
    TReFSBlock_MFTMB mft(&volume, nr);
    mft.readContent();
    roundTrip(mft, TReFSBlock_MFTMB::CreateFromStream(nullptr));
    TReFSBlock_PMB pmb(&volume, nr);
    roundTrip(pmb, TReFSBlock_PMB::CreateFromStream(nullptr));
    TReFSBlock_DBL* table = volume.getDataBlockLink(true, nr);
    if (!table) continue;
    roundTrip(*table, TReFSBlock_DBL::CreateFromStream(nullptr));
    std::vector<std::unique_ptr<TReFSVolumeItem>> items;
    table->addItemsToFolder(items);
    char buffer[4096];
    for (auto& item : items)
      for (int64_t at = 0; at < item->getFileSize() && at < (1 << 20);) {
        const int32_t n = item->readFileAt(buffer, sizeof buffer, at);
        if (n <= 0) break;
        at += n;
      }
    items.clear();
    volume.releaseBlock(table);
  }
  return 0;
}
