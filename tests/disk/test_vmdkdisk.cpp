// VMDK disks: the descriptor parser on crafted text, and disks made by
// qemu-img at test time (each subformat, a child over its base, streamOptimized)
// read back against the raw image and qemu-img's own raw conversion; then
// damaged and hostile files, parent chains, many extents and the file handles.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

#include "disk/cacheddisk.h"
#include "disk/vmdkdisk.h"
#include "foundation/utils.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

constexpr int64_t kFsBytes = 8 * 1024 * 1024;

// Opens the device hook, which the disk keeps protected.
class ProbeVmdk : public TVmdkDisk {
 public:
  using TVmdkDisk::TVmdkDisk;
  bool hookRead(int64_t first, int64_t count, void* buffer) { return readBlocksImpl(first, count, buffer); }
};

void writeText(const std::string& path, const std::string& text) {
  writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

void patchFile(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// A text descriptor of the given extent lines, with a parent when one is named.
std::string descriptorText(const std::vector<std::string>& extents, const std::string& parent = "",
                           const std::string& createType = "twoGbMaxExtentSparse", const std::string& eol = "\n") {
  std::string t = "# Disk DescriptorFile" + eol + "version=1" + eol + "CID=12345678" + eol;
  t += "parentCID=" + std::string(parent.empty() ? "ffffffff" : "87654321") + eol;
  t += "createType=\"" + createType + "\"" + eol;
  if (!parent.empty()) t += "parentFileNameHint=\"" + parent + "\"" + eol;
  t += eol + "# Extent description" + eol;
  for (const auto& e : extents) t += e + eol;
  t += eol + "ddb.adapterType = \"ide\"" + eol;
  return t;
}

// The whole disk read through a block cache with small lines (many misses).
std::vector<uint8_t> readThroughCache(TDisk& disk) {
  TCachedDisk cache(&disk, 256 * 1024, 32 * 1024);
  std::vector<uint8_t> all(static_cast<size_t>(disk.getSize()));
  const int64_t chunk = 1024 * 1024;
  for (int64_t ofs = 0; ofs < disk.getSize(); ofs += chunk) {
    const int64_t n = std::min(chunk, disk.getSize() - ofs);
    EXPECT_TRUE(cache.read(ofs, n, all.data() + ofs)) << "at " << ofs;
  }
  return all;
}

class VmdkFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runFixtureScript("vmdk_fixtures.sh", {dir_.path}));
    fs_ = readFile(file("fs.img"));
    ASSERT_EQ(static_cast<int64_t>(fs_.size()), kFsBytes);
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // A copy of a fixture file under a new name, to damage.
  std::string copyOf(const std::string& name, const std::string& newName) {
    writeFile(file(newName), readFile(file(name)));
    return file(newName);
  }

  // A disk that must be refused, with the reason naming `why`.
  void expectRefused(const std::string& path, const std::string& why) {
    SCOPED_TRACE(path);
    LogCapture log;
    TVmdkDisk disk(path);
    EXPECT_NE(disk.getRefusal().find(why), std::string::npos) << "refusal: " << disk.getRefusal();
    EXPECT_TRUE(log.contains(why));
    EXPECT_EQ(disk.getBlockCount(), 0);
    EXPECT_EQ(disk.getLockCount(), 0u);
    EXPECT_FALSE(disk.open(false));
    std::vector<uint8_t> block(512, 0xCC);
    EXPECT_FALSE(disk.readBlocks(0, 1, block.data()));
  }

  TempDir dir_;
  std::vector<uint8_t> fs_;
};

}  // namespace

// --- the descriptor -------------------------------------------------------------

TEST(VmdkDescriptor, LineEndsGiveTheSameDescriptor) {
  const std::vector<std::string> extents = {"RW 8192 SPARSE \"disk-s001.vmdk\"",
                                            "RDONLY 4096 FLAT \"my disk = flat.vmdk\" 2048", "NOACCESS 16 ZERO"};
  for (const std::string eol : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(static_cast<int>(eol.size()) * 10 + eol[0]);
    // ZERO extents carry no file name: a line of three tokens is malformed, so give it one.
    std::vector<std::string> lines = extents;
    lines[2] += " \"z\"";
    TVmdkDescriptor d;
    std::string error;
    ASSERT_TRUE(ParseVmdkDescriptor(descriptorText(lines, "base.vmdk", "twoGbMaxExtentSparse", eol), d, error))
        << error;
    EXPECT_EQ(d.version, "1");
    EXPECT_EQ(d.CID, 0x12345678u);
    EXPECT_EQ(d.parentCID, 0x87654321u);
    EXPECT_EQ(d.createType, "twoGbMaxExtentSparse");
    EXPECT_EQ(d.parentFileNameHint, "base.vmdk");
    EXPECT_EQ(d.adapterType, "ide");
    ASSERT_EQ(d.extents.size(), 3u);
    EXPECT_EQ(d.extents[0]->access, "RW");
    EXPECT_EQ(d.extents[0]->sectors, 8192);
    EXPECT_EQ(d.extents[0]->extentType, "SPARSE");
    EXPECT_EQ(d.extents[0]->fileName, "disk-s001.vmdk");
    EXPECT_EQ(d.extents[0]->offset, 0);
    EXPECT_EQ(d.extents[1]->access, "RDONLY");
    EXPECT_EQ(d.extents[1]->fileName, "my disk = flat.vmdk");
    EXPECT_EQ(d.extents[1]->offset, 2048);
    EXPECT_EQ(d.extents[2]->extentType, "ZERO");
  }
}

TEST(VmdkDescriptor, UnknownKeysAndLinesAreLoggedAndSkipped) {
  LogCapture log;
  TVmdkDescriptor d;
  std::string error;
  const std::string text = "# Disk DescriptorFile\nversion=1\nCID=nothex\nddb.uuid = \"60 00\"\nsomething odd\n"
                           "ddb.geometry.heads = \"16\"\nRW 100 FLAT \"f.img\" 0\n";
  ASSERT_TRUE(ParseVmdkDescriptor(text, d, error));
  // A known key that cannot be read is a warning; a key of no use here is only noted.
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "Unknown key:        CID = nothex"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Unknown key:   ddb.uuid = 60 00"));
  EXPECT_TRUE(log.contains("Unknown descriptor line: something odd"));
  EXPECT_EQ(d.geometryHeads, 16);
  EXPECT_EQ(d.CID, 0u);
  ASSERT_EQ(d.extents.size(), 1u);
}

TEST(VmdkDescriptor, MalformedExtentLinesAreRefused) {
  const char* lines[] = {
      "RW 8192 SPARSE",                       // no file
      "RDONLY",                               // nothing but the access word
      "RW abc SPARSE \"x.vmdk\"",             // size not a number
      "RW -5 FLAT \"x.vmdk\" 0",              // negative size
      "RW 12x FLAT \"x.vmdk\" 0",             // trailing junk
      "RW 99999999999999999999 FLAT \"x\" 0",  // past int64
      "RW 100 FLAT \"x.vmdk\" zz",            // offset not a number
      "RW 100 FLAT \"\" 0",                   // empty file name
      "RW 18014398509481983 FLAT \"x\" 100",  // offset + size past the largest disk
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    TVmdkDescriptor d;
    std::string error;
    EXPECT_FALSE(ParseVmdkDescriptor(descriptorText({line}), d, error));
    EXPECT_NE(error.find("malformed extent line"), std::string::npos) << error;
  }
}

// --- disks made by qemu-img ---------------------------------------------------------

TEST_F(VmdkFixtures, EverySubformatReadsLikeTheRawImage) {
  const std::string expected = md5sumOf(file("fs.img"));
  for (const char* sub : {"monolithicSparse", "monolithicFlat", "twoGbMaxExtentSparse", "twoGbMaxExtentFlat"}) {
    SCOPED_TRACE(sub);
    TVmdkDisk disk(file(std::string(sub) + ".vmdk"));
    ASSERT_EQ(disk.getRefusal(), "");
    EXPECT_EQ(disk.getDescriptor().createType, sub);
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_EQ(disk.getSize(), kFsBytes);
    EXPECT_EQ(disk.getLockCount(), 1u);
    const std::vector<uint8_t> all = readThroughCache(disk);
    writeFile(file(std::string(sub) + ".back"), all);
    EXPECT_EQ(md5sumOf(file(std::string(sub) + ".back")), expected);
    // The cache missed hundreds of times; each extent file was opened once.
    EXPECT_EQ(disk.getExtentOpenCount(), static_cast<int64_t>(disk.getDescriptor().extents.size()));
    disk.close();
    EXPECT_EQ(disk.getOpenExtentFiles(), 0u);
  }
}

// Disks as the user opens them, through the disk list: every subformat, a
// child, a monolithic sparse file copied under another name (its embedded
// descriptor still names the old one, which qemu ignores too), extent and
// parent names with blanks, in subfolders and up through "..". Each reads as
// qemu-img converts it to raw, and none leaves a warning in the log (qemu-img
// writes ddb keys this reader has no use for).
TEST_F(VmdkFixtures, DisksOpenedFromTheListReadAsQemuConvertsThem) {
  const struct {
    const char* vmdk;
    const char* raw;
  } rows[] = {
      {"monolithicSparse.vmdk", "fs.img"},
      {"monolithicFlat.vmdk", "fs.img"},
      {"twoGbMaxExtentSparse.vmdk", "fs.img"},
      {"twoGbMaxExtentFlat.vmdk", "fs.img"},
      {"child.vmdk", "child.raw"},
      {"moved/renamed copy.vmdk", "moved/renamed copy.raw"},
      {"spaced/my disk.vmdk", "spaced/my disk.raw"},
      {"nested/relative.vmdk", "nested/relative.raw"},
      {"kids/deeper/kid.vmdk", "kids/deeper/kid.raw"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.vmdk);
    LogCapture log;
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(file(row.vmdk), true, true);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> expected = readFile(file(row.raw));
    ASSERT_EQ(disk->getSize(), static_cast<int64_t>(expected.size()));
    EXPECT_TRUE(readThroughCache(*disk) == expected);
    EXPECT_EQ(disk->getErrorCounter(), 0);
    manager.removeAllDisks();
    for (const auto& [level, line] : log.lines())
      EXPECT_TRUE(level != TLogLevel::ERROR && level != TLogLevel::WARNING) << line;
  }
}

TEST_F(VmdkFixtures, IdentityNameAndFlags) {
  TVmdkDisk disk(file("monolithicSparse.vmdk"));
  EXPECT_EQ(disk.getID(), "VMDKDisk_monolithicSparse.vmdk");
  EXPECT_EQ(disk.getName(), "VMDK file (monolithicSparse.vmdk)");
  EXPECT_EQ(disk.getFlags() & (dfVMDK | dfisWhole), dfVMDK | dfisWhole);
  EXPECT_EQ(disk.getDiskType(), TDiskType::Unknown);
  disk.close();
}

TEST_F(VmdkFixtures, ChildShowsItsWritesOverTheBase) {
  TVmdkDisk disk(file("child.vmdk"));
  ASSERT_EQ(disk.getRefusal(), "");
  ASSERT_NE(disk.getParent(), nullptr);
  EXPECT_EQ(disk.getParent()->getFileName(), file("base.vmdk"));
  const std::vector<uint8_t> all = readThroughCache(disk);
  // qemu-img's own reading of the child is the oracle.
  EXPECT_TRUE(all == readFile(file("child.raw")));
  const size_t at = 1024 * 1024;
  const size_t len = 64 * 1024;
  EXPECT_TRUE(AllBytesEqual(all.data() + at, len, 0xAB));
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + at, fs_.begin()));
  EXPECT_TRUE(std::equal(all.begin() + at + len, all.end(), fs_.begin() + at + len));
  // The parent is held open while the child is, and let go with it.
  EXPECT_EQ(disk.getParent()->getLockCount(), 1u);
  disk.close();
  EXPECT_EQ(disk.getParent()->getLockCount(), 0u);
  ASSERT_TRUE(disk.open(false));
  std::vector<uint8_t> block(512);
  ASSERT_TRUE(disk.readBlocks(0, 1, block.data()));
  EXPECT_TRUE(std::equal(block.begin(), block.end(), fs_.begin()));
  disk.close();
}

TEST_F(VmdkFixtures, StreamOptimizedIsRefused) {
  LogCapture log;
  TVmdkDisk disk(file("streamOptimized.vmdk"));
  EXPECT_TRUE(log.contains("createType not supported: streamOptimized"));
  EXPECT_NE(disk.getRefusal(), "");
  EXPECT_EQ(disk.getBlockCount(), 0);
  EXPECT_EQ(disk.getLockCount(), 0u);
  EXPECT_FALSE(disk.open(false));
}

TEST_F(VmdkFixtures, UnallocatedGrainsReadAsZeros) {
  TVmdkDisk disk(file("empty.vmdk"));
  ASSERT_EQ(disk.getRefusal(), "");
  ASSERT_EQ(disk.getSize(), kFsBytes);
  std::vector<uint8_t> buf(256 * 512, 0xCC);
  ASSERT_TRUE(disk.readBlocks(1000, 256, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
  disk.close();
}

TEST_F(VmdkFixtures, ReadsOutsideTheDiskFail) {
  LogCapture log;
  ProbeVmdk disk(file("monolithicSparse.vmdk"));
  const int64_t n = disk.getBlockCount();
  std::vector<uint8_t> buf(4 * 512, 0xCC);
  EXPECT_FALSE(disk.readBlocks(n - 1, 2, buf.data()));
  EXPECT_TRUE(disk.readBlocks(n - 1, 1, buf.data()));
  // The device hook itself: the part outside the disk is zeros, never stale bytes.
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_FALSE(disk.hookRead(n - 2, 4, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1024, fs_.end() - 1024));
  EXPECT_TRUE(AllBytesEqual(buf.data() + 1024, 1024, 0));
  EXPECT_TRUE(log.contains(Format("sector out of range: %d", n)));
  disk.close();
}

TEST_F(VmdkFixtures, UnreadableExtentsFailWithZeros) {
  // A flat extent cut to half its size.
  ASSERT_EQ(::truncate(file("monolithicFlat-flat.vmdk").c_str(), kFsBytes / 2), 0);
  ProbeVmdk flat(file("monolithicFlat.vmdk"));
  ASSERT_EQ(flat.getRefusal(), "");
  std::vector<uint8_t> buf(64 * 512, 0xCC);
  EXPECT_FALSE(flat.hookRead(kFsBytes / 512 - 64, 64, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_FALSE(flat.readBlocks(kFsBytes / 512 - 64, 64, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
  EXPECT_TRUE(flat.readBlocks(0, 64, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), fs_.begin()));
  flat.close();

  // A sparse extent whose first grain table points past the end of its file.
  const std::string bad = copyOf("monolithicSparse.vmdk", "badtable.vmdk");
  const std::vector<uint8_t> head = readFile(bad);
  uint64_t gd = 0;
  for (int i = 7; i >= 0; --i) gd = gd << 8 | head[static_cast<size_t>(56 + i)];
  patchFile(bad, static_cast<int64_t>(gd) * 512, le32(0x7FFFFFF0));
  // Its descriptor names the original file: point it at the copy.
  std::vector<uint8_t> bytes = readFile(bad);
  std::string text(bytes.begin(), bytes.end());
  const size_t name = text.find("\"monolithicSparse.vmdk\"");
  ASSERT_NE(name, std::string::npos);
  patchFile(bad, static_cast<int64_t>(name), std::vector<uint8_t>({'"', 'b', 'a', 'd', 't', 'a', 'b', 'l', 'e', '.',
                                                                    'v', 'm', 'd', 'k', '"', ' ', ' ', ' ', ' ', ' ',
                                                                    ' ', ' ', ' '}));
  LogCapture log;
  ProbeVmdk sparse(bad);
  ASSERT_EQ(sparse.getRefusal(), "");
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_FALSE(sparse.hookRead(0, 64, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
  EXPECT_TRUE(log.contains("cannot be read"));
  sparse.close();
}

TEST_F(VmdkFixtures, WritingIsRefusedAndChangesNothing) {
  const std::string before = md5sumOf(file("monolithicSparse.vmdk"));
  TVmdkDisk disk(file("monolithicSparse.vmdk"));
  std::vector<uint8_t> buf(512, 0x55);
  EXPECT_FALSE(disk.writeBlocks(0, 1, buf.data()));
  EXPECT_FALSE(disk.isOpenWritable());
  // The failed upgrade leaves the read-only open in place.
  EXPECT_EQ(disk.getLockCount(), 1u);
  ASSERT_TRUE(disk.readBlocks(0, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), fs_.begin()));
  disk.close();
  EXPECT_EQ(md5sumOf(file("monolithicSparse.vmdk")), before);
}

TEST_F(VmdkFixtures, ExtentsOfBothKindsJoinEndToEnd) {
  // A sparse extent then a flat one, in a descriptor with CR line ends; the
  // flat extent's file name has no folder and is found beside the descriptor.
  writeText(file("joined.vmdk"),
            descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\"",
                            "RW 16384 FLAT \"monolithicFlat-flat.vmdk\" 0"},
                           "", "twoGbMaxExtentSparse", "\r"));
  TVmdkDisk disk(file("joined.vmdk"));
  ASSERT_EQ(disk.getRefusal(), "");
  ASSERT_EQ(disk.getSize(), 2 * kFsBytes);
  const std::vector<uint8_t> all = readThroughCache(disk);
  EXPECT_TRUE(std::equal(all.begin(), all.begin() + kFsBytes, fs_.begin()));
  EXPECT_TRUE(std::equal(all.begin() + kFsBytes, all.end(), fs_.begin()));
  // One request across the seam.
  std::vector<uint8_t> seam(8 * 512);
  ASSERT_TRUE(disk.readBlocks(kFsBytes / 512 - 4, 8, seam.data()));
  EXPECT_TRUE(std::equal(seam.begin(), seam.begin() + 2048, fs_.end() - 2048));
  EXPECT_TRUE(std::equal(seam.begin() + 2048, seam.end(), fs_.begin()));
  disk.close();
}

TEST_F(VmdkFixtures, ManyExtentFilesAreHeldOpenOnlyInPart) {
  // 100 flat extents of 8 sectors, each its own file.
  std::vector<std::string> lines;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> bytes = patternBytes(8, 512);
    for (auto& b : bytes) b = static_cast<uint8_t>(b ^ i);
    writeFile(file(Format("part%d.img", i)), bytes);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    lines.push_back(Format("RW 8 FLAT \"part%d.img\" 0", i));
  }
  writeText(file("many.vmdk"), descriptorText(lines, "", "twoGbMaxExtentFlat"));
  TVmdkDisk disk(file("many.vmdk"));
  ASSERT_EQ(disk.getRefusal(), "");
  EXPECT_LE(disk.getOpenExtentFiles(), TVmdkDisk::kMaxOpenExtents);
  std::vector<uint8_t> all(expected.size());
  ASSERT_TRUE(disk.readBlocks(0, 800, all.data()));
  EXPECT_TRUE(all == expected);
  EXPECT_LE(disk.getOpenExtentFiles(), TVmdkDisk::kMaxOpenExtents);
  disk.close();
}

TEST_F(VmdkFixtures, ParentChainsWorkUpToTheirDepthCap) {
  // d0 -> d1 -> ... -> base.vmdk, each an empty sparse extent over its parent.
  auto chain = [&](int length, const std::string& prefix) {
    for (int i = 0; i < length; ++i) {
      const std::string parent = i + 1 < length ? Format("%s%d.vmdk", prefix, i + 1) : "base.vmdk";
      copyOf("empty.vmdk", Format("%s%d-s001.vmdk", prefix, i));
      writeText(file(Format("%s%d.vmdk", prefix, i)),
                descriptorText({Format("RW 16384 SPARSE \"%s%d-s001.vmdk\"", prefix, i)}, parent));
    }
    return file(prefix + "0.vmdk");
  };
  {
    TVmdkDisk disk(chain(5, "ok"));
    ASSERT_EQ(disk.getRefusal(), "");
    EXPECT_TRUE(readThroughCache(disk) == fs_);
    disk.close();
  }
  expectRefused(chain(TVmdkDisk::kMaxParentDepth + 5, "deep"), "deeper than");
}

TEST_F(VmdkFixtures, BadInputIsRefusedWithAClearMessage) {
  // The sparse extent file of twoGbMaxExtentSparse, damaged in its header.
  auto damagedExtent = [&](const std::string& tag, int64_t offset, const std::vector<uint8_t>& bytes) {
    const std::string extent = copyOf("twoGbMaxExtentSparse-s001.vmdk", tag + "-s001.vmdk");
    patchFile(extent, offset, bytes);
    writeText(file(tag + ".vmdk"), descriptorText({"RW 16384 SPARSE \"" + tag + "-s001.vmdk\""}));
    return file(tag + ".vmdk");
  };
  expectRefused(damagedExtent("grain0", 20, le64(0)), "grain size 0");
  expectRefused(damagedExtent("grain3", 20, le64(3)), "grain size 3");
  expectRefused(damagedExtent("grain4096", 20, le64(4096)), "grain size 4096");
  expectRefused(damagedExtent("grainhuge", 20, le64(uint64_t{1} << 40)), "is not a power of two");
  expectRefused(damagedExtent("gte0", 44, le32(0)), "0 grain-table entries");
  expectRefused(damagedExtent("gtehuge", 44, le32(0x40000000)), "grain-table entries");
  expectRefused(damagedExtent("gdfar", 56, le64(uint64_t{1} << 50)), "grain directory at sector");
  expectRefused(damagedExtent("compressed", 8, le32(3 | 1u << 16)), "compressed grains");
  expectRefused(damagedExtent("nomagic", 0, le32(0)), "magic number KDMV missing");
  // An extent bigger than the capacity its file was made for.
  writeText(file("toolong.vmdk"), descriptorText({"RW 99999 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}));
  expectRefused(file("toolong.vmdk"), "larger than the file's capacity");

  // An embedded descriptor size far past 1 MiB.
  const std::string hugeDesc = copyOf("monolithicSparse.vmdk", "hugedesc.vmdk");
  patchFile(hugeDesc, 36, le64(uint64_t{1} << 40));
  expectRefused(hugeDesc, "embedded descriptor of");
  const std::string farDesc = copyOf("monolithicSparse.vmdk", "fardesc.vmdk");
  patchFile(farDesc, 28, le64(uint64_t{1} << 40));
  expectRefused(farDesc, "lies outside the file");
  // A text descriptor of more than 1 MiB.
  writeText(file("bigtext.vmdk"), descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}) +
                                      std::string(TVmdkDisk::kMaxDescriptorSize, '#'));
  expectRefused(file("bigtext.vmdk"), "larger than 1048576 bytes");
  writeFile(file("junk.vmdk"), patternBytes(4, 512));
  expectRefused(file("junk.vmdk"), "not a text descriptor");
  writeFile(file("emptyfile.vmdk"), {});
  expectRefused(file("emptyfile.vmdk"), "not a text descriptor");

  // Malformed extent line in a real descriptor file.
  writeText(file("malformed.vmdk"), descriptorText({"RW 16x384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}));
  expectRefused(file("malformed.vmdk"), "malformed extent line");
  writeText(file("noextents.vmdk"), descriptorText({}));
  expectRefused(file("noextents.vmdk"), "lists no extents");

  // Missing files: the disk, an extent, a parent.
  expectRefused(file("nothere.vmdk"), "VMDK file not found");
  ASSERT_EQ(::unlink(file("monolithicFlat-flat.vmdk").c_str()), 0);
  expectRefused(file("monolithicFlat.vmdk"), "extent file not found");
  writeText(file("orphan.vmdk"),
            descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}, "gone.vmdk"));
  expectRefused(file("orphan.vmdk"), "parent " + file("gone.vmdk") + " refused");

  // Parent chains that loop: the file itself, and two files naming each other.
  writeText(file("self.vmdk"),
            descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}, "self.vmdk"));
  expectRefused(file("self.vmdk"), "loops back to");
  writeText(file("selfdot.vmdk"),
            descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}, "./selfdot.vmdk"));
  expectRefused(file("selfdot.vmdk"), "loops back to");
  writeText(file("ping.vmdk"), descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}, "pong.vmdk"));
  writeText(file("pong.vmdk"), descriptorText({"RW 16384 SPARSE \"twoGbMaxExtentSparse-s001.vmdk\""}, "ping.vmdk"));
  expectRefused(file("ping.vmdk"), "loops back to");
}

TEST_F(VmdkFixtures, DumpShowsTheSparseHeaderAndTables) {
  LogCapture log;
  TVmdkDisk disk(file("child.vmdk"));
  EXPECT_TRUE(log.contains("TVmdkDisk > parsing extent: " + file("child.vmdk") + " ..."));
  EXPECT_TRUE(log.contains("parsing parents: " + file("base.vmdk") + " ..."));
  EXPECT_TRUE(log.contains("---SparseExtentHeader---"));
  EXPECT_TRUE(log.contains("grainSize            128"));
  EXPECT_TRUE(log.contains("GDE 0="));
  EXPECT_TRUE(log.contains("       GTE 0="));
  EXPECT_TRUE(log.contains("createType           monolithicSparse"));
  EXPECT_TRUE(log.contains("----------------------------VMDK " + file("base.vmdk")));
  disk.close();
}
