// The soft-updates journal: a ".sujournal" whose records the test writes
// into a makefs image (no tool here writes one) brings back the file it shows
// added to the root and removed again, with the blocks of its new-block
// records, once however often the root is listed.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/ufs/ufsitems.h"
#include "fs/ufs/ufsjournal.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "ufstestutil.h"

using namespace vantrel;
using namespace vantrel::ufstest;
using namespace vantrel::unixkit;

namespace {

// A journal record of 32 bytes, little-endian as stored.
std::string record(uint32_t op, uint32_t ino, uint64_t value) {
  std::string r(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  Put32(p, op);
  Put32(p + 4, ino);
  Put64(p + 8, value);
  return r;
}

// One 512-byte sector: its header (sequence number, count of valid records), then the records.
std::string sector(uint64_t seq, uint16_t valid, const std::vector<std::string>& records) {
  std::string s(512, '\0');
  auto* p = reinterpret_cast<uint8_t*>(s.data());
  Put64(p, seq);
  Put16(p + 16, valid);
  for (size_t i = 0; i < records.size() && i < 15; ++i) s.replace(32 * (i + 1), 32, records[i]);
  return s;
}

std::string unlinkTool() { return std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ufs_unlink.py"; }

class UfsJournal : public ::testing::Test {
 protected:
  // A UFS2 image with ".sujournal" (size bytes, written later by writeJournal)
  // and report.txt; block: report.txt's first fragment.
  void makeImage(size_t size, uint64_t& block) {
    const std::string src = tmp_.path + "/src";
    std::filesystem::create_directories(src);
    std::ofstream(src + "/report.txt") << std::string(5000, 'r');
    std::ofstream(src + "/.sujournal") << std::string(size, 'j');
    image_ = tmp_.path + "/journal.img";
    toolOutput({"makefs", "-t", "ffs", "-o", "version=2", "-o", "bsize=8192,fsize=1024", "-s", "4m", image_, src});
    std::istringstream blocks(
        toolOutput({"python3", unlinkTool(), image_, "blocks", "report.txt", "blocks", ".sujournal"}));
    std::string line;
    std::getline(blocks, line);
    std::istringstream(line) >> block;
    std::getline(blocks, line);
    std::istringstream(line) >> journalFragment_;
  }
  void writeJournal(const std::string& bytes) {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(journalFragment_ * 1024));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<TVolumeItem*> journalItems(TVolumeItem* root) {
    std::vector<TVolumeItem*> found;
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
      if (root->getChild(i, true)->getName().rfind("[Journal]", 0) == 0) found.push_back(root->getChild(i, true));
    return found;
  }
  vantrel::testing::TempDir tmp_;
  std::string image_;
  uint64_t journalFragment_ = 0;
};

TEST_F(UfsJournal, AddedAndRemovedFileComesBackOnceWithItsBlocks) {
  // Segment 7: 20 added to the root, one new block; segment 9: 20 removed
  // from the root. Its REMREF not first in segment 11 counts for nothing.
  uint64_t block = 0;
  makeImage(4 * 512, block);
  // The new block is report.txt's: its bytes are known.
  writeJournal(sector(7, 2, {record(1, 20, 2), record(3, 20, block)}) + sector(9, 1, {record(2, 20, 2)}) +
               sector(11, 2, {record(3, 21, 5), record(2, 21, 2)}) + sector(13, 0, {record(1, 22, 2)}));
  ImageUnchanged guard(image_);
  Mounted m = mountUfs(image_);
  ASSERT_NE(m.ufs(), nullptr);
  TVolumeItem* root = m.volume->RootItem();
  for (int pass = 0; pass < 2; ++pass) {
    root->clearChildren();
    root->addChildren(0);
    const std::vector<TVolumeItem*> items = journalItems(root);
    ASSERT_EQ(items.size(), 1u) << "pass " << pass;
    auto* item = dynamic_cast<TUFSVolumeItem*>(items[0]);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getName(), "[Journal] 20");
    EXPECT_FALSE(item->isContainer());
    ASSERT_EQ(item->inode->blocks().size(), 1u);
    EXPECT_EQ(item->inode->blocks()[0], block);
    EXPECT_EQ(item->getFileSize(), 8192);
    bool ok = false;
    EXPECT_EQ(readItem(item, ok).substr(0, 5000), std::string(5000, 'r'));
  }
  std::vector<std::string> lines;
  m.volume->dumpProperties(lines);
  auto has = [&](const std::string& text) {
    for (const std::string& l : lines)
      if (l == text) return true;
    return false;
  };
  EXPECT_TRUE(has("FJournalGroups[0] SeqNum=7"));
  EXPECT_TRUE(has("=>jr_op=JOP_ADDREF jr_ino=20 jr_parent=2"));
  EXPECT_TRUE(has("=>jb_op=JOP_NEWBLK jb_ino=20 jb_blkno=" + std::to_string(block)));
  EXPECT_TRUE(has("=>jr_op=JOP_REMREF jr_ino=20 jr_parent=2"));
  // The segment whose header counts no records contributes none.
  EXPECT_FALSE(has("FJournalGroups[3] SeqNum=13"));
}

// A ".sujournal" whose damaged size claims a petabyte (on a volume claiming
// room for it) is read for its first 32 MiB, the most a journal holds: the
// file it shows added and removed still comes back, and the listing of the
// root stays within a gigabyte of address space. Before, every listing of the
// root read the whole claimed size into memory (a fuzz input's 2 GiB ran the
// fuzzer out of memory); here the listing's allocation fails.
TEST_F(UfsJournal, JournalClaimingAPetabyteIsReadForItsFirst32MiB) {
  uint64_t block = 0;
  makeImage(4 * 512, block);
  writeJournal(sector(7, 2, {record(1, 20, 2), record(3, 20, block)}) + sector(9, 1, {record(2, 20, 2)}));
  constexpr uint64_t kPiB = uint64_t{1} << 50;
  toolOutput({"python3", unlinkTool(), image_, "fssize", "-", std::to_string(2 * kPiB / 1024), "size", ".sujournal",
              std::to_string(kPiB)});
  vantrel::testing::LogCapture log;
  // The address space this process has, and a gigabyte more while the volume is mounted and its root listed.
  uint64_t vmKiB = 0;
  for (const std::string& line : fileLines("/proc/self/status"))
    if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoull(line.substr(7));
  ASSERT_GT(vmKiB, 0u);
  struct AddressLimit {
    rlimit old{};
    explicit AddressLimit(uint64_t bytes) {
      getrlimit(RLIMIT_AS, &old);
      rlimit tight = old;
      tight.rlim_cur = std::min<rlim_t>(old.rlim_max, bytes);
      setrlimit(RLIMIT_AS, &tight);
    }
    ~AddressLimit() { setrlimit(RLIMIT_AS, &old); }
  };
  Mounted m;
  bool listed = false;
  {
    AddressLimit limit((vmKiB << 10) + (uint64_t{1} << 30));
    try {
      m = mountUfs(image_);
      ASSERT_NE(m.ufs(), nullptr);
      m.volume->RootItem()->clearChildren();
      listed = m.volume->RootItem()->addChildren(0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "mounting and listing the root: " << e.what();
    }
  }
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();
  EXPECT_TRUE(listed);
  const std::vector<TVolumeItem*> items = journalItems(root);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->getName(), "[Journal] 20");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "claims " + std::to_string(kPiB) + " bytes; only its first 33554432 are read"))
      << log.dump();
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
}

// Parsing alone: two sectors of one sequence number fill one group; a
// header counting 0 leaves its sector's records unread.
TEST(UfsJournalParse, SectorsGroupBySequenceNumber) {
  TUFSJournal journal(nullptr);
  journal.parse(sector(5, 1, {record(1, 30, 2)}) + sector(5, 2, {record(3, 30, 100), record(3, 30, 101)}) +
                sector(6, 0, {record(2, 30, 2)}));
  ASSERT_EQ(journal.groups.size(), 1u);
  EXPECT_EQ(journal.groups[0]->seqNum, 5u);
  ASSERT_EQ(journal.groups[0]->records.size(), 3u);
  EXPECT_EQ(journal.groups[0]->records[2].value64(), 101u);
  // Parsed again, the groups are replaced, not added to.
  journal.parse(sector(5, 1, {record(1, 30, 2)}));
  ASSERT_EQ(journal.groups.size(), 1u);
  EXPECT_EQ(journal.groups[0]->records.size(), 1u);
}

}  // namespace
