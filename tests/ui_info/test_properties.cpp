// The item properties window on images from real writers (IDs and first
// clusters compared with The Sleuth Kit's istat), its size walk (stopped by
// Escape, by Ok, by a newer item and by the engine freeing its results) and
// its three editable rows.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <sstream>
#include <thread>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "fs/ext/ext4volume.h"
#include "fs/fat/fatitems.h"
#include "infotestsupport.h"
#include "tests/common/quietlistener.h"
#include "ui/info/diskinfofrm.h"
#include "ui/info/propertiesfrm.h"

using namespace vantrel;
using namespace vantrel::infotest;
using vantrel::uitest::UiTest;

namespace {

class Properties : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    registerReaders();
    form_ = std::make_unique<TFormProperties>();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    form_.reset();
    volume.reset();
    UiTest::TearDown();
  }
  TFormProperties& form() { return *form_; }
  std::string fixtures() {
    std::string failure;
    const std::string dir = fixtureDir("info_fixtures.sh", failure);
    if (dir.empty()) ADD_FAILURE() << failure;
    return dir;
  }
  // Mounts an image with its root item; the volume is the test's.
  TVolumeItem* mount(const std::string& image) {
    TDisk* disk = manager.addImageDisk(image, true, false);
    if (!disk) return nullptr;
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    if (!mounter.automount(disk, true, kind, volume, false)) return nullptr;
    return volume->RootItem();
  }
  static TVolumeItem* child(TVolumeItem* folder, const std::string& name) {
    if (!folder) return nullptr;
    if (folder->needsChildren()) folder->addChildren(0);
    return folder->findChild(name);
  }
  std::string value(const std::string& key) {
    const int row = form().rowOfKey(key);
    if (row < 0) return "<none>";
    return form().StringGrid1->item(row, 2)->text().toStdString();
  }
  std::string label(const std::string& key) {
    const int row = form().rowOfKey(key);
    if (row < 0) return "<none>";
    return form().StringGrid1->item(row, 1)->text().toStdString();
  }
  void edit(const std::string& key, const std::string& text) {
    const int row = form().rowOfKey(key);
    ASSERT_GE(row, 0) << key;
    form().StringGrid1->setCurrentCell(row, 2);
    form().StringGrid1->item(row, 2)->setText(QString::fromStdString(text));
  }

  // Types into a row's value as a user does: the cell's editor, the text, Enter.
  void typeInto(const std::string& key, const std::string& text) {
    const int row = form().rowOfKey(key);
    ASSERT_GE(row, 0) << key;
    QTableWidget* grid = form().StringGrid1;
    grid->setCurrentCell(row, 2);
    grid->editItem(grid->item(row, 2));
    auto* editor = qobject_cast<QLineEdit*>(grid->indexWidget(grid->currentIndex()));
    ASSERT_NE(editor, nullptr) << key;
    editor->selectAll();
    QTest::keyClicks(editor, QString::fromStdString(text));
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
  }

  TDiskManager manager;
  std::unique_ptr<TVolume> volume;
  std::unique_ptr<TFormProperties> form_;
};

struct FatCase {
  const char* image;
  const char* type;
};

class PropertiesFat : public Properties, public ::testing::WithParamInterface<FatCase> {};

// On an mcopy tree: a file's ID and first cluster are the cluster istat's
// first sector lies in; a folder's totals count its files and folders below
// it, not itself; a file counts as one file of its size.
TEST_P(PropertiesFat, IdsEqualIstatAndTotalsCountTheTree) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const std::string img = dir + "/" + GetParam().image;
  TVolumeItem* root = mount(img);
  ASSERT_NE(root, nullptr);
  TVolumeItem* docs = child(root, "docs");
  TVolumeItem* c = child(child(docs, "sub"), "c.bin");
  ASSERT_NE(c, nullptr);
  const std::string stem = img.substr(0, img.size() - 4);
  const std::string fsstat = readText(stem + ".fsstat");
  const std::string istat = readText(stem + ".istat");
  const int64_t sector = numberAfter(fsstat, "Sector Size:");
  const int64_t clusterSectors = numberAfter(fsstat, "Cluster Size:") / sector;
  const int64_t firstSector = numberAfter(istat.substr(istat.find("c.bin")), "Sectors:");
  const int64_t firstCluster = (firstSector - numberAfter(fsstat, "Cluster Area:")) / clusterSectors + 2;

  log.clear();
  form().ShowItemProperties(c);
  EXPECT_TRUE(form().isVisible());
  EXPECT_EQ(value("prop_itemname"), "c.bin");
  EXPECT_EQ(value("prop_itemsize"), "70000 (" + FormatSize(70000) + ")");
  EXPECT_EQ(value("prop_itemId"), std::to_string(firstCluster));
  EXPECT_EQ(value("prop_firstdataCluster"), std::to_string(firstCluster));
  // The FAT reader answers the disk block of the data (512-byte blocks here),
  // and the row says it is a block: read as a byte offset it points elsewhere.
  EXPECT_EQ(value("prop_firstdatablock"), std::to_string(firstSector));
  EXPECT_EQ(label("prop_firstdatablock"), "First data block");
  EXPECT_EQ(value("prop_itemClass"), "TFATVolumeItem");
  EXPECT_EQ(value("prop_fattype"), GetParam().type);
  EXPECT_EQ(value("prop_fat_usefatno"), "1");
  EXPECT_EQ(value("prop_volClusSize"), std::to_string(clusterSectors * sector));
  EXPECT_EQ(value("prop_DateModified"), UnixTimeToLocalStr(c->getModifiedTime()));
  EXPECT_NE(value("prop_DateModified"), "N/A");
  EXPECT_EQ(value("prop_itemMFTNo"), "<none>");
  EXPECT_EQ(value("prop_overallsize"), FormatSize(70000));
  EXPECT_EQ(value("prop_file_count"), "1");
  EXPECT_EQ(value("prop_folder_count"), "0");
  // The rows: item rows, three totals, a separator, then the volume rows.
  const int separator = form().rowOfKey("prop_folder_count") + 1;
  EXPECT_EQ(form().StringGrid1->item(separator, 1)->text().toStdString(), "");
  EXPECT_EQ(form().rowOfKey("prop_volClass"), separator + 1);

  form().ShowItemProperties(docs);
  EXPECT_EQ(value("prop_overallsize"), FormatSize(3000 + 10 + 70000));
  EXPECT_EQ(value("prop_file_count"), "3");
  EXPECT_EQ(value("prop_folder_count"), "1");
  for (const auto& [level, line] : log.lines())
    EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << line;
}

INSTANTIATE_TEST_SUITE_P(Images, PropertiesFat,
                         ::testing::Values(FatCase{"fat12.img", "FAT12"}, FatCase{"fat16.img", "FAT16"},
                                           FatCase{"fat32.img", "FAT32"}),
                         [](const auto& info) { return std::string(info.param.type); });

// Symbolic links on ext4 (mkfs.ext4 -d), against debugfs: a link's size is
// its target's length; a fast link keeps its target in the inode and has no
// first data block (its target's letters are no block number), a slow one
// names the block holding it; the modified time is the link's own, not its
// target's.
TEST_F(Properties, Ext4LinksEqualDebugfs) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  ext4volume::registerFS();
  TVolumeItem* root = mount(dir + "/links.img");
  ASSERT_NE(root, nullptr);
  std::istringstream lines(readText(dir + "/links.debugfs"));
  std::string path, mtime;
  int64_t inode = 0, size = 0, block = 0;
  int checked = 0;
  log.clear();
  while (lines >> path >> inode >> size >> block >> mtime) {
    SCOPED_TRACE(path);
    TVolumeItem* item = root;
    std::istringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/')) item = child(item, part);
    ASSERT_NE(item, nullptr);
    form().ShowItemProperties(item);
    EXPECT_EQ(value("prop_itemId"), std::to_string(inode));
    EXPECT_EQ(value("prop_itemsize"), std::to_string(size) + " (" + FormatSize(size) + ")");
    EXPECT_EQ(value("prop_firstdatablock"), std::to_string(block));
    EXPECT_EQ(value("prop_DateModified"), UnixTimeToLocalStr(static_cast<uint32_t>(std::stoul(mtime, nullptr, 16))));
    EXPECT_EQ(value("prop_file_count"), "1");
    ++checked;
  }
  EXPECT_EQ(checked, 3);
  EXPECT_NE(form().rowOfKey("prop_attributes"), -1);
  for (const auto& [level, line] : log.lines())
    EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << line;
}

// The high word of the first cluster: 2 typed over 0 makes the first cluster
// 2 x 65536 plus the low word; the high and low rows keep their texts; a word
// above 65535 or letters change nothing. The cluster size takes powers of two
// within the reader's limits only; other rows keep the typed text.
TEST_F(Properties, EditingTheFatRows) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  TVolumeItem* top = child(mount(dir + "/fat32.img"), "top.txt");
  ASSERT_NE(top, nullptr);
  form().ShowItemProperties(top);
  const int64_t low = top->getFirstCluster();
  ASSERT_LT(low, 65536);
  EXPECT_EQ(value("prop_firstdataClusterhigh"), "0 / 0x0");
  char lowText[48];
  std::snprintf(lowText, sizeof lowText, "%lld / 0x%llX", static_cast<long long>(low), static_cast<long long>(low));
  EXPECT_EQ(value("prop_firstdataClusterLow"), lowText);

  edit("prop_firstdataClusterhigh", "2");
  EXPECT_EQ(top->getFirstCluster(), 2 * 65536 + low);
  EXPECT_EQ(value("prop_firstdataCluster"), std::to_string(2 * 65536 + low));
  EXPECT_EQ(value("prop_firstdataClusterhigh"), "2");
  EXPECT_EQ(value("prop_firstdataClusterLow"), lowText);
  edit("prop_firstdataClusterhigh", "$1");
  EXPECT_EQ(top->getFirstCluster(), 65536 + low);
  boxes.clear();
  edit("prop_firstdataClusterhigh", "65536");
  EXPECT_EQ(top->getFirstCluster(), 65536 + low);
  EXPECT_EQ(boxes.size(), 1u);
  edit("prop_firstdataClusterhigh", "abc");
  EXPECT_EQ(top->getFirstCluster(), 65536 + low);
  EXPECT_EQ(boxes.size(), 1u);

  struct SizeCase {
    const char* text;
    int32_t result;
  };
  const int32_t original = top->volume->getAllocBlockSize();
  for (const SizeCase& s : {SizeCase{"3000", original}, SizeCase{"0", original}, SizeCase{"-512", original},
                            SizeCase{"1048576", original}, SizeCase{"256", original}, SizeCase{"4x", original},
                            SizeCase{"4096", 4096}, SizeCase{"$200", 512}}) {
    edit("prop_volClusSize", s.text);
    EXPECT_EQ(top->volume->getAllocBlockSize(), s.result) << s.text;
  }
  const int64_t offset = top->volume->DiskOffset;
  edit("prop_VolDiskOfs", "999999999999");
  EXPECT_EQ(top->volume->DiskOffset, offset) << "outside the disk: kept";
  edit("prop_itemname", "12");
  EXPECT_EQ(value("prop_itemname"), "12");
  EXPECT_EQ(top->getName(), "top.txt");
}

// Each editable row typed into as a user types (the cell's editor, then Enter):
// a refused or unreadable number leaves the row showing the value the item or
// volume keeps, already while the message is up; the high word and the cluster
// size say why, a disk offset outside the disk is only logged; a taken number
// is what the item or volume then holds, the row keeping the text typed.
TEST_F(Properties, TypedRowsShowTheValueInEffect) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  TVolumeItem* top = child(mount(dir + "/fat32.img"), "top.txt");
  ASSERT_NE(top, nullptr);
  form().ShowItemProperties(top);
  TVolume* vol = top->volume;
  ASSERT_NE(vol, nullptr);
  ASSERT_NE(vol->disk, nullptr);
  const int64_t low = top->getFirstCluster();
  ASSERT_LT(low, 65536);
  const int64_t diskBytes = vol->disk->getBlockCount() * vol->disk->getBlockSize();
  const std::string clusterSize = std::to_string(vol->getAllocBlockSize());
  ASSERT_NE(clusterSize, "2048");
  ASSERT_EQ(vol->DiskOffset, 0);
  const std::string lastByte = std::to_string(diskBytes - 1);

  enum class Box { none, range, clusterSize };
  struct TypeCase {
    const char* key;
    std::string typed;
    std::string shown;  // what the row shows after Enter
    Box box;
  };
  const std::vector<TypeCase> cases = {
      {"prop_firstdataClusterhigh", "70000", "0 / 0x0", Box::range},
      {"prop_firstdataClusterhigh", "-512", "0 / 0x0", Box::range},
      {"prop_firstdataClusterhigh", "9223372036854775807", "0 / 0x0", Box::range},
      {"prop_firstdataClusterhigh", "abc", "0 / 0x0", Box::none},
      {"prop_firstdataClusterhigh", "$2", "$2", Box::none},
      {"prop_firstdataClusterhigh", "65536", "2 / 0x2", Box::range},
      {"prop_firstdataClusterhigh", "$10000", "2 / 0x2", Box::range},
      {"prop_volClusSize", "3000", clusterSize, Box::clusterSize},
      {"prop_volClusSize", "-512", clusterSize, Box::clusterSize},
      {"prop_volClusSize", "9223372036854775807", clusterSize, Box::clusterSize},
      {"prop_volClusSize", "4294967296", clusterSize, Box::clusterSize},
      {"prop_volClusSize", "$FFFFFFFFFFFFFFFF", clusterSize, Box::none},
      {"prop_volClusSize", "4k", clusterSize, Box::none},
      {"prop_volClusSize", "$800", "$800", Box::none},
      {"prop_volClusSize", "3000", "2048", Box::clusterSize},
      {"prop_VolDiskOfs", "-512", "0", Box::none},
      {"prop_VolDiskOfs", "9223372036854775807", "0", Box::none},
      {"prop_VolDiskOfs", std::to_string(diskBytes), "0", Box::none},
      {"prop_VolDiskOfs", "-9223372036854775808", "0", Box::none},
      {"prop_VolDiskOfs", "18446744073709551615", "0", Box::none},
      {"prop_VolDiskOfs", lastByte, lastByte, Box::none},
      {"prop_VolDiskOfs", "-512", lastByte, Box::none},
      {"prop_VolDiskOfs", "1e3", lastByte, Box::none},
      {"prop_VolDiskOfs", "$200", "$200", Box::none},
      {"prop_VolDiskOfs", "9223372036854775807", "512", Box::none},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " <- " + c.typed);
    const int row = form().rowOfKey(c.key);
    ASSERT_GE(row, 0);
    QTableWidget* grid = form().StringGrid1;
    boxes.clear();
    std::string shownAtBox = "<no box>";
    onBox = [&](const TMessageDlgRequest&) { shownAtBox = grid->item(row, 2)->text().toStdString(); };
    ASSERT_NO_FATAL_FAILURE(typeInto(c.key, c.typed));
    onBox = nullptr;
    EXPECT_EQ(value(c.key), c.shown);
    if (c.box == Box::none) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      const char* textKey = c.box == Box::range ? "prop_rangeerror" : "prop_clustersizeerror";
      EXPECT_EQ(boxes[0].text, translateFmt(textKey, c.typed));
      EXPECT_EQ(shownAtBox, c.shown) << "the message comes over the kept value";
    }
  }
  EXPECT_EQ(top->getFirstCluster(), 2 * 65536 + low);
  EXPECT_EQ(value("prop_firstdataCluster"), std::to_string(2 * 65536 + low));
  EXPECT_EQ(vol->getAllocBlockSize(), 2048);
  EXPECT_EQ(vol->DiskOffset, 512);
}

// The high word is a repair of FAT items only: typed on an exFAT item it is
// not taken, and the row goes back to the item's own high word.
TEST_F(Properties, HighWordOfAnExfatItemStaysItsOwn) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  TVolumeItem* root = mount(dir + "/exfat.img");
  ASSERT_NE(root, nullptr);
  form().ShowItemProperties(root);
  const int64_t first = root->getFirstCluster();
  ASSERT_LT(first, 65536);
  ASSERT_NO_FATAL_FAILURE(typeInto("prop_firstdataClusterhigh", "3"));
  EXPECT_EQ(root->getFirstCluster(), first);
  EXPECT_EQ(value("prop_firstdataClusterhigh"), "0 / 0x0");
  EXPECT_TRUE(boxes.empty());
}

// An item tree in memory: folders of files of 100 bytes each.
std::unique_ptr<TVolumeItem> makeTree(int folders, int files) {
  auto root = TDummyVolumeItem::create("root", true, nullptr);
  for (int f = 0; f < folders; ++f) {
    auto folder = TDummyVolumeItem::create("f" + std::to_string(f), true, nullptr);
    for (int i = 0; i < files; ++i) {
      auto file = TDummyVolumeItem::create("x" + std::to_string(i), false, nullptr);
      file->fixedSize = 100;
      folder->addChild(std::move(file));
    }
    root->addChild(std::move(folder));
  }
  return root;
}

// Escape and Ok stop the walk where it is: the rows keep the totals reached.
TEST_F(Properties, EscapeAndOkStopTheWalk) {
  auto root = makeTree(200, 10);
  QTimer::singleShot(0, [this] { QTest::keyClick(form().StringGrid1, Qt::Key_Escape); });
  form().ShowItemProperties(root.get());
  const int64_t files = std::stoll(value("prop_file_count"));
  EXPECT_GT(files, 0);
  EXPECT_LT(files, 2000);
  EXPECT_TRUE(form().isVisible());
  EXPECT_FALSE(form().sizeWalkRunning());

  QTimer::singleShot(0, [this] { form().ButtonOk->click(); });
  form().ShowItemProperties(root.get());
  EXPECT_FALSE(form().isVisible());
  EXPECT_LT(std::stoll(value("prop_file_count")), 2000);

  // Unhindered, the walk counts everything; an empty folder leaves the totals empty.
  form().ShowItemProperties(root.get());
  EXPECT_EQ(value("prop_file_count"), "2000");
  EXPECT_EQ(value("prop_folder_count"), "200");
  EXPECT_EQ(value("prop_overallsize"), FormatSize(200000));
  auto empty = TDummyVolumeItem::create("empty", true, nullptr);
  form().ShowItemProperties(empty.get());
  EXPECT_EQ(value("prop_file_count"), "");
  EXPECT_EQ(value("prop_overallsize"), "");
}

// A newer item shown while a walk runs: the earlier walk stops and writes
// nothing more; the rows and totals are the newer item's.
TEST_F(Properties, ANewerItemStopsTheEarlierWalk) {
  auto big = makeTree(300, 10);
  auto small = makeTree(2, 3);
  QTimer::singleShot(0, [&] { form().ShowItemProperties(small.get()); });
  form().ShowItemProperties(big.get());
  EXPECT_EQ(form().currentItem(), small.get());
  EXPECT_EQ(value("prop_file_count"), "6");
  EXPECT_EQ(value("prop_folder_count"), "2");
}

// Forwards the engine's release to the window, as the main window does.
class ReleasingListener : public vantrel::testing::QuietListener {
 public:
  explicit ReleasingListener(TFormProperties& form) : form_(form) {}
  void recResultsReleased() override {
    ++released;
    // The notice comes while the tree still stands.
    treeStoodAtNotice = engine && engine->getRootItem() && !engine->getRootItem()->getName().empty();
    form_.ReleaseItem();
  }
  int released = 0;
  bool treeStoodAtNotice = false;
  TRecovery* engine = nullptr;

 private:
  TFormProperties& form_;
};

// The engine frees its results in the middle of a walk (a new disk is chosen
// while the totals are counted): the window is told first, forgets the item
// and its rows, and the walk ends without touching the freed items (ASan).
TEST_F(Properties, EngineReleaseStopsTheWalkBeforeTheItemsGo) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  TDisk* disk = manager.addImageDisk(dir + "/fat16.img", true, false);
  ASSERT_NE(disk, nullptr);
  TRecovery engine;
  ReleasingListener listener(form());
  listener.engine = &engine;
  engine.setListener(&listener);
  ASSERT_TRUE(engine.setDisk(disk));
  engine.openDiskAsVolume(true, false);
  TVolumeItem* root = engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(child(root, "docs"), nullptr);
  const int64_t freedBefore = TVolumeItem::volumeItemFrees.load();
  QTimer::singleShot(0, [&] { engine.setDisk(nullptr); });
  form().ShowItemProperties(root);
  EXPECT_GT(TVolumeItem::volumeItemFrees.load(), freedBefore) << "the tree was freed during the walk";
  EXPECT_EQ(listener.released, 1);
  EXPECT_TRUE(listener.treeStoodAtNotice);
  EXPECT_EQ(form().currentItem(), nullptr);
  EXPECT_EQ(form().StringGrid1->rowCount(), 0);
  EXPECT_FALSE(form().sizeWalkRunning());
  // Nothing refers to the freed item: the buttons and edits do nothing.
  log.clear();
  form().ButtonAddClick();
  EXPECT_EQ(log.count(TLogLevel::REPORT), 0);
  // Without results nothing is released again and nobody is told.
  engine.deleteRootItem();
  EXPECT_EQ(listener.released, 1);
  engine.setListener(nullptr);
}

// A scan frees the results of the last one on the engine's worker: the
// notice goes through the worker's hand-over to the listener, once, before
// the tree goes.
TEST_F(Properties, ScanOnTheWorkerTellsTheListenerFirst) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  TDisk* disk = manager.addImageDisk(dir + "/fat16.img", true, false);
  ASSERT_NE(disk, nullptr);
  TRecovery engine;
  struct Listener : ReleasingListener {
    using ReleasingListener::ReleasingListener;
    bool recProgress(double) override { return false; }  // the scan stops at its first report
    std::thread::id thread;
    void recResultsReleased() override {
      thread = std::this_thread::get_id();
      ReleasingListener::recResultsReleased();
    }
  } listener(form());
  listener.engine = &engine;
  ASSERT_TRUE(engine.setDisk(disk));
  engine.openDiskAsVolume(true, false);
  ASSERT_NE(engine.getRootItem(), nullptr);
  engine.setListener(&listener);
  engine.FScanType = scanDeletedFiles;
  ASSERT_NE(engine.startScanThread(), nullptr);
  engine.waitForActiveRecoveryThread();
  EXPECT_EQ(listener.released, 1);
  EXPECT_TRUE(listener.treeStoodAtNotice);
  EXPECT_NE(listener.thread, std::this_thread::get_id()) << "told from the worker (the engine's own hand-over)";
  engine.setListener(nullptr);
}

// The report text and the copies.
TEST_F(Properties, ReportTextAndCopies) {
  auto root = makeTree(1, 2);
  form().ShowItemProperties(root.get());
  const std::string text = form().GetItemText(root.get());
  const std::string dashes(40, '-');
  EXPECT_EQ(text.rfind("\r\n" + dashes + "\r\nItem properties of root, size: 0 bytes (" + FormatSize(0) + "):\r\n", 0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 42), "\r\n" + dashes);
  EXPECT_EQ(text.find("This item is located on volume"), std::string::npos) << "no volume, no volume lines";
  log.clear();
  form().ButtonAddClick();
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "Item properties of root"));
  QApplication::clipboard()->setText("before");
  form().StringGrid1->setCurrentCell(-1, -1);
  form().MenuItemCopyRowToClipbrdClick();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before");
  const int last = form().StringGrid1->rowCount() - 1;
  form().StringGrid1->setCurrentCell(last, 1);
  form().MenuItemCopyRowToClipbrdClick();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), translateFmt("prop_ofitem", "root") + "\r\n\t\t\r\n");
  form().MenuItemCopyAllToClipbrdClick();
  const std::string all = QApplication::clipboard()->text().toStdString();
  EXPECT_EQ(all.rfind(translateFmt("prop_ofitem", "root") + "\r\n\t\t\r\n\t" + translate("prop_itemname") + "\troot\r\n", 0),
            0u)
      << all.substr(0, 120);
}

// Both windows as a user sees them, saved for a look (build/screenshots/ui_info).
TEST_F(Properties, Screenshots) {
  const std::string dir = fixtures();
  ASSERT_FALSE(dir.empty());
  const char* env = std::getenv("VANTREL_SCREENSHOT_DIR");
  const std::string out = env && *env ? env : std::string(VANTREL_BINARY_DIR) + "/screenshots/ui_info";
  QDir().mkpath(QString::fromStdString(out));
  TVolumeItem* docs = child(mount(dir + "/fat16.img"), "docs");
  ASSERT_NE(docs, nullptr);
  form().ShowItemProperties(docs);
  QApplication::processEvents();
  EXPECT_TRUE(form().grab().save(QString::fromStdString(out + "/properties.png")));
  TFormDiskInfo info;
  TDisk* mbr = manager.addImageDisk(dir + "/mbr.img", true, false);
  ASSERT_NE(mbr, nullptr);
  info.SetDisk(mbr->getPartition(0));
  info.show();
  QApplication::processEvents();
  EXPECT_TRUE(info.grab().save(QString::fromStdString(out + "/diskinfo.png")));
}

}  // namespace
