/*
 * Turns raw UFS bytes into host-order values and computes where groups and inodes lie. The version
 * and byte order that classifyMagic reports decide how the superblock, inode and directory parsers
 * load their fields, while journal records bypass TByteOrder and load little-endian. Group and
 * inode addresses go through the checked arithmetic, so a damaged superblock raises an exception
 * instead of wrapping to a plausible position. The parsers take bare pointers and check no
 * lengths, so the caller must supply enough bytes.
 */
#include "fs/ufs/ufsformat.h"

#include <stdexcept>

#include "foundation/bytes.h"
#include "foundation/format.h"

namespace vantrel::ufs {

uint64_t checkedAdd(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("UFS: arithmetic overflow");
  return r;
}

uint64_t checkedMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("UFS: arithmetic overflow");
  return r;
}

uint64_t checkedSub(uint64_t a, uint64_t b) {
  if (b > a) throw std::overflow_error("UFS: arithmetic overflow");
  return a - b;
}

// The word was loaded little-endian, so a big-endian volume shows its magic byte-reversed:
// 0x00011954 arrives as 0x54190100.
TMagicClass classifyMagic(uint32_t stored) {
  switch (stored) {
    case 0x00011954:
    case 0x0F242697:
    case 0x00095014:
    case 0x00195612:
    case 0x05231994:
      return {1, false};
    case 0x54190100:
    case 0x9726240F:
    case 0x14500900:
    case 0x12561900:
    case 0x94192305:
      return {1, true};
    case kMagicUfs2:
      return {2, false};
    case 0x19015419:
      return {2, true};
    default:
      return {};
  }
}

uint16_t TByteOrder::u16(const uint8_t* p) const { return big ? GetBe16(p) : Get16(p); }
uint32_t TByteOrder::u32(const uint8_t* p) const { return big ? GetBe32(p) : Get32(p); }
uint64_t TByteOrder::u64(const uint8_t* p) const { return big ? GetBe64(p) : Get64(p); }

uint64_t TUfsGeometry::cgBase(uint64_t cg) const { return checkedMul(fragsPerGroup, cg); }

// The mask's clear bits select the group's place in its cycle: with cgMask 0xFFFFFFF0, group 18
// starts 2 * cgOffset past its base and group 16 exactly at it.
uint64_t TUfsGeometry::cgStart(uint64_t cg) const {
  const uint64_t base = cgBase(cg);
  if (isUfs2()) return base;
  // UFS1 staggers each group's metadata by its cylinder.
  return checkedAdd(base, checkedMul(cgOffset, cg & ~static_cast<uint64_t>(cgMask)));
}

// With 1000 inodes per group and 8 per fragment, inode 2019 is index 19 of group 2: two fragments
// past that group's inode start, at slot 3 there, which inodeFragmentIndex returns.
uint64_t TUfsGeometry::inodeFragmentAddress(uint64_t n) const {
  if (inodesPerGroup == 0 || inodesPerFragment == 0) throw std::range_error("UFS: geometry without inodes");
  const uint64_t group = n / inodesPerGroup;
  const uint64_t index = n % inodesPerGroup;
  return checkedAdd(cgInodeStart(group), index / inodesPerFragment);
}

uint64_t TUfsGeometry::inodeFragmentIndex(uint64_t n) const {
  if (inodesPerGroup == 0 || inodesPerFragment == 0) throw std::range_error("UFS: geometry without inodes");
  return (n % inodesPerGroup) % inodesPerFragment;
}

// g.magic must be set before the call, since it selects the source of fsSize and primaryLocation.
void readGeometry(const uint8_t* sb, const TByteOrder& o, TUfsGeometry& g) {
  g.sblkno = o.u32(sb + 8);
  g.cblkno = o.u32(sb + 12);
  g.iblkno = o.u32(sb + 16);
  g.dblkno = o.u32(sb + 20);
  g.cgOffset = o.u32(sb + 24);
  g.cgMask = o.u32(sb + 28);
  g.fsSize = g.magic == kMagicUfs2 ? o.u64(sb + 1080) : o.u32(sb + 36);
  g.cgCount = o.u32(sb + 44);
  g.blockSize = o.u32(sb + 48);
  g.fragmentSize = o.u32(sb + 52);
  g.fragsPerBlock = o.u32(sb + 56);
  g.fragShift = o.u32(sb + 96);
  g.fsbtodb = o.u32(sb + 100);
  g.inodesPerBlock = o.u32(sb + 120);
  g.inodesPerGroup = o.u32(sb + 184);
  g.fragsPerGroup = o.u32(sb + 188);
  // Shifting a 32-bit value by 32 or more is undefined, so such a shift yields 0, which makes the
  // inode lookups throw rather than divide by zero.
  g.inodesPerFragment = g.fragShift < 32 ? g.inodesPerBlock >> g.fragShift : 0;
  g.primaryLocation = g.magic == kMagicUfs2 ? static_cast<int64_t>(o.u64(sb + 1000)) : 8192;
}

// Clearing the lowest set bit leaves 0 for 8 but 8 for 12; zero passes too.
bool isPowerOfTwo(uint64_t value) { return (value & (value - 1)) == 0; }

TUfsInodeRecord parseInode(const uint8_t* raw, bool ufs2, const TByteOrder& o) {
  TUfsInodeRecord r;
  r.mode = o.u16(raw);
  r.linkCount = o.u16(raw + 2);
  if (ufs2) {
    r.size = o.u64(raw + 16);
    r.sectors = o.u64(raw + 24);
    r.accessTime = static_cast<int64_t>(o.u64(raw + 32));
    r.modifiedTime = static_cast<int64_t>(o.u64(raw + 40));
    r.thirdTime = static_cast<int64_t>(o.u64(raw + 48));
    r.fourthTime = static_cast<int64_t>(o.u64(raw + 56));
    // In a short symlink these bytes are the target's text, so the pointers parsed here are then
    // not block numbers.
    for (int i = 0; i < 12; ++i) r.direct[i] = o.u64(raw + 112 + 8 * i);
    for (int i = 0; i < 3; ++i) r.indirect[i] = o.u64(raw + 208 + 8 * i);
  } else {
    r.size = o.u64(raw + 8);
    // The cast to int32_t comes before widening, so 0xFFFFFFFF becomes -1 and not 4294967295.
    r.accessTime = static_cast<int32_t>(o.u32(raw + 16));
    r.modifiedTime = static_cast<int32_t>(o.u32(raw + 24));
    r.thirdTime = r.modifiedTime;
    r.fourthTime = static_cast<int32_t>(o.u32(raw + 32));
    for (int i = 0; i < 12; ++i) r.direct[i] = o.u32(raw + 40 + 4 * i);
    for (int i = 0; i < 3; ++i) r.indirect[i] = o.u32(raw + 88 + 4 * i);
    r.sectors = o.u32(raw + 104);
  }
  return r;
}

TDirEntryHeader parseDirEntryHeader(const uint8_t* p, const TByteOrder& o, bool bsd44) {
  TDirEntryHeader h;
  h.inode = o.u32(p);
  h.recordLength = o.u16(p + 4);
  if (bsd44) {
    h.type = p[6];
    h.nameLength = p[7];
  } else {
    // The type stays 0 here, so the entry alone cannot mark a folder.
    h.nameLength = o.u16(p + 6);
  }
  return h;
}

uint32_t TJournalRecord::op() const { return Get32(bytes); }
uint32_t TJournalRecord::inode() const { return Get32(bytes + 4); }
uint32_t TJournalRecord::parent() const { return Get32(bytes + 8); }
// Shares bytes 8 to 11 with parent(); the op decides which reading applies.
uint64_t TJournalRecord::value64() const { return value64At(8); }
uint64_t TJournalRecord::value64At(int offset) const { return Get64(bytes + offset); }
uint16_t TJournalRecord::validCount() const { return Get16(bytes + 16); }

std::string journalOpName(uint32_t op) {
  static const char* names[] = {"JOP_ADDREF", "JOP_REMREF", "JOP_NEWBLK", "JOP_FREEBLK",
                                "JOP_MVREF",  "JOP_TRUNC",  "JOP_SYNC"};
  // The lower bound keeps op 0 from wrapping the index.
  if (op >= 1 && op <= 7) return names[op - 1];
  return Format("Unknown=%d", op);
}

// JOP_SYNC has no case of its own and prints as "=>Unknown entry kind=JOP_SYNC".
std::string journalRecordText(const TJournalRecord& r) {
  const std::string name = journalOpName(r.op());
  switch (r.op()) {
    case JOP_ADDREF:
    case JOP_REMREF:
      return Format("=>jr_op=%s jr_ino=%d jr_parent=%d", name, r.inode(), r.parent());
    case JOP_NEWBLK:
    case JOP_FREEBLK:
      return Format("=>jb_op=%s jb_ino=%d jb_blkno=%d", name, r.inode(), r.value64());
    case JOP_MVREF:
      return Format("=>jm_op=%s jm_ino=%d jm_parent=%d", name, r.inode(), r.parent());
    case JOP_TRUNC:
      return Format("=>jt_op=%s jt_ino=%d jt_size=%d", name, r.inode(), r.value64());
    default:
      return Format("=>Unknown entry kind=%s", name);
  }
}

}  // namespace vantrel::ufs
