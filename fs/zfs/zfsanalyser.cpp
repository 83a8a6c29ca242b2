#include "fs/zfs/zfsanalyser.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfsitems.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfsvolume.h"

namespace vantrel {

using namespace zfs;

namespace {

constexpr int64_t kStep = 512;
constexpr int64_t kFrontLabels = static_cast<int64_t>(kVdevLabelStartSize);
constexpr int64_t kMemberChunk = 1 << 20;
// The packed name-value list of a label lies past its blank and boot areas.
constexpr int64_t kLabelListOffset = 0x4000;
// How far into the list the pool's guid is looked for: past the version,
// the pool's name (up to 256 bytes), its state and txg.
constexpr int64_t kLabelGuidWindow = 1024;

}  // namespace

TZFSAnalyser::TZFSAnalyser(TRecovery* engine) : TCommonAnalyser("TZFSAnalyser", engine) { fileSystemKind = fsZFS; }

TZFSAnalyser::~TZFSAnalyser() = default;

void TZFSAnalyser::ScanBegin() {
  TDisk* disk = engine->FDisk.get();
  if (!disk) return;
  if (disk->hasSubDisks()) disk->selectSubDisk(0);
  currentSubDisk = 0;
  if (engine->FScanType == scanLostVolumes) {
    startBlock = endBlock = 0;
    return;
  }
  if (engine->FScanType != scanLostFiles) return;
  startBlock = 0;
  endBlock = startBlock + disk->getSize() / std::max<int64_t>(1, disk->getBlockSize());
  finished.clear();
  finishedCount = 0;
  current.reset();
  new_volume(0);
}

void TZFSAnalyser::new_volume(int32_t subDisk) {
  if (current) return;
  TDisk* disk = engine->FDisk.get();
  current = std::make_unique<TZFSVolume>(disk, engine->FScanParams.get());
  current->Name.clear();
  current->setDiskOffset(startBlock * disk->getBlockSize());
  endBlock = startBlock + disk->getSize() / std::max<int64_t>(1, disk->getBlockSize());
  current->vdev_add_fallbacks();
  currentSubDisk = subDisk;
  seen_.clear();
}

bool TZFSAnalyser::lz4Pretest(const uint8_t* p) {
  // A block is kept compressed only when that saves an eighth of it, so the
  // prefix of 16 KiB of dnodes is below 14 KiB. Dnodes of files with several
  // block pointers or embedded data compress to well over 2 KiB.
  return p[0] == 0 && p[1] == 0 && (p[2] | p[3]) != 0 && p[2] < 0x38;
}

bool TZFSAnalyser::lzjbPretest(const uint8_t* p) {
  // Compressed bytes, then zeros to the end of the sector run. A block of
  // LZJB data never starts with four equal bytes: its first item is a
  // literal and a run of one byte is a back-reference from the second item
  // on, so the copy map byte is not that byte. That keeps stretches of zeros
  // (most of an empty disk) from a decode attempt at every position.
  if (p[0] == p[1] && p[1] == p[2] && p[2] == p[3]) return false;
  int64_t at = 4;
  for (; at < kDnodeBlock; at += 4) {
    const uint8_t* g = p + at;
    if (g[0] == g[1] && g[1] == g[2] && g[2] == g[3]) break;
  }
  if (at >= kDnodeBlock || p[at] != 0) return false;
  for (at += 4; at < kDnodeBlock; at += 4) {
    if (at % 256 == 0) return true;
    if (Get32(p + at) != 0) return false;
  }
  return false;
}

void TZFSAnalyser::dnode_block_test(int64_t position, const uint8_t* head, int64_t avail) {
  if (position < kFrontLabels || !current) return;
  ++positionsTested;
  TVdev* vdev = current->pool ? vdev_find_by_disk(*current->pool, currentSubDisk) : nullptr;
  uint8_t prefix[4];
  if (head && avail >= 4) {
    std::memcpy(prefix, head, 4);
  } else if (!current->read(prefix, 4, position)) {
    return;
  }
  scratch_.assign(kDnodeBlock, 0);
  const uint64_t offset = static_cast<uint64_t>(position - kFrontLabels);
  if (lz4Pretest(prefix) &&
      current->zfs_raw_read(vdev, kDnodeBlock, offset, scratch_.data(), kDnodeBlock, ZIO_COMPRESS_LZ4) == 0) {
    dnode_collect(scratch_.data(), ZIO_COMPRESS_LZ4, position);
    return;
  }
  // The LZJB pre-test rejects most positions by their first four bytes.
  if (prefix[0] == prefix[1] && prefix[1] == prefix[2] && prefix[2] == prefix[3]) return;
  std::vector<uint8_t> raw;
  const uint8_t* p = head;
  if (!head || avail < kDnodeBlock) {
    raw.resize(kDnodeBlock);
    if (!current->read(raw.data(), kDnodeBlock, position)) return;
    p = raw.data();
  }
  if (!lzjbPretest(p)) return;
  std::fill(scratch_.begin(), scratch_.end(), 0);
  if (current->zfs_raw_read(vdev, kDnodeBlock, offset, scratch_.data(), kDnodeBlock, ZIO_COMPRESS_LZJB) == 0)
    dnode_collect(scratch_.data(), ZIO_COMPRESS_LZJB, position);
}

void TZFSAnalyser::dnode_collect(const uint8_t* block, int compression, int64_t position) {
  freebsd_spa_t& pool = *current->pool;
  for (int32_t index = 0; index < 32; ++index) {
    const uint8_t* raw = block + size_t(index) * kDnodeSize;
    if (!dnode_plausible(raw) || !(dn_bonuslen(raw) == 0 || dn_nblkptr(raw) <= 3)) continue;
    // A key of its own for every dnode: several of one block share the position.
    const int64_t key = position * 32 + index;
    TZfsDnode probe;
    std::memcpy(probe.raw, raw, kDnodeSize);
    probe.objset = kLostObjsetBit | static_cast<uint64_t>(key);
    TZfsStat st;
    if (dnode_stat(pool, probe, st) != 0 || st.size == 0) continue;
    if (st.mode >> 32 || st.uid >> 32 || st.gid >> 32) continue;
    if (!zfs_is_reg(static_cast<uint16_t>(st.mode))) continue;
    uint8_t first[8] = {};
    if (dnode_read(pool, probe, 0, sizeof first, first) != 0) continue;
    // Older copies of one object's dnode (each transaction group writes its
    // dnode block anew) share its creation; distinct files of one size and
    // the same first bytes do not.
    uint64_t identity = Get64(first);
    for (uint64_t v : {st.crtime, st.crtimeNsec, st.gen, static_cast<uint64_t>(index)}) {
      identity = (identity ^ v) * 0x9E3779B97F4A7C15ull;
      identity ^= identity >> 29;
    }
    if (!seen_.insert({st.size, identity}).second) continue;
    auto holder = std::make_unique<TZFSDNode>(current.get(), index, currentSubDisk, compression, position);
    uint8_t copy[kDnodeSize];
    std::memcpy(copy, raw, kDnodeSize);
    Put64(copy + 32, st.mode);
    Put64(copy + 40, uint64_t(index) * kDnodeSize);
    Put64(copy + 48, st.size);
    Put64(copy + 56, Get64(first));
    holder->set_dnode(copy);
    holder->dnode()->objset = probe.objset;
    current->unlinked.emplace_back(key, std::move(holder));
  }
}

bool TZFSAnalyser::labelListHeaderAt(const uint8_t* p, int64_t avail) {
  // XDR encoding in either byte order, then version 0 and the unique-names flag.
  return p && avail >= 12 && p[0] == 1 && p[1] <= 1 && p[2] == 0 && p[3] == 0 && GetBe32(p + 4) == 0 &&
         GetBe32(p + 8) == 1;
}

bool TZFSAnalyser::labelListAt(const uint8_t* p, int64_t avail) {
  if (avail < kLabelGuidWindow || !labelListHeaderAt(p, avail)) return false;
  static constexpr char kGuid[] = "pool_guid";
  const uint8_t* end = p + kLabelGuidWindow;
  return std::search(p + 12, end, kGuid, kGuid + sizeof kGuid - 1) != end;
}

void TZFSAnalyser::placeVolumeAtLabel(int64_t labelPosition) {
  TDisk* disk = engine->FDisk.get();
  if (!current || !disk || labelPosition < 0) return;
  const int64_t blockSize = std::max<int64_t>(1, disk->getBlockSize());
  const int64_t at = current->DiskOffset;
  // The labels of the current volume: its second front label, and the back
  // pair of a volume placed at one of them.
  if (labelPosition == at || labelPosition == at + kLabelSize || labelPosition % blockSize != 0) return;
  // A vdev's front labels come in pairs; a lone list is a copy of the pool's
  // configuration among its other blocks.
  std::vector<uint8_t> second(static_cast<size_t>(kLabelGuidWindow));
  const int64_t secondList = labelPosition + kLabelSize + kLabelListOffset - at;
  if (secondList < 0 || !current->read(second.data(), kLabelGuidWindow, secondList) ||
      !labelListAt(second.data(), kLabelGuidWindow))
    return;
  logFmt(TLogLevel::DEBUG, "vdev labels at %d: a volume starts there", labelPosition);
  finished.push_back(std::move(current));
  startBlock = labelPosition / blockSize;
  new_volume(currentSubDisk);
}

void TZFSAnalyser::scan() {
  if (engine->FScanType != scanLostFiles || !current) return;
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? block->getSize() : 0;
  if (valid < 64) {
    logFmt(TLogLevel::DEBUG, "scan block of %d bytes at %d: too short to test", valid, engine->scanDiskOfs);
    return;
  }
  const int64_t length = std::min<int64_t>(std::max<int64_t>(engine->scanEngineBlockSize, kStep), valid);
  for (int64_t pos = 0; pos < length; pos += kStep) {
    const uint8_t* head = block->data() + pos;
    if (labelListHeaderAt(head, valid - pos)) {
      // A list that starts near the block's end is read whole from the disk.
      std::vector<uint8_t> list;
      if (valid - pos < kLabelGuidWindow) {
        const int64_t rel = engine->scanDiskOfs + pos - current->DiskOffset;
        list.resize(static_cast<size_t>(kLabelGuidWindow));
        if (rel < 0 || !current->read(list.data(), kLabelGuidWindow, rel)) list.clear();
      }
      if (list.empty() ? labelListAt(head, valid - pos) : labelListAt(list.data(), kLabelGuidWindow))
        placeVolumeAtLabel(engine->scanDiskOfs + pos - kLabelListOffset);
    }
    dnode_block_test(engine->scanDiskOfs + pos - current->DiskOffset, head, valid - pos);
  }
}

void TZFSAnalyser::scanMember(int32_t subDisk) {
  TDisk* disk = engine->FDisk.get();
  disk->selectSubDisk(subDisk);
  startBlock = 0;
  new_volume(subDisk);
  // Each member over its own size: a larger one whole, a smaller one not past its end.
  const int64_t size = disk->getSize();
  std::vector<uint8_t> chunk;
  for (int64_t base = kFrontLabels; base < size; base += kMemberChunk) {
    if (current->jobCancelled(this)) break;
    const int64_t n = std::min<int64_t>(kMemberChunk + kDnodeBlock, size - base);
    chunk.assign(static_cast<size_t>(n), 0);
    if (!current->read(chunk.data(), n, base)) continue;
    for (int64_t pos = 0; pos < std::min<int64_t>(kMemberChunk, n); pos += kStep)
      dnode_block_test(base + pos, chunk.data() + pos, n - pos);
  }
}

void TZFSAnalyser::finish_volume(TZFSVolume& volume, int32_t number) {
  if (volume.Name.empty()) volume.Name = Format("Volume %d", number);
  auto root = std::make_unique<TDummyVolumeItem>(volume.Name, true, &volume);
  TVolumeItem* lost = root->getOrAddDummyFolder("Lost Files");
  int32_t n = 0;
  for (auto& [key, holder] : volume.unlinked) {
    const std::string name = Format("File %d", ++n);
    auto item = std::make_unique<TZFSVolumeItem>(name, nullptr, false, &volume, name);
    item->assign_dnode(holder.get(), false, static_cast<uint64_t>(key));
    if (lost) lost->addChild(std::move(item));
  }
  volume.setRootItem(std::move(root));
}

void TZFSAnalyser::ScanEnd() {
  if (engine->FScanType != scanLostFiles || !current) return;
  TDisk* disk = engine->FDisk.get();
  const int32_t members = disk && disk->hasSubDisks() ? disk->getSubDiskCount() : 1;
  for (int32_t sub = 1; sub < members; ++sub) {
    finished.push_back(std::move(current));
    scanMember(sub);
  }
  if (members > 1) disk->selectSubDisk(0);
  finished.push_back(std::move(current));
  if (TVolume* v = engine->FVolume.get()) v->clearAssociatedVolumes();
  TVolume* last = nullptr;
  const int32_t count = static_cast<int32_t>(finished.size());
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<TZFSVolume>& volume = finished[static_cast<size_t>(i)];
    logFmt(TLogLevel::INFO, "ZFS volume %d: %d lost files", i + 1, static_cast<int64_t>(volume->unlinked.size()));
    // A member where no dnode block was found holds no ZFS the scan could
    // show: an empty volume would claim a pool on any disk.
    if (volume->unlinked.empty()) continue;
    finish_volume(*volume, i + 1);
    TVolume* added = engine->addVolume(fsZFS, std::move(volume));
    if (!added) continue;
    if (TVolume* v = engine->FVolume.get()) v->addAssociatedVolume(added);
    last = added;
  }
  finished.clear();
  if (last) {
    engine->fireItemChangedEvent(engine->getRootItem());
    if (onItemFound) onItemFound(this, last);
  }
}

}  // namespace vantrel
