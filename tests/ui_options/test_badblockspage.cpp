// The bad-block page over the source disk's own list: the range edits take
// only whole numbers, adding merges next to an existing range, ranges out of
// order or beyond the disk are refused, and the list goes to a file and back.
#include <QTest>

#include <fstream>
#include <sstream>

#include "disk/badblocks.h"
#include "disk/cacheddisk.h"
#include "optionstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class BadBlocksPage : public OptionsTest {
 protected:
  TBadBlockMan& list() { return disk->getBaseDisk()->getBadBlockMan(); }
  std::vector<std::string> rows() {
    std::vector<std::string> r;
    for (int i = 0; i < form->ListViewBadBlocks->topLevelItemCount(); ++i) {
      QTreeWidgetItem* item = form->ListViewBadBlocks->topLevelItem(i);
      r.push_back(ss(item->text(0)) + "-" + ss(item->text(1)));
    }
    return r;
  }
  void setRange(const char* from, const char* to) {
    form->EditFrom->setText(from);
    form->EditTo->setText(to);
  }
  void selectRow(int index) {
    QTreeWidgetItem* item = form->ListViewBadBlocks->topLevelItem(index);
    form->ListViewBadBlocks->setCurrentItem(item);
    item->setSelected(true);
  }
};

TEST_F(BadBlocksPage, RangeEditsKeepOnlyWholeNumbers) {
  useSparseDisk(1 << 20);
  form->show();
  QLineEdit* from = form->EditFrom;
  from->setFocus();
  QTest::keyClicks(from, "-");
  EXPECT_EQ(from->text(), "");
  QTest::keyClicks(from, "12a");
  EXPECT_EQ(from->text(), "12");
  from->setText("-5");  // pasted
  EXPECT_EQ(from->text(), "12");
  QTest::keyClick(from, Qt::Key_Backspace);
  QTest::keyClick(from, Qt::Key_Backspace);
  EXPECT_EQ(from->text(), "");
  QTest::keyClicks(form->EditTo, "9999999999999999999");  // past 64 bits: the last fitting text stays
  EXPECT_EQ(form->EditTo->text(), "999999999999999999");
}

TEST_F(BadBlocksPage, AddMergesApplyReplacesDeleteRemovesTheRow) {
  useSparseDisk(1 << 20);  // 2048 blocks
  list().addEntry(200, 299);
  form->show();
  EXPECT_EQ(rows(), (std::vector<std::string>{"200-299"}));
  setRange("100", "199");
  form->ButtonAddBadBlk->click();
  EXPECT_EQ(rows(), (std::vector<std::string>{"100-299"}));
  setRange("1000", "1000");
  form->ButtonAddBadBlkClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"100-299", "1000-1000"}));

  // Selecting copies the bounds; Replace puts the edited range in its place.
  selectRow(1);
  EXPECT_EQ(form->EditFrom->text(), "1000");
  EXPECT_EQ(form->EditTo->text(), "1000");
  form->EditTo->setText("1010");
  form->ButtonApplyBadBlkClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"100-299", "1000-1010"}));
  EXPECT_TRUE(list().isBadBlock(1010));

  selectRow(0);
  form->ButtonDelBadBlkClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1000-1010"}));
  EXPECT_FALSE(list().isBadBlock(150));
  form->ButtonClearListClick();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(list().getCount(), 0);
  EXPECT_TRUE(boxes.empty());
}

// Mended: a range out of order or past the disk's last block is refused
// with a message, and a refused replacement keeps the old range.
TEST_F(BadBlocksPage, RangesOutOfOrderOrBeyondTheDiskAreRefused) {
  useSparseDisk(1 << 20);  // blocks 0 to 2047
  list().addEntry(10, 20);
  form->show();
  const struct {
    const char* from;
    const char* to;
  } bad[] = {{"300", "200"}, {"2000", "2048"}, {"5000", "6000"}};
  for (const auto& r : bad) {
    SCOPED_TRACE(std::string(r.from) + ".." + r.to);
    boxes.clear();
    setRange(r.from, r.to);
    form->ButtonAddBadBlkClick();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].text.find("0 to 2047"), std::string::npos) << boxes[0].text;
    EXPECT_EQ(list().getCount(), 1);
  }
  boxes.clear();
  selectRow(0);
  setRange("30", "2048");
  form->ButtonApplyBadBlkClick();
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"10-20"}));
  setRange("2047", "2047");
  form->ButtonAddBadBlkClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"10-20", "2047-2047"}));
}

TEST_F(BadBlocksPage, SaveProposesASafeNameAndLoadBringsTheListBack) {
  TDisk* d = useSparseDisk(1 << 20);
  d->setName("USB: Stick/1");
  list().addEntry(5, 9);
  list().addEntry(100, 199);
  form->show();
  std::string proposed;
  const std::string file = root + "/home/list.txt";
  form->saveFileDialog = [&](const std::string& title, const std::string& name) {
    EXPECT_EQ(title, "Save the bad-block list");
    proposed = name;
    return file;
  };
  form->ButtonSaveListClick();
  EXPECT_EQ(proposed, GetHomeDir() + (GetHomeDir().back() == '/' ? "" : "/") + "Bad_blocks_of_USB__Stick_1.txt");
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("fromBlock;toBlock;"), std::string::npos);
  EXPECT_NE(text.str().find("100;199;"), std::string::npos);

  form->ButtonClearListClick();
  EXPECT_TRUE(rows().empty());
  form->openFileDialog = [&](const std::string&, const std::string& folder) {
    EXPECT_EQ(folder, GetHomeDir());
    return file;
  };
  form->ButtonLoadListClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"5-9", "100-199"}));
  // A cancelled dialog changes nothing.
  form->openFileDialog = [](const std::string&, const std::string&) { return std::string(); };
  form->ButtonClearListClick();
  form->ButtonLoadListClick();
  EXPECT_TRUE(rows().empty());
}

// The dialog is opened from the bad-block button with a source disk chosen:
// the switches changed with OK act on that disk's reads at once, not only on
// the next disk selected; Cancel leaves the disk as it was.
TEST_F(BadBlocksPage, SwitchesReachTheChosenDiskOnOkNotOnCancel) {
  TDisk* d = useSparseDisk(1 << 20);
  const struct {
    QCheckBox* TOptionsForm::*box;
    bool TDisk::*flag;
    TRecoveryOptions bit;
  } rows[] = {
      {&TOptionsForm::CheckBoxAutoAddBadBlks, &TDisk::AutoAddBadBlocks, TRecoveryOption::autoAddBadBlocks},
      {&TOptionsForm::CheckBoxAutoSkipBadBlks, &TDisk::AutoSkipBadBlocks, TRecoveryOption::autoSkipBadBlocks},
      {&TOptionsForm::CheckBoxFastSkipBadBlks, &TDisk::FastBadBlockSkipping, TRecoveryOption::fastSkipBadBlocks},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(ss((form.get()->*r.box)->objectName()));
    for (const bool want : {!(d->*r.flag), d->*r.flag}) {
      form->show();
      (form.get()->*r.box)->setChecked(want);
      form->BitBtnCancel->click();
      EXPECT_NE(d->*r.flag, want);
      form->show();
      (form.get()->*r.box)->setChecked(want);
      form->BitBtnOk->click();
      EXPECT_EQ(engine->hasOption(r.bit), want);
      EXPECT_EQ(d->*r.flag, want);
    }
  }

  // A switch the user left as it was stays as a job set it for its run (the
  // surface scan adds every bad block it meets, whatever the option says).
  d->AutoAddBadBlocks = !engine->hasOption(TRecoveryOption::autoAddBadBlocks);
  form->show();
  form->BitBtnOk->click();
  EXPECT_NE(d->AutoAddBadBlocks, engine->hasOption(TRecoveryOption::autoAddBadBlocks));
  d->AutoAddBadBlocks = engine->hasOption(TRecoveryOption::autoAddBadBlocks);

  // A listed block that reads fine: skipped (zeros) while skipping is on,
  // its bytes once the user switched skipping off.
  {
    std::fstream image(root + "/sparse.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(40 * 512);
    image << std::string(512, '\xAB');
  }
  list().addEntry(40, 40);
  std::vector<uint8_t> block(512, 1);
  engine->FDisk->readBlocks(40, 1, block.data());  // a known bad block counts as unread
  EXPECT_EQ(block[0], 0);
  form->show();
  form->CheckBoxAutoSkipBadBlks->setChecked(false);
  form->BitBtnOk->click();
  engine->FDisk->invalidate();
  ASSERT_TRUE(engine->FDisk->readBlocks(40, 1, block.data()));
  EXPECT_EQ(block[0], 0xAB);
  EXPECT_EQ(block[511], 0xAB);
}

// With a partition chosen, the page shows and edits the list of the disk
// beneath it, which its reads fill and skip, in the disk's block numbers.
TEST_F(BadBlocksPage, APartitionShowsAndEditsTheListOfItsDisk) {
  TDisk* whole = useSparseDisk(1 << 20);  // blocks 0 to 2047
  {
    std::fstream image(root + "/sparse.img", std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(160 * 512);
    image << std::string(512, '\xAB');
  }
  ASSERT_TRUE(whole->addPartition(std::make_unique<TPartition>("p1", whole, 100, 999)));
  TDisk* part = whole->getPartition(0);
  ASSERT_NE(part, nullptr);
  engine->setDisk(part);
  whole->getBadBlockMan().addEntry(150, 150);
  form->show();
  EXPECT_EQ(rows(), (std::vector<std::string>{"150-150"}));
  setRange("160", "160");
  form->ButtonAddBadBlkClick();
  EXPECT_EQ(rows(), (std::vector<std::string>{"150-150", "160-160"}));
  EXPECT_TRUE(whole->getBadBlockMan().isBadBlock(160));
  // Block 160 of the disk is the partition's block 60: skipped while listed.
  std::vector<uint8_t> block(512, 1);
  engine->FDisk->readBlocks(60, 1, block.data());
  EXPECT_EQ(block[0], 0);
  form->BitBtnOk->click();
  engine->setDisk(nullptr);
}

TEST_F(BadBlocksPage, WithoutSourceDiskTheButtonsAreDisabled) {
  form->show();
  for (QPushButton* b : {form->ButtonAddBadBlk, form->ButtonDelBadBlk, form->ButtonApplyBadBlk, form->ButtonLoadList,
                         form->ButtonSaveList, form->ButtonClearList})
    EXPECT_FALSE(b->isEnabled()) << ss(b->objectName());
  EXPECT_TRUE(rows().empty());
  setRange("1", "2");
  form->ButtonAddBadBlkClick();
  EXPECT_TRUE(boxes.empty());
}

}  // namespace
