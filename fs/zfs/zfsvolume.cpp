#include "fs/zfs/zfsvolume.h"

#include <algorithm>
#include <cstring>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "foundation/format.h"
#include "fs/zfs/zfsanalyser.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfsdataset.h"
#include "fs/zfs/zfsitems.h"
#include "fs/zfs/zfszap.h"

namespace vantrel {

using namespace zfs;

namespace {

constexpr int64_t kUberblockRing = 128 * 1024;
constexpr int kUberblockSlots = 128;
constexpr size_t kRawBlock = 16384;

// Restores the disk's selected sub-disk when it leaves scope.
class TKeepSelection {
 public:
  explicit TKeepSelection(TZFSVolume& v) : v_(v), saved_(v.selectedSubDisk()) {}
  ~TKeepSelection() { v_.selectSubDisk(saved_); }

 private:
  TZFSVolume& v_;
  int32_t saved_;
};

}  // namespace

TZFSVolume::TZFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("TZFSVolume", disk, scanParams) {
  traceList.push_back(Format("[TZFSVolume.Create] Self=%x", reinterpret_cast<uintptr_t>(this)));
}

TZFSVolume::~TZFSVolume() {
  unlinked.clear();
  candidates.clear();
  pool.reset();
}

int32_t TZFSVolume::subDiskCount() const {
  if (!disk || !disk->hasSubDisks()) return 1;
  return std::max<int32_t>(1, disk->getSubDiskCount());
}

int32_t TZFSVolume::selectedSubDisk() const { return disk && disk->hasSubDisks() ? disk->getSelectedSubDisk() : 0; }

void TZFSVolume::selectSubDisk(int32_t index) {
  // Selecting resets the disk's geometry and bad-block list: only a change does it.
  if (disk && disk->hasSubDisks() && disk->getSelectedSubDisk() != index && index >= 0 &&
      index < disk->getSubDiskCount())
    disk->selectSubDisk(index);
}

void TZFSVolume::clearPool() {
  unlinked.clear();
  candidates.clear();
  selectedIndex = -1;
  labels.clear();
  pool.reset();
}

// --- block copies ------------------------------------------------------------

int TZFSVolume::readMember(int32_t subDisk, uint64_t position, size_t length, uint8_t* dst) {
  if (subDisk < 0 || subDisk >= subDiskCount()) return 5;
  TKeepSelection keep(*this);
  selectSubDisk(subDisk);
  // The cache below takes requests of at most 8 MiB.
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min<size_t>(length - done, 8u << 20);
    if (!read(dst + done, static_cast<int64_t>(n), static_cast<int64_t>(position + done))) return 5;
    done += n;
  }
  return 0;
}

namespace {

// GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, in which raidz
// computes its Q parity: Q = sum of D_j * 2^(n-1-j) over the n data columns.
struct TGf256 {
  uint8_t exp[512] = {};
  uint8_t log[256] = {};
  TGf256() {
    unsigned v = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = exp[i + 255] = static_cast<uint8_t>(v);
      log[v] = static_cast<uint8_t>(i);
      v <<= 1;
      if (v & 0x100) v ^= 0x11d;
    }
  }
  uint8_t mul(uint8_t a, unsigned logB) const { return a == 0 ? 0 : exp[(log[a] + logB % 255) % 255]; }
};

const TGf256& gf256() {
  static const TGf256 gf;
  return gf;
}

}  // namespace

// One or two lost data columns made again from Q (and P for two). Shorter
// columns count as zeros up to the parity's length, as the writer took them.
void TZFSVolume::rebuildFromQ(std::vector<std::vector<uint8_t>>& data, uint64_t nparity, const std::vector<size_t>& lost,
                              bool haveP) {
  const TGf256& gf = gf256();
  const size_t n = data.size() - nparity;
  const size_t len = data[1].size();
  // P and Q of the columns that read, the lost ones taken as zeros.
  std::vector<uint8_t> p(len, 0), q(len, 0);
  for (size_t c = nparity; c < data.size(); ++c) {
    const bool gone = std::find(lost.begin(), lost.end(), c) != lost.end();
    for (size_t i = 0; i < len; ++i) {
      const uint8_t d = !gone && i < data[c].size() ? data[c][i] : 0;
      q[i] = static_cast<uint8_t>(gf.mul(q[i], 1) ^ d);
      p[i] ^= d;
    }
  }
  auto power = [&](size_t c) { return static_cast<unsigned>(n - 1 - (c - nparity)); };  // log of the coefficient
  if (lost.size() == 1) {
    const size_t x = lost[0];
    for (size_t i = 0; i < data[x].size() && i < len; ++i)
      data[x][i] = gf.mul(static_cast<uint8_t>(q[i] ^ data[1][i]), 255 - power(x));
    return;
  }
  if (!haveP) return;
  const size_t x = lost[0], y = lost[1];
  const uint8_t gx = gf.exp[power(x)], gy = gf.exp[power(y)];
  const unsigned logDenominator = gf.log[gx ^ gy];
  for (size_t i = 0; i < len; ++i) {
    const uint8_t a = static_cast<uint8_t>(p[i] ^ (i < data[0].size() ? data[0][i] : 0));  // Dx ^ Dy
    const uint8_t b = static_cast<uint8_t>(q[i] ^ data[1][i]);                              // gx Dx ^ gy Dy
    const uint8_t dx = gf.mul(static_cast<uint8_t>(b ^ gf.mul(a, power(y))), 255 - logDenominator);
    if (i < data[x].size()) data[x][i] = dx;
    if (i < data[y].size()) data[y][i] = static_cast<uint8_t>(a ^ dx);
  }
}

namespace {

struct TRaidzColumn {
  uint64_t dev, offset, size;  // child, offset on it past the front labels, bytes
};

// The columns of a copy of psize bytes at offset; false when the vdev cannot
// be read as raidz (fewer than two children, or no data column).
bool raidzColumns(const TVdev& vdev, uint64_t psize, uint64_t offset, std::vector<TRaidzColumn>& cols) {
  const uint64_t dcols = vdev.children.size();
  const uint64_t nparity = static_cast<uint64_t>(std::max(vdev.nparity, 1));
  const int shift = vdev.ashift >= 9 && vdev.ashift <= 16 ? vdev.ashift : 9;
  cols.clear();
  if (dcols < 2 || nparity >= dcols) return false;
  const uint64_t unit = uint64_t{1} << shift;
  const uint64_t b = offset >> shift;
  const uint64_t s = (psize + unit - 1) >> shift;
  const uint64_t f = b % dcols;
  const uint64_t o = (b / dcols) << shift;
  const uint64_t q = s / (dcols - nparity);
  const uint64_t r = s - q * (dcols - nparity);
  const uint64_t bc = r == 0 ? 0 : r + nparity;
  const uint64_t acols = q == 0 ? bc : dcols;
  for (uint64_t c = 0; c < acols; ++c) {
    uint64_t col = f + c;
    uint64_t coff = o;
    if (col >= dcols) {
      col -= dcols;
      coff += unit;
    }
    const uint64_t size = (c < bc ? q + 1 : q) << shift;
    cols.push_back({col, coff, size});
  }
  if (nparity == 1 && cols.size() >= 2 && (offset & (uint64_t{1} << 20))) {
    std::swap(cols[0].dev, cols[1].dev);
    std::swap(cols[0].offset, cols[1].offset);
  }
  return true;
}

// Whether raidz rebuilds a block with `lost` data columns missing, with or
// without P and Q.
bool raidzRebuilds(size_t lost, bool haveP, bool haveQ) {
  return !(lost > 2 || (lost == 2 && !(haveP && haveQ)) || (lost == 1 && !haveP && !haveQ));
}

}  // namespace

// The published raidz layout: the block's sectors go round the children
// column by column from the child the offset names, parity columns first;
// raidz1 swaps its first two columns in every other MiB of the vdev. Data
// columns follow one another in the block. A data column whose child is
// missing or unreadable is rebuilt from the P parity (XOR) when it is the
// only one, from Q when P is gone too, and two such columns from P and Q
// (raidz2 and raidz3); when the block then fails its checksum (a child that reads, but
// zeros or other bytes), each data column in turn is rebuilt from P until
// the block matches.
int TZFSVolume::raidzRead(TVdev& vdev, const uint8_t* bp, uint32_t psize, uint64_t offset, uint8_t* dst) {
  const uint64_t nparity = static_cast<uint64_t>(std::max(vdev.nparity, 1));
  std::vector<TRaidzColumn> cols;
  if (!raidzColumns(vdev, psize, offset, cols)) {
    zfs_last_error_set(Format("ZFS: raidz vdev with %d children and parity %d cannot be read", vdev.children.size(),
                              nparity));
    return 5;
  }
  std::vector<std::vector<uint8_t>> data(cols.size());
  auto readColumn = [&](size_t c) {
    data[c].assign(cols[c].size, 0);
    const int disk = vdev.children[cols[c].dev].diskIndex;
    return disk >= 0 && readMember(disk, cols[c].offset + kVdevLabelStartSize, cols[c].size, data[c].data()) == 0;
  };
  std::vector<size_t> lost;  // data columns that did not read
  bool haveP = false;
  for (size_t c = 0; c < cols.size(); ++c) {
    if (c != 0 && c < nparity) continue;  // Q and R only when P is not enough
    const bool ok = cols[c].size == 0 || readColumn(c);
    if (c == 0) {
      haveP = ok;
      if (!ok) data[c].clear();
    } else if (!ok) {
      lost.push_back(c);
    }
  }
  // Q is needed for two lost data columns, or one when P is lost too.
  bool haveQ = false;
  if (nparity >= 2 && cols.size() > 1 && (lost.size() > 1 || (lost.size() == 1 && !haveP))) haveQ = readColumn(1);
  if (!raidzRebuilds(lost.size(), haveP, haveQ)) {
    zfs_last_error_set("ZFS: raidz columns missing beyond what parity rebuilds");
    return 5;
  }
  const int missing = lost.empty() ? -1 : static_cast<int>(lost[0]);
  // Column c made again from P and the other data columns.
  auto rebuild = [&](size_t c, std::vector<uint8_t>& target) {
    target.assign(data[c].size(), 0);
    std::memcpy(target.data(), data[0].data(), std::min(target.size(), data[0].size()));
    for (size_t k = nparity; k < cols.size(); ++k) {
      if (k == c) continue;
      const size_t n = std::min(target.size(), data[k].size());
      for (size_t i = 0; i < n; ++i) target[i] ^= data[k][i];
    }
  };
  if (lost.size() == 1 && haveP) {
    std::vector<uint8_t> rebuilt;
    rebuild(lost[0], rebuilt);
    data[lost[0]] = std::move(rebuilt);
  } else if (!lost.empty()) {
    rebuildFromQ(data, nparity, lost, haveP);
  }
  auto assemble = [&]() {
    size_t done = 0;
    for (size_t c = nparity; c < cols.size() && done < psize; ++c) {
      const size_t n = std::min<size_t>(data[c].size(), psize - done);
      std::memcpy(dst + done, data[c].data(), n);
      done += n;
    }
    return done == psize;
  };
  if (!assemble()) return 5;
  if (!bp || missing >= 0 || !haveP || block_checksum_verify(bp, dst, psize) != 5) return 0;
  for (size_t c = nparity; c < cols.size(); ++c) {
    if (data[c].empty()) continue;
    std::vector<uint8_t> rebuilt;
    rebuild(c, rebuilt);
    data[c].swap(rebuilt);
    if (assemble() && block_checksum_verify(bp, dst, psize) != 5) return 0;
    data[c].swap(rebuilt);
  }
  // No single column explains the damage: the bytes as the children hold them.
  assemble();
  return 0;
}

int TZFSVolume::zfs_vdev_read(TVdev* vdev, const uint8_t* bp, uint32_t psize, uint64_t offset, uint8_t* dst) {
  if (!vdev) return readMember(selectedSubDisk(), offset + kVdevLabelStartSize, psize, dst);
  if (vdev->type == "raidz") return raidzRead(*vdev, bp, psize, offset, dst);
  // A mirror reads from its first child whose copy matches the block's
  // checksum, else from the first that answers; a plain device from its own disk.
  std::vector<int> disks;
  if (vdev->diskIndex >= 0) disks.push_back(vdev->diskIndex);
  for (const TVdevChild& c : vdev->children)
    if (c.diskIndex >= 0 && std::find(disks.begin(), disks.end(), c.diskIndex) == disks.end())
      disks.push_back(c.diskIndex);
  std::vector<uint8_t> first;
  for (int d : disks) {
    if (readMember(d, offset + kVdevLabelStartSize, psize, dst) != 0) continue;
    if (!bp || disks.size() == 1 || block_checksum_verify(bp, dst, psize) != 5) return 0;
    if (first.empty()) first.assign(dst, dst + psize);
  }
  if (first.empty()) return 5;
  std::memcpy(dst, first.data(), psize);
  return 0;
}

int64_t TZFSVolume::memberBytes(int32_t subDisk) {
  if (subDisk < 0 || subDisk >= subDiskCount()) return -1;
  TKeepSelection keep(*this);
  selectSubDisk(subDisk);
  return disk->getSize() - DiskOffset;
}

// The same members, positions and raidz columns as the reads above, and the
// same verdict on a range they cannot give, taken from the members' sizes
// alone.
bool TZFSVolume::copyFits(const TVdev* vdev, uint64_t offset, uint64_t size) {
  auto onMember = [&](int32_t subDisk, uint64_t position, uint64_t length) {
    if (length == 0) return subDisk >= 0 && subDisk < subDiskCount();
    const int64_t end = memberBytes(subDisk);
    return end >= 0 && position <= static_cast<uint64_t>(end) && length <= static_cast<uint64_t>(end) - position;
  };
  if (!vdev) return onMember(selectedSubDisk(), offset + kVdevLabelStartSize, size);
  if (vdev->type == "raidz") {
    const uint64_t nparity = static_cast<uint64_t>(std::max(vdev->nparity, 1));
    std::vector<TRaidzColumn> cols;
    if (!raidzColumns(*vdev, size, offset, cols)) return false;
    if (cols.empty()) return true;
    auto readable = [&](size_t c) {
      return onMember(vdev->children[cols[c].dev].diskIndex, cols[c].offset + kVdevLabelStartSize, cols[c].size);
    };
    size_t lost = 0;
    for (size_t c = nparity; c < cols.size(); ++c)
      if (cols[c].size != 0 && !readable(c)) ++lost;
    const bool haveP = cols[0].size == 0 || readable(0);
    const bool haveQ = nparity >= 2 && cols.size() > 1 && readable(1);
    return raidzRebuilds(lost, haveP, haveQ);
  }
  if (vdev->diskIndex >= 0 && onMember(vdev->diskIndex, offset + kVdevLabelStartSize, size)) return true;
  for (const TVdevChild& c : vdev->children)
    if (c.diskIndex >= 0 && onMember(c.diskIndex, offset + kVdevLabelStartSize, size)) return true;
  return false;
}

TVdevCopyFits TZFSVolume::copyFitsOperation() {
  return [this](const TVdev& vdev, uint64_t offset, uint64_t size) { return copyFits(&vdev, offset, size); };
}

TVdevRead TZFSVolume::vdevReadOperation() {
  return [this](TVdev& vdev, const uint8_t* bp, uint32_t psize, uint64_t offset, uint8_t* dst, int) {
    return zfs_vdev_read(&vdev, bp, psize, offset, dst);
  };
}

void TZFSVolume::vdev_add_fallbacks() {
  zfs::vdev_add_fallbacks(pool, subDiskCount(), vdevReadOperation());
  pool->copyFits = copyFitsOperation();
}

int TZFSVolume::zfs_raw_read(TVdev* vdev, size_t length, uint64_t offset, uint8_t* dst, size_t logicalSize,
                             int compression) {
  const int32_t subDisk = vdev ? vdev_disk_of(*vdev) : selectedSubDisk();
  const uint64_t position = offset + kVdevLabelStartSize;
  const TZfsCompressInfo* info = zfs_compress_info(compression);
  if (!info || !info->decompress) return readMember(subDisk, position, length, dst);
  uint8_t head[8] = {};
  if (readMember(subDisk, position, sizeof head, head) != 0) return 5;
  size_t stored = logicalSize;
  if (compression == ZIO_COMPRESS_LZ4) {
    // A prefix larger than the logical block cannot belong to it.
    const uint64_t prefix = GetBe32(head);
    if (prefix + 4 > logicalSize) return 5;
    stored = static_cast<size_t>(prefix) + 4;
  }
  std::vector<uint8_t> src(stored);
  if (readMember(subDisk, position, stored, src.data()) != 0) return 5;
  size_t produced = 0;
  if (offset == 0 && length >= stored)
    return zfs_decompress_into(compression, src.data(), stored, dst, length, produced);
  std::unique_ptr<uint8_t[]> out;
  const int rc = zfs_decompress_alloc(compression, src.data(), stored, logicalSize, false, out, produced);
  std::memcpy(dst, out.get(), std::min(length, produced));
  return rc;
}

int TZFSVolume::zfs_read_block_part(const uint8_t* bp, uint64_t* deviceOffset, size_t count, size_t offset,
                                    uint8_t* dst) {
  const size_t lsize = bp_lsize(bp);
  if (lsize == 0 || lsize > kZfsMaxBlockSize || offset > lsize || count > lsize - offset) return 5;
  if (count == lsize && offset == 0) return zio_read(*pool, bp, dst, count, deviceOffset);
  // The whole block is made only once a copy of it has read.
  std::vector<uint8_t> temp;
  const int rc = zio_read_alloc(*pool, bp, temp, deviceOffset);
  if (rc == 0) std::memcpy(dst, temp.data() + offset, count);
  return rc;
}

// --- mount -------------------------------------------------------------------

bool TZFSVolume::uberblock_accept(const TFoundSBInfo& c, uint8_t* converted) {
  const uint64_t magic = Get64(c.SB);
  if (magic == kUberblockMagic) {
    if (converted) std::memcpy(converted, c.SB, kUberblockSize);
    return true;
  }
  if (magic != __builtin_bswap64(kUberblockMagic)) return false;
  if (converted) {
    std::memcpy(converted, c.SB, kUberblockSize);
    for (size_t at : {size_t{16}, size_t{24}, size_t{32}, size_t{168}})
      Put64(converted + at, __builtin_bswap64(Get64(c.SB + at)));
    // The root block pointer too: the blocks it leads to say their own order.
    for (size_t at = 40; at < 168; at += 8) Put64(converted + at, __builtin_bswap64(Get64(c.SB + at)));
  }
  return true;
}

bool TZFSVolume::uberblock_scan(int32_t subDisk) {
  bool any = false;
  const int64_t size = disk->getSize();
  for (int k = 0; k < 4; ++k) {
    if (k > 1 && size < kLabelSize) {
      logFmt(TLogLevel::INFO, "ZFS: The disk is too small");
      return false;
    }
    if (!pool || !vdev_find_by_disk(*pool, subDisk)) continue;
    const int64_t labelStart = label_area_offset(size, k) - 0x4000;
    for (int j = 0; j < kUberblockSlots; ++j) {
      auto c = std::make_unique<TFoundSBInfo>();
      c->VolumePos = labelStart + kUberblockRing + int64_t{j} * 1024;
      c->DiskPos = c->VolumePos + DiskOffset;
      c->IsVolumePosValid = c->IsSBValid = true;
      c->OriginNr = j;
      c->LabelNr = k;
      c->SubDisk = subDisk;
      if (!read(c->SB, kUberblockSize, c->VolumePos) || !uberblock_accept(*c, nullptr)) continue;
      c->byteSwapped = Get64(c->SB) != kUberblockMagic;
      candidates.push_back(std::move(c));
      any = true;
    }
  }
  return any;
}

void TZFSVolume::uberblock_select(int32_t index) {
  selectedIndex = index;
  TFoundSBInfo& c = *candidates[static_cast<size_t>(index)];
  std::memcpy(selectedSB, c.SB, kUberblockSize);
  selectSubDisk(c.SubDisk);
  uberblock_accept(c, convertedSB);
  pool->name.clear();
  // The copies tried for one candidate's blocks, not those of every candidate
  // before it: the trace lines of hundreds of failing candidates would hold
  // each other's text.
  pool->traceText.clear();
  pool->txg = Get64(convertedSB + 16);
  pool->uberblock = convertedSB;
  pool->byteSwapped = c.byteSwapped;
  zfs_spa_init(*pool, convertedSB + 40);
}

bool TZFSVolume::spa_mos() {
  pool->cacheClear();
  uint64_t dev = 0;
  // The object set is as long as its version made it, up to kZfsObjsetSize.
  std::memset(pool->mos, 0, sizeof pool->mos);
  const size_t length = std::min<size_t>(bp_lsize(convertedSB + 40), kZfsObjsetSize);
  const int rc = zfs_read_block_part(convertedSB + 40, &dev, length, 0, pool->mos);
  const TFoundSBInfo& c = *candidates[static_cast<size_t>(selectedIndex)];
  pool->trace(Format("'===MOS=== CurSBIndex=%d Disk=%d VolumePos=$%x ub_rootbp->disk_offset=$%x", selectedIndex,
                     c.SubDisk, c.VolumePos, dev));
  pool->trace(Format("[spa_mos.os_meta_dnode] Off=$%x | %s", rc, os_meta_dnode(pool->mos)));
  pool->trace(Format("[spa_mos] os_type=%d os_flags=%d", Get64(pool->mos + 704), Get64(pool->mos + 712)));
  pool->trace(Format("[spa_mos.os_userused_dnode] %s", os_meta_dnode(pool->mos + 1024)));
  pool->trace(Format("[spa_mos.os_groupused_dnode] %s", os_meta_dnode(pool->mos + 1536)));
  pool->trace("'===Root===");
  if (rc != 0) return false;
  if (pool_root_dataset(*pool, rootDataset) != 0) {
    pool->trace("Can't find root id, error=" + zfs_last_error_get());
    return false;
  }
  std::string rootName;
  if (dataset_name_of(*pool, rootDataset, rootName) != 0) {
    pool->trace("Can't find filesystem by guid, error=" + zfs_last_error_get());
    return false;
  }
  uint64_t mounted = 0;
  if (dataset_by_name(*pool, pool->name, mounted) != 0) {
    pool->trace("Can't find the root dataset by name, error=" + zfs_last_error_get());
    return false;
  }
  std::string line = Format("Root_ID=%d spa_name=%s rootobj=%d rootname=%s", rootDataset, pool->name, mounted, rootName);
  for (size_t i = 0; i < pool->vdevs.size(); ++i) line += Format(" [%d].dev_name=%s", i, pool->vdevs[i]->name);
  pool->trace(line);
  if (zfs_mount_dataset(*pool, mounted) == 0) {
    TZfsLookup root;
    if (zfs_lookup(*pool, "/", root) == 0) {
      pool->trace("[Root dnode] " + os_meta_dnode(root.dnode.raw));
      zap_list_entries(*pool, root.dnode, nullptr);
    }
  }
  pool->trace("'===List Dataset===");
  dataset_list_children(*pool, rootDataset);
  pool->trace("'===List Dataset END===");
  return true;
}

void TZFSVolume::uberblock_choose() {
  // By txg and time in this machine's order: a pool that a big-endian host
  // wrote and a little-endian one went on with holds uberblocks of both.
  auto key = [](const TFoundSBInfo& c) {
    auto word = [&](size_t at) { return c.byteSwapped ? __builtin_bswap64(Get64(c.SB + at)) : Get64(c.SB + at); };
    return c.IsSBValid ? Format("%016x_%016x", word(16), word(32)) : std::string("0");
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
  const int32_t newest = static_cast<int32_t>(candidates.size()) - 1;
  uberblock_select(newest);
  if (spa_mos()) return;
  logFmt(TLogLevel::INFO, "Invalid spa_mos in the newest SB: %d", newest);
  // Copies of the newest uberblock in the other labels and rings fail alike.
  std::vector<uint8_t> failed(candidates[static_cast<size_t>(newest)]->SB,
                              candidates[static_cast<size_t>(newest)]->SB + kUberblockSize);
  for (int32_t i = newest - 1; i >= 0; --i) {
    const TFoundSBInfo& c = *candidates[static_cast<size_t>(i)];
    if (!c.IsSBValid || std::memcmp(c.SB, failed.data(), kUberblockSize) == 0) continue;
    uberblock_select(i);
    if (spa_mos()) {
      logFmt(TLogLevel::INFO, "Valid spa_mos found in SB index: %d", i);
      return;
    }
  }
  uberblock_select(newest);
  spa_mos();
}

void TZFSVolume::uberblock_dump() {
  if (!pool) return;
  pool->trace(Format("'===Uberblocks=== Selected=%d", selectedIndex));
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TFoundSBInfo& c = *candidates[i];
    uint64_t first = 0;
    uint8_t probe[8];
    pool->traceText.clear();
    if (bp_lsize(c.SB + 40) >= sizeof probe) zfs_read_block_part(c.SB + 40, &first, sizeof probe, 0, probe);
    pool->trace(Format("[%d] VolumePos=$%x SubDisk=%d DiskPos=$%x ub_rootbp->First_Disk_Off=$%x IsVolumePosValid=%d "
                       "IsSBValid=%d OriginNr=%d LabelNr=%d SB.ub_version=%d SB.ub_txg=%x SB.ub_guid_sum=%x "
                       "SB.ub_timestamp=%x SB.ub_software_version=%d BlockPtr=%s",
                       i, c.VolumePos, c.SubDisk, c.DiskPos, first, c.IsVolumePosValid ? 1 : 0, c.IsSBValid ? 1 : 0,
                       c.OriginNr, c.LabelNr, Get64(c.SB + 8), Get64(c.SB + 16), Get64(c.SB + 24), Get64(c.SB + 32),
                       Get64(c.SB + 168), bp_text(c.SB + 40)));
  }
}

void TZFSVolume::makeRootItem() {
  setRootItem(nullptr);
  auto root = std::make_unique<TZFSVolumeItem>("Root", nullptr, true, this, "/");
  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  assignRootItem(std::move(root));
}

bool TZFSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  bool ok = false;
  if (!disk || disk->getSize() == 0) return false;
  clearPool();
  std::string poolName;
  try {
    bool haveCandidates = false;
    const int32_t count = subDiskCount();
    labels.resize(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      selectSubDisk(i);
      TZfsDevice device;
      device.size = disk->getSize() - DiskOffset;
      device.read = [this](int64_t offset, int64_t length, void* buffer) { return read(buffer, length, offset); };
      mountReadLabel(pool, &traceList, device, vdevReadOperation(), i, labels[static_cast<size_t>(i)]);
      if (pool && poolName.empty()) poolName = pool->name;
      if (uberblock_scan(i)) haveCandidates = true;
    }
    selectSubDisk(0);
    if (pool) pool->copyFits = copyFitsOperation();
    if (pool && haveCandidates) {
      uberblock_choose();
      uberblock_dump();
      // Every read selects its own member: the disk is left at its first.
      selectSubDisk(0);
      if (selectedIndex >= 0) {
        if (addRootItem) makeRootItem();
        ok = true;
      }
    }
  } catch (...) {
    labels.clear();
    selectSubDisk(0);
    setFlag(flag_mountSuccess, false);
    throw;
  }
  labels.clear();
  if (ok && !poolName.empty()) Name = poolName;
  setFlag(flag_mountSuccess, ok);
  return ok;
}

void TZFSVolume::dumpProperties(std::vector<std::string>& lines) {
  lines.insert(lines.end(), traceList.begin(), traceList.end());
  lines.push_back("'=======Unlinked DNodes======");
  for (const auto& entry : unlinked) entry.second->dump(lines, Format("Addr=$%x", entry.first));
  TVolume::dumpProperties(lines);
}

namespace zfsvolume {

void registerFS() {
  RegisterVolumeClass(fsZFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TZFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsZFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TZFSAnalyser>(engine);
  });
}

}  // namespace zfsvolume

}  // namespace vantrel
