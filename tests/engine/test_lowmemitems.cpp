/*
 * Checks how a TLowMemVolumeItem folder turns queued record numbers into child items. The fixture
 * writes five entries to a store file, closes it, and installs an opener that hands out a counting
 * store over that file. A folder's addChildren gets its store through that opener, and the
 * folder's loadChild then reads the entry and adds the child. The tests compare child names,
 * pending flags and the fixture's shared counters for openings and closings. The opener holds a
 * pointer to the fixture, so it has to be removed before the fixture goes away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "volumetestutil.h"

using namespace vantrel;
using namespace vantrel::voltest;

namespace {

// A store that counts how often it is opened and closed.
class TCountingStore : public TFileScanDataManager {
 public:
  TCountingStore(int& opens, int& closes) : TFileScanDataManager(6), opens_(opens), closes_(closes) {}
  void OpenStore(bool readOnly) override {
    TFileScanDataManager::OpenStore(readOnly);
    // Counted after the base call, so an attempt that leaves the store closed, as with a missing
    // file, adds nothing.
    if (IsOpen()) ++opens_;
  }
  void CloseStore() override {
    // Must be tested before the base call, while the store is still open. A close made by the base
    // destructor would not reach this override, so the count proves an explicit CloseStore.
    if (IsOpen()) ++closes_;
    TFileScanDataManager::CloseStore();
  }

 private:
  int& opens_;
  int& closes_;
};

// The raw scan's low-memory folder in small: a child record is an inline item
// of the store's root list whose value names the child.
class TTestLowMem : public TLowMemVolumeItem {
 public:
  TTestLowMem(const std::string& name, TVolume* volume) : TLowMemVolumeItem(name, false, volume) {}
  // The record number is an index into list 0. SetUp stores 10 to 14 there, so record 3 reads the
  // value 13 and becomes "child13".
  void loadChild(TCustomScanDataManager& store, int32_t volumeRecord, int64_t recordNumber) override {
    seenVolumeRecord = volumeRecord;
    // Throws before anything is read or added, so a failing record leaves no child behind.
    if (failAt == recordNumber) throw std::runtime_error("child record unreadable");
    TScanStoreEntry entry;
    store.GetListEntry(0, static_cast<uint32_t>(recordNumber), entry);
    addChild(std::make_unique<TTestItem>("child" + std::to_string(entry.Data), false, volume));
  }
  int32_t seenVolumeRecord = -1;
  int64_t failAt = -1;
};

class LowMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_.setDataManagerRef("raw.dat", 5);
    // A plain store writes the file, which keeps the fixture's open and close counts at zero when
    // a test starts.
    TFileScanDataManager store(6);
    store.SetFileName(dir_.file("raw.dat"));
    store.CreateStore(scanLostFiles, false);
    for (uint64_t v : {10, 11, 12, 13, 14}) store.AddInlineItem(0, 0, 0, "", v);
    store.CloseStore();
    installOpener();
  }
  void installOpener() {
    // The store is handed over unopened with its file name set; opening and closing it is left to
    // the code that asked for it.
    SetLowMemStoreOpener([this](TDisk* disk, const std::string& name) -> std::unique_ptr<TCustomScanDataManager> {
      ++openerCalls_;
      EXPECT_EQ(disk, &disk_);
      if (!storePresent_) return nullptr;
      auto store = std::make_unique<TCountingStore>(opens_, closes_);
      store->SetFileName(dir_.file(name));
      return store;
    });
  }
  void TearDown() override { SetLowMemStoreOpener(nullptr); }

  TempDir dir_;
  TMemoryDisk disk_{std::vector<uint8_t>(4096), 512};
  // Takes the address of disk_, so it has to stay declared after it.
  TTestVolume volume_{&disk_};
  bool storePresent_ = true;
  int openerCalls_ = 0;
  int opens_ = 0;
  int closes_ = 0;
};

TEST_F(LowMemTest, ANewFolderIsAlwaysAFolderAndPending) {
  TTestLowMem folder("JPEG", &volume_);
  EXPECT_TRUE(folder.isContainer());
  EXPECT_TRUE(folder.needsChildren());
  EXPECT_TRUE(folder.recordsPending);
  EXPECT_TRUE(folder.expandPending);
  EXPECT_EQ(folder.getSize(), 0);
}

// The first call returns true although no child results: looking into the store was enough to
// settle the pending state.
TEST_F(LowMemTest, NoRecordsWithAStoreClearsThePendingRecords) {
  TTestLowMem folder("JPEG", &volume_);
  EXPECT_TRUE(folder.addChildren(0));
  EXPECT_FALSE(folder.recordsPending);
  EXPECT_EQ(folder.children.count(), 0u);
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(closes_, 1);
  // Nothing pending: no second look into the store.
  EXPECT_FALSE(folder.addChildren(0));
  EXPECT_EQ(openerCalls_, 1);
}

// Three ways to have no store: the opener returns null, no opener is set, the file is missing.
// Each must return false and keep the record for a later try.
TEST_F(LowMemTest, AMissingStoreLeavesTheRecordsPending) {
  storePresent_ = false;
  TTestLowMem folder("JPEG", &volume_);
  folder.addChildRecord(nullptr, 0, 2);
  EXPECT_FALSE(folder.addChildren(0));
  EXPECT_TRUE(folder.recordsPending);
  EXPECT_EQ(folder.children.count(), 0u);
  SetLowMemStoreOpener(nullptr);
  EXPECT_FALSE(folder.addChildren(0));
  EXPECT_TRUE(folder.needsChildren());
  // A store file that does not exist opens nothing either.
  storePresent_ = true;
  installOpener();
  volume_.setDataManagerRef("missing.dat", 5);
  EXPECT_FALSE(folder.addChildren(0));
  EXPECT_TRUE(folder.recordsPending);
}

TEST_F(LowMemTest, LoadsInRecordOrderAndReloadsAfterClearChildren) {
  TTestLowMem folder("JPEG", &volume_);
  folder.addChildRecord(nullptr, 0, 3);
  folder.addChildRecord(nullptr, 0, 0);
  // Cut to 32 bits, 7 * 2^32 + 4 leaves 4, which loads "child14".
  folder.addChildRecord(nullptr, 0, (int64_t{7} << 32) | 4);  // the low 32 bits count
  EXPECT_EQ(folder.childRecords, (std::vector<int32_t>{3, 0, 4}));
  EXPECT_TRUE(folder.addChildren(0));
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"child13", "child10", "child14"}));
  EXPECT_EQ(folder.seenVolumeRecord, 5);
  EXPECT_FALSE(folder.recordsPending);
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(folder.children.get(0)->parent, &folder);

  // Drops the children but keeps childRecords, which is what makes the second load possible.
  folder.clearChildren();
  EXPECT_TRUE(folder.needsChildren());
  EXPECT_EQ(folder.children.count(), 0u);
  EXPECT_TRUE(folder.addChildren(0));
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"child13", "child10", "child14"}));

  // A record added after the load is read at the next expansion, the others not twice.
  folder.addChildRecord(nullptr, 0, 1);
  EXPECT_TRUE(folder.needsChildren());
  EXPECT_TRUE(folder.addChildren(0));
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"child13", "child10", "child14", "child11"}));
}

TEST_F(LowMemTest, AWalkThatUnloadsLeavesTheFolderLoadableAgain) {
  TDummyVolumeItem top("top", true, &volume_);
  auto* folder = new TTestLowMem("JPEG", &volume_);
  top.addChild(folder);
  for (int r : {0, 1, 2}) folder->addChildRecord(nullptr, 0, r);

  int files = 0;
  bool changed = false;
  // The folder pointer is used again below, so the walk may unload the folder's children but not
  // the folder itself. Containers add 0 to the count, leaving the three loaded children.
  EXPECT_TRUE(top.forEach([&](TVolumeItem* item, bool&, bool&) { files += item->isContainer() ? 0 : 1; }, false,
                          changed, 0, true));
  EXPECT_EQ(files, 3);
  EXPECT_EQ(folder->children.count(), 0u);
  EXPECT_TRUE(folder->needsChildren());
  // A save or search after the walk still finds every child.
  files = 0;
  EXPECT_TRUE(top.forEach([&](TVolumeItem* item, bool&, bool&) { files += item->isContainer() ? 0 : 1; }, false,
                          changed, 0, true));
  EXPECT_EQ(files, 3);
  EXPECT_TRUE(folder->addChildren(0));
  EXPECT_EQ(childNames(*folder), (std::vector<std::string>{"child10", "child11", "child12"}));
}

// Record 0 loads and record 1 throws. The retry must resume at record 1: starting over would give
// "child10" twice.
TEST_F(LowMemTest, ALoadChildFailureClosesTheStoreAndPropagates) {
  TTestLowMem folder("JPEG", &volume_);
  for (int r : {0, 1, 2}) folder.addChildRecord(nullptr, 0, r);
  folder.failAt = 1;
  EXPECT_THROW(folder.addChildren(0), std::runtime_error);
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(folder.recordsPending);
  EXPECT_EQ(childNames(folder), std::vector<std::string>{"child10"});
  // Once readable, the rest follows without the first twice.
  folder.failAt = -1;
  EXPECT_TRUE(folder.addChildren(0));
  EXPECT_EQ(childNames(folder), (std::vector<std::string>{"child10", "child11", "child12"}));
}

TEST_F(LowMemTest, DeeperExpansionAsksContainerChildrenOnce) {
  TTestLowMem folder("JPEG", &volume_);
  auto* sub = new TTestItem("sub", true, &volume_);
  folder.addChild(sub);
  folder.addChild(std::make_unique<TTestItem>("file", false, &volume_));
  EXPECT_TRUE(folder.addChildren(1));
  EXPECT_EQ(sub->addChildrenCalls, 1);
  EXPECT_FALSE(folder.expandPending);
  // With expandPending already cleared, the repeated call must not reach the subfolder again.
  folder.addChildren(1);
  EXPECT_EQ(sub->addChildrenCalls, 1);
}

TEST_F(LowMemTest, GetOrAddChildReusesALowMemoryFolder) {
  TDummyVolumeItem top("top", true, &volume_);
  auto* folder = new TTestLowMem("JPEG", &volume_);
  top.addChild(folder);
  // The match is by name, even though the factory would have made a TTestItem instead of this
  // type.
  EXPECT_EQ(top.getOrAddChild("JPEG", &TTestItem::create), folder);
  EXPECT_EQ(top.children.count(), 1u);
  TVolumeItem* other = top.getOrAddChild("PNG", &TTestItem::create);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(top.children.count(), 2u);
}

}  // namespace
