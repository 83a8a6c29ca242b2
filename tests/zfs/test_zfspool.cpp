// The pool object's shared buffers, the last-error text and the small
// routines every part of the ZFS reader uses.
#include <gtest/gtest.h>

#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfspool.h"

using namespace vantrel::zfs;

// The count is compared with a baseline, so pool objects alive before the test do not matter.
TEST(ZfsPool, PoolObjectsShareOneBufferPairWhileAnyLives) {
  const int before = pool_object_count();
  auto a = pool_object_create(1);
  auto b = pool_object_create(2);
  EXPECT_EQ(pool_object_count(), before + 2);
  EXPECT_EQ(a->blockBuffer, b->blockBuffer);
  EXPECT_EQ(a->zapBuffer, b->zapBuffer);
  EXPECT_NE(a->blockBuffer, a->zapBuffer);
  // Dropping one of two owners must leave the shared pair allocated, hence the writes through b
  // that follow.
  a.reset();
  // The survivor still owns usable buffers: both ends are writable.
  b->blockBuffer[0] = 1;
  b->blockBuffer[kZfsSharedBufferSize - 1] = 2;
  b->zapBuffer[kZfsSharedBufferSize - 1] = 3;
  EXPECT_EQ(pool_object_count(), before + 1);
  EXPECT_EQ(b->guid, 2u);
  EXPECT_EQ(b->cachedBlock, -1);
  // Byte 128 has only its top bit set; shifting right, that bit drops out on the eighth step and
  // XORs the polynomial in exactly once.
  EXPECT_EQ(b->crc64Table[128], kZfsCrc64Poly);
  EXPECT_EQ(b->crc64Table[0], 0u);
}

TEST(ZfsPool, LastErrorPrefixAndClear) {
  zfs_last_error_set("B");
  zfs_last_error_prefix("A");
  EXPECT_EQ(zfs_last_error_get(), "A - B");
  zfs_last_error_clear();
  EXPECT_EQ(zfs_last_error_get(), "");
}

TEST(ZfsPool, CommonRoutines) {
  EXPECT_EQ(zfs_log2(1), 0);
  EXPECT_EQ(zfs_log2(131072), 17);
  EXPECT_EQ(zfs_log2(3), -1);
  EXPECT_EQ(zfs_log2(0), -1);
  // 2^32 is a power of two, yet it gives -1 too, so -1 does not only mean "not a power of two".
  EXPECT_EQ(zfs_log2(uint64_t{1} << 32), -1);
  EXPECT_EQ(zfs_path_slash(""), "/");
  EXPECT_EQ(zfs_path_slash("a/"), "a/");
  EXPECT_EQ(zfs_path_slash("a"), "a/");
  EXPECT_EQ(zfs_path_last("/x/y/z"), "z");
  EXPECT_EQ(zfs_path_last("name"), "name");
  EXPECT_EQ(zfs_roundup(5, 4), 8u);
  EXPECT_EQ(zfs_roundup(8, 4), 8u);
  EXPECT_THROW(zfs_roundup(1, 0), std::invalid_argument);
  EXPECT_EQ(zfs_phase(0x1234, 0x100), 0x34u);
  EXPECT_THROW(zfs_phase(1, 0), std::invalid_argument);
  EXPECT_TRUE(zfs_is_dir(040755));
  EXPECT_TRUE(zfs_is_reg(0100644));
  EXPECT_TRUE(zfs_is_lnk(0120777));
  EXPECT_FALSE(zfs_is_reg(040755));
  // 0x80 against 0x7F shows that bytes compare unsigned; as signed chars, 0x80 would be -128 and
  // the order would flip.
  const uint8_t x[] = {1, 0x80}, y[] = {1, 0x7F};
  EXPECT_EQ(zfs_memcmp(x, y, 2), 1);
  EXPECT_EQ(zfs_memcmp(y, x, 2), -1);
  EXPECT_EQ(zfs_memcmp(x, x, 2), 0);
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  EXPECT_EQ(zfs_hex_text(abc, 3, false), "61 62 63 ");
  std::vector<uint8_t> many(33, 0xAB);
  const std::string t = zfs_hex_text(many.data(), many.size(), true);
  // Three characters a byte make 99, plus one line break after the 32nd byte, at offset 96.
  EXPECT_EQ(t.size(), 33u * 3 + 2);
  EXPECT_EQ(t.substr(32 * 3, 2), "\r\n");
}

TEST(ZfsPool, BitFieldsRoundTripWithShiftAndBias) {
  uint64_t w = 0;
  // A logical size field as block pointers hold it: 16 bits at 0, shift 9, bias 1.
  bf_set_sb(w, 0, 16, 9, 1, 0x20000);
  // 0x20000 >> 9 is 0x100, and less the bias of 1 that is 0xFF.
  EXPECT_EQ(w, 0xFFu);
  EXPECT_EQ(bf_get_sb(w, 0, 16, 9, 1), 0x20000u);
  bf_set(w, 32, 7, 15);
  EXPECT_EQ(bf_get(w, 32, 7), 15u);
  // Setting bits 32 to 38 must leave the size field below them untouched.
  EXPECT_EQ(bf_get(w, 0, 16), 0xFFu);
  bf_set(w, 63, 1, 1);
  EXPECT_EQ(w >> 63, 1u);
  // A full-width field cannot use (1 << 64) - 1 as its mask, since that shift is undefined.
  EXPECT_EQ(bf_get(~uint64_t{0}, 0, 64), ~uint64_t{0});
}
