// Block pointers and block reading: the meta object set of the zfs-fuse
// mirror through the newest uberblock's root pointer (both copies, checksum
// verified), file blocks through pointers built from zdb's view of them, and
// pointers of our own making for embedded data, gang blocks, missing vdevs
// and damage.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "foundation/bytes.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfslabel.h"
#include "tests/zfs/zfsfixtures.h"

using namespace vantrel;
using namespace vantrel::zfs;
using namespace vantrel::zfs::testing;

namespace {

constexpr uint64_t kUberblockMagic = 0x00BAB10C;

// A block pointer as ZFS writes one.
struct Bp {
  uint8_t b[kBlkptrSize] = {};
  Bp& dva(int d, uint64_t vdev, uint64_t offset, uint64_t asize, bool gang = false) {
    uint64_t w0 = 0, w1 = 0;
    bf_set_sb(w0, 0, 24, 9, 0, asize);
    bf_set(w0, 32, 32, vdev);
    bf_set_sb(w1, 0, 63, 9, 0, offset);
    bf_set(w1, 63, 1, gang ? 1 : 0);
    Put64(b + 16 * d, w0);
    Put64(b + 16 * d + 8, w1);
    return *this;
  }
  Bp& sizes(uint64_t lsize, uint64_t psize, int compression, int checksum = ZIO_CHECKSUM_FLETCHER_4) {
    uint64_t p = 0;
    bf_set_sb(p, 0, 16, 9, 1, lsize);
    bf_set_sb(p, 16, 16, 9, 1, psize);
    bf_set(p, 32, 7, static_cast<uint64_t>(compression));
    bf_set(p, 40, 8, static_cast<uint64_t>(checksum));
    bf_set(p, 48, 8, 19);  // plain file contents
    bf_set(p, 63, 1, 1);   // written little-endian
    Put64(b + 48, p);
    return *this;
  }
  Bp& embedded(uint64_t lsize, uint64_t psize, int compression, uint64_t etype = 0) {
    uint64_t p = 0;
    bf_set_sb(p, 0, 25, 0, 1, lsize);
    bf_set_sb(p, 25, 7, 0, 1, psize);
    bf_set(p, 32, 7, static_cast<uint64_t>(compression));
    bf_set(p, 39, 1, 1);
    bf_set(p, 40, 8, etype);
    Put64(b + 48, p);
    return *this;
  }
  Bp& birth(uint64_t txg) {
    Put64(b + 80, txg);
    return *this;
  }
  Bp& checksum(const uint64_t c[4]) {
    for (int i = 0; i < 4; ++i) Put64(b + 96 + 8 * i, c[i]);
    return *this;
  }
};

// Reads a copy from the sub-disk its record maps to, past the front labels.
TVdevRead diskReader(std::vector<TDisk*>& disks) {
  return [&disks](TVdev& vdev, const uint8_t*, uint32_t psize, uint64_t offset, uint8_t* dst, int) {
    const int d = vdev_disk_of(vdev);
    if (d < 0 || d >= static_cast<int>(disks.size())) return 5;
    return disks[static_cast<size_t>(d)]->read(static_cast<int64_t>(offset + kVdevLabelStartSize), psize, dst) ? 0 : 5;
  };
}

class ZfsMirrorPool : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"mirror-m1", "mirror-m2"}) {
      const std::string path = zfsMember(name);
      ASSERT_FALSE(path.empty());
      owned_.push_back(std::make_unique<TRawFileDisk>(path, 512));
      ASSERT_TRUE(owned_.back()->open(false));
      disks_.push_back(owned_.back().get());
    }
    for (int i = 0; i < 2; ++i) {
      TZfsLabelRecord rec;
      ASSERT_TRUE(mountReadLabel(pool_, &trace_, zfsDeviceOf(*disks_[static_cast<size_t>(i)]), diskReader(disks_), i,
                                 rec));
    }
    // The newest uberblock of label 0's ring holds the root pointer.
    std::vector<uint8_t> ring(128 << 10);
    ASSERT_TRUE(disks_[0]->read(128 << 10, static_cast<int64_t>(ring.size()), ring.data()));
    uint64_t best = 0;
    for (size_t s = 0; s < ring.size(); s += 1024) {
      if (Get64(&ring[s]) != kUberblockMagic || Get64(&ring[s + 16]) < best) continue;
      best = Get64(&ring[s + 16]);
      std::memcpy(rootbp_, &ring[s + 40], kBlkptrSize);
    }
    ASSERT_GT(best, 0u);
  }

  std::vector<std::unique_ptr<TRawFileDisk>> owned_;
  std::vector<TDisk*> disks_;
  std::unique_ptr<freebsd_spa_t> pool_;
  std::vector<std::string> trace_;
  uint8_t rootbp_[kBlkptrSize] = {};
};

}  // namespace

TEST_F(ZfsMirrorPool, MetaObjectSetThroughEitherCopy) {
  ASSERT_FALSE(bp_hole(rootbp_));
  ASSERT_EQ(bp_compress(rootbp_), ZIO_COMPRESS_LZJB);  // as zfs-fuse writes metadata
  ASSERT_TRUE(dva_valid(rootbp_, 1));
  uint8_t mos[kZfsObjsetSize] = {};
  uint64_t at = 0;
  ASSERT_EQ(zio_read(*pool_, rootbp_, mos, sizeof mos, &at), 0) << zfs_last_error_get();
  EXPECT_EQ(mos[0], 10);  // the meta dnode: a dnode of type "DMU dnode"
  EXPECT_EQ(at, dva_offset(rootbp_, 0) + kVdevLabelStartSize);
  EXPECT_EQ(trace_.back().rfind("zio_read  [vdev=0 DVA=0 disk_off=$", 0), 0u) << trace_.back();

  // DVA 0 empty: the ditto copy of DVA 1 gives the same bytes.
  uint8_t bp[kBlkptrSize];
  std::memcpy(bp, rootbp_, sizeof bp);
  std::memset(bp, 0, 16);
  uint8_t again[kZfsObjsetSize] = {};
  ASSERT_EQ(zio_read(*pool_, bp, again, sizeof again, &at), 0);
  EXPECT_EQ(std::memcmp(mos, again, sizeof mos), 0);
  EXPECT_EQ(at, dva_offset(rootbp_, 1) + kVdevLabelStartSize);

  // DVA 0 on a vdev no record holds: that copy fails, DVA 1 serves.
  std::memcpy(bp, rootbp_, sizeof bp);
  Put64(bp, Get64(bp) | (uint64_t{5} << 32));
  std::memset(again, 0, sizeof again);
  ASSERT_EQ(zio_read(*pool_, bp, again, sizeof again, &at), 0);
  EXPECT_EQ(std::memcmp(mos, again, sizeof mos), 0);

  // The root pointer's fletcher4 checksum covers the stored (compressed) block.
  std::vector<uint8_t> raw(bp_psize(rootbp_));
  ASSERT_TRUE(disks_[1]->read(static_cast<int64_t>(dva_offset(rootbp_, 1) + kVdevLabelStartSize),
                              static_cast<int64_t>(raw.size()), raw.data()));
  EXPECT_EQ(block_checksum_verify(rootbp_, raw.data(), raw.size()), 0);
  raw[7] ^= 1;
  EXPECT_EQ(block_checksum_verify(rootbp_, raw.data(), raw.size()), 5);
  EXPECT_EQ(zfs_last_error_get(), "ZFS: read checksum failed");

  // No copy readable (the meta object set has three).
  std::memcpy(bp, rootbp_, sizeof bp);
  for (int d = 0; d < 3; ++d) Put64(bp + 16 * d, Get64(bp + 16 * d) | (uint64_t{5} << 32));
  EXPECT_EQ(zio_read(*pool_, bp, again, sizeof again), 5);
  EXPECT_EQ(zfs_last_error_get(), "ZFS: i/o error - all block copies unavailable");
}

// The files' blocks through pointers built from zdb's view of them.
TEST_F(ZfsMirrorPool, FileBlocksDecompressThroughTheirPointers) {
  int seen = 0;
  for (const FixtureBlock& fb : fixtureBlocks()) {
    if (fb.dataset.rfind("tank/", 0) != 0) continue;
    SCOPED_TRACE(fb.dataset);
    int number = -1;
    for (int n = 0; n < ZIO_COMPRESS_FUNCTIONS; ++n)
      if (fb.compression == zfs_compress_info(n)->name) number = n;
    Bp bp;
    bp.dva(0, fb.vdev, fb.offset, fb.asize).sizes(fb.lsize, fb.psize, number).birth(15);
    std::vector<uint8_t> out(fb.lsize);
    ASSERT_EQ(zio_read(*pool_, bp.b, out.data(), out.size()), 0);
    EXPECT_EQ(out, fb.compression == "zle" ? fixtureSparse() : fixtureText());
    // A destination too small for the logical size is refused, not overrun.
    std::vector<uint8_t> small(fb.lsize / 2);
    EXPECT_EQ(zio_read(*pool_, bp.b, small.data(), small.size()), 5);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

// The label's own checksum (SHA-256 in its trailer, the area's offset as
// verifier) on the labels zfs-fuse wrote, front and back.
TEST_F(ZfsMirrorPool, LabelTrailerChecksums) {
  for (int label : {0, 2}) {
    SCOPED_TRACE(label);
    const int64_t offset = label_area_offset(disks_[0]->getSize(), label);
    std::vector<uint8_t> area(kLabelAreaSize);
    ASSERT_TRUE(disks_[0]->read(offset, static_cast<int64_t>(area.size()), area.data()));
    Bp bp;
    bp.dva(0, 0, static_cast<uint64_t>(offset), kLabelAreaSize).sizes(kLabelAreaSize, kLabelAreaSize, 2,
                                                                       ZIO_CHECKSUM_LABEL);
    EXPECT_EQ(block_checksum_verify(bp.b, area.data(), area.size()), 0);
    const std::vector<uint8_t> before = area;
    area[100] ^= 0x40;
    EXPECT_EQ(block_checksum_verify(bp.b, area.data(), area.size()), 5);
    area[100] ^= 0x40;
    EXPECT_EQ(area, before);  // the trailer is restored
  }
}

TEST(ZfsBlkptr, EmbeddedPointers) {
  auto pool = pool_object_create(1);
  // Compression 2, 40 bytes: words 0-5 and the first of 7, skipping the
  // properties word.
  Bp bp;
  bp.embedded(40, 40, ZIO_COMPRESS_OFF).birth(0x77);
  for (int i = 0; i < 48; ++i) bp.b[i] = static_cast<uint8_t>(i + 1);
  for (int i = 56; i < 80; ++i) bp.b[i] = static_cast<uint8_t>(i + 1);
  uint8_t out[128] = {};
  ASSERT_EQ(zio_read(*pool, bp.b, out, sizeof out), 0);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(out[i], i + 1) << i;
  EXPECT_EQ(out[40], 0);
  EXPECT_EQ(bp_lsize(bp.b), 40u);
  EXPECT_EQ(bp_psize(bp.b), 0u);
  EXPECT_EQ(bp_checksum(bp.b), ZIO_CHECKSUM_OFF);
  EXPECT_EQ(bp_text(bp.b), "<emb>");

  // An LZ4 payload of our writer across the skipped words.
  std::string text(300, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('b' + i % 13);
  char packed[200];
  const int n = LZ4_compress_default(text.data(), packed + 4, static_cast<int>(text.size()), 196);
  ASSERT_GT(n, 0);
  ASSERT_LE(n + 4, 112);
  PutBe32(reinterpret_cast<uint8_t*>(packed), static_cast<uint32_t>(n));
  Bp z;
  z.embedded(text.size(), static_cast<uint64_t>(n + 4), ZIO_COMPRESS_LZ4);
  static const int kWords[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 15};
  for (int k = 0; k < n + 4; ++k) z.b[8 * kWords[k / 8] + k % 8] = static_cast<uint8_t>(packed[k]);
  std::vector<uint8_t> big(512);
  ASSERT_EQ(zio_read(*pool, z.b, big.data(), big.size()), 0);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 300), text);

  Bp tooBig;
  tooBig.embedded(200, 120, ZIO_COMPRESS_OFF);
  EXPECT_EQ(zio_read(*pool, tooBig.b, big.data(), big.size()), -1);
  EXPECT_EQ(zfs_last_error_get(), "[zio_read] Assertion failure: size <= BPE_PAYLOAD_SIZE");
  Bp otherType;
  otherType.embedded(40, 40, ZIO_COMPRESS_OFF, 1);
  EXPECT_EQ(zio_read(*pool, otherType.b, big.data(), big.size()), -1);
  EXPECT_EQ(zfs_last_error_get(), "[zio_read] Assertion failure: BPE_GET_ETYPE(bp) = BP_EMBEDDED_TYPE_DATA");
  EXPECT_EQ(bp_lsize(otherType.b), 0u);
}

// A pool of one in-memory vdev for pointers of our own making.
class ZfsMemoryPool : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = pool_object_create(1);
    vdev_add_fallbacks(pool_, 1, [this](TVdev&, const uint8_t*, uint32_t psize, uint64_t offset, uint8_t* dst, int) {
      if (offset + psize > space_.size()) return 5;
      std::memcpy(dst, space_.data() + offset, psize);
      return 0;
    });
  }
  std::vector<uint8_t> space_ = std::vector<uint8_t>(1 << 20, 0);
  std::unique_ptr<freebsd_spa_t> pool_;
};

TEST_F(ZfsMemoryPool, UnsupportedCompressionAndMissingReadOperation) {
  Bp bp;
  bp.dva(0, 0, 0x1000, 512).sizes(512, 512, ZIO_COMPRESS_ON);
  uint8_t out[512];
  EXPECT_EQ(zio_read(*pool_, bp.b, out, sizeof out), 5);
  EXPECT_EQ(zfs_last_error_get(), "ZFS: i/o error - all block copies unavailable");
  EXPECT_EQ(zio_decompress(*pool_, ZIO_COMPRESS_ON, out, 1, out, 1), 5);
  EXPECT_EQ(zfs_last_error_get(), "ZFS: unsupported compression algorithm on");
  EXPECT_EQ(zio_decompress(*pool_, 0x42, out, 1, out, 1), 5);
  EXPECT_EQ(zfs_last_error_get(), "ZFS: unsupported compression algorithm 42");

  pool_->vdevs[0]->read = nullptr;
  bp.sizes(512, 512, ZIO_COMPRESS_OFF);
  EXPECT_EQ(zio_read(*pool_, bp.b, out, sizeof out), 19);
}

TEST_F(ZfsMemoryPool, GangBlockAssemblesItsChildren) {
  // Two 512-byte children at 0x2000 and 0x3000; the header at 0x1000.
  for (int i = 0; i < 512; ++i) {
    space_[0x2000 + i] = static_cast<uint8_t>(i);
    space_[0x3000 + i] = static_cast<uint8_t>(255 - i % 256);
  }
  Bp c1, c2;
  c1.dva(0, 0, 0x2000, 512).sizes(512, 512, ZIO_COMPRESS_OFF);
  c2.dva(0, 0, 0x3000, 512).sizes(512, 512, ZIO_COMPRESS_OFF);
  std::memcpy(&space_[0x1000], c1.b, 128);
  std::memcpy(&space_[0x1000 + 128], c2.b, 128);
  std::vector<uint8_t> whole(space_.begin() + 0x2000, space_.begin() + 0x2200);
  whole.insert(whole.end(), space_.begin() + 0x3000, space_.begin() + 0x3200);
  uint64_t sum[4];
  fletcher_4(whole.data(), whole.size(), false, sum);
  Bp gang;
  gang.dva(0, 0, 0x1000, 512, true).sizes(1024, 1024, ZIO_COMPRESS_OFF).checksum(sum).birth(3);
  std::vector<uint8_t> out(1024);
  ASSERT_EQ(zio_read(*pool_, gang.b, out.data(), out.size()), 0) << zfs_last_error_get();
  EXPECT_EQ(out, whole);
  // A damaged child no longer matches the pointer's checksum.
  space_[0x3010] ^= 1;
  EXPECT_EQ(zio_read(*pool_, gang.b, out.data(), out.size()), 5);
  // A kind without a checksum of its own cannot be verified: refused.
  space_[0x3010] ^= 1;
  gang.sizes(1024, 1024, ZIO_COMPRESS_OFF, ZIO_CHECKSUM_INHERIT);
  EXPECT_EQ(zio_read(*pool_, gang.b, out.data(), out.size()), 5);
}

// A block a big-endian host wrote carries fletcher sums of its big-endian
// words; its pointer's byte-order bit says so.
TEST(ZfsBlkptr, BigEndianBlocksVerifyOnTheirOwnWords) {
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 7);
  for (int kind : {ZIO_CHECKSUM_FLETCHER_2, ZIO_CHECKSUM_FLETCHER_4}) {
    SCOPED_TRACE(kind);
    uint64_t big[4], little[4];
    (kind == ZIO_CHECKSUM_FLETCHER_2 ? fletcher_2 : fletcher_4)(data.data(), data.size(), true, big);
    (kind == ZIO_CHECKSUM_FLETCHER_2 ? fletcher_2 : fletcher_4)(data.data(), data.size(), false, little);
    Bp bp;
    bp.dva(0, 0, 0x1000, 1024).sizes(1024, 1024, ZIO_COMPRESS_OFF, kind);
    uint64_t props = bp_props(bp.b);
    bf_set(props, 63, 1, 0);
    Put64(bp.b + 48, props);
    ASSERT_TRUE(bp_big_endian(bp.b));
    bp.checksum(big);
    EXPECT_EQ(block_checksum_verify(bp.b, data.data(), data.size()), 0);
    bp.checksum(little);
    EXPECT_EQ(block_checksum_verify(bp.b, data.data(), data.size()), 5);
  }
}

// A fat-ZAP leaf turned round: its header, hash table and chunk fields each
// in the other order at their own width, the bytes of arrays as they were.
TEST(ZfsBlkptr, ByteswapOfAFatZapLeaf) {
  constexpr size_t kSize = 1024, kHash = 32, kChunks = (kSize - 2 * kHash) / 24 - 2;
  std::vector<uint8_t> leaf(kSize, 0);
  Put64(leaf.data(), (1ull << 63) + 0);  // a leaf
  Put64(leaf.data() + 16, 0x0102030405060708ull);
  Put32(leaf.data() + 24, 0x2AB1EAF);
  for (size_t at = 28; at < 36; at += 2) Put16(leaf.data() + at, static_cast<uint16_t>(0x1100 + at));
  for (size_t i = 0; i < kHash; ++i) Put16(leaf.data() + 48 + 2 * i, static_cast<uint16_t>(0x2200 + i));
  auto chunk = [&](size_t i) { return leaf.data() + 48 + 2 * kHash + 24 * i; };
  uint8_t* entry = chunk(0);
  entry[0] = 252;
  entry[1] = 8;
  for (size_t at = 2; at < 12; at += 2) Put16(entry + at, static_cast<uint16_t>(0x3300 + at));
  Put32(entry + 12, 0x44556677);
  Put64(entry + 16, 0x8899AABBCCDDEEFFull);
  uint8_t* array = chunk(1);
  array[0] = 251;
  for (int k = 1; k < 22; ++k) array[k] = static_cast<uint8_t>('a' + k);
  Put16(array + 22, 0x0506);
  uint8_t* free = chunk(kChunks - 1);
  free[0] = 253;
  Put16(free + 22, 0x0708);
  const std::vector<uint8_t> before = leaf;
  block_byteswap(20, 0, leaf.data(), leaf.size());  // folder contents: a ZAP
  EXPECT_EQ(GetBe64(leaf.data()), (1ull << 63) + 0);
  EXPECT_EQ(GetBe64(leaf.data() + 16), 0x0102030405060708ull);
  EXPECT_EQ(GetBe32(leaf.data() + 24), 0x2AB1EAFu);
  for (size_t at = 28; at < 36; at += 2) EXPECT_EQ(GetBe16(leaf.data() + at), 0x1100 + at);
  for (size_t i = 0; i < kHash; ++i) EXPECT_EQ(GetBe16(leaf.data() + 48 + 2 * i), 0x2200 + i);
  EXPECT_EQ(entry[0], 252);
  EXPECT_EQ(entry[1], 8);
  for (size_t at = 2; at < 12; at += 2) EXPECT_EQ(GetBe16(entry + at), 0x3300 + at);
  EXPECT_EQ(GetBe32(entry + 12), 0x44556677u);
  EXPECT_EQ(GetBe64(entry + 16), 0x8899AABBCCDDEEFFull);
  EXPECT_TRUE(std::equal(array, array + 22, before.data() + (array - leaf.data())));
  EXPECT_EQ(GetBe16(array + 22), 0x0506);
  EXPECT_EQ(GetBe16(free + 22), 0x0708);
  // Turned round again, the block is as it was.
  block_byteswap(20, 0, leaf.data(), leaf.size());
  EXPECT_EQ(leaf, before);
}

TEST(ZfsBlkptr, Text) {
  EXPECT_EQ(bp_text(nullptr), "<nil>");
  Bp hole;
  EXPECT_EQ(bp_text(hole.b), "<hole>");
  hole.birth(0x1f);
  EXPECT_EQ(bp_text(hole.b), "<hole> birth=$1f");
  Bp bp;
  bp.dva(0, 0, 0x3d600, 0x2600).dva(1, 1, 0xbba000, 0x600).sizes(0x20000, 0x2600, 10).birth(0xAB);
  Put64(bp.b + 72, 0x12);
  EXPECT_EQ(bp_text(bp.b),
            "<bp>DVA[0]=<vdev=$0:off=$3d600:asize=$2600> DVA[1]=<vdev=$1:off=$bba000:asize=$600> "
            "LEVEL=$0 TYPE=$13 LSIZE=$20000 PSIZE=$2600 COMP=$a BIRTH=$AB PHYS_BIRTH=$12 ");
  EXPECT_EQ(bp_physical_birth(bp.b), 0x12u);
  Put64(bp.b + 72, 0);
  EXPECT_EQ(bp_physical_birth(bp.b), 0xABu);
}
