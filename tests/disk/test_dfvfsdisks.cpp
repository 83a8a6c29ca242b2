// Partition tables and virtual disks nobody in this project made: the test
// images of dfvfs and plaso (tests/disk/data/dfvfs, tests/disk/data/plaso),
// written with parted, fdisk, qemu-img and Windows. Opened as the program
// opens an image file, each lists the partitions The Sleuth Kit's mmls lists,
// in its order, each holding the image's bytes at its place, without an
// ERROR or WARNING line; the VMDK disks read as `qemu-img convert -O raw`
// gives them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "imagetestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

struct Part {
  int64_t first;
  int64_t blocks;
  std::string name;
  bool operator==(const Part& o) const { return first == o.first && blocks == o.blocks && name == o.name; }
};
void PrintTo(const Part& p, std::ostream* os) { *os << "{" << p.first << ", " << p.blocks << ", " << p.name << "}"; }

struct DiskCase {
  const char* image;    // below tests/disk/data
  bool detectVMDK;      // the file is opened as VMDK by its name
  TDiskFlags table;     // the kind of table the disk is listed with (0: none)
  std::vector<std::string> names;  // the partitions' names, in mmls's order
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.image; }

std::string unpack(const TempDir& dir, const std::string& image) {
  const std::string name = image.substr(image.rfind('/') + 1);
  const std::string path = dir.file(name.substr(0, name.size() - 3));
  std::string output;
  EXPECT_EQ(runProgram({"sh", "-c",
                        "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/disk/data/" + image + "' > '" +
                            path + "'"},
                       output),
            0)
      << output;
  return path;
}

// The partitions of mmls (slots "000" or "000:001"; the tables and the
// extended container are "Meta"), each with its start and length; none on
// a disk without a table.
std::vector<std::pair<int64_t, int64_t>> mmlsPartitions(const std::string& image) {
  std::string out;
  std::string err;
  // On a disk without a table mmls prints nothing and fails.
  if (runProgramTo({"mmls", image}, out, &err) != 0) {
    EXPECT_EQ(out, "");
    return {};
  }
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string index, slot;
    int64_t start = 0, end = 0, length = 0;
    if (!(f >> index >> slot >> start >> end >> length)) continue;
    if (slot == "Meta" || slot.find_first_not_of("0123456789:") != std::string::npos) continue;
    parts.emplace_back(start, length);
  }
  return parts;
}

std::string bytesAt(const std::vector<uint8_t>& image, int64_t first, int64_t blocks) {
  const size_t from = static_cast<size_t>(first * 512);
  const size_t to = std::min(image.size(), static_cast<size_t>((first + blocks) * 512));
  return from < to ? std::string(image.begin() + static_cast<std::ptrdiff_t>(from),
                                 image.begin() + static_cast<std::ptrdiff_t>(to))
                   : std::string();
}

std::string readAll(TDisk* disk) {
  std::string bytes(static_cast<size_t>(disk->getBlockCount() * 512), '\0');
  EXPECT_TRUE(disk->readBlocks(0, disk->getBlockCount(), bytes.data()));
  return bytes;
}

class DfvfsDisks : public ::testing::TestWithParam<DiskCase> {};

}  // namespace

TEST_P(DfvfsDisks, PartitionsAsMmlsListsThemWithTheirBytesAndNoWarning) {
  const DiskCase& c = GetParam();
  TempDir dir;
  const std::string image = unpack(dir, c.image);
  // qemu-img's raw view of the disk: the file itself unless it is a VMDK.
  std::string raw = image;
  if (c.detectVMDK) {
    raw = dir.file("converted.raw");
    std::string output;
    ASSERT_EQ(runProgram({"qemu-img", "convert", "-O", "raw", image, raw}, output), 0) << output;
  }
  const std::vector<uint8_t> bytes = readFile(raw);
  const auto oracle = mmlsPartitions(raw);
  ASSERT_EQ(oracle.size(), c.names.size());

  LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, c.detectVMDK);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->getFlags() & (dfMBR | dfGUID), c.table);
  EXPECT_TRUE(readAll(disk) == bytesAt(bytes, 0, disk->getBlockCount())) << "the disk's bytes";
  EXPECT_GE(disk->getBlockCount() * 512, static_cast<int64_t>(bytes.size()));
  std::vector<Part> ours, expected;
  for (size_t i = 0; i < oracle.size(); ++i) expected.push_back({oracle[i].first, oracle[i].second, c.names[i]});
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    ours.push_back({p->firstBlock, p->lastBlock - p->firstBlock + 1, p->getName()});
    EXPECT_TRUE(readAll(p) == bytesAt(bytes, p->firstBlock, p->getBlockCount())) << p->getName();
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Images, DfvfsDisks,
    ::testing::Values(
        // GPT by parted: in order, and with the second entry left empty.
        DiskCase{"dfvfs/gpt.raw.xz", false, dfGUID, {"Part00 (Unknown)", "Part01 (Unknown)"}},
        DiskCase{"dfvfs/gpt_non_sequential.raw.xz", false, dfGUID, {"Part00 (Unknown)", "Part01 (Unknown)"}},
        // An MBR without a protective entry beside a GPT header whose table
        // is empty (the kernel, sfdisk and mmls read the MBR).
        DiskCase{"dfvfs/gpt_empty_with_mbr.raw.xz", false, dfMBR, {"Part00 (Linux_Data)"}},
        // MBR with an extended partition holding one logical partition.
        DiskCase{"dfvfs/mbr.raw.xz", false, dfMBR, {"Part00 (Linux_Data)", "Part01 (Linux_Data)"}},
        DiskCase{"plaso/tsk_volume_system.raw.xz", false, dfMBR, {"Part00 (Linux_Data)", "Part01 (Linux_Data)"}},
        // A fixed VHD (the disk and a 512-byte footer) as an image file, and
        // a raw disk named .vmdk opened as a plain image.
        DiskCase{"dfvfs/ntfs-fixed.vhd.xz", false, dfMBR, {"Part00 (NTFS/HPFS/exFAT/ReFS)"}},
        DiskCase{"plaso/multi_partition_image.vmdk.xz",
                 false,
                 dfMBR,
                 {"Part00 (NTFS/HPFS/exFAT/ReFS)", "Part01 (NTFS/HPFS/exFAT/ReFS)"}},
        // Monolithic sparse VMDK files of an ext2 volume and a small disk.
        DiskCase{"dfvfs/ext2.vmdk.xz", true, 0, {}}, DiskCase{"plaso/image.vmdk.xz", true, 0, {}}),
    [](const auto& info) {
      std::string name = info.param.image;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name.substr(0, name.size() - 3);
    });
