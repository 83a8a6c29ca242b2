// The item properties window against each file system's own tools: the
// oracle files that tests/fixtures/props_oracle.py writes beside the images
// of props_fixtures.sh and props_ext_kernel.sh, read and compared row by row.
#pragma once

#include <QTableWidget>

#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "fs/ext/ext4volume.h"
#include "fs/jfs/jfs_volume.h"
#include "fs/reiserfs/reiservolume.h"
#include "fs/ufs/ufsvolume.h"
#include "fs/xfs/xfsvolume.h"
#include "fs/zfs/zfsvolume.h"
#include "infotestsupport.h"
#include "tests/common/quietlistener.h"
#include "tests/common/utcenvironment.h"
#include "ui/info/diskinfofrm.h"
#include "ui/info/propertiesfrm.h"

namespace vantrel::infotest {

using vantrel::uitest::UiTest;


// One line of an oracle file: its kind, its path and its facts.
struct OracleLine {
  std::string kind;
  std::string path;
  std::map<std::string, std::string> facts;
  bool has(const std::string& key) const { return facts.count(key) != 0; }
  int64_t number(const std::string& key) const { return std::stoll(facts.at(key)); }
};

inline std::vector<OracleLine> readOracle(const std::string& path) {
  std::vector<OracleLine> lines;
  std::istringstream in(readText(path));
  std::string row;
  while (std::getline(in, row)) {
    std::vector<std::string> cells;
    std::istringstream cellsIn(row);
    std::string cell;
    while (std::getline(cellsIn, cell, '\t')) cells.push_back(cell);
    if (cells.empty()) continue;
    OracleLine l;
    l.kind = cells[0];
    for (size_t i = 1; i < cells.size(); ++i) {
      const size_t eq = cells[i].find('=');
      if (eq == std::string::npos)
        l.path = cells[i];
      else
        l.facts[cells[i].substr(0, eq)] = cells[i].substr(eq + 1);
    }
    lines.push_back(l);
  }
  return lines;
}

// A date row as the window shows an instant the tool read: "N/A" for an empty
// field and for what the 32-bit Unix seconds of the window cannot hold.
inline std::string shownTime(int64_t seconds) {
  if (seconds <= 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return "N/A";
  return UnixTimeToLocalStr(static_cast<uint32_t>(seconds));
}

struct FsCase {
  const char* image;
  const char* fileSystem;  // the disk information window's name of it
  // The oracle's time field each date row shows ("" where the reader has none to show).
  const char* created;
  const char* modified;
  const char* changed;
  const char* accessed;
  bool label;  // the reader names its volume after the label
};

class PropertiesFs : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    InitItemStatusNames();
    registerReaders();
    ext4volume::registerFS();
    xfsvolume::registerFS();
    ufsvolume::registerFS();
    jfs_volume::registerFS();
    reiservolume::registerFS();
    zfsvolume::registerFS();
    form_ = std::make_unique<TFormProperties>();
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    form_.reset();
    volume_.reset();
    ReleaseItemStatusNames();
    UiTest::TearDown();
  }

  // The image opened and mounted as the user opens one; its root.
  TVolumeItem* mount(const std::string& image) {
    disk_ = manager_.addImageDisk(image, true, false);
    if (!disk_) return nullptr;
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    if (!mounter.automount(disk_, true, kind, volume_, false)) return nullptr;
    return volume_->RootItem();
  }
  static TVolumeItem* at(TVolumeItem* root, const std::string& path) {
    TVolumeItem* item = root;
    std::istringstream in(path);
    std::string part;
    while (item && std::getline(in, part, '/')) {
      if (part.empty() || part == ".") continue;
      if (item->needsChildren()) item->addChildren(0);
      item = item->findChild(part);
    }
    return item;
  }
  std::string value(const std::string& key) {
    const int row = form_->rowOfKey(key);
    if (row < 0) return "<none>";
    return form_->StringGrid1->item(row, 2)->text().toStdString();
  }
  // The disk information window's value of a row, by its name ("" when there is none).
  static std::string diskInfo(const std::vector<std::string>& lines, const std::string& key) {
    const std::string name = translate(key) + "=";
    for (const std::string& l : lines)
      if (l.rfind(name, 0) == 0) return l.substr(name.size());
    return "<none>";
  }
  // The three total rows after the walk of the item.
  std::string totals(TVolumeItem* item) {
    form_->ShowItemProperties(item);
    return value("prop_overallsize") + " / " + value("prop_file_count") + " files / " +
           value("prop_folder_count") + " folders";
  }

  // Every row the oracle file of the image tells of, the totals of its
  // folders and the disk information window's volume rows; no WARNING or
  // ERROR on the way.
  void checkVolume(const std::string& script, const FsCase& c) {
    std::string failure;
    const std::string dir = fixtureDir(script, failure);
    if (dir.empty() && failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_FALSE(dir.empty()) << failure;
    const std::string image = dir + "/" + c.image;
    const std::vector<OracleLine> oracle = readOracle(image + ".oracle");
    ASSERT_FALSE(oracle.empty());
    vantrel::testing::TimeZoneScope zone("Asia/Kolkata");

    log.clear();
    TVolumeItem* root = mount(image);
    ASSERT_NE(root, nullptr) << c.image;
    std::map<std::string, int64_t> ids;
    for (const OracleLine& o : oracle)
      if (o.kind == "item" && o.has("id")) ids[o.path] = o.number("id");

    for (const OracleLine& o : oracle) {
      SCOPED_TRACE(std::string(c.image) + " " + o.kind + " " + o.path);
      if (o.kind == "deleted") continue;  // checkDeletedSearch's
      if (o.kind == "volume") {
        TVolumeItem* any = at(root, "docs");
        ASSERT_NE(any, nullptr);
        form_->ShowItemProperties(any);
        EXPECT_EQ(value("prop_volClusSize"), o.facts.at("blocksize"));
        if (o.has("blocks")) {
          EXPECT_EQ(value("prop_volTotalCluster"), o.facts.at("blocks"));
        }
        if (c.label) {
          EXPECT_EQ(value("prop_VolName"), o.facts.at("label"));
        }
        continue;
      }
      TVolumeItem* item = at(root, o.path);
      ASSERT_NE(item, nullptr);
      if (o.kind == "tree") {
        EXPECT_EQ(totals(item), FormatSize(o.number("bytes")) + " / " + o.facts.at("files") + " files / " +
                                    o.facts.at("folders") + " folders");
        continue;
      }
      form_->ShowItemProperties(item);
      EXPECT_EQ(value("prop_itemname"), o.path.substr(o.path.rfind('/') + 1));
      if (o.has("size")) {
        const int64_t size = o.number("size");
        EXPECT_EQ(value("prop_itemsize"), std::to_string(size) + " (" + FormatSize(size) + ")");
      }
      if (o.has("id")) {
        EXPECT_EQ(value("prop_itemId"), o.facts.at("id"));
      }
      const size_t slash = o.path.rfind('/');
      if (slash != std::string::npos && ids.count(o.path.substr(0, slash))) {
        EXPECT_EQ(value("prop_itemParentId"), std::to_string(ids[o.path.substr(0, slash)]));
      }
      if (o.has("block")) {
        EXPECT_EQ(value("prop_firstdatablock"), o.facts.at("block"));
      }
      const std::pair<const char*, const char*> dates[] = {{"prop_dateCreated", c.created},
                                                           {"prop_DateModified", c.modified},
                                                           {"prop_DateLastWrite", c.changed},
                                                           {"prop_DateLastAccess", c.accessed}};
      for (const auto& [row, field] : dates) {
        if (!*field) {
          EXPECT_EQ(value(row), "N/A") << row;
        } else if (o.has(field)) {
          EXPECT_EQ(value(row), shownTime(o.number(field))) << row << " from " << field;
        }
      }
      EXPECT_EQ(item->isDeleted(), o.path == "gone.txt");
    }

    // The disk information window of the image: its size, the file system, the label and the block size.
    const std::vector<std::string> info = TFormDiskInfo::DiskInfoLines(disk_, true);
    const OracleLine* vol = nullptr;
    for (const OracleLine& o : oracle)
      if (o.kind == "volume") vol = &o;
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(diskInfo(info, "diskinfo_diskbytesize"), std::to_string(readText(image).size()));
    EXPECT_EQ(diskInfo(info, "diskinfo_volumefs"), c.fileSystem);
    EXPECT_EQ(diskInfo(info, "diskinfo_volumeallocblocksize"), vol->facts.at("blocksize"));
    if (c.label) {
      EXPECT_EQ(diskInfo(info, "diskinfo_volumename"), vol->facts.at("label"));
    }
    for (const auto& [level, line] : log.lines())
      EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << line;
  }

  // The search for deleted files on the image finds each file the kernel
  // deleted (by its inode number) with the size, ID and modified time it had.
  void checkDeletedSearch(const std::string& script, const std::string& name) {
    std::string failure;
    const std::string dir = fixtureDir(script, failure);
    if (dir.empty() && failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_FALSE(dir.empty()) << failure;
    const std::string image = dir + "/" + name;
    std::vector<OracleLine> gone;
    for (const OracleLine& o : readOracle(image + ".oracle"))
      if (o.kind == "deleted") gone.push_back(o);
    ASSERT_FALSE(gone.empty());
    vantrel::testing::TimeZoneScope zone("Asia/Kolkata");
    TRecovery engine;
    vantrel::testing::QuietListener listener;
    TRawFileDisk disk(image, 512);
    ASSERT_TRUE(disk.open(false));
    engine.setListener(&listener);
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.FAvailableFileSystems = ~TFileSystemSet{0};
    engine.FScanType = scanDeletedFiles;
    log.clear();
    engine.doScan();
    std::map<int64_t, TVolumeItem*> found;
    std::vector<TVolumeItem*> pending{engine.getRootItem()};
    while (!pending.empty()) {
      TVolumeItem* item = pending.back();
      pending.pop_back();
      if (!item) continue;
      if (item->isDeleted() && !item->isContainer()) found[item->getID()] = item;
      // As the user opens the folders of the result.
      if (item->isContainer() && item->needsChildren()) item->addChildren(0);
      for (uint32_t i = 0; i < item->children.count(); ++i) pending.push_back(item->children.get(i));
    }
    for (const OracleLine& o : gone) {
      SCOPED_TRACE(name + " " + o.path);
      ASSERT_EQ(found.count(o.number("id")), 1u) << found.size() << " deleted files found";
      form_->ShowItemProperties(found[o.number("id")]);
      const int64_t size = o.number("size");
      EXPECT_EQ(value("prop_itemsize"), std::to_string(size) + " (" + FormatSize(size) + ")");
      EXPECT_EQ(value("prop_itemId"), o.facts.at("id"));
      EXPECT_EQ(value("prop_DateModified"), shownTime(o.number("mtime")));
      EXPECT_NE(value("prop_itemStatus").find("DELETED"), std::string::npos) << value("prop_itemStatus");
    }
    form_->ReleaseItem();
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    for (const auto& [level, line] : log.lines())
      EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << line;
  }

  TDiskManager manager_;
  TDisk* disk_ = nullptr;
  std::unique_ptr<TVolume> volume_;
  std::unique_ptr<TFormProperties> form_;
};

}  // namespace vantrel::infotest
