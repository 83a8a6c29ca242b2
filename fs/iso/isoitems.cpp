#include "fs/iso/isoitems.h"

#include <algorithm>
#include <cstring>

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
  extentLBA = lba;
  dataLength = length;
  recordingTime = time;
  extents = std::move(read);
}

int64_t TISOVolumeItem::GetStreamSize() {
  return TVolumeItem::GetStreamSize() + kStreamFieldsSize + kExtentRecordSize * static_cast<int64_t>(extents.size());
}

bool TISOVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TISOVolumeItem*>(&other);
  if (!o || o->extents.size() != extents.size()) return false;
  for (size_t i = 0; i < extents.size(); ++i)
    if (extents[i].lba != o->extents[i].lba || extents[i].length != o->extents[i].length) return false;
  return extentLBA == o->extentLBA && dataLength == o->dataLength && recordingTime == o->recordingTime &&
         TVolumeItem::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Data

void TISOVolumeItem::appendExtent(int64_t lba, int64_t length) {
  // A running total: a damaged directory may give one file a record in
  // every 36 bytes, and adding all extents up anew each time took minutes.
  dataLength = extents.empty() ? length : dataLength + length;
  extents.push_back({lba, length});
}

int64_t TISOVolumeItem::getDataOffset() {
  TISOVolume* v = isoVolume();
  if (!v || !v->disk || v->disk->getBlockSize() == 0) return 0;
  return (v->DiskOffset + v->blockOffset(extentLBA)) / v->disk->getBlockSize();
}

namespace {

// Reads bytes at a volume offset: all of them, or when that fails the
// bytes of the sectors up to the first that cannot be read (the rest
// zero-filled). An image cut short, a disc copied up to a scratch, still
// holds the start of the file it ends in: of the sector the medium ends in,
// those of its disk blocks (of 512 bytes in a partition) before that end.
int64_t readHeld(TISOVolume* v, uint8_t* out, int64_t bytes, int64_t at) {
  if (v->read(out, bytes, at)) return bytes;
  const int64_t end = v->disk ? BytesOnMedium(v->disk) - v->DiskOffset : 0;
  int64_t done = 0;
  while (done < bytes) {
    int64_t piece = std::min(bytes - done, kISOSectorSize - (at + done) % kISOSectorSize);
    if (at + done < end) piece = std::min(piece, end - (at + done));
    if (!v->read(out + done, piece, at + done)) break;
    done += piece;
  }
  std::memset(out + done, 0, static_cast<size_t>(bytes - done));
  return done;
}

}  // namespace

int32_t TISOVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  TISOVolume* v = isoVolume();
  if (!v || !buffer || count <= 0 || offset < 0 || offset >= dataLength) return 0;
  const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, dataLength - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  // A read that fails part-way hands the bytes before the failure; the next
  // read, from there, fails at once and gives 0.
  if (extents.empty()) return static_cast<int32_t>(readHeld(v, out, wanted, v->blockOffset(extentLBA) + offset));
  int64_t done = 0;
  int64_t start = 0;  // file offset of the extent's first byte
  for (const TISOExtent& e : extents) {
    if (done >= wanted) break;
    const int64_t at = offset + done;
    if (at < start + e.length) {
      const int64_t piece = std::min<int64_t>(wanted - done, start + e.length - at);
      const int64_t got = readHeld(v, out + done, piece, v->blockOffset(e.lba) + (at - start));
      done += got;
      if (got < piece) {
        std::memset(out + done, 0, static_cast<size_t>(wanted - done));
        break;
      }
    }
    start += e.length;
  }
  return static_cast<int32_t>(done);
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
  if (!parseDir(v->disk, found, length, v->DiskOffset + v->blockOffset(extentLBA),
                v->jolietNames ? TISONames::joliet : TISONames::perRecord)) return false;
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
    // The volume keeps one time per file: it stands for the last access as
    // well (0 there would date the saved file's access to 1970).
    if (recordingTime != 0) {
      const auto when = static_cast<uint32_t>(recordingTime);
      SetFileDateUnix(targetPath, when, 0, when);
    }
  } catch (const std::exception& e) {
    logException("PostSave", e);
  }
}

}  // namespace vantrel
