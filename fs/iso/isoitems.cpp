#include "fs/iso/isoitems.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "foundation/bytes.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "fs/iso/isovolume.h"

namespace vantrel {

TISOVolumeItem::TISOVolumeItem(const std::string& name, bool isContainer, int64_t dataLength, int64_t extentLBA,
                               TVolume* volume)
    : TVolumeItem("TISOVolumeItem", name, isContainer, volume), extentLBA(extentLBA), dataLength(dataLength) {}

TISOVolumeItem::TISOVolumeItem(TVolume* volume, int64_t dataLength, int64_t extentLBA)
    : TISOVolumeItem(volume ? volume->Name : std::string(), true, dataLength, extentLBA, volume) {}

std::unique_ptr<TDataManagerObject> TISOVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TISOVolumeItem>("", false, 0, 0, volumeOfOwner(owner));
}

TISOVolume* TISOVolumeItem::isoVolume() const { return dynamic_cast<TISOVolume*>(volume); }

// ---------------------------------------------------------------------------
// Store record

void TISOVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                   TCustomScanDataManager* dataManager) {
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(extentLBA));
  writeLE64(stream, static_cast<uint64_t>(dataLength));
  writeLE32(stream, static_cast<uint32_t>(recordingTime));
  writeLE32(stream, static_cast<uint32_t>(extents.size()));
  for (const TISOExtent& e : extents) {
    writeLE64(stream, static_cast<uint64_t>(e.lba));
    writeLE64(stream, static_cast<uint64_t>(e.length));
  }
  writeLE32(stream, (zisofs.on ? 1u : 0u) | (link ? 2u : 0u) | static_cast<uint32_t>(zisofs.algorithm) << 16);
  writeLE32(stream, static_cast<uint32_t>(zisofs.headerSize) | static_cast<uint32_t>(zisofs.blockLog2) << 8);
  writeLE64(stream, static_cast<uint64_t>(zisofs.storedLength));
  writeLE32(stream, static_cast<uint32_t>(linkTarget.size()));
  stream.writeString(linkTarget);
}

void TISOVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                    TCustomScanDataManager* dataManager) {
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  const auto lba = static_cast<int64_t>(readLE64(stream));
  const auto length = static_cast<int64_t>(readLE64(stream));
  const auto time = static_cast<int32_t>(readLE32(stream));
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, kExtentRecordSize, "TISOVolumeItem.ReadFromStream");
  std::vector<TISOExtent> read(n);
  for (TISOExtent& e : read) {
    e.lba = static_cast<int64_t>(readLE64(stream));
    e.length = static_cast<int64_t>(readLE64(stream));
  }
  const uint32_t flags = readLE32(stream);
  const uint32_t sizes = readLE32(stream);
  const auto stored = static_cast<int64_t>(readLE64(stream));
  const uint32_t targetLength = readLE32(stream);
  checkStreamCount(stream, targetLength, 1, "TISOVolumeItem.ReadFromStream");
  std::string target(targetLength, '\0');
  if (targetLength > 0) stream.readBuffer(target.data(), targetLength);
  extentLBA = lba;
  dataLength = length;
  recordingTime = time;
  extents = std::move(read);
  zisofs.on = (flags & 1) != 0;
  zisofs.algorithm = static_cast<uint16_t>(flags >> 16);
  zisofs.headerSize = static_cast<uint8_t>(sizes);
  zisofs.blockLog2 = static_cast<uint8_t>(sizes >> 8);
  zisofs.storedLength = stored;
  link = (flags & 2) != 0;
  linkTarget = std::move(target);
}

int64_t TISOVolumeItem::GetStreamSize() {
  return TVolumeItem::GetStreamSize() + kStreamFieldsSize + kExtentRecordSize * static_cast<int64_t>(extents.size()) +
         kStreamTailSize + static_cast<int64_t>(linkTarget.size());
}

bool TISOVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TISOVolumeItem*>(&other);
  if (!o || o->extents.size() != extents.size()) return false;
  for (size_t i = 0; i < extents.size(); ++i)
    if (extents[i].lba != o->extents[i].lba || extents[i].length != o->extents[i].length) return false;
  return extentLBA == o->extentLBA && dataLength == o->dataLength && recordingTime == o->recordingTime &&
         zisofs.on == o->zisofs.on && zisofs.algorithm == o->zisofs.algorithm &&
         zisofs.headerSize == o->zisofs.headerSize && zisofs.blockLog2 == o->zisofs.blockLog2 &&
         zisofs.storedLength == o->zisofs.storedLength && link == o->link && linkTarget == o->linkTarget &&
         TVolumeItem::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Data

void TISOVolumeItem::appendExtent(int64_t lba, int64_t length) {
  extents.push_back({lba, length});
  int64_t total = 0;
  for (const TISOExtent& e : extents) total += e.length;
  dataLength = total;
}

int64_t TISOVolumeItem::getDataOffset() {
  TISOVolume* v = isoVolume();
  if (!v || !v->disk || v->disk->getBlockSize() == 0) return 0;
  return (v->DiskOffset + v->blockOffset(extentLBA)) / v->disk->getBlockSize();
}

bool TISOVolumeItem::readStored(uint8_t* out, int64_t count, int64_t offset) {
  TISOVolume* v = isoVolume();
  if (!v) return false;
  if (extents.empty()) return v->read(out, count, v->blockOffset(extentLBA) + offset);
  int64_t done = 0;
  int64_t start = 0;  // file offset of the extent's first byte
  for (const TISOExtent& e : extents) {
    if (done >= count) break;
    const int64_t at = offset + done;
    if (at < start + e.length) {
      const int64_t piece = std::min<int64_t>(count - done, start + e.length - at);
      if (!v->read(out + done, piece, v->blockOffset(e.lba) + (at - start))) return false;
      done += piece;
    }
    start += e.length;
  }
  return done == count;
}

int32_t TISOVolumeItem::readZisofs(uint8_t* out, int32_t count, int64_t offset) {
  // Only zlib blocks of 32 to 128 KiB are inflated (the sizes writers use
  // and readers accept); anything else reads as a failure, never as the
  // stored bytes.
  constexpr uint16_t kZlib = 0x707A;  // "pz"
  if (zisofs.algorithm != kZlib || zisofs.blockLog2 < 15 || zisofs.blockLog2 > 17) return 0;
  const int64_t blockSize = int64_t{1} << zisofs.blockLog2;
  const int64_t stored = zisofs.storedLength;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> plain(static_cast<size_t>(blockSize));
  int64_t done = 0;
  while (done < count) {
    const int64_t at = offset + done;
    const int64_t block = at / blockSize;
    uint8_t pointers[8];
    const int64_t table = zisofs.headerSize + block * 4;
    if (table + 8 > stored || !readStored(pointers, 8, table)) break;
    const int64_t first = Get32(pointers);
    const int64_t last = Get32(pointers + 4);
    const int64_t plainLength = std::min<int64_t>(blockSize, dataLength - block * blockSize);
    if (last < first || last > stored || last - first > blockSize * 2) break;
    if (last == first) {
      std::fill(plain.begin(), plain.begin() + plainLength, 0);
    } else {
      packed.resize(static_cast<size_t>(last - first));
      if (!readStored(packed.data(), last - first, first)) break;
      uLongf produced = static_cast<uLongf>(blockSize);
      if (uncompress(plain.data(), &produced, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
          static_cast<int64_t>(produced) < plainLength)
        break;
    }
    const int64_t inBlock = at - block * blockSize;
    const int64_t piece = std::min<int64_t>(count - done, plainLength - inBlock);
    if (piece <= 0) break;
    std::memcpy(out + done, plain.data() + inBlock, static_cast<size_t>(piece));
    done += piece;
  }
  if (done < count) {
    std::memset(out, 0, static_cast<size_t>(count));
    return 0;
  }
  return count;
}

int32_t TISOVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  TISOVolume* v = isoVolume();
  if (!v || !buffer || count <= 0 || offset < 0 || offset >= dataLength) return 0;
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, dataLength - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  if (link) {
    std::memcpy(out, linkTarget.data() + offset, static_cast<size_t>(wanted));
    return wanted;
  }
  if (zisofs.on) return readZisofs(out, wanted, offset);
  if (!readStored(out, wanted, offset)) {
    std::memset(out, 0, static_cast<size_t>(wanted));
    return 0;
  }
  return wanted;
}

// ---------------------------------------------------------------------------
// Children

bool TISOVolumeItem::extentInAncestors(int64_t lba) const {
  for (const TVolumeItem* p = this; p; p = p->parent) {
    const auto* iso = dynamic_cast<const TISOVolumeItem*>(p);
    if (iso && iso->volume == volume && iso->isContainer() && iso->extentLBA == lba) return true;
    if (p->isVolumeRoot()) break;
  }
  return false;
}

bool TISOVolumeItem::addChildren(int32_t depth) {
  if (!isContainer() || depth < 0) return false;
  TISOVolume* v = isoVolume();
  if (!v || !v->disk) return false;
  // A directory cannot reach past the end of its volume.
  int64_t length = dataLength;
  if (v->volumeSpaceSize > 0) {
    const int64_t room = v->blockOffset(v->volumeSpaceSize - std::min(extentLBA, v->volumeSpaceSize));
    if (length > room) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d claims %d bytes past the end of the volume", Name,
             extentLBA, length - room);
      length = room;
    }
    if (length <= 0) return false;
  }
  std::vector<std::unique_ptr<TISOVolumeItem>> found;
  TISORockRidgeArea rock;
  rock.volumeOfs = v->DiskOffset;
  rock.blockSize = v->logicalBlockSize;
  rock.skip = v->rockRidgeSkip;
  const TISONames names = v->rockRidge ? TISONames::perRecord : v->jolietNames ? TISONames::joliet : TISONames::perRecord;
  if (!parseDir(v->disk, found, length, v->DiskOffset + v->blockOffset(extentLBA), names,
                v->rockRidge ? &rock : nullptr))
    return false;
  for (auto& child : found) {
    // A folder that is one of its own ancestors would make every walk endless.
    if (child->isContainer() && extentInAncestors(child->extentLBA)) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d repeats the extent of a folder above it; skipped",
             child->Name, child->extentLBA);
      continue;
    }
    if (child->isContainer() && !v->claimFolder(child->extentLBA, extentLBA)) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d is listed in another folder already; skipped",
             child->Name, child->extentLBA);
      continue;
    }
    child->setVolume(volume);
    TISOVolumeItem* raw = child.get();
    if (addChild(std::unique_ptr<TVolumeItem>(std::move(child))) && depth > 0) raw->addChildren(depth - 1);
  }
  TVolumeItem::addChildren(depth);
  return true;
}

void TISOVolumeItem::PostSave(const std::string& targetPath) {
  try {
    if (recordingTime != 0) SetFileDateUnix(targetPath, static_cast<uint32_t>(recordingTime), 0, 0);
  } catch (const std::exception& e) {
    logException("PostSave", e);
  }
}

}  // namespace vantrel
