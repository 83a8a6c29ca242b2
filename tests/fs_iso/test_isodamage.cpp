// A Joliet folder whose directory is wiped or overwritten, on images of
// xorriso and genisoimage (tests/fixtures/iso_damage.sh): the folder's
// entries are read from the primary tree's folder, whose records point at
// the same file data, and compared path for path with what isoinfo lists
// there and extracts (isoinfo -x reads the primary tree); a folder the
// reader cannot match for sure, and a folder of a volume without Joliet,
// is told damaged and listed empty. The rest of the tree stays as it was,
// and a healthy image tells of no damage, its empty folders empty.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/iso/isoitems.h"
#include "fs/iso/isovolume.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

const std::string& damageDir() { return scriptFixtureDir("iso_damage.sh", "iso_damage"); }

std::string isoinfo(const std::vector<std::string>& args) {
  std::string out;
  std::string err;
  std::vector<std::string> all{"isoinfo"};
  all.insert(all.end(), args.begin(), args.end());
  EXPECT_EQ(vantrel::testing::runProgramTo(all, out, &err), 0) << err;
  return out;
}

// Where a Joliet folder's directory lies (isoinfo -J -l; the root from the
// Joliet descriptor): its first byte and its length.
std::pair<int64_t, int64_t> jolietDirectory(const std::string& image, const std::string& path,
                                            const std::string& bytes) {
  if (path.empty()) {
    for (size_t at = 16 * 2048; at + 2048 <= bytes.size(); at += 2048) {
      const auto* d = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      if (d[0] == 255) break;
      if (d[0] != 2 || d[88] != '%' || d[89] != '/') continue;
      uint32_t extent = 0;
      uint32_t length = 0;
      std::memcpy(&extent, d + 156 + 2, 4);
      std::memcpy(&length, d + 156 + 10, 4);
      return {int64_t{extent} * 2048, length};
    }
    ADD_FAILURE() << image << ": no Joliet descriptor";
    return {0, 0};
  }
  const auto listed = parseIsoinfo(isoinfo({"-J", "-l", "-i", image}));
  auto it = listed.find(path);
  if (it == listed.end() || !it->second.folder) {
    ADD_FAILURE() << image << ": no Joliet folder " << path;
    return {0, 0};
  }
  return {it->second.extent * 2048, it->second.size};
}

struct Damaged {
  const char* image;
  const char* folder;  // Joliet path ("" the root); of primary.iso its ISO 9660 path
  bool noise;
  // The primary tree's folder that stands for it ("" the root), or nullptr
  // when the entries cannot be had (the folder is listed empty).
  const char* twin;
};
void PrintTo(const Damaged& d, std::ostream* os) {
  *os << d.image << " \"" << d.folder << "\"" << (d.noise ? " noise" : " zeros");
}

const Damaged kCases[] = {
    {"xorriso", "docs", false, "DOCS"},
    {"xorriso", "docs", true, "DOCS"},
    // Nested: each folder on the way is matched by its name.
    {"xorriso", "docs/inner/deeper", false, "DOCS/INNER/DEEPER"},
    // A directory of two sectors.
    {"xorriso", "many", true, "MANY"},
    // A shortened, numbered ISO name: the folder left once the others beside
    // it found theirs (by name, by their files, the two empty ones together).
    {"xorriso", "A Long Folder Name", false, "A_LONG_0"},
    // Below it: the folder on the way found by the files both trees list.
    {"xorriso", "A Long Folder Name/sub", false, "A_LONG_0/SUB"},
    // The Joliet root: the whole tree from the primary one.
    {"xorriso", "", false, ""},
    {"geniso", "docs", true, "DOCS"},
    {"geniso", "A Long Folder Name", false, "A_LON000"},
    // "A_LONG_F" fits both long names: found by elimination.
    {"geniso", "A Long Folder Nome", true, "A_LONG_F"},
    // Two empty folders of names the writer cut to one: which is which
    // cannot be told, and an empty folder loses nothing.
    {"geniso", "Long Empty Folder One", false, nullptr},
    // No Joliet tree: nothing to read instead.
    {"primary", "DOCS", false, nullptr},
    {"primary", "MANY", true, nullptr},
};

class IsoDamage : public ::testing::TestWithParam<Damaged> {};

// The items below a folder by path relative to it, folders opened.
std::map<std::string, TVolumeItem*> below(TVolumeItem* folder) {
  std::map<std::string, TVolumeItem*> items;
  collect(folder, "", items);
  return items;
}

TEST_P(IsoDamage, AJolietFolderIsReadFromThePrimaryTree) {
  const Damaged& c = GetParam();
  const std::string source = damageDir() + "/" + c.image + ".iso";
  ASSERT_FALSE(damageDir().empty());
  std::string bytes = readText(source);
  ASSERT_GT(bytes.size(), 32768u);
  const bool joliet = std::string(c.image) != "primary";
  std::pair<int64_t, int64_t> where;
  if (joliet) {
    where = jolietDirectory(source, c.folder, bytes);
  } else {
    const auto listed = parseIsoinfo(isoinfo({"-l", "-i", source}));
    ASSERT_TRUE(listed.count(c.folder)) << c.folder;
    where = {listed.find(c.folder)->second.extent * 2048, listed.find(c.folder)->second.size};
  }
  ASSERT_GT(where.first, 0);
  ASSERT_GT(where.second, 0);

  // The healthy tree, outside the folder, to compare with afterwards.
  std::map<std::string, int64_t> healthy;
  {
    TMemoryDisk disk(std::vector<uint8_t>(bytes.begin(), bytes.end()), 2048);
    TISOVolume volume(&disk, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false));
    for (const auto& [path, item] : below(volume.RootItem())) healthy[path] = item->getID();
  }

  std::mt19937_64 random(20261217);
  for (int64_t i = 0; i < (where.second + 2047) / 2048 * 2048; ++i)
    bytes[static_cast<size_t>(where.first + i)] = c.noise ? static_cast<char>(random()) : '\0';
  TempDir tmp;
  const std::string image = tmp / "damaged.iso";
  {
    std::ofstream f(image, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  LogCapture log;
  TMemoryDisk disk(std::vector<uint8_t>(bytes.begin(), bytes.end()), 2048);
  TISOVolume volume(&disk, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  const auto items = below(volume.RootItem());
  TVolumeItem* folder = volume.RootItem();
  if (*c.folder) {
    ASSERT_TRUE(items.count(c.folder)) << log.dump();
    folder = items.at(c.folder);
  }
  const std::string prefix = *c.folder ? std::string(c.folder) + "/" : "";

  // Outside the folder nothing changed.
  for (const auto& [path, id] : healthy) {
    if (!prefix.empty() && path.rfind(prefix, 0) == 0) continue;
    if (prefix.empty() && !path.empty()) continue;
    auto it = items.find(path);
    ASSERT_NE(it, items.end()) << path;
    EXPECT_EQ(it->second->getID(), id) << path;
  }
  for (const auto& [path, item] : items) {
    if (!prefix.empty() && path.rfind(prefix, 0) != 0) {
      EXPECT_TRUE(healthy.count(path)) << path;
    }
  }

  if (!c.twin) {
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "is damaged (no self and parent records): the entries it held are not "
                                            "listed"))
        << log.dump();
    EXPECT_EQ(folder->children.count(), 0u);
    return;
  }

  // What the primary tree holds there, by isoinfo.
  const std::string twin = c.twin;
  const std::string twinPrefix = twin.empty() ? "" : twin + "/";
  const auto primary = parseIsoinfo(isoinfo({"-l", "-i", image}));
  int64_t twinExtent = -1;
  std::map<std::string, Listed> want;
  for (const auto& [path, l] : primary) {
    if (path == twin) twinExtent = l.extent;
    if (path.rfind(twinPrefix, 0) == 0) want[path.substr(twinPrefix.size())] = l;
  }
  ASSERT_FALSE(want.empty());
  if (twin.empty()) {  // the primary root, not listed by isoinfo
    int64_t extent = 0;
    int64_t length = 0;
    ASSERT_TRUE(volume.primaryRoot(extent, length));
    twinExtent = extent;
  }
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "its entries are read from the primary tree's folder at block " +
                                              std::to_string(twinExtent) + ", with their ISO 9660 names"))
      << log.dump();

  const auto got = below(folder);
  Tree oracle;
  for (const auto& [path, l] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second->isContainer(), l.folder) << path;
    EXPECT_EQ(it->second->getID(), l.extent) << path;
    if (l.folder) continue;
    EXPECT_EQ(it->second->getFileSize(), l.size) << path;
    const std::string extracted = isoinfo({"-i", image, "-x", "/" + twinPrefix + path + ";1"});
    EXPECT_EQ(static_cast<int64_t>(extracted.size()), l.size) << path;
    EXPECT_EQ(md5Hex(readItem(it->second)), md5Hex(extracted)) << path;
    oracle[path] = {false, l.size, md5Hex(extracted), 0};
  }
  for (const auto& [path, item] : got) EXPECT_TRUE(want.count(path)) << "not in the primary tree: " << path;

  // Saved, every file whole.
  TempDir out;
  EXPECT_EQ(saveFolder(folder, out.path), 0);
  const std::string top = out.path + "/" + SaveFileName(folder->Name);
  Tree saved;
  for (const auto& [path, e] : folderTree(top))
    if (!e.folder) saved[path] = e;
  expectSameTree(saved, savedNames(oracle), "saved", false);
}

INSTANTIATE_TEST_SUITE_P(Folders, IsoDamage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Damaged>& info) {
                           std::string name = std::string(info.param.image) + "_" +
                                              (*info.param.folder ? info.param.folder : "root") +
                                              (info.param.noise ? "_noise" : "_zeros");
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A healthy image tells of no damage: its empty folders (their directories
// hold the self and parent records alone) are empty, not damaged.
TEST(IsoDamageHealthy, EmptyFoldersAreNoDamage) {
  for (const char* name : {"xorriso", "geniso", "primary"}) {
    SCOPED_TRACE(name);
    const std::string bytes = readText(damageDir() + "/" + name + ".iso");
    LogCapture log;
    TMemoryDisk disk(std::vector<uint8_t>(bytes.begin(), bytes.end()), 2048);
    TISOVolume volume(&disk, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false));
    const auto items = below(volume.RootItem());
    EXPECT_EQ(log.problems(), "");
    const std::string empty = std::string(name) == "primary" ? "EMPTY" : "empty";
    ASSERT_TRUE(items.count(empty));
    EXPECT_EQ(items.at(empty)->children.count(), 0u);
    EXPECT_EQ(items.size(), 57u);
  }
}

}  // namespace
