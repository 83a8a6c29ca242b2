// Block pointers that claim more than the pool's members hold: a size field
// raised by damage, a member cut short, a raidz with more members gone than
// parity rebuilds, a compression number nothing undoes. The mount tries every
// uberblock (128 a label, four labels a member); a copy that cannot come
// from the members is refused before a buffer of its claimed size (up to
// 16 MiB) is made, and its block's buffer is made only once a copy has
// read. Every allocation of this test program is counted; the cases read
// the bytes allocated while the pool mounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfscompress.h"
#include "fs/zfs/zfslabel.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/zfs/zfspools.h"

namespace {
std::atomic<size_t> gAllocated{0};
}  // namespace

// The replacement pair takes memory from malloc and gives it back to free, which
// GCC cannot see through where it inlines gtest's deletes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vantrel::zfs::testing {
namespace {

using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

using ZfsClaimedSizes = ZfsReaderTest;

// Rewrites the root block pointer of every uberblock of the member (or of
// the newest, in each label): its physical size, its logical size and
// compression where given (not 0, -1).
void setRootPointers(const std::string& path, bool newestOnly, uint64_t lsize, uint64_t psize, int compression) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const std::vector<UberblockSlot> uberblocks = uberblockSlots(f);
  uint64_t newest = 0;
  for (const UberblockSlot& slot : uberblocks) newest = std::max(newest, slot.txg);
  int changed = 0;
  for (const UberblockSlot& slot : uberblocks) {
    if (newestOnly && slot.txg != newest) continue;
    uint8_t word[8];
    f.seekg(slot.offset + 40 + 48);
    f.read(reinterpret_cast<char*>(word), sizeof word);
    uint64_t props = Get64(word);
    if (lsize != 0) bf_set_sb(props, 0, 16, 9, 1, lsize);
    bf_set_sb(props, 16, 16, 9, 1, psize);
    if (compression >= 0) bf_set(props, 32, 7, static_cast<uint64_t>(compression));
    Put64(word, props);
    f.seekp(slot.offset + 40 + 48);
    f.write(reinterpret_cast<const char*>(word), sizeof word);
    ++changed;
  }
  ASSERT_TRUE(f.good());
  ASSERT_GT(changed, 0) << path;
}

struct Pool {
  const char* name;
  std::vector<std::string> members;  // those present
  std::vector<std::string> childDatasets = {};
};

struct ClaimCase {
  const char* what;
  Pool pool;
  int64_t cutTo;           // the first member's new size, 0 for none
  bool newestOnly;         // the root pointers changed: the newest uberblock's, else every one
  uint64_t lsize, psize;   // what they claim on the first member; 0: as written
  int compression;         // of every root pointer, -1: as written
  bool wholeTree;          // the pool's tree as written, else nothing (no candidate's MOS reads)
  size_t allocationLimit;  // while mounting, 0: none
};

constexpr uint64_t k16M = uint64_t{16} << 20;

const ClaimCase kCases[] = {
    // The grown fuzz input: one member of a raidz1 of three, its root
    // pointers claiming 16 MiB, which lie on all three members.
    {"raidz1 with two members gone, 16 MiB roots", {"ozraidz1", {"r2"}}, 0, false, k16M, k16M, -1, false, 8u << 20},
    {"raidz2 with three members gone, 16 MiB roots", {"ozraidz2", {"r3"}}, 0, false, k16M, k16M, -1, false, 8u << 20},
    // A member cut short: its root blocks, 16 MiB by their pointers, would end past its end.
    {"single member cut to 6 MiB, 16 MiB roots", {"ozsingle", {"d1"}}, 6 << 20, false, k16M, k16M, -1, false, 8u << 20},
    {"mirror side cut to 6 MiB, 16 MiB roots", {"ozmirror", {"m1"}}, 6 << 20, false, k16M, k16M, -1, false, 8u << 20},
    // A compression number the reader has no decompressor for fails every copy alike.
    {"single member, 16 MiB roots of compression 108", {"ozsingle", {"d1"}}, 0, false, k16M, k16M, 108, false, 8u << 20},
    // A physical size raised on a block that still lies on the members is
    // read (16 MiB a copy): its copies fail their checksum and the first is
    // decompressed as the best the disk holds, as before.
    {"single member, newest root of 16 MiB physical", {"ozsingle", {"d1"}, {"gz", "big"}}, 0, true, 0, k16M, -1, true, 0},
    {"raidz1 whole, newest root of 16 MiB physical", {"ozraidz1", {"r1", "r2", "r3"}}, 0, true, 0, k16M, -1, true, 0},
};

TEST_F(ZfsClaimedSizes, CopiesTheMembersCannotHoldAreRefusedBeforeTheirBuffersAreMade) {
  // The reader's two shared 16 MiB buffers live while this does; they are
  // made once, outside what the cases count.
  Tzfs_mount keeper;
  for (const ClaimCase& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> files;
    for (const std::string& m : c.pool.members) {
      files.push_back(dir.path + "/" + m + ".img");
      const std::string source = memberPath(c.pool.name, m);
      ASSERT_FALSE(source.empty());
      ASSERT_EQ(std::system(("cp --sparse=always '" + source + "' '" + files.back() + "'").c_str()), 0);
    }
    if (c.cutTo > 0) {
      ASSERT_EQ(::truncate(files[0].c_str(), c.cutTo), 0);
    }
    if (c.psize > 0) setRootPointers(files[0], c.newestOnly, c.lsize, c.psize, c.compression);
    TSpannedDisk set(files, "", 0, false);
    TCachedDisk cache(&set, 4 << 20, 64 << 10);
    LogCapture log;
    const size_t before = gAllocated.load();
    TFileSystemKind kind = fsNone;
    auto volume = automountZfs(&cache, kind);
    const size_t allocated = gAllocated.load() - before;
    if (c.allocationLimit > 0) {
      EXPECT_LT(allocated, c.allocationLimit);
    }
    // The volume is made from the labels whatever its blocks give, as before.
    ASSERT_TRUE(volume);
    EXPECT_EQ(kind, fsZFS);
    const unixkit::Tree tree = mountedTree(volume->RootItem());
    if (c.wholeTree) {
      EXPECT_EQ(unixkit::compareTrees(tree, expectedTree(poolManifest(c.pool.name), c.pool.childDatasets)), "");
      // From the damaged newest uberblock itself.
      EXPECT_FALSE(log.has(TLogLevel::INFO, "Invalid spa_mos in the newest SB"));
    } else {
      EXPECT_TRUE(tree.empty()) << tree.size() << " items";
    }
  }
}

}  // namespace
}  // namespace vantrel::zfs::testing
