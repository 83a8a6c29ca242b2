// The orphan placement of the NTFS lost-file search on crafted record pools:
// chains that reach a root, parents never found (one virtual folder per
// parent number and volume), and parent numbers of old and new MFT
// generations that name each other, which must end instead of branching
// without end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsbuilder.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

constexpr uint32_t kFolder = 0x10000000;

class NtfsOrphans : public ::testing::Test {
 protected:
  void SetUp() override {
    analyser = std::make_unique<TNTFSAnalyser>(&engine);
    analyser->recordPoolPMFTNo = std::make_unique<THashTable64>(4);
    analyser->recordPoolSMFTNo = std::make_unique<THashTable64>(4);
    analyser->recordPoolAMFTNo = std::make_unique<THashTable64>(4);
    analyser->reconstructedVolumes.push_back(mv.volume.get());
  }
  void TearDown() override {
    analyser->reconstructedVolumes.clear();
    analyser.reset();
  }
  // A pooled record as the lost-file search keeps it (no volume yet).
  // Records lie in the volume's MFT area unless an offset is given.
  TFileRecord* add(int64_t mftNo, int64_t parent, const std::string& name, bool folder, int64_t diskOffset = 0) {
    if (diskOffset == 0) diskOffset = 65536 + 1024 * static_cast<int64_t>(records.size());
    std::vector<uint8_t> bytes =
        RecordBuilder(1024, static_cast<uint32_t>(mftNo)).fileName(parent, name, 1, folder ? kFolder : 0x20).plain();
    records.push_back(TFileRecord::CreateFromBuffer(bytes.data(), 1024, mv.volume.get(), pmAttributes, diskOffset));
    TFileRecord* r = records.back().get();
    EXPECT_TRUE(r->GetValid()) << name;
    r->status |= TRecStatus::isPoolRec;
    analyser->recordPoolSMFTNo->add(r, mftNo);
    if (mftNo != 5) analyser->recordPoolPMFTNo->add(r, parent);
    return r;
  }
  int virtualParents(int64_t mftNo) {
    int n = 0;
    for (void* v = analyser->recordPoolSMFTNo->findFirst(mftNo); v; v = analyser->recordPoolSMFTNo->findNext(mftNo))
      if (static_cast<TMinFileRecord*>(v)->status & TRecStatus::isVirtualParent) ++n;
    return n;
  }
  static bool has(const TMinFileRecord* r, TRecStatusFlags f) { return (r->status & f) != 0; }

  TRecovery engine;
  MemoryVolume mv{1 << 20, 4096};
  std::unique_ptr<TNTFSAnalyser> analyser;
  std::vector<std::unique_ptr<TFileRecord>> records;
};

}  // namespace

// A file whose folder was found under the root is reachable without a
// virtual parent; two files whose common folder was never found share one
// virtual folder "MFT 77" under the root; every record of the one volume's
// area gets that volume.
TEST_F(NtfsOrphans, FoundParentsAndOneVirtualParentPerMissingFolder) {
  TFileRecord* root = add(5, 5, ".", true);
  TFileRecord* folder = add(40, 5, "folder", true);
  TFileRecord* file = add(41, 40, "file.txt", false);
  TFileRecord* lost1 = add(50, 77, "lost1.txt", false);
  TFileRecord* lost2 = add(51, 77, "lost2.txt", false);
  analyser->FindOrphanedItems();
  for (TFileRecord* r : {root, folder, file, lost1, lost2}) EXPECT_TRUE(has(r, TRecStatus::reachableFromRoot)) << r->GetName();
  EXPECT_FALSE(has(folder, TRecStatus::isOrphaned));
  EXPECT_FALSE(has(file, TRecStatus::isOrphaned));
  // The first hangs under the virtual folder it made, the second finds it there.
  EXPECT_TRUE(has(lost1, TRecStatus::isOrphaned));
  for (TFileRecord* r : {folder, file, lost1, lost2}) EXPECT_EQ(r->volIdx, 0) << r->GetName();
  EXPECT_EQ(virtualParents(77), 1);
  auto* vp = static_cast<TMinFileRecord*>(analyser->recordPoolSMFTNo->find(77));
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(vp->GetName(), "MFT 77");
  EXPECT_EQ(vp->GetParentMftNo(), 5);
  EXPECT_TRUE(vp->GetIsDir());
  EXPECT_EQ(virtualParents(40), 0);
}

// Folders 40 and 41 of two MFT generations name each other as parents
// (every record of 40 says 41, every record of 41 says 40), and a file lies
// in 40. The upward marking ends at the crossing with one virtual parent;
// the downward marking from a folder that no root reaches visits each
// folder once instead of 2^128 paths.
TEST_F(NtfsOrphans, CrossedParentNumbersOfTwoGenerationsEnd) {
  std::vector<TFileRecord*> folders;
  for (int generation = 0; generation < 2; ++generation) {
    folders.push_back(add(40, 41, "old-or-new-40", true));
    folders.push_back(add(41, 40, "old-or-new-41", true));
  }
  TFileRecord* file = add(60, 40, "inside.txt", false);
  const auto started = std::chrono::steady_clock::now();
  analyser->MarkDownward(folders[0], 0);
  for (TFileRecord* f : folders) {
    EXPECT_FALSE(has(f, TRecStatus::reachableFromRoot));
    EXPECT_EQ(f->volIdx, -1);
  }
  analyser->FindOrphanedItems();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(has(file, TRecStatus::reachableFromRoot));
  for (TFileRecord* f : folders) EXPECT_TRUE(has(f, TRecStatus::reachableFromRoot)) << f->GetName();
  // One folder of the crossing hangs under a virtual parent; the others reach it.
  EXPECT_EQ(virtualParents(40) + virtualParents(41), 1);
}

// A folder inferred for volume 1 whose parent folder has no volume: the
// crosslink is logged and the folder gets its own virtual parent in volume 1.
TEST_F(NtfsOrphans, FolderOfAnotherVolumeIsNotAdopted) {
  MemoryVolume second{1 << 20, 4096};
  analyser->reconstructedVolumes.push_back(second.volume.get());
  TFileRecord* parent = add(40, 5, "parent", true);
  TFileRecord* child = add(41, 40, "child", true);
  parent->volIdx = 0;
  child->volIdx = 1;
  analyser->FindOrphanedItems();
  EXPECT_TRUE(has(child, TRecStatus::isOrphaned));
  EXPECT_EQ(child->volIdx, 1);
  EXPECT_EQ(parent->volIdx, 0);
  bool inVolume1 = false;
  for (void* v = analyser->recordPoolSMFTNo->findFirst(40); v; v = analyser->recordPoolSMFTNo->findNext(40)) {
    auto* r = static_cast<TMinFileRecord*>(v);
    if (r->status & TRecStatus::isVirtualParent) inVolume1 = r->volIdx == 1;
  }
  EXPECT_TRUE(inVolume1);
}

// The state dump of the search's end lists its fields and the first 64
// records of each pool (ten lines each), then how many more there are: a
// pool of a million records must not become ten million lines.
TEST_F(NtfsOrphans, StateDumpListsTheFirstRecordsOfEachPool) {
  for (int i = 0; i < 100; ++i) add(100 + i, 40, "f" + std::to_string(i), false);
  std::vector<std::string> out;
  analyser->DumpLostFilesScanVars(out);
  ASSERT_GT(out.size(), 2u);
  EXPECT_EQ(out[0], "InternSkipUsedAllocBlocksAllowed=$0");
  EXPECT_EQ(out[1], "=FindLostFilesScan vars=");
  auto count = [&out](const std::string& prefix) {
    int n = 0;
    for (const std::string& line : out) n += line.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("recordPoolPMFTNo.Count=$64"), 1);  // 100, in hexadecimal
  EXPECT_EQ(count("recordPoolPMFTNo["), 64 * 10);
  EXPECT_EQ(count("recordPoolPMFTNo: 36 more not listed"), 1);
  EXPECT_EQ(count("recordPoolPMFTNo[0].GetName=f"), 1);
  EXPECT_EQ(count("reconstructedVolumes.Size=$1"), 1);
}

// A freed base record whose attribute list put its $FILE_NAME and $DATA in
// an extension record is pooled without a name; at the search's end it takes
// in the listed attributes of the freed extension records that name it as
// their base (not those of another base, nor records the list does not name),
// and moves from the folder of orphans to its own folder.
TEST_F(NtfsOrphans, ANamelessRecordIsRebuiltFromItsFreedExtensionRecords) {
  auto list = [](std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {
    std::vector<uint8_t> out;
    for (const auto& [type, record] : entries) {
      std::vector<uint8_t> e(32);
      put32(e, 0, type);
      put16(e, 4, 32);
      e[7] = 26;
      put64(e, 16, record);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  };
  auto pooled = [&](const std::vector<uint8_t>& bytes, int64_t at) {
    records.push_back(TFileRecord::CreateFromBuffer(bytes.data(), 1024, mv.volume.get(), pmAttributes, at));
    TFileRecord* r = records.back().get();
    EXPECT_TRUE(r->GetValid());
    return r;
  };
  add(5, 5, ".", true);
  add(40, 5, "folder", true);
  TFileRecord* base = pooled(RecordBuilder(1024, 70)
                                 .resident(0x10, std::vector<uint8_t>(72))
                                 .resident(0x20, list({{0x30, 71}, {0x80, 71}}))
                                 .plain(),
                             200000);
  ASSERT_EQ(base->GetParentMftNo(), 0);
  base->status |= TRecStatus::isPoolRec | TRecStatus::isNameless;
  analyser->recordPoolSMFTNo->add(base, 70);
  analyser->recordPoolPMFTNo->add(base, 5);
  EXPECT_EQ(base->GetName(), "MFT 70");
  EXPECT_EQ(base->GetParentMftNo(), 5);
  // The extension, one that names another base, and one the list does not name.
  TFileRecord* ext = pooled(RecordBuilder(1024, 71, 70).fileName(40, "listed.bin").resident(0x80, {'s', 'p', 'l', 'i', 't'}).plain(), 201024);
  TFileRecord* other = pooled(RecordBuilder(1024, 71, 90).fileName(40, "other.bin").plain(), 202048);
  TFileRecord* unlisted = pooled(RecordBuilder(1024, 72, 70).fileName(40, "unlisted.bin").plain(), 203072);
  for (TFileRecord* e : {ext, other, unlisted}) analyser->recordPoolAMFTNo->add(e, e->BaseMftNo());
  analyser->RebuildNamelessRecords();
  EXPECT_EQ(base->GetName(), "listed.bin");
  EXPECT_EQ(base->GetParentMftNo(), 40);
  EXPECT_FALSE(base->status & TRecStatus::isNameless);
  ASSERT_NE(base->data, nullptr);
  EXPECT_EQ(base->data->GetDataSize(), 5);
  bool underFolder = false, underRoot = false;
  for (void* v = analyser->recordPoolPMFTNo->findFirst(40); v; v = analyser->recordPoolPMFTNo->findNext(40))
    underFolder |= v == base;
  for (void* v = analyser->recordPoolPMFTNo->findFirst(5); v; v = analyser->recordPoolPMFTNo->findNext(5))
    underRoot |= v == base;
  EXPECT_TRUE(underFolder);
  EXPECT_FALSE(underRoot);
  EXPECT_NE(other->fileName, nullptr);  // left to the record that names it
  EXPECT_NE(unlisted->fileName, nullptr);
}
