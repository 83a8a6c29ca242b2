#include "fs/ufs/ufsvolume.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/ufs/ufsanalyser.h"
#include "fs/ufs/ufsitems.h"

namespace vantrel {

using namespace ufs;

namespace {
constexpr uint32_t kFlavourKeys44Bsd[] = {kMagic44Bsd, kMagicUfs2};
constexpr uint32_t kFlavourKeysOld[] = {0x00095014, 0x00195612, 0x05231994, kFlavourNextStep, kFlavourSun};
// Folders the listing of a whole tree descends at most.
constexpr int32_t kMaxListingDepth = 1024;
// The largest journal newfs and tunefs make. A ".sujournal" claiming more is
// damage or no journal at all: only its first 32 MiB are read, never the
// gigabytes of zeros a damaged size would pour into memory at each listing of
// the root.
constexpr int64_t kMaxJournalBytes = int64_t{32} << 20;
constexpr int32_t kJournalReadStep = 64 << 10;
}  // namespace

TUFSVolume::TUFSVolume(TDisk* disk, TGeneralParams* scanParams)
    : TVolume("TUFSVolume", disk, scanParams), journal(std::make_unique<TUFSJournal>(this)) {}

TUFSVolume::~TUFSVolume() { clearScanLists(); }

bool TUFSVolume::readBytes(void* buffer, int64_t count, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    if (count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  return read(buffer, count, static_cast<int64_t>(position));
}

uint64_t TUFSVolume::inodeCount() const {
  return static_cast<uint64_t>(geometry.cgCount) * geometry.inodesPerGroup;
}

// In allocation blocks (the file system's blocks), as the properties show it.
int64_t TUFSVolume::getVolumeSize() { return getAllocBlockSize() > 0 ? sizeBytes() / getAllocBlockSize() : 0; }

int64_t TUFSVolume::sizeBytes() const {
  const uint64_t bytes = geometry.fsSize * geometry.fragmentSize;
  return geometry.fragmentSize && bytes / geometry.fragmentSize == geometry.fsSize && bytes <= INT64_MAX
             ? static_cast<int64_t>(bytes)
             : 0;
}

bool TUFSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  bool ok = false;
  auto attempt = [&](int64_t position) {
    try {
      ok = tryMountAt(position);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::DEBUG, "superblock at %d: %s", position, e.what());
      ok = false;
    }
  };
  if (superblockPosition != 0) attempt(superblockPosition);
  // A lost partition found through copies of its superblock names one.
  const int64_t hint = disk ? disk->getFileSystemOffset() : 0;
  if (!ok && hint > 0) attempt(hint);
  for (int64_t position : kSuperblockPositions) {
    if (ok) break;
    attempt(position);
  }
  for (size_t i = 0; !ok && i < foundSuperblockPositions.size(); ++i) attempt(foundSuperblockPositions[i]);
  if (ok && addRootItem) makeRootItem();
  setFlag(flag_mountSuccess, ok);
  return ok;
}

bool TUFSVolume::tryMountAt(int64_t position) {
  std::vector<uint8_t> raw(kSuperblockSize);
  if (position < 0 || !read(raw.data(), kSuperblockSize, position)) return false;
  if (!parseSuperblock(raw.data(), kSuperblockSize, false, position)) return false;
  rawSuperblock = std::move(raw);
  superblockPosition = position;
  return true;
}

void TUFSVolume::selectFlavour(uint32_t key, int64_t position, TUfsGeometry& g, bool& bsd44) {
  g.fragmentBase = 0;
  if (std::find(std::begin(kFlavourKeys44Bsd), std::end(kFlavourKeys44Bsd), key) != std::end(kFlavourKeys44Bsd)) {
    bsd44 = true;
  } else if (std::find(std::begin(kFlavourKeysOld), std::end(kFlavourKeysOld), key) != std::end(kFlavourKeysOld)) {
    bsd44 = false;
    if (key == kFlavourNextStep) {
      const uint64_t base = checkedSub(static_cast<uint64_t>(position), 8192) / 1024;
      if (base > UINT32_MAX) throw std::range_error("UFS: fragment-address base out of range");
      g.fragmentBase = static_cast<uint32_t>(base);
    }
  }
}

void TUFSVolume::setBlockSizes(uint32_t block, uint32_t fragment) {
  blockSize = block;
  fragmentSize = fragment;
  const int64_t diskBytes = disk ? std::max<int64_t>(disk->getSize() - DiskOffset, 0) : 0;
  const uint64_t fragments = static_cast<uint64_t>(diskBytes) / fragment;
  fragmentCount = fragments;
  const uint64_t roundedUp = fragments + (static_cast<uint64_t>(diskBytes) % fragment ? 1 : 0);
  lastFragment = roundedUp > 0 ? roundedUp - 1 : 0;
  setAllocBlockSize(static_cast<int32_t>(block));
  fragsPerBlock = block / fragment;
}

bool TUFSVolume::parseSuperblock(const uint8_t* raw, int64_t length, bool quiet, int64_t position) {
  if (length < kSuperblockSize) return false;
  auto debug = [&](std::string_view text, auto... args) {
    if (!quiet) logFmt(TLogLevel::DEBUG, text, args...);
  };
  const uint32_t stored = Get32(raw + 1372);
  debug("superblock magic: %04X", stored);
  version = -1;
  const TMagicClass cls = classifyMagic(stored);
  version = cls.version;
  debug(cls.bigEndian ? "Version: %d Endianess: Big Endian" : "Version: %d Endianess: Little Endian", version);
  if (version < 0) {
    debug("Invalid Magic number! Not an UFS superblock!");
    return false;
  }
  const TByteOrder o{cls.bigEndian};
  TUfsGeometry g;
  g.magic = o.u32(raw + 1372);
  g.flavourKey = g.magic;
  if (position == kNextStepPositionA || position == kNextStepPositionB) {
    // NeXTSTEP wrote UFS1 only. A UFS2 superblock here is a group's copy of a
    // volume that starts elsewhere (FreeBSD's first group keeps one at 98304
    // from its start, so a volume 8192 into a labelled disk puts it at 106496):
    // read from here, every inode would be taken from the wrong place.
    if (g.magic == kMagicUfs2) {
      if (static_cast<int64_t>(o.u64(raw + 1000)) != position) {
        debug("UFS2 superblock copy at %d: not the volume's own", position);
        return false;
      }
    } else {
      g.flavourKey = kFlavourNextStep;
    }
  }
  bool bsd44 = bsd44Entries;
  selectFlavour(g.flavourKey, position, g, bsd44);
  readGeometry(raw, o, g);
  debug("fs_sblkno: %d", g.sblkno);
  debug("fs_cblkno: %d", g.cblkno);
  debug("fs_iblkno: %d", g.iblkno);
  debug("fs_dblkno: %d", g.dblkno);
  if (g.blockSize == 0 || g.fragmentSize == 0) return false;
  auto refuse = [&](const char* text) {
    debug("%s", text);
    return false;
  };
  if (!isPowerOfTwo(g.fragmentSize)) return refuse("s_fsize should be a power of 2");
  // newfs and makefs make blocks of up to 64 KiB and fragments of up to a
  // block (bsize 65536 with fsize 8192 is a common large-file layout).
  if (g.fragmentSize < 512 || g.fragmentSize > 65536) return refuse("s_fsize should be between 512 and 65536");
  if (!isPowerOfTwo(g.blockSize)) return refuse("s_bsize should be a power of 2");
  if (g.blockSize < 4096) return refuse("s_bsize should be greather than 4096");
  if (g.blockSize > 65536) return refuse("s_bsize should be at most 65536");
  if (g.blockSize / g.fragmentSize > 8) return refuse("Too many fragments per block");
  if (g.blockSize / g.fragmentSize != g.fragsPerBlock) return refuse("fragments per block do not match the sizes");
  // The group table is made from the group count: it must agree with the
  // file system's size before anything is allocated for it.
  if (g.fragsPerGroup == 0 || g.inodesPerGroup == 0 || g.inodesPerFragment == 0 || g.cgCount == 0 ||
      g.cgCount > g.fsSize / g.fragsPerGroup + 1)
    return refuse("the cylinder-group count does not match the file-system size");
  if (quiet) return true;

  geometry = g;
  order = o;
  bsd44Entries = bsd44;
  setBlockSizes(g.blockSize, g.fragmentSize);
  superblockCopyOffsets.clear();
  // The copies that lie on the disk: a group count read from the medium
  // never sizes the table by itself.
  const int64_t room = disk ? disk->getSize() - DiskOffset : 0;
  for (uint64_t c = 0; c < g.cgCount; ++c) {
    const uint64_t offset = geometry.cgSuperblockPosition(c);
    if (offset >= static_cast<uint64_t>(std::max<int64_t>(room, 0))) break;
    superblockCopyOffsets.push_back(static_cast<int64_t>(offset));
  }
  if (!geometry.isUfs2() && geometry.flavourKey != kFlavourNextStep && rootUsesOldEntries()) {
    selectFlavour(kFlavourSun, 0, geometry, bsd44Entries);
    geometry.flavourKey = kFlavourSun;
  }
  return true;
}

bool TUFSVolume::rootUsesOldEntries() {
  TUFSInode root(this, kRootInode);
  root.forceDirectoryMode();
  if (root.invalid) return true;
  const TUFSBlockList& blocks = root.blocks();
  if (blocks.empty() || blocks[0] == 0) return true;
  const uint64_t limit = std::min<uint64_t>(root.rec.size, blockSize);
  TUFSDirEntries first(this, blocks[0], static_cast<uint32_t>(limit));
  return first.oldFormat;
}

void TUFSVolume::makeRootItem() {
  auto root = std::make_unique<TUFSVolumeItem>("Root", kRootInode, true, this);
  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  assignRootItem(std::move(root));
}

TUFSVolumeItem* TUFSVolume::findItemByIno(uint32_t inode, bool liveOnly) {
  auto* root = dynamic_cast<TUFSVolumeItem*>(RootItem());
  if (!root) return nullptr;
  if (inode == kRootInode) return root;
  return findChildByIno(root, inode, true, liveOnly);
}

void TUFSVolume::clearScanLists() {
  unlinkedDirBlocks.clear();
  knownBlocks.clear();
  uniqueSuperblockPositions.clear();
  uniqueSB.clear();
}

// ---------------------------------------------------------------------------
// Journal

TUFSVolumeItem* TUFSVolume::findJournalItem() {
  TVolumeItem* root = RootItem();
  if (!root) return nullptr;
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i) {
    auto* child = dynamic_cast<TUFSVolumeItem*>(root->getChild(i, true));
    if (child && !child->isContainer() && !child->deletedName() && child->Name == ".sujournal") return child;
  }
  return nullptr;
}

void TUFSVolume::openJournal() {
  // A second listing of the root reads the journal afresh, never on top of the first.
  journal->clear();
  TUFSVolumeItem* item = findJournalItem();
  if (!item) return;
  const int64_t claimed = item->getSize();
  const int64_t size = std::clamp<int64_t>(claimed, 0, kMaxJournalBytes);
  if (claimed > size)
    logFmt(TLogLevel::INFO, "UFS: journal \".sujournal\" (inode %d) claims %d bytes; only its first %d are read",
           item->inodeNumber, claimed, size);
  // A sector of zeros (a hole, or a journal not written that far) counts no
  // records and leaves the sectors after it as they are: only the others are
  // kept, so a damaged size costs the reading, not 32 MiB of zeros held and parsed.
  static constexpr char kZeroSector[kJournalSectorSize] = {};
  std::string bytes;
  std::string sectorBytes;
  std::vector<char> step(kJournalReadStep);
  int64_t done = 0;
  while (done < size) {
    const int32_t n =
        item->readFileAt(step.data(), static_cast<int32_t>(std::min<int64_t>(kJournalReadStep, size - done)), done);
    if (n <= 0) break;
    for (int32_t at = 0; at < n;) {
      const int32_t take = std::min<int32_t>(n - at, kJournalSectorSize - static_cast<int32_t>(sectorBytes.size()));
      sectorBytes.append(step.data() + at, static_cast<size_t>(take));
      at += take;
      if (sectorBytes.size() < kJournalSectorSize) continue;
      if (std::memcmp(sectorBytes.data(), kZeroSector, kJournalSectorSize) != 0) bytes += sectorBytes;
      sectorBytes.clear();
    }
    done += n;
  }
  bytes += sectorBytes;
  journal->parse(bytes);
}

// ---------------------------------------------------------------------------
// Lost directories and superblock collections

void TUFSVolume::collectKnownBlocks() {
  knownBlocks.clear();
  TVolumeItem* root = RootItem();
  if (!root) return;
  std::vector<std::pair<TVolumeItem*, int32_t>> stack{{root, 0}};
  auto addBlocks = [&](TUFSInode& inode) {
    if (!inode.blocksBuilt || blockSize == 0 || fragmentSize == 0) return;
    for (const auto& [i, fragment] : inode.blocks().mapped()) {
      // A short last block holds only the fragments its bytes need: the
      // fragments after it may belong to another folder.
      const uint64_t left = inode.rec.size > i * blockSize ? inode.rec.size - i * blockSize : 0;
      const uint64_t bytes = std::min<uint64_t>(std::max<uint64_t>(left, 1), blockSize);
      addKnownBlock(fragment, (bytes + fragmentSize - 1) / fragmentSize);
    }
  };
  if (auto* r = dynamic_cast<TUFSVolumeItem*>(root); r && r->inode) addBlocks(*r->inode);
  while (!stack.empty()) {
    auto [folder, depth] = stack.back();
    stack.pop_back();
    for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
      auto* child = dynamic_cast<TUFSVolumeItem*>(folder->getChild(i, true));
      if (!child || !child->inode) continue;
      if (child->inodeNumber >= 2) addKnownBlock(child->inode->fragmentAddress(), 1);
      addBlocks(*child->inode);
      if (child->isContainer() && depth < kMaxListingDepth) stack.push_back({child, depth + 1});
    }
  }
}

void TUFSVolume::addKnownBlock(uint64_t fragment, uint64_t count) {
  for (uint64_t f = fragment; f < fragment + count; ++f) knownBlocks.insert(f);
}

bool TUFSVolume::knowsBlockAt(uint64_t fragment) const {
  if (knownBlocks.count(fragment)) return true;
  if (!knownBlocksAlso || knownBlocksAlso->fragmentSize == 0) return false;
  // The other volume counts in its own fragments.
  const uint64_t position = geometry.fragmentPosition(fragment);
  const uint64_t theirs = position / knownBlocksAlso->fragmentSize;
  const uint64_t base = knownBlocksAlso->geometry.fragmentBase;
  return theirs >= base && knownBlocksAlso->knowsBlockAt(theirs - base);
}

bool TUFSVolume::isDirectoryBlockStart(uint64_t position) {
  uint8_t head[24] = {};
  if (!readBytes(head, sizeof(head), position)) return false;
  const TDirEntryHeader dot = parseDirEntryHeader(head, order, bsd44Entries);
  if (dot.recordLength != 12 || dot.nameLength != 1 || head[8] != '.') return false;
  const TDirEntryHeader dotdot = parseDirEntryHeader(head + 12, order, bsd44Entries);
  if (dotdot.nameLength != 2 || head[20] != '.' || head[21] != '.') return false;
  if (dot.inode == 0 || dotdot.inode == 0) return false;
  return dot.inode != kRootInode || dotdot.inode == kRootInode;
}

TUFSDirEntries* TUFSVolume::detectLostDirectory(uint64_t fragment) {
  if (fragsPerBlock == 0) return nullptr;
  const uint64_t position = geometry.fragmentPosition(fragment);
  if (position == 0 || static_cast<int64_t>(position) == superblockPosition || knowsBlockAt(fragment)) return nullptr;
  if (!isDirectoryBlockStart(position)) return nullptr;
  // A folder smaller than a block keeps only the fragments its bytes need,
  // inside one block: the fragments after them belong to other files, most
  // often the next folder, whose entries are not this one's.
  const uint64_t fragmentsLeft = fragsPerBlock - fragment % fragsPerBlock;
  uint32_t extent = fragmentSize;
  while (extent / fragmentSize < fragmentsLeft && extent < blockSize &&
         !knowsBlockAt(fragment + extent / fragmentSize) && !isDirectoryBlockStart(position + extent))
    extent += fragmentSize;
  auto block = std::make_unique<TUFSDirEntries>(this, fragment, extent);
  // A folder the tree reaches is no lost one; a removed name of it does not reach its entries.
  if (findItemByIno(block->firstIno(), true)) return nullptr;
  // The same block seen again (a rescan) is kept once.
  for (const auto& known : unlinkedDirBlocks)
    if (known->fragment == fragment) return nullptr;
  unlinkedDirBlocks.push_back(std::move(block));
  return unlinkedDirBlocks.back().get();
}

TUFSDirEntries* TUFSVolume::findLostDirByIno(uint32_t inode) {
  for (const auto& block : unlinkedDirBlocks)
    if (block->firstIno() == inode) return block.get();
  return nullptr;
}

bool TUFSVolume::sameGeometry(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + 48, b + 48, 4) == 0 && std::memcmp(a + 52, b + 52, 4) == 0;
}

void TUFSVolume::collectUniqueSuperblocks() {
  for (int64_t position : foundSuperblockPositions) {
    std::vector<uint8_t> raw(kSuperblockSize);
    if (!read(raw.data(), kSuperblockSize, position)) return;
    bool seen = false;
    for (const auto& known : uniqueSB) seen = seen || sameGeometry(known.data(), raw.data());
    if (seen) continue;
    uniqueSuperblockPositions.push_back(position);
    uniqueSB.push_back(std::move(raw));
  }
}

void TUFSVolume::dumpScanLists(std::vector<std::string>& lines) {
  lines.push_back(Format("UnlinkedDirBlocks Nr=%d", unlinkedDirBlocks.size()));
  for (size_t i = 0; i < unlinkedDirBlocks.size(); ++i) {
    std::string text;
    const auto& entries = unlinkedDirBlocks[i]->entries;
    for (size_t j = 0; j < entries.size(); ++j)
      text += Format(" [%d ino=%d reclen=%d name=%s]", j, entries[j].header.inode, entries[j].header.recordLength,
                     entries[j].name);
    lines.push_back(Format("UnlinkedDirBlocks[%d] %s", i, text));
  }
  lines.push_back("");
  lines.push_back(Format("UniqueSB Nr=%d", uniqueSB.size()));
  for (size_t i = 0; i < uniqueSB.size(); ++i)
    lines.push_back(Format("Superblock[%d] bsize=%d fsize=%d", i, Get32(uniqueSB[i].data() + 48),
                           Get32(uniqueSB[i].data() + 52)));
}

void TUFSVolume::dumpProperties(std::vector<std::string>& lines) {
  journal->dump(lines);
  dumpScanLists(lines);
  TVolume::dumpProperties(lines);
}

// ---------------------------------------------------------------------------

namespace ufsvolume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "UFS: registerFS");
  RegisterVolumeClass(fsUFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TUFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsUFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TUFSAnalyser>(engine);
  });
}

}  // namespace ufsvolume

}  // namespace vantrel
