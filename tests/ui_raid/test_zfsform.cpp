// The ZFS pool dialog on the offscreen platform, over the pools zfs-fuse
// wrote (tests/fixtures/make_zfs_pools.sh): a two-way mirror "tank" and a
// raidz1 "rzpool" of three members. The dialog groups the disks into pools,
// shows a disk's labels, refuses one disk twice, warns about a count that
// does not fit the pool, and fills the spanned disk with the members in
// their order.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QScopeGuard>
#include <QTimer>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "disk/spanneddisk.h"
#include "foundation/language.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/zfs/zfspools.h"
#include "tests/ui/uitestsupport.h"
#include "tests/zfs/zfsfixtures.h"
#include "ui/raid/dialogcommon.h"
#include "ui/raid/zfsform.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Counts the reads that reach it.
class CountingDisk : public TMemoryDisk {
 public:
  // The vector is value-initialised, so the disk holds nothing but zeros and carries no ZFS label.
  explicit CountingDisk(size_t bytes) : TMemoryDisk(std::vector<uint8_t>(bytes)) {}
  int reads = 0;

 protected:
  // One call adds one, whatever number of blocks it asks for, and it is counted before the read
  // can fail.
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    ++reads;
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }
};

// Each test gets its own manager holding the eight pool members, a small blank disk and an empty
// spanned disk that the dialog is to fill. The manager owns the disks; the raw pointers kept here
// are borrowed and end with it in TearDown. Tests either show the dialog with showAndScan() and
// call its handlers directly, or run it with execute() and drive it from a timer.
class ZFSForm : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    manager = std::make_unique<TDiskManager>();
    // The members of the pools are interleaved, so grouping them cannot rest on disks that stand
    // next to each other.
    for (const char* name : {"mirror-m1", "raidz-r1", "mirror-m2", "raidz-r2", "raidz-r3", "parity-r1", "parity-r2",
                             "parity-r3"}) {
      const std::string path = zfs::testing::zfsMember(name);
      ASSERT_FALSE(path.empty()) << name;
      auto d = std::make_unique<TRawFileDisk>(path);
      d->setName(name);
      // The pointer has to be taken before the move, which leaves d empty.
      disks[name] = d.get();
      ASSERT_TRUE(manager->addDisk(std::move(d)));
    }
    auto small = std::make_unique<CountingDisk>(500 * 1024);
    small->setName("small");
    smallDisk = small.get();
    ASSERT_TRUE(manager->addDisk(std::move(small)));
    // Created with no members, so a sub-disk count of 0 later shows that the dialog has not
    // written to it.
    pool = manager->addSpannedImageDisk({}, false);
    ASSERT_NE(pool, nullptr);
    pool->setName("zfs_pool_0");
    form = std::make_unique<TZFSForm>();
    form->SetDiskManager(manager.get());
    form->SetSpannedDisk(pool, true);
  }
  void TearDown() override {
    // The dialog holds raw pointers to the manager and the spanned disk, so it goes first.
    form.reset();
    manager.reset();
    UiTest::TearDown();
  }
  // Shows the dialog (non-modally) and waits for its scan.
  void showAndScan() {
    // Not scanning could also mean that the scan has not begun, so the wait asks for a listed pool
    // as well. A failed assertion here returns from this helper, not from the test that called it.
    form->show();
    ASSERT_TRUE(waitFor([&] { return !form->isScanning() && form->ListViewPools->topLevelItemCount() > 0; }))
        << log.dump();
  }
  // Compares column 1, the pool's name. Gives nullptr when no row matches, so check the result
  // before using it.
  QTreeWidgetItem* poolRow(const std::string& name) {
    for (int i = 0; i < form->ListViewPools->topLevelItemCount(); ++i)
      if (ss(form->ListViewPools->topLevelItem(i)->text(1)) == name) return form->ListViewPools->topLevelItem(i);
    return nullptr;
  }
  // The index of the disk's entry, or -1 when the combo does not offer that disk.
  int entryOf(QComboBox* combo, TDisk* disk) { return combo->findData(diskVariant(disk)); }

  std::unique_ptr<TDiskManager> manager;
  // Declared after manager, so it is destroyed before it even if TearDown does not run.
  std::unique_ptr<TZFSForm> form;
  // Looked up with operator[], which yields nullptr for a misspelled name instead of failing.
  std::map<std::string, TDisk*> disks;
  CountingDisk* smallDisk = nullptr;
  TDisk* pool = nullptr;
};

TEST_F(ZFSForm, DisksAreGroupedIntoPoolsWithTheirMemberCounts) {
  EXPECT_EQ(form->rowCount(), 3) << "a new pool starts with three rows";
  showAndScan();
  // Eight members make three rows: two for tank, three for rzpool and three for the pool of the
  // parity files.
  ASSERT_EQ(form->ListViewPools->topLevelItemCount(), 3);
  struct Expect {
    const char* name;
    const char* minChildren;
    const char* maxChildren;
  };
  for (const Expect& e : {Expect{"tank", "1", "2"}, Expect{"rzpool", "1", "3"}}) {
    QTreeWidgetItem* row = poolRow(e.name);
    ASSERT_NE(row, nullptr) << e.name;
    EXPECT_EQ(ss(row->text(2)), e.minChildren) << e.name;
    EXPECT_EQ(ss(row->text(3)), e.maxChildren) << e.name;
    EXPECT_EQ(ss(row->text(5)), "Exported") << e.name;
    EXPECT_FALSE(row->text(4).isEmpty());
  }
  // Neither the pool being built nor the 500 KiB disk is read for labels.
  EXPECT_EQ(smallDisk->reads, 0);
  for (int i = 0; i < form->rowCount(); ++i) EXPECT_EQ(entryOf(form->rowCombo(i), pool), -1);
  form->hide();
}

TEST_F(ZFSForm, TheLabelViewerShowsTheLabelsOfADisk) {
  showAndScan();
  QComboBox* viewer = form->ComboBoxLabelViewerDisk;
  EXPECT_EQ(viewer->findText("<missing>"), -1);
  // The memo is read right after this call with no event loop in between, so the dump has to be
  // filled while the index changes.
  viewer->setCurrentIndex(entryOf(viewer, disks["mirror-m2"]));
  const std::string dump = ss(form->MemoLabelDump->toPlainText());
  // ZFS keeps four labels on a device, two at its start and two at its end; finding #0 and #3
  // covers both ends.
  for (const char* text : {"===Label #0===", "===Label #3===", "tank", "mirror"})
    EXPECT_NE(dump.find(text), std::string::npos) << text << "\n" << dump.substr(0, 2000);
  // The pool GUID zdb printed for the member is in the dump.
  const std::string zdb = zfs::testing::readText(zfs::testing::zfsDataDir() + "/mirror-m2.zdb");
  const size_t at = zdb.find("pool_guid: ");
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "pool_guid: ". With the key at 0 and the line "pool_guid: 123", the
  // newline is at 14, and 14 - 0 - 11 leaves the three digits.
  const std::string guid = zdb.substr(at + 11, zdb.find('\n', at) - at - 11);
  EXPECT_NE(dump.find(guid), std::string::npos) << guid;
  form->ListViewPools->setCurrentItem(poolRow("tank"));
  saveScreenshot(form->grab().toImage(), "zfs_dialog");
  // The small disk shows nothing.
  viewer->setCurrentIndex(entryOf(viewer, smallDisk));
  EXPECT_TRUE(form->MemoLabelDump->toPlainText().isEmpty());
  form->hide();
}

TEST_F(ZFSForm, ChoosingAPoolFillsItsMembersAndOKFillsTheSpannedDiskInOrder) {
  // execute() blocks in the dialog's own event loop, so the steps are queued beforehand and run
  // inside it.
  QTimer::singleShot(0, [&] {
    // A failed ASSERT leaves just the lambda. Without this guard the dialog would stay open and
    // execute() would not return; after a successful OK the dialog is hidden and the guard does
    // nothing.
    const auto closeOnFailure = qScopeGuard([&] {
      if (form->isVisible()) form->reject();
    });
    ASSERT_TRUE(waitFor([&] { return !form->isScanning() && form->ListViewPools->topLevelItemCount() == 3; }));
    QTreeWidgetItem* row = poolRow("rzpool");
    ASSERT_NE(row, nullptr);
    form->ListViewPools->setCurrentItem(row);
    ASSERT_EQ(form->rowCount(), 3);
    EXPECT_EQ(form->SpinEditComponentCount->value(), 3);
    EXPECT_EQ(diskOf(form->rowCombo(0)), disks["raidz-r1"]);
    EXPECT_EQ(diskOf(form->rowCombo(1)), disks["raidz-r2"]);
    EXPECT_EQ(diskOf(form->rowCombo(2)), disks["raidz-r3"]);
    boxes.clear();
    form->ButtonOK->click();
  });
  ASSERT_TRUE(form->execute(true)) << log.dump();
  // The message is evaluated on failure alone, so front() is not called on an empty list.
  EXPECT_TRUE(boxes.empty()) << boxes.front().text;
  auto* set = dynamic_cast<TSpannedDisk*>(pool);
  ASSERT_NE(set, nullptr);
  ASSERT_EQ(set->getSubDiskCount(), 3);
  EXPECT_EQ(set->getMember(0).disk, disks["raidz-r1"]);
  EXPECT_EQ(set->getMember(1).disk, disks["raidz-r2"]);
  EXPECT_EQ(set->getMember(2).disk, disks["raidz-r3"]);

}

// A raidz1 pool whose files lie in its root dataset: OK fills the spanned disk, which the ZFS reader then mounts with
// every file zfs-fuse wrote.
TEST_F(ZFSForm, TheFilledSpannedDiskMounts) {
  const std::vector<TDisk*> members{disks["parity-r1"], disks["parity-r2"], disks["parity-r3"]};
  QTimer::singleShot(0, [&] {
    const auto closeOnFailure = qScopeGuard([&] {
      if (form->isVisible()) form->reject();
    });
    ASSERT_TRUE(waitFor([&] { return !form->isScanning() && form->ListViewPools->topLevelItemCount() == 3; }));
    QTreeWidgetItem* parity = nullptr;
    for (int i = 0; i < 3; ++i) {
      QTreeWidgetItem* row = form->ListViewPools->topLevelItem(i);
      // This pool is found by exclusion: it is the row that is neither tank nor rzpool.
      if (row->text(1) != "tank" && row->text(1) != "rzpool") parity = row;
    }
    ASSERT_NE(parity, nullptr);
    EXPECT_EQ(ss(parity->text(3)), "3");
    form->ListViewPools->setCurrentItem(parity);
    form->ButtonOK->click();
  });
  ASSERT_TRUE(form->execute(true)) << log.dump();
  ASSERT_EQ(pool->getSubDiskCount(), 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(dynamic_cast<TSpannedDisk*>(pool)->getMember(k).disk, members[static_cast<size_t>(k)]);
  ASSERT_TRUE(pool->open(false));
  {
    // The inner block destroys the volume before pool->close(), because it reads through that
    // disk.
    TZFSVolume volume(pool, nullptr);
    ASSERT_TRUE(volume.mount(true, false)) << log.dump();
    const zfs::testing::Manifest manifest = zfs::testing::poolManifest("parity");
    ASSERT_FALSE(manifest.empty());
    // An empty string means that the two trees do not differ.
    EXPECT_EQ(unixkit::compareTrees(zfs::testing::mountedTree(volume.RootItem()), zfs::testing::expectedTree(manifest)), "");
  }
  pool->close();
}

TEST_F(ZFSForm, OneDiskTwiceAndACountThatDoesNotFitArePointedOut) {
  showAndScan();
  form->ListViewPools->setCurrentItem(poolRow("tank"));
  ASSERT_EQ(form->rowCount(), 2);

  // The same disk in rows 0 and 1: the rows are named, nothing is added.
  form->rowCombo(1)->setCurrentIndex(form->rowCombo(0)->currentIndex());
  boxes.clear();
  form->ButtonOKClick();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translateFmt("zfs_error_samedisk", 0, 1));
  EXPECT_EQ(boxes[0].caption, translate("zfs_caption"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(pool->getSubDiskCount(), 0);

  // Three rows for a two-way mirror: a warning with OK and Cancel; Cancel keeps the dialog.
  form->rowCombo(1)->setCurrentIndex(entryOf(form->rowCombo(1), disks["mirror-m2"]));
  form->SpinEditComponentCount->setValue(3);
  boxes.clear();
  // The answer must be queued before the click, which takes it while the warning is up.
  answers.push_back(mrCancel);
  form->ButtonOKClick();
  ASSERT_EQ(boxes.size(), 1u);
  // The numbers are the pool's least and greatest member counts, 1 and 2, then the 3 rows chosen.
  EXPECT_EQ(boxes[0].text, translateFmt("zfs_error_disk_count_missmatch_mirror", int64_t{1}, int64_t{2}, int64_t{3}));
  EXPECT_EQ(boxes[0].buttons.size(), 2u);
  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(pool->getSubDiskCount(), 0);

  // One member of the mirror is enough: no warning.
  form->SpinEditComponentCount->setValue(1);
  boxes.clear();
  form->ButtonOKClick();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(pool->getSubDiskCount(), 1);
  // The dialog was shown without execute(), so its outcome is read from result().
  EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(ZFSForm, ClosingDuringTheScanStopsItBeforeThePoolsAreBuilt) {
  bool closed = false;
  QTimer closer;
  closer.setInterval(0);
  // With interval 0 this runs on each pass of the dialog's event loop and closes it the first time
  // a scan is seen running; the flag keeps it to one close.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (form->isScanning() && !closed) {
      closed = true;
      form->close();
    }
  });
  closer.start();
  EXPECT_FALSE(form->execute(true));
  closer.stop();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(form->getPools().empty());
  EXPECT_EQ(pool->getSubDiskCount(), 0);
}

}  // namespace
