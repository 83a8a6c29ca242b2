// The RAID dialog on the offscreen platform: member count, order text and
// rows; JBOD; the members it offers; fields it refuses; probing the members
// of a real FAT volume split by an independent script, taking a rated
// combination over, closing while probing, and the assembled disk mounted
// by the FAT reader.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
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
#include "disk/raiddisk.h"
#include "disk/raidtypes.h"
#include "fs/fat/fat.h"
#include "tests/raid/raidtestutil.h"
#include "tests/ui/uitestsupport.h"
#include "ui/raid/dialogcommon.h"
#include "ui/raid/raidform.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class RAIDForm : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    SetRAIDProducts(std::make_unique<TRAIDProductsFile>(sourceDir() + "/resources/raidproducts.ini"));
    ASSERT_GT(GetRAIDProducts()->getCount(), 0);
    manager = std::make_unique<TDiskManager>();
    form = std::make_unique<TRAIDForm>();
    form->SetDiskManager(manager.get());
  }
  void TearDown() override {
    form.reset();
    manager.reset();
    SetRAIDProducts(nullptr);
    UiTest::TearDown();
  }
  TDisk* addMemoryDisk(const std::string& name, int64_t blocks) {
    auto d = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(static_cast<size_t>(blocks) * 512));
    d->setName(name);
    TDisk* raw = d.get();
    EXPECT_TRUE(manager->addDisk(std::move(d)));
    return raw;
  }
  int productIndex(const std::string& id) { return GetRAIDProducts()->indexOfProduct(id); }
  // The entry index of the disk in a member combo box (-1 when not offered).
  static int entryOf(QComboBox* combo, TDisk* disk) { return combo->findData(diskVariant(disk)); }

  std::unique_ptr<TDiskManager> manager;
  std::unique_ptr<TRAIDForm> form;
};

TEST_F(RAIDForm, MemberCountOrderRowsJBODAndTheButtons) {
  TDisk* a = addMemoryDisk("A", 4096);
  addMemoryDisk("B", 4096);
  TRAIDDisk raid("generic_raid0");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  form->SetRaidDisk(&raid, true);
  form->show();
  ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));

  // The RAID disk's layout is what the fields show.
  EXPECT_EQ(form->SpinEditComponentCount->value(), 2);
  EXPECT_EQ(ss(form->EditDiskOrder->text()), "1-2");
  EXPECT_EQ(ss(form->EditStripeSize->text()), "128");
  EXPECT_EQ(ss(form->startSectorEdits[0]->text()), "63");
  EXPECT_TRUE(form->diskCombos[1]->isEnabled());
  EXPECT_FALSE(form->diskCombos[2]->isEnabled());

  struct Step {
    int count;
    const char* order;
  };
  for (const Step& s : {Step{3, "1-2-3"}, Step{4, "1-2-3-4"}, Step{2, "1-2"}}) {
    form->SpinEditComponentCount->setValue(s.count);
    EXPECT_EQ(ss(form->EditDiskOrder->text()), s.order);
    for (int i = 0; i < TRAIDForm::kRows; ++i)
      EXPECT_EQ(form->diskCombos[i]->isEnabled(), i < s.count) << "count " << s.count << " row " << i;
  }

  // No member chosen: neither OK nor probing; one member enables both.
  EXPECT_FALSE(form->ButtonOK->isEnabled());
  EXPECT_FALSE(form->ButtonStartScan->isEnabled());
  form->diskCombos[0]->setCurrentIndex(entryOf(form->diskCombos[0], a));
  EXPECT_TRUE(form->ButtonOK->isEnabled());
  EXPECT_TRUE(form->ButtonStartScan->isEnabled());
  EXPECT_EQ(raid.getDisk(0, false), a) << "a disk choice reaches the RAID disk at once";

  // JBOD: no stripe size, no parity, no probing.
  form->ComboBoxType->setCurrentIndex(productIndex("generic_jbod"));
  EXPECT_FALSE(form->EditStripeSize->isVisibleTo(form.get()));
  EXPECT_FALSE(form->ComboBoxParity->isVisibleTo(form.get()));
  EXPECT_FALSE(form->ButtonStartScan->isEnabled());
  form->ComboBoxType->setCurrentIndex(productIndex("generic_raid5"));
  EXPECT_TRUE(form->EditStripeSize->isVisibleTo(form.get()));
  EXPECT_TRUE(form->ButtonStartScan->isEnabled());
  EXPECT_EQ(ss(form->ComboBoxParity->currentText()), "backwarddyn") << "the product's default rotation";
  form->hide();
}

TEST_F(RAIDForm, TheEditedDiskAndDisksBuiltOnItAreNoMembers) {
  TDisk* plain = addMemoryDisk("plain", 4096);
  auto owned = std::make_unique<TRAIDDisk>("generic_raid0");
  TRAIDDisk* edited = owned.get();
  ASSERT_TRUE(manager->addDisk(std::move(owned)));
  // A second set that reads through the edited one, and an unrelated third.
  auto onTop = std::make_unique<TRAIDDisk>("generic_raid0");
  onTop->setDisk(0, edited);
  TRAIDDisk* onTopRaw = onTop.get();
  ASSERT_TRUE(manager->addDisk(std::move(onTop)));
  auto other = std::make_unique<TRAIDDisk>("generic_raid0");
  other->setDisk(0, plain);
  TRAIDDisk* otherRaw = other.get();
  ASSERT_TRUE(manager->addDisk(std::move(other)));

  form->SetRaidDisk(edited, true);
  form->show();
  for (int row : {0, 1, 13}) {
    QComboBox* c = form->diskCombos[row];
    EXPECT_EQ(ss(c->itemText(0)), "<missing>");
    EXPECT_GE(entryOf(c, plain), 1);
    EXPECT_GE(entryOf(c, otherRaw), 1);
    EXPECT_EQ(entryOf(c, edited), -1) << "the set is never its own member";
    EXPECT_EQ(entryOf(c, onTopRaw), -1) << "nor is a set built on it";
  }
  form->hide();
}

TEST_F(RAIDForm, FixedDisksAreOfferedOnlyWithShowFixed) {
  TDisk* fixed = addMemoryDisk("fixed", 4096);
  fixed->setDiskType(TDiskType::Fixed);
  TDisk* removable = addMemoryDisk("removable", 4096);
  removable->setDiskType(TDiskType::Removable);
  TRAIDDisk raid("generic_raid0");
  form->SetRaidDisk(&raid, true);
  for (const bool show : {true, false}) {
    config->writeValue("media", "showFixed", show);
    form->updateAvailableComponents();
    EXPECT_EQ(entryOf(form->diskCombos[0], fixed) >= 0, show);
    EXPECT_GE(entryOf(form->diskCombos[0], removable), 1);
  }
}

TEST_F(RAIDForm, FieldsThatAreNoWholeNumbersGiveAMessageAndChangeNothing) {
  TDisk* a = addMemoryDisk("A", 4096);
  TDisk* b = addMemoryDisk("B", 4096);
  TRAIDDisk raid("generic_raid0");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  form->SetRaidDisk(&raid, true);
  form->show();
  form->diskCombos[0]->setCurrentIndex(entryOf(form->diskCombos[0], a));
  form->diskCombos[1]->setCurrentIndex(entryOf(form->diskCombos[1], b));

  struct Case {
    QLineEdit* field;
    const char* text;
  };
  const Case cases[] = {
      {form->startSectorEdits[1], "abc"}, {form->startSectorEdits[0], "-5"}, {form->startSectorEdits[0], ""},
      {form->startSectorEdits[1], "1e3"}, {form->EditStripeSize, "0"},       {form->EditStripeSize, "12x"},
      {form->EditStripeSize, ""},         {form->EditStripeSize, "99999999999"}, {form->EditDiskOrder, "1-1"},
      {form->EditDiskOrder, "1-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field->objectName().toStdString()) + " = \"" + c.text + "\"");
    const QString before = c.field->text();
    c.field->setText(c.text);
    boxes.clear();
    EXPECT_NO_THROW(form->ButtonOKClick());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
    EXPECT_NE(boxes[0].text.find(std::string("\"") + c.text + "\""), std::string::npos) << boxes[0].text;
    EXPECT_TRUE(form->isVisible()) << "the dialog stays open";
    const TRAIDParameters& p = raid.getParameters();
    EXPECT_EQ(p.stripeSectors, 128u);
    EXPECT_EQ(p.getFirstSector(0), 63);
    EXPECT_EQ(p.getFirstSector(1), 63);
    EXPECT_EQ(p.getDiskOrderText(), "1-2");
    // Probing refuses the same fields with the same message.
    boxes.clear();
    EXPECT_NO_THROW(form->ButtonStartScanClick());
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_FALSE(form->isScanning());
    c.field->setText(before);
  }
  // Good values are taken.
  form->EditStripeSize->setText("64");
  boxes.clear();
  form->ButtonOKClick();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(raid.getParameters().stripeSectors, 64u);
}

// A first sector past the end of a member disk: a striped set would hold no
// blocks, a concatenation would shift every later member. OK says why and
// the dialog stays open; the error area names that fault, not the sector size.
TEST_F(RAIDForm, AFirstSectorBeyondAMemberIsRefusedByOKWithItsOwnMessage) {
  TDisk* a = addMemoryDisk("A", 4096);
  TDisk* b = addMemoryDisk("B", 4096);
  struct Case {
    const char* product;
    int row;
  } cases[] = {{"generic_raid0", 1}, {"generic_raid5", 0}, {"generic_jbod", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    TRAIDDisk raid(c.product);
    raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 128, TParityRotation::none));
    form->SetRaidDisk(&raid, true);
    form->show();
    form->ComboBoxType->setCurrentIndex(productIndex(c.product));
    form->SpinEditComponentCount->setValue(2);
    form->diskCombos[0]->setCurrentIndex(entryOf(form->diskCombos[0], a));
    form->diskCombos[1]->setCurrentIndex(entryOf(form->diskCombos[1], b));
    form->startSectorEdits[c.row]->setText("5000");
    boxes.clear();
    form->ButtonOKClick();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
    EXPECT_EQ(boxes[0].text, translate("raid_error_firstsector"));
    EXPECT_TRUE(form->isVisible()) << "the dialog stays open";
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_TRUE(form->LabelErrorText->isVisibleTo(form.get()));
    EXPECT_EQ(ss(form->LabelErrorText->text()), translate("raid_error_firstsector"));
    // The right sector is taken.
    form->startSectorEdits[c.row]->setText("63");
    boxes.clear();
    form->ButtonOKClick();
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(raid.getParameters().getFirstSector(static_cast<uint32_t>(c.row)), 63);
    form->SetRaidDisk(nullptr, false);
    form->setResult(0);
  }
}

// A JBOD has no stripes: its product leaves the hidden stripe size at 0, and
// OK builds the concatenation of the members instead of refusing that 0 (the
// one way to read an image split into pieces as one disk was refused).
TEST_F(RAIDForm, OKBuildsAJBODWhoseHiddenStripeSizeIsZero) {
  auto filled = [&](const std::string& name, int64_t blocks, uint8_t byte) {
    auto d = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(static_cast<size_t>(blocks) * 512, byte));
    d->setName(name);
    TDisk* raw = d.get();
    EXPECT_TRUE(manager->addDisk(std::move(d)));
    return raw;
  };
  TDisk* first = filled("first piece", 4096, 0xA1);
  TDisk* second = filled("second piece", 2048, 0xB2);
  TRAIDDisk raid("generic_raid0");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  form->SetRaidDisk(&raid, true);
  form->show();
  form->ComboBoxType->setCurrentIndex(productIndex("generic_jbod"));
  ASSERT_FALSE(form->EditStripeSize->isVisibleTo(form.get()));
  form->diskCombos[0]->setCurrentIndex(entryOf(form->diskCombos[0], first));
  form->diskCombos[1]->setCurrentIndex(entryOf(form->diskCombos[1], second));
  boxes.clear();
  form->ButtonOKClick();
  EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
  EXPECT_EQ(form->result(), QDialog::Accepted);

  const TRAIDParameters& p = raid.getParameters();
  EXPECT_EQ(p.raidType, TRAIDType::JBOD);
  EXPECT_EQ(raid.getProductID(), "generic_jbod");
  EXPECT_EQ(p.getFirstSector(0), 0);
  EXPECT_EQ(p.getFirstSector(1), 0);
  EXPECT_EQ(raid.getBlockCount(), 4096 + 2048);
  // The join: the last block of the first piece, then the second piece.
  ASSERT_TRUE(raid.open(false));
  std::vector<uint8_t> two(1024);
  ASSERT_TRUE(raid.readBlocks(4095, 2, two.data()));
  EXPECT_EQ(two[0], 0xA1);
  EXPECT_EQ(two[511], 0xA1);
  EXPECT_EQ(two[512], 0xB2);
  EXPECT_EQ(two[1023], 0xB2);
  raid.close();

  // A striped set still needs a stripe size.
  form->ComboBoxType->setCurrentIndex(productIndex("generic_raid0"));
  form->EditStripeSize->setText("0");
  boxes.clear();
  form->ButtonOKClick();
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(raid.getParameters().raidType, TRAIDType::JBOD) << "a refused layout changes nothing";
}

// The members of a RAID5 (left-symmetric, 3 members, chunk 128, data from
// sector 63) of a FAT volume, split by raid_split.py.
class RAIDFormProbe : public RAIDForm {
 protected:
  void SetUp() override {
    RAIDForm::SetUp();
    std::string error;
    dir = raidtest::raidFixtureDir(error);
    ASSERT_TRUE(error.empty()) << error;
    for (int m = 0; m < 3; ++m) {
      auto d = std::make_unique<TRawFileDisk>(dir + "/fat_r5ls3_63_" + std::to_string(m) + ".img");
      d->setName("member" + std::to_string(m));
      members.push_back(d.get());
      ASSERT_TRUE(manager->addDisk(std::move(d)));
    }
    raid = std::make_unique<TRAIDDisk>("hwraid0");
    raid->setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
    form->SetRaidDisk(raid.get(), true);
  }
  void TearDown() override {
    form.reset();
    raid.reset();
    RAIDForm::TearDown();
  }
  // The set as the user would enter it, with narrow probe lists (8 combinations).
  void enterSet() {
    form->ComboBoxType->setCurrentIndex(productIndex("generic_raid5"));
    form->SpinEditComponentCount->setValue(3);
    for (int m = 0; m < 3; ++m) form->diskCombos[m]->setCurrentIndex(entryOf(form->diskCombos[m], members[m]));
    form->EditProbeStartSectors->setText("0 63");
    form->EditProbeStripeSizes->setText("64 128");
    for (int r = 0; r < 7; ++r)
      form->CheckBoxProbeParity[r]->setChecked(r == static_cast<int>(TParityRotation::backward) ||
                                               r == static_cast<int>(TParityRotation::backwarddyn));
    form->CheckBoxProbeDiskOrder->setChecked(false);
  }
  std::string dir;
  std::vector<TDisk*> members;
  std::unique_ptr<TRAIDDisk> raid;
};

TEST_F(RAIDFormProbe, ProbingFillsTheListAClickedRowFillsTheFieldsAndOKMountsFAT) {
  int rowsSeenWhileProbing = 0;
  bool done = false;
  QTimer watcher;
  watcher.setInterval(0);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (form->isScanning())
      rowsSeenWhileProbing = std::max(rowsSeenWhileProbing, form->ListViewCombinations->topLevelItemCount());
  });
  QTimer::singleShot(0, [&] {
    // A failed expectation below must not leave the modal dialog open.
    const auto closeOnFailure = qScopeGuard([&] {
      if (!done) form->reject();
    });
    enterSet();
    watcher.start();
    form->ButtonStartScan->click();
    watcher.stop();
    QTreeWidget* list = form->ListViewCombinations;
    EXPECT_TRUE(list->isVisible());
    EXPECT_FALSE(form->ButtonCancelScan->isEnabled());
    // The combinations that score above 0: those that start at sector 63.
    ASSERT_EQ(list->topLevelItemCount(), 4) << log.dump();
    // Best first: the true layout.
    QTreeWidgetItem* best = list->topLevelItem(0);
    EXPECT_EQ(ss(best->text(1)), "1-2-3");
    EXPECT_EQ(ss(best->text(2)), "63");
    EXPECT_EQ(ss(best->text(3)), "128");
    EXPECT_EQ(ss(best->text(4)), "backwarddyn");

    // The score column: highest first, then reversed.
    list->header()->sectionClicked(5);
    EXPECT_EQ(list->topLevelItem(0), best);
    list->header()->sectionClicked(5);
    EXPECT_EQ(list->topLevelItem(3), best);
    list->header()->sectionClicked(5);

    // The fields hold something else until the row is clicked.
    form->EditStripeSize->setText("16");
    for (QLineEdit* e : form->startSectorEdits) e->setText("0");
    form->ComboBoxParity->setCurrentIndex(0);
    list->setCurrentItem(best);
    for (QLineEdit* e : form->startSectorEdits) EXPECT_EQ(ss(e->text()), "63");
    EXPECT_EQ(ss(form->EditStripeSize->text()), "128");
    EXPECT_EQ(ss(form->ComboBoxParity->currentText()), "backwarddyn");
    EXPECT_EQ(ss(form->EditDiskOrder->text()), "1-2-3");
    saveScreenshot(form->grab().toImage(), "raid_dialog");
    form->ButtonProbeOptions->click();
    EXPECT_TRUE(form->PanelProbeOptions->isVisible());
    saveScreenshot(form->grab().toImage(), "raid_dialog_options");
    done = true;
    form->ButtonOK->click();
  });
  ASSERT_TRUE(form->execute(true));
  ASSERT_TRUE(done);
  EXPECT_GT(rowsSeenWhileProbing, 0) << "the list fills while the probing runs";

  const TRAIDParameters& p = raid->getParameters();
  EXPECT_EQ(p.raidType, TRAIDType::RAID5);
  EXPECT_EQ(p.diskRotationCount, 3);
  EXPECT_EQ(p.stripeSectors, 128u);
  EXPECT_EQ(p.parityRotation, TParityRotation::backwarddyn);
  EXPECT_EQ(raid->getProductID(), "generic_raid5");
  for (uint8_t m = 0; m < 3; ++m) EXPECT_EQ(raid->getDisk(m, false), members[m]);
  ASSERT_TRUE(raid->open(false));
  {
    TFATVolume volume(raid.get(), nullptr);
    ASSERT_TRUE(volume.mount(true, true)) << log.dump();
    EXPECT_EQ(volume.Name, "RAIDVOL");
  }
  raid->close();
}

TEST_F(RAIDFormProbe, ClosingTheDialogWhileProbingCancelsTheProbing) {
  QTimer closer;
  closer.setInterval(0);
  bool closed = false;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (form->isScanning() && !closed) {
      closed = true;
      form->close();
    }
  });
  QTimer::singleShot(0, [&] {
    enterSet();
    form->EditProbeStripeSizes->setText("16 32 64 128 256 512");
    closer.start();
    form->ButtonStartScan->click();
  });
  EXPECT_FALSE(form->execute(true));
  closer.stop();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(form->isVisible());
  EXPECT_FALSE(form->isScanning());
  EXPECT_LT(log.count("TProbeCombination > combi"), 24) << "the probing stopped early";
  EXPECT_TRUE(log.contains("closed while probing"));
}

}  // namespace

namespace {

// The main window frees a RAID disk whose dialog was cancelled; the next use
// must not reach the freed disk (the sanitizer build would catch it).
// The probe options are shown whole: every check box of the panel as wide as
// its text and inside the widened dialog ("Try every order of the member
// disks" was cut after "the me"); closed again, the dialog is as narrow as before.
TEST_F(RAIDForm, TheProbeOptionsShowTheirWholeTexts) {
  TRAIDDisk raid("generic_raid5");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn));
  form->SetRaidDisk(&raid, true);
  form->show();
  ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  const int narrow = form->width();
  form->ButtonProbeOptions->click();
  ASSERT_TRUE(form->PanelProbeOptions->isVisible());
  QApplication::processEvents();
  std::vector<QCheckBox*> boxes{form->CheckBoxProbeDiskOrder};
  for (QCheckBox* box : form->CheckBoxProbeParity) boxes.push_back(box);
  for (QCheckBox* box : boxes) {
    SCOPED_TRACE(ss(box->text()));
    EXPECT_GE(box->width(), box->sizeHint().width());
    EXPECT_LE(box->mapTo(form.get(), QPoint(box->width(), 0)).x(), form->width());
  }
  form->ButtonProbeOptions->click();
  QApplication::processEvents();
  EXPECT_FALSE(form->PanelProbeOptions->isVisible());
  EXPECT_NEAR(form->width(), narrow, 2) << "the animated resize ends within a pixel or two";
  form->hide();
}

// A new set (the main window's disk of no listed product, RAID0 values with
// rotation "none") after a RAID5 set: the type shown was still RAID5, and OK
// made a "RAID5" that reads without parity, four 64 MiB members of md's RAID5
// as a 252 MiB stripe set. Each disk of no listed product shows the kind its
// layout reads as; a listed product keeps its own entry.
TEST_F(RAIDForm, ADiskOfNoListedProductShowsTheTypeItsLayoutReadsAs) {
  std::vector<TDisk*> disks;
  for (const char* name : {"A", "B", "C"}) disks.push_back(addMemoryDisk(name, 4096));
  TRAIDDisk earlier("hwraid0");
  earlier.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  form->SetRaidDisk(&earlier, true);
  form->ComboBoxType->setCurrentIndex(productIndex("generic_raid5"));
  ASSERT_EQ(ss(form->ComboBoxParity->currentText()), "backwarddyn");

  struct Case {
    const char* id;
    TRAIDParameters layout;
    const char* product;
  };
  const Case cases[] = {
      {"hwraid0", TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none), "generic_raid0"},
      {"", TRAIDParameters(TRAIDType::RAID5, 3, 0, 64, TParityRotation::forward), "generic_raid5"},
      {"hwraid0", TRAIDParameters(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none), "generic_jbod"},
      {"generic_raid5", TRAIDParameters(TRAIDType::RAID5, 3, 0, 64, TParityRotation::backward), "generic_raid5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> " + c.product);
    form->ComboBoxType->setCurrentIndex(productIndex("generic_raid5"));
    TRAIDDisk next(c.id);
    next.setParameters(c.layout);
    form->SetRaidDisk(&next, true);
    EXPECT_EQ(form->ComboBoxType->currentIndex(), productIndex(c.product));
    EXPECT_EQ(ss(form->ComboBoxParity->currentText()), ParityRotationName(c.layout.parityRotation));
    // OK takes the type shown: the disk reads as the dialog says.
    form->SpinEditComponentCount->setValue(3);
    for (int i = 0; i < 3; ++i) form->diskCombos[i]->setCurrentIndex(entryOf(form->diskCombos[i], disks[i]));
    boxes.clear();
    form->ButtonOKClick();
    EXPECT_TRUE(boxes.empty());
    const TRAIDParameters& taken = next.getParameters();
    EXPECT_EQ(taken.raidType, GetRAIDProducts()->getProduct(productIndex(c.product))->raidType);
    EXPECT_EQ(taken.hasParity(), taken.raidType == TRAIDType::RAID5);
  }
}

// A search that rates nothing at all says why: md's data offset (4096
// sectors and more) typed in as the only first sector, stripes above the
// limit, or no rotation ticked left the list empty without a word, the
// dialog asking to click one of the best rated. A search with something to
// rate gives no message.
TEST_F(RAIDForm, ASearchWithNothingToRateSaysWhy) {
  TDisk* a = addMemoryDisk("A", 4096);
  TDisk* b = addMemoryDisk("B", 4096);
  TDisk* c = addMemoryDisk("C", 4096);
  TRAIDDisk raid("generic_raid5");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 128, TParityRotation::backwarddyn));
  form->SetRaidDisk(&raid, true);
  form->diskCombos[0]->setCurrentIndex(entryOf(form->diskCombos[0], a));
  form->diskCombos[1]->setCurrentIndex(entryOf(form->diskCombos[1], b));
  form->diskCombos[2]->setCurrentIndex(entryOf(form->diskCombos[2], c));
  form->CheckBoxProbeDiskOrder->setChecked(false);

  struct Case {
    const char* firsts;
    const char* stripes;
    bool rotations;
    bool nothing;
  };
  const Case cases[] = {
      {"4096", "128", true, true}, {"264192 4096", "128 1024", true, true}, {"0", "2048", true, true},
      {"0", "128", false, true},   {"", "128", true, true},                 {"0 4096", "128", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.firsts) + " / " + k.stripes + (k.rotations ? "" : " / no rotation"));
    form->EditProbeStartSectors->setText(k.firsts);
    form->EditProbeStripeSizes->setText(k.stripes);
    for (int r = 1; r < 7; ++r) form->CheckBoxProbeParity[r]->setChecked(k.rotations);
    boxes.clear();
    form->ButtonStartScanClick();
    EXPECT_FALSE(form->isScanning());
    EXPECT_EQ(raid.combinations.empty(), k.nothing);
    if (k.nothing) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
      EXPECT_NE(boxes[0].text.find("2048"), std::string::npos) << boxes[0].text;
      EXPECT_NE(boxes[0].text.find("mdadm"), std::string::npos) << boxes[0].text;
    } else {
      EXPECT_TRUE(boxes.empty());
    }
  }
}

// The rotation ticks stay from the product last applied: "RAID details" of a
// RAID5 set after a new stripe set kept "none" ticked alone, and the search
// rated RAID5 combinations read without parity. Only the type's rotations
// are searched: here none is left, and the dialog says so.
TEST_F(RAIDForm, TheSearchTriesOnlyTheRotationsOfTheTypeShown) {
  std::vector<TDisk*> disks;
  for (const char* name : {"A", "B", "C"}) disks.push_back(addMemoryDisk(name, 4096));
  TRAIDDisk stripes("hwraid0");
  stripes.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  form->SetRaidDisk(&stripes, true);
  ASSERT_TRUE(form->CheckBoxProbeParity[0]->isChecked());

  TRAIDDisk parity("generic_raid5");
  parity.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 64, TParityRotation::backwarddyn));
  for (uint8_t i = 0; i < 3; ++i) parity.setDisk(i, disks[i]);
  form->SetRaidDisk(&parity, false);
  ASSERT_EQ(form->ComboBoxType->currentIndex(), productIndex("generic_raid5"));
  form->EditProbeStartSectors->setText("0");
  form->EditProbeStripeSizes->setText("64");
  form->CheckBoxProbeDiskOrder->setChecked(false);
  boxes.clear();
  form->ButtonStartScanClick();
  for (const auto& c : parity.combinations) EXPECT_TRUE(c->parameters->hasParity());
  EXPECT_TRUE(parity.combinations.empty());
  EXPECT_EQ(boxes.size(), 1u);

  // Ticked, a RAID5 rotation is searched.
  form->CheckBoxProbeParity[static_cast<int>(TParityRotation::backwarddyn)]->setChecked(true);
  boxes.clear();
  form->ButtonStartScanClick();
  ASSERT_EQ(parity.combinations.size(), 1u);
  EXPECT_EQ(parity.combinations[0]->parameters->parityRotation, TParityRotation::backwarddyn);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(RAIDForm, ACancelledDiskIsLetGoOf) {
  addMemoryDisk("A", 4096);
  for (int round = 0; round < 2; ++round) {
    auto raid = std::make_unique<TRAIDDisk>("generic_raid0");
    raid->setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
    form->SetRaidDisk(raid.get(), true);
    QTimer::singleShot(0, [&] { form->ButtonCancel->click(); });
    EXPECT_FALSE(form->execute(true));
    EXPECT_FALSE(raid->onProbeProgress) << "the disk no longer reports to the dialog";
    EXPECT_EQ(form->getRaidDisk(), nullptr);
  }
}

}  // namespace
