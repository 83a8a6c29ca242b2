#include "fs/iso/isoitems.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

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

namespace {

using TISOListing = std::vector<std::unique_ptr<TISOVolumeItem>>;

// A directory's length as far as the volume reaches (a damaged record may
// claim more); 0 when it starts past the volume's end. A volume whose size
// is not known takes the length as it is.
int64_t lengthInVolume(const TISOVolume* v, int64_t extent, int64_t length) {
  if (v->volumeSpaceSize <= 0) return length;
  return std::min(length, v->blockOffset(v->volumeSpaceSize - std::min(extent, v->volumeSpaceSize)));
}

// How the directory at the extent begins: as every directory a writer
// makes, with its self and parent records (an empty folder has both); with
// anything else (a sector wiped or overwritten); or not at all, its first
// sector unreadable.
enum class TDirStart { sound, damaged, unreadable };
TDirStart directoryStart(TISOVolume* v, int64_t extent) {
  std::vector<uint8_t> sector(kISOSectorSize);
  uint32_t self = 0;
  uint32_t parent = 0;
  if (!v->disk->read(v->DiskOffset + v->blockOffset(extent), kISOSectorSize, sector.data()))
    return TDirStart::unreadable;
  return isDirectoryStart(sector.data(), kISOSectorSize, self, parent) ? TDirStart::sound : TDirStart::damaged;
}

// What a directory holds, for telling which folder of the other tree it
// is: whether it begins soundly, how many entries it lists and the extents
// of its files (files of no bytes left out: writers give them all one).
struct TDirContents {
  bool sound = false;
  size_t entries = 0;
  std::set<int64_t> files;
};
TDirContents contentsOf(TISOVolume* v, int64_t extent, int64_t length, TISONames names) {
  TDirContents c;
  TISOListing entries;
  const int64_t readable = lengthInVolume(v, extent, length);
  c.sound = readable > 0 && directoryStart(v, extent) == TDirStart::sound &&
            parseDir(v->disk, entries, readable, v->DiskOffset + v->blockOffset(extent), names);
  if (!c.sound) return c;
  c.entries = entries.size();
  for (const auto& e : entries)
    if (!e->isContainer() && e->dataLength > 0) c.files.insert(e->extentLBA);
  return c;
}

// The folders of one directory of the primary tree, matched against the
// Joliet folders of the directory that stands for it.
class TPrimaryFolders {
 public:
  TPrimaryFolders(TISOVolume* v, TISOListing entries) : v_(v), entries_(std::move(entries)) {}

  // The folder that holds what the Joliet folder j holds, or nullptr when
  // nothing tells it for sure: the one folder whose name fits j's and no
  // other Joliet folder beside j; else, when j can be read, the folder
  // listing most of the file extents j lists (both trees point at the same
  // file data); else the one folder left when every other Joliet folder
  // beside j has found its own.
  const TISOVolumeItem* twinOf(const TISOVolumeItem& j) {
    if (const TISOVolumeItem* t = byName(j)) return t;
    const TDirContents own = contentsOf(v_, j.extentLBA, j.dataLength, TISONames::joliet);
    if (own.sound) return byFiles(own);
    if (!j.parent) return nullptr;
    readCandidates();
    std::set<const TISOVolumeItem*> left;
    for (const auto& [folder, contents] : candidates_) left.insert(folder);
    // Empty folders beside j that no name tells apart take the empty
    // folders of this directory, when there are as many of them.
    size_t emptySiblings = 0;
    for (uint32_t i = 0; i < j.parent->children.count(); ++i) {
      const auto* sibling = dynamic_cast<const TISOVolumeItem*>(j.parent->children.get(i));
      if (!sibling || sibling == &j || !sibling->isContainer()) continue;
      if (const TISOVolumeItem* t = byName(*sibling)) {
        left.erase(t);
        continue;
      }
      const TDirContents theirs = contentsOf(v_, sibling->extentLBA, sibling->dataLength, TISONames::joliet);
      if (theirs.sound && theirs.entries == 0) ++emptySiblings;
      if (theirs.sound) left.erase(byFiles(theirs));
    }
    std::vector<const TISOVolumeItem*> empty;
    for (const TISOVolumeItem* folder : left)
      if (candidates_[folder].entries == 0) empty.push_back(folder);
    if (emptySiblings > 0 && empty.size() == emptySiblings)
      for (const TISOVolumeItem* folder : empty) left.erase(folder);
    return left.size() == 1 ? *left.begin() : nullptr;
  }

 private:
  static std::string folded(std::string name) {
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
  }
  // Names that are the same but for the case of ASCII letters.
  static bool sameName(const std::string& iso, const std::string& joliet) { return folded(iso) == folded(joliet); }
  // An ISO name a writer made of a Joliet name: capitals, digits and "_"
  // for every other character, cut to the length its level allows.
  static bool madeFrom(const std::string& iso, const std::string& joliet) {
    std::string want;
    for (const char c : folded(joliet)) want += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    return !iso.empty() && want.compare(0, iso.size(), iso) == 0;
  }

  // The one folder whose name is j's, else the one whose name was made of
  // j's, when that name fits no other Joliet folder beside j.
  const TISOVolumeItem* byName(const TISOVolumeItem& j) const {
    for (const auto fits : {&sameName, &madeFrom}) {
      const TISOVolumeItem* found = nullptr;
      bool twice = false;
      for (const auto& e : entries_)
        if (e->isContainer() && fits(e->Name, j.Name)) {
          twice = twice || found;
          found = e.get();
        }
      if (twice) return nullptr;
      if (!found) continue;
      for (uint32_t i = 0; j.parent && i < j.parent->children.count(); ++i) {
        const TVolumeItem* sibling = j.parent->children.get(i);
        if (sibling && sibling != &j && sibling->isContainer() && fits(found->Name, sibling->Name)) return nullptr;
      }
      return found;
    }
    return nullptr;
  }

  void readCandidates() {
    if (read_) return;
    read_ = true;
    for (const auto& e : entries_) {
      if (!e->isContainer()) continue;
      TDirContents& c = candidates_[e.get()];
      c = contentsOf(v_, e->extentLBA, e->dataLength, TISONames::perRecord);
      for (const int64_t f : c.files) folderOfFile_.emplace(f, e.get());
    }
  }

  // The folder listing most of the files a Joliet folder lists.
  const TISOVolumeItem* byFiles(const TDirContents& joliet) {
    readCandidates();
    std::map<const TISOVolumeItem*, size_t> shared;
    for (const int64_t f : joliet.files)
      if (auto it = folderOfFile_.find(f); it != folderOfFile_.end()) ++shared[it->second];
    const TISOVolumeItem* best = nullptr;
    size_t most = 0;
    bool tie = false;
    for (const auto& [folder, n] : shared) {
      if (n > most) {
        best = folder;
        most = n;
        tie = false;
      } else if (n == most) {
        tie = true;
      }
    }
    return tie ? nullptr : best;
  }

  TISOVolume* v_;
  TISOListing entries_;
  bool read_ = false;
  std::map<const TISOVolumeItem*, TDirContents> candidates_;
  std::map<int64_t, const TISOVolumeItem*> folderOfFile_;
};

// The primary tree's folder that stands for the Joliet folder (its extent
// and length): each folder on the way from the root matched in turn. False
// when the volume has no primary tree, the folder does not hang below the
// volume's root (a folder a lost-files scan placed), or a step is not sure.
bool primaryTwin(TISOVolume* v, const TISOVolumeItem& folder, int64_t& extent, int64_t& length) {
  std::vector<const TISOVolumeItem*> path;  // the folder first, the root last
  for (const TVolumeItem* p = &folder; p; p = p->parent) {
    const auto* iso = dynamic_cast<const TISOVolumeItem*>(p);
    if (!iso || iso->volume != folder.volume || path.size() > static_cast<size_t>(kItemTreeMaxDepth)) return false;
    path.push_back(iso);
    if (p->isVolumeRoot() || p->hasStatus(TVolumeItemStatus::IS_FS_ROOT)) break;
  }
  if (path.back()->extentLBA != v->rootExtent || !v->primaryRoot(extent, length)) return false;
  for (size_t i = path.size() - 1; i-- > 0;) {
    TISOListing entries;
    const int64_t readable = lengthInVolume(v, extent, length);
    if (readable <= 0 ||
        !parseDir(v->disk, entries, readable, v->DiskOffset + v->blockOffset(extent), TISONames::perRecord))
      return false;
    TPrimaryFolders folders(v, std::move(entries));
    const TISOVolumeItem* twin = folders.twinOf(*path[i]);
    if (!twin) return false;
    extent = twin->extentLBA;
    length = twin->dataLength;
  }
  return true;
}

}  // namespace

bool TISOVolumeItem::addChildren(int32_t depth) {
  if (!isContainer() || depth < 0) return false;
  TISOVolume* v = isoVolume();
  if (!v || !v->disk) return false;
  // A directory cannot reach past the end of its volume.
  int64_t length = lengthInVolume(v, extentLBA, dataLength);
  if (length < dataLength)
    logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d claims %d bytes past the end of the volume", Name, extentLBA,
           dataLength - length);
  if (v->volumeSpaceSize > 0 && length <= 0) return false;
  const bool primaryTree = !v->jolietNames || hasStatus(kISOPrimaryTreeItem);
  std::vector<std::unique_ptr<TISOVolumeItem>> found;
  const TDirStart start = directoryStart(v, extentLBA);
  const bool read = start != TDirStart::unreadable &&
                    parseDir(v->disk, found, length, v->DiskOffset + v->blockOffset(extentLBA),
                             primaryTree ? TISONames::perRecord : TISONames::joliet);
  bool fromPrimary = false;
  // A wiped, overwritten or unreadable directory lists nothing, and an empty
  // listing would pass for an empty folder (which has its self and parent
  // records). A Joliet folder's files are listed in the primary tree too,
  // under their ISO 9660 names, at the same extents.
  if (start != TDirStart::sound && found.empty()) {
    const char* what = start == TDirStart::damaged ? "is damaged (no self and parent records)" : "cannot be read";
    int64_t twinExtent = 0;
    int64_t twinLength = 0;
    if (!primaryTree && primaryTwin(v, *this, twinExtent, twinLength) &&
        directoryStart(v, twinExtent) == TDirStart::sound &&
        parseDir(v->disk, found, lengthInVolume(v, twinExtent, twinLength),
                 v->DiskOffset + v->blockOffset(twinExtent), TISONames::perRecord)) {
      logFmt(TLogLevel::WARNING,
             "folder \"%s\" at block %d %s: its entries are read from the primary tree's folder at block %d, with "
             "their ISO 9660 names",
             Name, extentLBA, what, twinExtent);
      fromPrimary = true;
    } else if (start == TDirStart::damaged) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" at block %d %s: the entries it held are not listed", Name,
             extentLBA, what);
    } else {
      // An unreadable folder stays to be asked again.
      LogFmt(TLogLevel::ERROR, "ISO parseDir - error reading ISO directory!");
      return false;
    }
  } else if (!read) {
    return false;
  }
  for (auto& child : found) {
    if (fromPrimary || hasStatus(kISOPrimaryTreeItem)) child->setStatus(kISOPrimaryTreeItem, true);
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
