// A folder's first cluster wiped to zeros or filled with noise, on the
// exFAT volume mkfs.exfat made and exfat-fuse filled
// (tests/fixtures/exfat_fixtures.sh, which needs root): the folder's listing
// ends there, as the format says a zero entry ends it, and the log tells
// the folder is damaged (writers zero a folder's clusters before they use
// them, so file entries after the end, or entries that are none, mean
// damage). Nothing else is lost: the rest of the tree path for path
// against The Sleuth Kit's fls of the healthy image, its files saved with
// the bytes written. And a folder entry whose first cluster is that of a
// folder above it (its parent, one further up, the root): the folder is
// listed empty, not as the one above again inside itself without end.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct Mounted {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TExFATVolume> volume;
  std::map<std::string, TExFATVolumeItem*> items;
};

void mount(Mounted& m, const std::string& bytes) {
  m.disk = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  m.volume = std::make_unique<TExFATVolume>(m.disk.get(), nullptr, nullptr);
  ASSERT_TRUE(m.volume->mount(true, true));
  collectMounted(m.volume->RootItem(), "", m.items);
}

TEST(ExfatDamage, AFolderEndsAtAWipedClusterAndNothingElseIsLost) {
  std::string error;
  const std::string& dir = scriptFixtureDir("exfat_fixtures.sh", &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string healthy = dir + "/exfat4k.img";
  const std::string original = readFile(healthy);
  const auto fls = runFls(healthy);
  ASSERT_TRUE(fls.count("MANY"));

  {
    // The healthy volume tells of no damage.
    LogCapture log;
    Mounted m;
    mount(m, original);
    EXPECT_EQ(log.problems(), "");
    EXPECT_EQ(m.items.size(), fls.size());
  }

  // The first of the folder's clusters (4 KiB, 8 sectors), by istat.
  std::string out;
  ASSERT_EQ(runProgram({"istat", "-f", "exfat", healthy, std::to_string(fls.at("MANY").inode)}, out), 0);
  std::vector<int64_t> sectors;
  std::istringstream in(out.substr(out.find("Sectors:") + 8));
  for (int64_t s; in >> s;) sectors.push_back(s);
  // More than one cluster: the first wiped leaves file entries after it.
  ASSERT_GT(sectors.size(), 8u);

  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "zeros");
    std::string bytes = original;
    std::mt19937_64 random(20261217);
    for (int64_t i = 0; i < 4096; ++i)
      bytes[static_cast<size_t>(sectors[0] * 512 + i)] = noise ? static_cast<char>(random()) : '\0';
    LogCapture log;
    Mounted m;
    mount(m, bytes);
    ASSERT_TRUE(m.items.count("MANY"));
    EXPECT_EQ(m.items.at("MANY")->children.count(), 0u);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"MANY\" (cluster ")) << log.problems();
    EXPECT_TRUE(log.has(TLogLevel::WARNING, noise ? "is damaged: " : "is damaged: its end-of-directory entry comes "
                                                                     "before files in cluster "))
        << log.problems();
    for (const auto& [path, e] : fls) {
      if (path.rfind("MANY/", 0) == 0) continue;
      SCOPED_TRACE(path);
      auto it = m.items.find(path);
      ASSERT_NE(it, m.items.end()) << "not listed";
      EXPECT_EQ(it->second->isContainer(), e.folder);
      EXPECT_EQ(it->second->isDeleted(), e.deleted);
      if (e.folder || e.deleted) continue;
      EXPECT_EQ(it->second->getFileSize(), e.size);
      TMemoryStream saved;
      EXPECT_TRUE(it->second->SaveFileToStream(saved));
      // The files the script wrote in pieces are kept beside the tree.
      const std::string fromTree = readFile(dir + "/tree/" + path);
      EXPECT_TRUE(saved.text() == (fromTree.empty() ? readFile(dir + "/sources/exfat4k.img/" + path) : fromTree));
    }
    for (const auto& [path, item] : m.items) {
      if (path.rfind("MANY/", 0) != 0) {
        EXPECT_TRUE(fls.count(path)) << path;
      }
    }
  }
}

// The sectors of an item of the image, by istat.
std::vector<int64_t> sectorsOf(const std::string& image, uint64_t inode) {
  std::string out;
  EXPECT_EQ(runProgram({"istat", "-f", "exfat", image, std::to_string(inode)}, out), 0);
  std::vector<int64_t> sectors;
  const size_t at = out.find("Sectors:");
  if (at == std::string::npos) return sectors;
  std::istringstream in(out.substr(at + 8));
  for (int64_t s; in >> s;) sectors.push_back(s);
  return sectors;
}

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

TEST(ExfatDamage, AFolderThatLeadsBackToAFolderAboveIsListedEmpty) {
  std::string error;
  const std::string& dir = scriptFixtureDir("exfat_fixtures.sh", &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string healthy = dir + "/exfat4k.img";
  const std::string original = readFile(healthy);
  const auto fls = runFls(healthy);
  const std::string looped = "Level One/Level Two/Level Three";
  ASSERT_TRUE(fls.count(looped));

  // The cluster a folder's data starts at, from the boot sector's layout.
  const uint32_t bytesPerSector = 1u << static_cast<uint8_t>(original[108]);
  const uint32_t clusterBytes = bytesPerSector << static_cast<uint8_t>(original[109]);
  const int64_t heap = static_cast<int64_t>(le32(original, 88)) * bytesPerSector;
  auto clusterOf = [&](const std::string& path) {
    const auto sectors = sectorsOf(healthy, fls.at(path).inode);
    EXPECT_FALSE(sectors.empty()) << path;
    return sectors.empty() ? 0u : static_cast<uint32_t>((sectors[0] * 512 - heap) / clusterBytes + 2);
  };
  const uint32_t own = clusterOf(looped);
  // The folder's stream extension entry, in its parent's first cluster.
  const auto parentSectors = sectorsOf(healthy, fls.at("Level One/Level Two").inode);
  ASSERT_FALSE(parentSectors.empty());
  size_t stream = 0;
  const auto parentAt = static_cast<size_t>(parentSectors[0] * 512);
  for (size_t at = parentAt; at < parentAt + clusterBytes; at += 32)
    if (static_cast<uint8_t>(original[at]) == 0xC0 && le32(original, at + 20) == own) stream = at;
  ASSERT_NE(stream, 0u);

  const struct {
    const char* leadsTo;
    uint32_t cluster;
  } rows[] = {
      {"Level Two", clusterOf("Level One/Level Two")},
      {"Level One", clusterOf("Level One")},
      {"Root", le32(original, 96)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.leadsTo);
    std::string bytes = original;
    for (int i = 0; i < 4; ++i) bytes[stream + 20 + static_cast<size_t>(i)] = static_cast<char>(row.cluster >> (8 * i));
    LogCapture log;
    Mounted m;
    mount(m, bytes);
    ASSERT_TRUE(m.items.count(looped));
    EXPECT_TRUE(m.items.at(looped)->isContainer());
    EXPECT_EQ(m.items.at(looped)->children.count(), 0u);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder \"Level Three\" leads back to \"" + std::string(row.leadsTo) +
                                                "\" (cluster " + std::to_string(row.cluster) + "): not listed"))
        << log.problems();
    // Every path outside the folder as fls lists it, no other, each file's bytes as written.
    for (const auto& [path, e] : fls) {
      if (path.rfind(looped + "/", 0) == 0) continue;
      SCOPED_TRACE(path);
      auto it = m.items.find(path);
      ASSERT_NE(it, m.items.end()) << "not listed";
      EXPECT_EQ(it->second->isContainer(), e.folder);
      if (e.folder || e.deleted) continue;
      TMemoryStream saved;
      EXPECT_TRUE(it->second->SaveFileToStream(saved));
      const std::string fromTree = readFile(dir + "/tree/" + path);
      EXPECT_TRUE(saved.text() == (fromTree.empty() ? readFile(dir + "/sources/exfat4k.img/" + path) : fromTree));
    }
    for (const auto& [path, item] : m.items) EXPECT_TRUE(fls.count(path)) << path;
  }
}

}  // namespace
