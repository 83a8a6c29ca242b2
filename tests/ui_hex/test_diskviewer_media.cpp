// The hex disk viewer on a sparse image far beyond 4 GiB and 2 TiB: bytes
// against xxd, hits against grep.
#include "tests/ui_hex/mediatestsupport.h"

namespace vantrel {
namespace {

using namespace mediatest;

TEST_F(DiskViewerMediaTest, SparseImageBeyondTwoTebibytes) {
  const std::string image = root + "/tmp/sparse.img";
  constexpr int64_t kTiB = int64_t{1} << 40;
  const int64_t size = 3 * kTiB + 3 * 512;
  ASSERT_EQ(::truncate((std::ofstream(image), image.c_str()), size), 0);
  struct Mark {
    int64_t at;
    std::string text;
  };
  const std::vector<Mark> marks = {
      {(int64_t{1} << 32) - 4, "SparseMarkA"},       // across 4 GiB
      {2 * kTiB + 510, "sPARSEmarkB"},               // across a sector above 2 TiB
      {size - 524288 - 3, "SparseMarkC"},            // across the search's chunk end
      {size - 11, "SPARSEMARKZ"},                    // ends at the last byte
  };
  for (const Mark& m : marks) poke(image, m.at, m.text);
  TDisk* disk = manager.addImageDisk(image, false, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getSize(), size);
  open(disk);

  for (const Mark& m : marks) {
    SCOPED_TRACE(m.at);
    viewer->SpinEditCursorOfs->setValue(m.at);
    ASSERT_LE(grid->TopOffset(), m.at);
    const int64_t top = grid->TopOffset();
    const int64_t shown = std::min<int64_t>(grid->visibleBytes(), size - top) / 16 * 16;
    EXPECT_EQ(gridHex(grid, shown), xxdHex(image, top, shown));
    EXPECT_EQ(grid->cellText(1, 0).trimmed(), QString::asprintf("%llXh", static_cast<long long>(top)));
    EXPECT_EQ(grid->cellText(1, 1).trimmed(), QString::asprintf("%lldd", static_cast<long long>(top)));
    EXPECT_EQ(viewer->LabelHexOfs->text(), QString::asprintf("0x%llxh", static_cast<long long>(m.at)));
    EXPECT_EQ(viewer->LabelBlkOfsVal->text(), QString::number(m.at % 512));
    EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), m.at / 512);
    EXPECT_EQ(grid->SelStart(), m.at);
  }
  // A block near the end through the block edit, and the end of the view.
  viewer->SpinEditCursorBlk->setValue(size / 512 - 2);
  EXPECT_EQ(grid->SelStart(), size - 1024);
  EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), size - 1024);
  grid->goEnd();
  const int64_t top = grid->TopOffset();
  EXPECT_EQ(top, size - grid->visibleBytes());
  EXPECT_EQ(gridHex(grid, size - top), xxdHex(image, top, size - top));

  // Searches over the image's last 3 MiB against grep, case-insensitive and
  // hex, and a one-byte pattern at the very last byte.
  const int64_t from = size - 3 * 1048576;
  const std::string piece = root + "/tmp/piece.bin";
  const std::vector<int64_t> anyCase = grepHits(image, from, size - from, "(?i)sparsemark", piece);
  const std::vector<int64_t> sameCase = grepHits(image, from, size - from, "SparseMark", piece);
  EXPECT_EQ(anyCase, (std::vector<int64_t>{marks[2].at, marks[3].at}));
  EXPECT_EQ(sameCase, std::vector<int64_t>{marks[2].at});
  EXPECT_EQ(searchFrom(from, "sparsemark", false, true), anyCase);
  EXPECT_EQ(searchFrom(from, "SparseMark", false, false), sameCase);
  EXPECT_EQ(searchFrom(from, "4D 41 52 4B 5A", true, false), std::vector<int64_t>{size - 5});
  EXPECT_EQ(searchFrom(size - 100, "Z", false, false), std::vector<int64_t>{size - 1});
  EXPECT_EQ(searchFrom(size - 100, "z", false, true), std::vector<int64_t>{size - 1});
  EXPECT_EQ(searchFrom(size - 100, "z", false, false), std::vector<int64_t>{});
  // Above 2 TiB: the first hit after the search start, the search stopped there.
  auto found = grid->OnSearchFound;
  grid->OnSearchFound = [&](THexEditor* g, int32_t n, int64_t at) {
    found(g, n, at);
    g->StopSearch = true;
  };
  EXPECT_EQ(searchFrom(2 * kTiB, "SPARSEMARKB", false, true), std::vector<int64_t>{marks[1].at});
  EXPECT_EQ(grid->searchPos(), marks[1].at + 1);
  grid->OnSearchFound = found;
}

// A partition of an image (an MBR table written by sfdisk): offset 0 is the
// partition's first byte, block numbers count from its start, and the view
// ends at the partition's end.
TEST_F(DiskViewerMediaTest, PartitionOfAnImage) {
  const std::string image = root + "/tmp/part.img";
  ASSERT_EQ(::truncate((std::ofstream(image), image.c_str()), 8 << 20), 0);
  std::string out, err;
  ASSERT_EQ(vantrel::testing::runProgramTo({"sh", "-c", "echo 'start=2048, size=8192, type=83' | sfdisk -q " + image}, out,
                                           &err),
            0)
      << err;
  constexpr int64_t kStart = 2048 * 512, kSize = 8192 * 512;
  poke(image, kStart + 700, "PartMark");
  poke(image, kStart + kSize - 8, "PartEnd!");
  poke(image, kStart + kSize, "PastPart");
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 1);
  TDisk* part = disk->getPartition(0);
  ASSERT_EQ(part->getSize(), kSize);
  open(part);
  viewer->SpinEditCursorOfs->setValue(700);
  EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), 1);
  EXPECT_EQ(gridHex(grid, 256), xxdHex(image, kStart + grid->TopOffset(), 256));
  grid->goEnd();
  const int64_t top = grid->TopOffset();
  EXPECT_EQ(top, kSize - grid->visibleBytes());
  EXPECT_EQ(gridHex(grid, kSize - top), xxdHex(image, kStart + top, kSize - top));
  EXPECT_EQ(searchFrom(0, "partmark", false, true), std::vector<int64_t>{700});
  EXPECT_EQ(searchFrom(0, "PartEnd!", false, false), std::vector<int64_t>{kSize - 8});
  EXPECT_EQ(searchFrom(0, "PastPart", false, false), std::vector<int64_t>{});
  grid->setSelStart(600);
  grid->setSelEnd(kSize - 1);
  TMemoryStream saved;
  EXPECT_TRUE(viewer->SaveSelToStream(saved));
  EXPECT_EQ(saved.text(), vantrel::testing::readFile(image).substr(kStart + 600, kSize - 600));
}

}  // namespace
}  // namespace vantrel
