// A folder cluster in the middle of a folder's chain wiped to zeros or
// filled with noise, on FAT32 and FAT16 volumes mkfs.fat and mtools wrote
// (tests/fixtures/fat_damage.sh), browsed as the program opens an image.
// Zeros read as the folder's end mark, so its listing ends there, as the
// format says it must; the log tells the folder is damaged (writers zero a
// folder's clusters before they use them, so entries in use after the mark
// mean damage). Nothing else is lost: the entries before the cluster, the
// folders before and after it and the files saved, path for path against
// The Sleuth Kit (fls on the healthy image, icat's bytes).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "fattestutil.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct Damaged {
  const char* image;
  bool noise;
};
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.image << (d.noise ? " noise" : " zeros"); }

class FatDamage : public FatFamilyImages<Damaged> {};

uint32_t le(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The sectors istat lists for an inode, in the order of its chain.
std::vector<int64_t> istatSectors(const std::string& image, uint64_t inode) {
  std::string out;
  EXPECT_EQ(runProgram({"istat", "-f", "fat", image, std::to_string(inode)}, out), 0);
  std::vector<int64_t> sectors;
  std::istringstream in(out.substr(out.find("Sectors:") + 8));
  for (int64_t s; in >> s;) sectors.push_back(s);
  return sectors;
}

TEST_P(FatDamage, AFolderEndsAtAWipedClusterAndNothingElseIsLost) {
  const Damaged& c = GetParam();
  std::string error;
  const std::string& dir = scriptFixtureDir("fat_damage.sh", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string healthy = dir + "/" + c.image;
  std::string bytes = readFile(healthy);
  const auto fls = runFls(healthy);
  ASSERT_TRUE(fls.count("many"));
  ASSERT_EQ(fls.count("many/file number 80 with a long name.txt"), 1u);

  // Where things lie (512-byte sectors): TSK numbers a directory entry by
  // its sector, counted from the first sector after the tables, and its
  // place there.
  const uint32_t sectorsPerCluster = static_cast<uint8_t>(bytes[13]);
  const uint32_t reserved = le(bytes, 14, 2);
  const uint32_t fats = static_cast<uint8_t>(bytes[16]);
  const uint32_t fatSize = le(bytes, 22, 2) != 0 ? le(bytes, 22, 2) : le(bytes, 36, 4);
  const int64_t firstEntrySector = reserved + int64_t{fats} * fatSize;
  const auto sectorOf = [&](uint64_t inode) { return firstEntrySector + static_cast<int64_t>(inode - 3) / 16; };

  // The middle cluster of "many", by its chain.
  const std::vector<int64_t> sectors = istatSectors(healthy, fls.at("many").inode);
  ASSERT_GE(sectors.size(), 6u * sectorsPerCluster);
  std::vector<int64_t> clusters;  // first sectors, in chain order
  for (size_t i = 0; i < sectors.size(); i += sectorsPerCluster) clusters.push_back(sectors[i]);
  const size_t middle = clusters.size() / 2;
  const int64_t wiped = clusters[middle];
  std::set<int64_t> before;
  for (size_t i = 0; i < middle; ++i)
    for (uint32_t s = 0; s < sectorsPerCluster; ++s) before.insert(clusters[i] + s);
  std::set<int64_t> after;
  for (size_t i = middle + 1; i < clusters.size(); ++i)
    for (uint32_t s = 0; s < sectorsPerCluster; ++s) after.insert(clusters[i] + s);

  std::mt19937_64 random(20261217);
  for (int64_t i = 0; i < int64_t{sectorsPerCluster} * 512; ++i)
    bytes[static_cast<size_t>(wiped * 512 + i)] = c.noise ? static_cast<char>(random()) : '\0';
  TempDir tmp;
  const std::string image = tmp.file("damaged.img");
  writeFile(image, bytes);

  // What must be listed: everything outside "many"; of "many" the entries
  // before the wiped cluster, and with noise those after it too.
  PathTable want;
  size_t beforeCount = 0;
  for (const auto& [path, e] : fls) {
    if (e.deleted) continue;
    if (path.rfind("many/", 0) == 0) {
      const int64_t s = sectorOf(e.inode);
      if (!before.count(s) && !(c.noise && after.count(s))) continue;
      beforeCount += before.count(s);
      // A name whose first long-name entries (three of them) lay in the
      // cluster the noise took is left with its short name.
      if (s == clusters[middle + 1] && (e.inode - 3) % 16 < 3) continue;
    }
    want[path] = {e.folder, false, e.folder ? 0 : e.size};
  }
  ASSERT_GT(beforeCount, 10u);
  ASSERT_LT(beforeCount, 70u);

  LogCapture log;
  ImageSession session(image);
  ASSERT_NE(session.volume, nullptr);
  TVolumeItem* root = session.volume->RootItem();
  ASSERT_NE(root, nullptr);
  PathTable ours = mountedPathTable(root);
  // Noise the reader takes for entries of its own is no file TSK lists:
  // only what TSK lists is compared.
  if (c.noise)
    for (auto it = ours.begin(); it != ours.end();) it = want.count(it->first) ? std::next(it) : ours.erase(it);
  EXPECT_EQ(ours, want) << pathDifferences(ours, want);
  if (!c.noise) {
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "folder many (cluster ")) << problemLines(log);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "is damaged: its end mark comes before entries in use in cluster"))
        << problemLines(log);
  }

  // Saved, each file listed with the bytes icat reads.
  TVolumeItemList items;
  items.push(root);
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = tmp.file("out");
  params.recursive = true;
  std::filesystem::create_directories(params.destinationFolder);
  saveItemList(items, params);
  EXPECT_EQ(params.errorCounter, 0);
  const std::string top = params.destinationFolder + "/" + SaveFileName(root->Name);
  for (const auto& [path, e] : want) {
    if (e.folder) continue;
    std::string saved = top;
    for (size_t at = 0; at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      saved += "/" + SaveFileName(path.substr(at, slash - at));
      at = slash + 1;
    }
    std::string icat;
    ASSERT_EQ(runProgram({"icat", "-f", "fat", healthy, std::to_string(fls.at(path).inode)}, icat), 0);
    EXPECT_EQ(readFile(saved), icat) << path;
  }
}

const Damaged kCases[] = {{"f32.img", false}, {"f32.img", true}, {"f16.img", false}, {"f16.img", true}};
INSTANTIATE_TEST_SUITE_P(Volumes, FatDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Damaged>& info) {
                           return std::string(info.param.image[1] == '3' ? "fat32" : "fat16") +
                                  (info.param.noise ? "_noise" : "_zeros");
                         });

// The healthy volumes tell of no damage: a folder's last cluster past its
// end mark is zeros.
class FatDamageHealthy : public FatFamilyImages<int> {};
TEST_F(FatDamageHealthy, VolumesAreQuiet) {
  std::string error;
  const std::string& dir = scriptFixtureDir("fat_damage.sh", &error);
  ASSERT_FALSE(dir.empty()) << error;
  for (const char* name : {"f32.img", "f16.img"}) {
    LogCapture log;
    ImageSession session(dir + "/" + name);
    ASSERT_NE(session.volume, nullptr);
    EXPECT_EQ(mountedPathTable(session.volume->RootItem()).size(), 88u) << name;
    EXPECT_EQ(log.problems(), "") << name;
  }
}

}  // namespace
