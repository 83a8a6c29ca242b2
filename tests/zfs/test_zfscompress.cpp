// The decompressors of ZFS blocks: on blocks zfs-fuse wrote (gzip-6, lzjb,
// zle), on LZ4 blocks of our own writer (liblz4 with the 4-byte big-endian
// length ZFS puts in front), and on damaged input, which must fail without a
// byte read or written outside the two buffers (guard zones around both).
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstring>

#include "foundation/bytes.h"
#include "fs/zfs/zfscompress.h"
#include "tests/zfs/zfsfixtures.h"

using namespace vantrel::zfs;
using namespace vantrel::zfs::testing;

namespace {

int compressionNumber(const std::string& name) {
  for (int n = 0; n < ZIO_COMPRESS_FUNCTIONS; ++n)
    if (name == zfs_compress_info(n)->name) return n;
  return -1;
}

// The way ZFS stores an lz4 block: big-endian length, then the LZ4 block.
std::vector<uint8_t> lz4Block(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(4 + LZ4_compressBound(static_cast<int>(data.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out.data() + 4),
                                     static_cast<int>(data.size()), static_cast<int>(out.size() - 4));
  vantrel::PutBe32(out.data(), static_cast<uint32_t>(n));
  out.resize(4 + n);
  return out;
}

// Runs a decompressor with both buffers inside guard zones; false when a
// guard byte changed (the source's guards are checked for reads by ASan in
// the sanitizer builds; here they catch writes).
struct Guarded {
  static constexpr size_t kGuard = 64;
  int run(int number, const std::vector<uint8_t>& src, size_t dstLen, std::vector<uint8_t>* out = nullptr) {
    std::vector<uint8_t> s(kGuard * 2 + src.size(), 0xA5);
    if (!src.empty()) std::memcpy(s.data() + kGuard, src.data(), src.size());
    std::vector<uint8_t> d(kGuard * 2 + dstLen, 0x5A);
    size_t produced = 0;
    const int rc = zfs_decompress_into(number, s.data() + kGuard, src.size(), d.data() + kGuard, dstLen, produced);
    guardsIntact = true;
    for (size_t i = 0; i < kGuard; ++i)
      if (d[i] != 0x5A || d[d.size() - 1 - i] != 0x5A || s[i] != 0xA5 || s[s.size() - 1 - i] != 0xA5)
        guardsIntact = false;
    EXPECT_LE(produced, dstLen);
    if (out) out->assign(d.begin() + kGuard, d.begin() + kGuard + static_cast<long>(produced));
    return rc;
  }
  bool guardsIntact = true;
};

}  // namespace

TEST(ZfsCompress, TableNamesAndLevels) {
  EXPECT_STREQ(zfs_compress_info(0)->name, "inherit");
  EXPECT_STREQ(zfs_compress_info(2)->name, "uncompressed");
  EXPECT_STREQ(zfs_compress_info(5)->name, "gzip-1");
  EXPECT_STREQ(zfs_compress_info(13)->name, "gzip-9");
  EXPECT_EQ(zfs_compress_info(13)->level, 9);
  EXPECT_EQ(zfs_compress_info(14)->level, 64);
  EXPECT_STREQ(zfs_compress_info(15)->name, "lz4");
  EXPECT_EQ(zfs_compress_info(16), nullptr);
  EXPECT_EQ(zfs_compress_info(-1), nullptr);
  size_t produced = 0;
  uint8_t b[4] = {};
  for (int none : {0, 1, 2, 4}) EXPECT_EQ(zfs_decompress_into(none, b, 4, b, 4, produced), 22) << none;
}

// The level-0 blocks of the files zfs-fuse compressed, read from the first
// mirror member at DVA offset + 4 MiB, decompress to what the files hold.
TEST(ZfsCompress, BlocksWrittenByZfsFuse) {
  const auto blocks = fixtureBlocks();
  ASSERT_GE(blocks.size(), 3u);
  const std::string member = zfsMember("mirror-m1");
  ASSERT_FALSE(member.empty());
  int seen = 0;
  for (const FixtureBlock& b : blocks) {
    if (b.dataset.rfind("tank/", 0) != 0) continue;  // raidz blocks are spread over its members
    SCOPED_TRACE(b.dataset);
    const auto src = readFileRange(member, b.offset + 0x400000, b.psize);
    ASSERT_EQ(src.size(), b.psize);
    const int number = compressionNumber(b.compression);
    ASSERT_GT(number, 2);
    std::vector<uint8_t> out;
    Guarded g;
    ASSERT_EQ(g.run(number, src, b.lsize, &out), 0);
    EXPECT_TRUE(g.guardsIntact);
    EXPECT_EQ(out, b.compression == "zle" ? fixtureSparse() : fixtureText());
    ++seen;
  }
  EXPECT_EQ(seen, 3);
}

TEST(ZfsCompress, Lz4BlocksOfOurWriterConform) {
  const auto text = fixtureText();
  const auto block = lz4Block(text);
  std::vector<uint8_t> out;
  Guarded g;
  ASSERT_EQ(g.run(ZIO_COMPRESS_LZ4, block, text.size(), &out), 0);
  EXPECT_EQ(out, text);
  // ZFS pads the block to whole sectors; the length prefix ends it.
  auto padded = block;
  padded.resize((padded.size() + 511) / 512 * 512, 0);
  ASSERT_EQ(g.run(ZIO_COMPRESS_LZ4, padded, text.size(), &out), 0);
  EXPECT_EQ(out, text);
  // A block that decodes to more than the destination fails, within it.
  EXPECT_EQ(g.run(ZIO_COMPRESS_LZ4, block, text.size() - 1), 1);
  EXPECT_TRUE(g.guardsIntact);
}

TEST(ZfsCompress, GzipOfZlibAndItsFailures) {
  const auto text = fixtureText();
  std::vector<uint8_t> z(compressBound(text.size()));
  uLongf zl = z.size();
  ASSERT_EQ(compress2(z.data(), &zl, text.data(), text.size(), 6), Z_OK);
  z.resize(zl);
  std::vector<uint8_t> out;
  Guarded g;
  EXPECT_EQ(g.run(ZIO_COMPRESS_GZIP_1 + 5, z, text.size(), &out), 0);
  EXPECT_EQ(out, text);
  EXPECT_EQ(g.run(ZIO_COMPRESS_GZIP_9, z, text.size() / 2), -1);
  auto broken = z;
  broken[broken.size() / 2] ^= 0xFF;
  EXPECT_EQ(g.run(ZIO_COMPRESS_GZIP_9, broken, text.size()), -1);
  EXPECT_TRUE(g.guardsIntact);
}

// The edge cases of the decoders and the damaged inputs they must survive.
TEST(ZfsCompress, EdgeCasesAndDamagedInput) {
  struct Case {
    const char* what;
    int number;
    std::vector<uint8_t> src;
    size_t dstLen;
    int result;
    std::vector<uint8_t> expected;  // checked when result is 0
  };
  const std::vector<Case> cases = {
      {"lzjb: first item a back-reference", ZIO_COMPRESS_LZJB, {0x01, 0x00, 0x01}, 8, -1, {}},
      {"lzjb: literals", ZIO_COMPRESS_LZJB, {0x00, 'a', 'b', 'c'}, 3, 0, {'a', 'b', 'c'}},
      {"lzjb: overlapping back-reference", ZIO_COMPRESS_LZJB, {0x02, 'a', 0x00, 0x01}, 4, 0, {'a', 'a', 'a', 'a'}},
      {"lzjb: source ends before the destination is full", ZIO_COMPRESS_LZJB, {0x00, 'a', 'b'}, 8, -1, {}},
      {"lzjb: source ends inside a back-reference", ZIO_COMPRESS_LZJB, {0x02, 'a', 0x00}, 8, -1, {}},
      {"lzjb: copy map missing", ZIO_COMPRESS_LZJB, {}, 4, -1, {}},
      {"lzjb: back-reference runs past the destination", ZIO_COMPRESS_LZJB, {0x02, 'a', 0xFC, 0x01}, 8, -1, {}},
      {"zle: 0x45 writes 6 zeros", ZIO_COMPRESS_ZLE, {0x45}, 6, 0, std::vector<uint8_t>(6, 0)},
      {"zle: 0x02 copies three bytes", ZIO_COMPRESS_ZLE, {0x02, 'x', 'y', 'z'}, 3, 0, {'x', 'y', 'z'}},
      {"zle: stream ends early", ZIO_COMPRESS_ZLE, {0x02, 'x', 'y', 'z'}, 8, -1, {}},
      {"zle: literal run past the source", ZIO_COMPRESS_ZLE, {0x3F, 'x'}, 64, -1, {}},
      {"zle: literal run past the destination", ZIO_COMPRESS_ZLE, {0x05, 1, 2, 3, 4, 5, 6}, 4, -1, {}},
      {"zle: zero run past the destination", ZIO_COMPRESS_ZLE, {0xFF}, 100, -1, {}},
      {"lz4: length 100 in a 50-byte source", ZIO_COMPRESS_LZ4, [] {
         std::vector<uint8_t> s(50, 0);
         s[3] = 100;
         return s;
       }(), 4096, 1, {}},
      {"lz4: length beyond the logical size + 4", ZIO_COMPRESS_LZ4, [] {
         std::vector<uint8_t> s(600, 0);
         s[2] = 0x02;  // 512
         return s;
       }(), 256, 5, {}},
      {"lz4: wild length", ZIO_COMPRESS_LZ4, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 4096, 5, {}},
      {"lz4: source shorter than the prefix", ZIO_COMPRESS_LZ4, {0, 0}, 16, 1, {}},
      {"lz4: garbage block", ZIO_COMPRESS_LZ4, {0, 0, 0, 3, 0xF0, 0xFF, 0xFF}, 64, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out;
    Guarded g;
    EXPECT_EQ(g.run(c.number, c.src, c.dstLen, &out), c.result);
    EXPECT_TRUE(g.guardsIntact);
    if (c.result == 0) {
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(ZfsCompress, AllocSizesTerminatesAndShrinks) {
  const std::vector<uint8_t> src = {0x02, 'x', 'y', 'z', 0x41};  // "xyz" + 2 zeros
  std::unique_ptr<uint8_t[]> out;
  size_t size = 0;
  EXPECT_EQ(zfs_decompress_alloc(ZIO_COMPRESS_ZLE, src.data(), src.size(), 5, true, out, size), 0);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(std::memcmp(out.get(), "xyz\0\0\0", 6), 0);
  // Without an expected length the destination is ten times the source; zle
  // then fails to fill it, and what came out is kept and terminated.
  EXPECT_EQ(zfs_decompress_alloc(ZIO_COMPRESS_ZLE, src.data(), src.size(), 0, true, out, size), -1);
  ASSERT_EQ(size, 5u);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(zfs_decompress_alloc(ZIO_COMPRESS_ON, src.data(), src.size(), 8, false, out, size), 22);
}
