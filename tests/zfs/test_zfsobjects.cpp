// Dnodes and ZAP objects built in memory behind a vdev that reads a byte
// array: reads across blocks and holes, the block cache keyed by object set
// and object, file information from znodes and system attributes, the
// plausibility test, micro- and fat-ZAP lookups, and damaged input (level-0
// indexes beyond the pointers, pointers larger than their destination,
// chunk chains that loop or leave the leaf) that must end with 2 or 5.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/spanneddisk.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfsdnode.h"
#include "fs/zfs/zfszap.h"
#include "tests/zfs/zfsfixtures.h"

namespace vantrel::zfs {
namespace {

// A pool of one vdev (id 0) whose DVA offsets address `bytes`.
struct MemPool {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);
  std::unique_ptr<freebsd_spa_t> pool = pool_object_create(1);
  int reads = 0;
  uint64_t next = 4096;

  MemPool() {
    auto v = std::make_unique<TVdev>();
    v->id = 0;
    v->read = [this](TVdev&, const uint8_t*, uint32_t psize, uint64_t offset, uint8_t* dst, int) {
      if (offset + psize > bytes.size()) return 5;
      ++reads;
      std::memcpy(dst, bytes.data() + offset, psize);
      return 0;
    };
    pool->vdevs.push_back(v.get());
    pool->allVdevs.push_back(std::move(v));
  }
  // Stores the data as an uncompressed block; its pointer into bp.
  void block(const std::vector<uint8_t>& data, uint8_t* bp, int level = 0, uint64_t lsizeClaim = 0) {
    const uint64_t size = (data.size() + 511) / 512 * 512;
    std::memcpy(bytes.data() + next, data.data(), data.size());
    std::memset(bp, 0, kBlkptrSize);
    Put64(bp, size >> 9);                // DVA 0: vdev 0, asize
    Put64(bp + 8, next >> 9);            // offset
    uint64_t props = 0;
    bf_set_sb(props, 0, 16, 9, 1, lsizeClaim ? lsizeClaim : size);
    bf_set_sb(props, 16, 16, 9, 1, size);
    bf_set(props, 32, 7, ZIO_COMPRESS_OFF);
    bf_set(props, 56, 5, static_cast<uint64_t>(level));
    bf_set(props, 63, 1, 1);  // written little-endian
    Put64(bp + 48, props);
    Put64(bp + 80, 1);  // birth
    next += size;
  }
};

TZfsDnode makeDnode(int type, int sectors, int levels, int nblkptr, uint64_t maxblkid, int indshift = 14) {
  TZfsDnode d;
  d.raw[0] = static_cast<uint8_t>(type);
  d.raw[1] = static_cast<uint8_t>(indshift);
  d.raw[2] = static_cast<uint8_t>(levels);
  d.raw[3] = static_cast<uint8_t>(nblkptr);
  Put16(d.raw + 8, static_cast<uint16_t>(sectors));
  Put64(d.raw + 16, maxblkid);
  return d;
}

std::vector<uint8_t> filled(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(ZfsDnode, ReadsAcrossBlocksHolesAndIndirectLevels) {
  MemPool m;
  // Two direct 512-byte blocks and a hole.
  TZfsDnode d = makeDnode(19, 1, 1, 3, 2);
  m.block(filled(512, 1), d.raw + 64);
  m.block(filled(512, 2), d.raw + 192);
  std::vector<uint8_t> out(100);
  ASSERT_EQ(dnode_read(*m.pool, d, 470, 100, out.data()), 0);
  EXPECT_EQ(std::memcmp(out.data(), filled(512, 1).data() + 470, 42), 0);
  EXPECT_EQ(std::memcmp(out.data() + 42, filled(512, 2).data(), 58), 0);
  ASSERT_EQ(dnode_read(*m.pool, d, 1024, 8, out.data()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), std::vector<uint8_t>(8, 0));
  // Past dn_maxblkid: a hole, as a file that truncate extended has one.
  out.assign(600, 0xEE);
  ASSERT_EQ(dnode_read(*m.pool, d, 1536, 600, out.data()), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(600, 0));

  // One indirect level of 1 KiB (8 pointers) over 512-byte blocks.
  TZfsDnode ind = makeDnode(19, 1, 2, 1, 9, 10);
  std::vector<uint8_t> table(1024, 0);
  for (int i = 0; i < 8; ++i) m.block(filled(512, static_cast<uint8_t>(10 + i)), table.data() + 128 * i);
  m.block(table, ind.raw + 64, 1);
  ASSERT_EQ(dnode_read(*m.pool, ind, 7 * 512 + 3, 4, out.data()), 0);
  EXPECT_EQ(std::memcmp(out.data(), filled(512, 17).data() + 3, 4), 0);
  // Block 8 would need a second top-level pointer the dnode does not have.
  EXPECT_EQ(dnode_read(*m.pool, ind, 8 * 512, 4, out.data()), 5);
}

TEST(ZfsDnode, DamagedTreesEndWithFive) {
  MemPool m;
  std::vector<uint8_t> out(64);
  // A data pointer that claims more than the dnode's block size.
  TZfsDnode big = makeDnode(19, 1, 1, 1, 0);
  m.block(filled(512, 3), big.raw + 64, 0, 4096);
  EXPECT_EQ(dnode_read(*m.pool, big, 0, 8, out.data()), 5);
  // An indirect pointer larger than the indirect block.
  TZfsDnode ind = makeDnode(19, 1, 2, 1, 3, 10);
  m.block(filled(1024, 4), ind.raw + 64, 1, 8192);
  EXPECT_EQ(dnode_read(*m.pool, ind, 0, 8, out.data()), 5);
  // Indirect shifts that give no whole pointers, zero levels, no block size.
  for (TZfsDnode bad : {makeDnode(19, 1, 2, 1, 3, 3), makeDnode(19, 1, 2, 1, 3, 40), makeDnode(19, 1, 0, 1, 0),
                        makeDnode(19, 0, 1, 1, 0)})
    EXPECT_EQ(dnode_read(*m.pool, bad, 0, 8, out.data()), 5);
  // More levels than a 64-bit block number has bits to shift.
  TZfsDnode deep = makeDnode(19, 1, 30, 1, 0, 17);
  m.block(filled(512, 5), deep.raw + 64, 29);
  EXPECT_NE(dnode_read(*m.pool, deep, 0, 8, out.data()), 0);
}

TEST(ZfsDnode, CacheIsKeyedByObjectSetAndObject) {
  MemPool m;
  TZfsDnode a = makeDnode(19, 1, 1, 1, 0);
  TZfsDnode b = makeDnode(19, 1, 1, 1, 0);
  m.block(filled(512, 20), a.raw + 64);
  m.block(filled(512, 40), b.raw + 64);
  a.objset = 7;
  a.object = 5;
  b.objset = 8;  // another object set, the same object number
  b.object = 5;
  std::vector<uint8_t> out(4);
  ASSERT_EQ(dnode_read(*m.pool, a, 0, 4, out.data()), 0);
  const int afterA = m.reads;
  // A copy of the dnode elsewhere in memory is served from the cache.
  TZfsDnode copy = a;
  ASSERT_EQ(dnode_read(*m.pool, copy, 1, 2, out.data()), 0);
  EXPECT_EQ(m.reads, afterA);
  ASSERT_EQ(dnode_read(*m.pool, b, 0, 4, out.data()), 0);
  EXPECT_EQ(out[0], filled(512, 40)[0]);
  EXPECT_GT(m.reads, afterA);
  // Another pool filling the shared buffer takes the cache away.
  MemPool other;
  TZfsDnode c = makeDnode(19, 1, 1, 1, 0);
  other.block(filled(512, 60), c.raw + 64);
  c.objset = 8;
  c.object = 5;
  ASSERT_EQ(dnode_read(*other.pool, c, 0, 4, out.data()), 0);
  ASSERT_EQ(dnode_read(*m.pool, b, 0, 4, out.data()), 0);
  EXPECT_EQ(out[0], filled(512, 40)[0]);
}

TEST(ZfsDnode, StatFromZnodeAndSystemAttributes) {
  MemPool m;
  TZfsDnode z = makeDnode(19, 1, 1, 1, 0);
  z.raw[4] = 17;  // znode
  Put16(z.raw + 10, 264);
  uint8_t* bonus = z.raw + 192;
  Put64(bonus + 16, 1700000000);  // mtime
  Put64(bonus + 72, 0x81A4);
  Put64(bonus + 80, 1234);
  Put64(bonus + 128, 1000);
  TZfsStat st;
  ASSERT_EQ(dnode_stat(*m.pool, z, st), 0);
  EXPECT_EQ(st.mode, 0x81A4u);
  EXPECT_EQ(st.size, 1234u);
  EXPECT_EQ(st.uid, 1000u);
  EXPECT_EQ(st.mtime, 1700000000u);

  TZfsDnode sa = makeDnode(19, 1, 1, 1, 0);
  sa.raw[4] = DN_BONUS_SA;
  Put16(sa.raw + 10, 168);
  Put16(sa.raw + 192 + 4, 1 << 10);  // an 8-byte header
  Put64(sa.raw + 200, 0x41ED);
  Put64(sa.raw + 208, 3);
  Put64(sa.raw + 200 + 72, 1650000000);
  ASSERT_EQ(dnode_stat(*m.pool, sa, st), 0);
  EXPECT_EQ(st.mode, 0x41EDu);
  EXPECT_EQ(st.size, 3u);
  EXPECT_EQ(st.mtime, 1650000000u);
  // System attributes with no bonus and no spill block.
  Put16(sa.raw + 10, 0);
  EXPECT_EQ(dnode_stat(*m.pool, sa, st), 5);
}

TEST(ZfsDnode, Plausibility) {
  struct Case {
    int type, nblkptr, bonuslen;
    bool plausible;
  } cases[] = {{0, 0, 0, true},    {19, 3, 64, true},  {19, 3, 72, false}, {19, 0, 0, false},
               {54, 1, 0, false},  {0x85, 1, 0, true}, {0x8A, 1, 0, false}, {19, 1, 320, true},
               {19, 1, 321, false}};
  for (const Case& c : cases) {
    TZfsDnode d = makeDnode(c.type, 1, 1, c.nblkptr, 0);
    Put16(d.raw + 10, static_cast<uint16_t>(c.bonuslen));
    EXPECT_EQ(dnode_plausible(d.raw), c.plausible) << c.type << " " << c.nblkptr << " " << c.bonuslen;
  }
}

// A micro ZAP of one 512-byte block.
TZfsDnode microZap(MemPool& m, const std::vector<std::pair<std::string, uint64_t>>& entries) {
  std::vector<uint8_t> b(512, 0);
  Put64(b.data(), ZBT_MICRO);
  for (size_t i = 0; i < entries.size(); ++i) {
    Put64(b.data() + 64 + 64 * i, entries[i].second);
    std::memcpy(b.data() + 64 + 64 * i + 14, entries[i].first.data(), entries[i].first.size());
  }
  TZfsDnode d = makeDnode(20, 1, 1, 1, 0);
  m.block(b, d.raw + 64);
  return d;
}

TEST(ZfsZap, MicroZapExactNameFirstThenLetterCase) {
  MemPool m;
  TZfsDnode d = microZap(m, {{"Documents", 5}, {"A", 6}, {"a", 7}});
  uint64_t v = 0;
  ASSERT_EQ(zap_lookup(*m.pool, d, "documents", nullptr, v), 0);
  EXPECT_EQ(v, 5u);
  ASSERT_EQ(zap_lookup(*m.pool, d, "a", nullptr, v), 0);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(zap_lookup(*m.pool, d, "A", nullptr, v), 0);
  EXPECT_EQ(v, 6u);
  EXPECT_EQ(zap_lookup(*m.pool, d, "missing", nullptr, v), 2);
  std::vector<std::string> names;
  ASSERT_EQ(zap_list_entries(*m.pool, d, [&](const std::string& n, uint64_t) { return names.push_back(n), true; }), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"Documents", "A", "a"}));
  std::string name;
  ASSERT_EQ(zap_name_of(*m.pool, d, 7, name), 0);
  EXPECT_EQ(name, "a");
}

// A fat ZAP of 1 KiB blocks: the header with its embedded table, one leaf
// holding one entry; `damage` alters the leaf.
struct FatZap {
  std::vector<uint8_t> header = std::vector<uint8_t>(1024, 0);
  std::vector<uint8_t> leaf = std::vector<uint8_t>(1024, 0);
  static constexpr size_t kChunks = 112;
  uint64_t hash = 0;
  uint8_t* chunk(int i) { return leaf.data() + kChunks + 24 * i; }

  FatZap(const uint64_t* crc, const std::string& name, uint64_t value) {
    Put64(header.data(), ZBT_HEADER);
    Put64(header.data() + 8, ZAP_MAGIC);
    Put64(header.data() + 32, 6);  // 64 table entries in the second half
    Put64(header.data() + 56, 2);  // first free block
    Put64(header.data() + 64, 1);
    for (int i = 0; i < 64; ++i) Put64(header.data() + 512 + 8 * i, 1);
    Put64(leaf.data(), ZBT_LEAF);
    Put32(leaf.data() + 24, 0x2AB1EAF);
    for (int i = 0; i < 32; ++i) Put16(leaf.data() + 48 + 2 * i, CHAIN_END);
    hash = zap_hash(crc, 0, name);
    Put16(leaf.data() + 48 + 2 * ((hash >> (64 - 5)) & 31), 0);
    uint8_t* e = chunk(0);
    e[0] = ZAP_CHUNK_ENTRY;
    e[1] = 8;
    Put16(e + 2, CHAIN_END);
    Put16(e + 4, 1);
    Put16(e + 6, static_cast<uint16_t>(name.size() + 1));
    Put16(e + 8, 3);
    Put16(e + 10, 1);
    Put64(e + 16, hash);
    // The name over chunks 1 and 2, the value in chunk 3.
    std::string padded = name + std::string(42, '\0');
    chunk(1)[0] = chunk(2)[0] = chunk(3)[0] = ZAP_CHUNK_ARRAY;
    std::memcpy(chunk(1) + 1, padded.data(), 21);
    std::memcpy(chunk(2) + 1, padded.data() + 21, 21);
    Put16(chunk(1) + 22, 2);
    Put16(chunk(2) + 22, CHAIN_END);
    for (int i = 0; i < 8; ++i) chunk(3)[1 + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    Put16(chunk(3) + 22, CHAIN_END);
  }
  TZfsDnode store(MemPool& m) {
    TZfsDnode d = makeDnode(20, 2, 1, 2, 1);
    m.block(header, d.raw + 64);
    m.block(leaf, d.raw + 192);
    return d;
  }
};

TEST(ZfsZap, FatZapLookupListAndDamage) {
  const std::string name = "a-name-of-thirty-bytes-exactly";
  {
    MemPool m;
    FatZap z(m.pool->crc64Table, name, 0x1234);
    TZfsDnode d = z.store(m);
    uint64_t v = 0;
    ASSERT_EQ(zap_lookup(*m.pool, d, name, nullptr, v), 0);
    EXPECT_EQ(v, 0x1234u);
    // Fat-ZAP names compare byte for byte.
    EXPECT_EQ(zap_lookup(*m.pool, d, "A-name-of-thirty-bytes-exactly", nullptr, v), 2);
    std::string listed;
    ASSERT_EQ(zap_list_entries(*m.pool, d, [&](const std::string& n, uint64_t) { return listed = n, true; }), 0);
    EXPECT_EQ(listed, name);
    std::string back;
    ASSERT_EQ(zap_name_of(*m.pool, d, 0x1234, back), 0);
    EXPECT_EQ(back, name);
  }
  struct Damage {
    const char* what;
    void (*apply)(FatZap&);
  } damages[] = {
      {"entry chain loops", [](FatZap& z) { Put16(z.chunk(0) + 2, 0), Put64(z.chunk(0) + 16, z.hash ^ 1); }},
      {"name chain loops", [](FatZap& z) { Put16(z.chunk(1) + 22, 1); }},
      {"chunk beyond the leaf", [](FatZap& z) { Put16(z.chunk(0) + 4, 500); }},
      {"hash slot beyond the leaf", [](FatZap& z) {
         for (int i = 0; i < 32; ++i) Put16(z.leaf.data() + 48 + 2 * i, 38);
       }},
      {"value over 8 bytes", [](FatZap& z) { Put16(z.chunk(0) + 10, 2); }},
  };
  for (const Damage& dmg : damages) {
    SCOPED_TRACE(dmg.what);
    MemPool m;
    FatZap z(m.pool->crc64Table, name, 0x1234);
    dmg.apply(z);
    TZfsDnode d = z.store(m);
    uint64_t v = 0;
    const int rc = zap_lookup(*m.pool, d, name, nullptr, v);
    EXPECT_TRUE(rc == 2 || rc == 5 || (rc == 7 && std::string(dmg.what) == "value over 8 bytes")) << rc;
    int listed = 0;
    zap_list_entries(*m.pool, d, [&](const std::string&, uint64_t) { return ++listed, true; });
    EXPECT_LE(listed, 1);
    std::string back;
    zap_name_of(*m.pool, d, 0x1234, back);
  }
}

TEST(ZfsZap, HashOfAnEmptyNameIsTheSaltWithoutItsLow36Bits) {
  uint64_t table[256] = {};
  crc64_table_init(table);
  EXPECT_EQ(zap_hash(table, 0x123456789ABCDEF0ull, ""), 0x1234567000000000ull);
}

// Members of a spanned set behind the cache never see each other's lines.
TEST(ZfsCachedMembers, LinesBelongToTheirMember) {
  const std::string a = testing::zfsMember("stripe-s1");
  const std::string b = testing::zfsMember("stripe-s2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  TSpannedDisk set({a, b}, "", 0, false);
  TCachedDisk cache(&set, 1 << 20, 64 << 10);
  for (int round = 0; round < 2; ++round) {
    for (int member = 0; member < 2; ++member) {
      cache.selectSubDisk(member);
      std::vector<uint8_t> got(4096);
      ASSERT_TRUE(cache.read(0x4000, 4096, got.data()));
      EXPECT_EQ(got, testing::readFileRange(member == 0 ? a : b, 0x4000, 4096)) << member;
    }
  }
}

}  // namespace
}  // namespace vantrel::zfs
