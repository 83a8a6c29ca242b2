// The main window with the real engine and the FAT reader on the bundled
// sample disk (a FAT16 partition with two deleted files): a deleted-files
// scan started from code runs under the progress window and ends with its
// finished message; the engine's tree, read through the views' models,
// holds the deleted files.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "eventtestsupport.h"
#include "fs/fat/fat.h"
#include "resultstestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// The real window, engine and FAT reader, as the result views' tests set them up.
class EndToEnd : public ResultsTest {
 protected:
  TDisk* samplePartition() {
    TDisk* disk = window->diskManager()->addImageDisk(buildDir() + "/app/samples/images/fat_sample.img", true, false);
    if (!disk || disk->getPartitionCount() != 1) return nullptr;
    return disk->getPartition(0);
  }
  // Every item below the node with its path, through the tree model (folders)
  // and the table model (files and folders of each folder).
  void walk(TVolumeItem* folder, const std::string& path, std::map<std::string, TVolumeItem*>& out) {
    // As the views do: the folder tree reads a folder's children when it is
    // asked for them, then the file list shows them.
    TVolumeTreeModel& tree = *window->treeModel();
    const int32_t folders = tree.getChildCount(folder);
    TVolumeTableModel table(engine, nullptr, folder);
    for (int32_t row = 0; row < table.getRowCount(); ++row) {
      auto* item = dynamic_cast<TVolumeItem*>(table.getItem(row));
      if (!item) continue;
      out[path + item->getName()] = item;
    }
    for (int32_t i = 0; i < folders; ++i) {
      auto* child = dynamic_cast<TVolumeItem*>(tree.getChild(folder, i));
      if (child) walk(child, path + child->getName() + "/", out);
    }
  }
};

TEST_F(EndToEnd, DeletedFilesScanOfTheSampleDisk) {
  TDisk* partition = samplePartition();
  ASSERT_NE(partition, nullptr) << log.dump();
  ASSERT_TRUE(engine->setDisk(partition));
  EXPECT_TRUE(InFileSystemSet(engine->FAvailableFileSystems, fsFAT));
  engine->FScanType = scanDeletedFiles;
  ASSERT_TRUE(window->runJob("op_deletedscan", "Searching for deleted files", "",
                             [&] { return engine->startScanThread(); }));
  ASSERT_EQ(boxes.size(), 1u) << log.dump();
  EXPECT_EQ(boxes[0].caption, "Information");
  EXPECT_EQ(boxes[0].text, "The search for deleted files has finished.");
  EXPECT_TRUE(window->scanned());
  ASSERT_NE(window->treeModel(), nullptr) << "the first progress report of -1 set the tree model";
  std::string rootText;
  window->treeModel()->getText(window->treeModel()->getRoot(), rootText);
  EXPECT_EQ(rootText.rfind("Deleted", 0), 0u) << rootText;
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "analysevolume: name=SAMPLE"));
  EXPECT_EQ(engine->getFatalErrorCounter(), 0);
  // The FAT analyser rebuilt the volume under "Deleted" with its deleted files in their folders.
  std::map<std::string, TVolumeItem*> items;
  walk(engine->getRootItem(), "", items);
  std::set<std::string> deleted;
  for (const auto& [path, item] : items)
    if (item->isDeleted()) deleted.insert(path);
  ASSERT_EQ(deleted.size(), 2u) << ::testing::PrintToString(deleted);
  for (const char* name : {"/Documents/_INUTES.TXT", "/Photos/Holiday/_UNSET.RAW"}) {
    auto it = std::find_if(deleted.begin(), deleted.end(), [&](const std::string& p) {
      return p.rfind("FAT volume at block ", 0) == 0 && p.size() > std::strlen(name) &&
             p.compare(p.size() - std::strlen(name), std::string::npos, name) == 0;
    });
    EXPECT_NE(it, deleted.end()) << name << " in " << ::testing::PrintToString(deleted);
  }
}

TEST_F(EndToEnd, TheSampleVolumesTreeHoldsTheDeletedFiles) {
  TDisk* partition = samplePartition();
  ASSERT_NE(partition, nullptr);
  ASSERT_TRUE(engine->setDisk(partition));
  engine->openDiskAsVolume(true, true);
  ASSERT_NE(engine->getRootItem(), nullptr);
  // The views' models over the engine's tree, as the main window makes them.
  window->recProgress(-1);
  ASSERT_NE(window->treeModel(), nullptr);
  std::map<std::string, TVolumeItem*> items;
  walk(engine->getRootItem(), "", items);
  std::set<std::string> deleted, live;
  for (const auto& [path, item] : items) (item->isDeleted() ? deleted : live).insert(path);
  EXPECT_TRUE(live.count("Documents/LETTER.TXT")) << ::testing::PrintToString(live);
  EXPECT_TRUE(live.count("Photos/Holiday/BEACH.RAW"));
  ASSERT_EQ(deleted.size(), 2u) << ::testing::PrintToString(deleted);
  EXPECT_NE(deleted.begin()->find("INUTES.TXT"), std::string::npos);
  EXPECT_EQ(deleted.begin()->rfind("Documents/", 0), 0u);
  EXPECT_NE(std::next(deleted.begin())->find("UNSET.RAW"), std::string::npos);
  EXPECT_EQ(std::next(deleted.begin())->rfind("Photos/Holiday/", 0), 0u);
}

}  // namespace
