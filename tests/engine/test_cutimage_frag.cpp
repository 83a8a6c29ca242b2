// Images cut among the pieces of a fragmented file: a piece lies past the
// cut, and a later piece before it again. The save keeps the file under its
// incomplete name, counted among the save's errors, at its full size: every
// piece the cut image holds, those after the missing one too, equal to The
// Sleuth Kit's icat of the uncut image (the uncut save where it does not read
// the format), zeros for the rest. FAT32 (mtools, going on where it last wrote
// and wrapping to the volume's start), HFS Plus (the hand-built volume whose
// file lies backwards, its last extents in the extents overflow file), and
// XFS version 4 and JFS written by the kernel (tests/fixtures/cutfrag.sh),
// bare and in a partition claiming the uncut size. Before,
// the save stopped at the first piece past the cut: the pieces after it were
// lost though the image holds them.
#include "cutfragtestutil.h"

namespace enginetest {
namespace {

class CutImageFrag : public EngineTest {};

TEST_F(CutImageFrag, LaterPiecesBeforeTheCutAreKept) {
  const std::vector<cutfrag::Row> rows = {
      {"FAT32", "fat32", "fat", 0x0C},
      {"HFS+", "hfsplus", "hfs", 0xAF},
      {"XFS", "xfs", "", 0x83},
      {"JFS", "jfs", "", 0x83},
  };
  cutfrag::checkRows(rows, folder);
}

// An HFS Plus volume whose extents overflow file lies past the cut, after
// every file's data (hfsbuild.py tailext): frag.bin's first eight extents,
// kept in its catalog record, lie before the cut, its last four are mapped
// by the overflow file alone. The file is saved as incomplete, counted, with
// the bytes of its first eight extents as icat gives them from the uncut
// image; the other files whole. Before, the read that asked for the file's
// first 1 MiB failed whole at its ninth block, and the file was saved empty.
TEST_F(CutImageFrag, HfsFileWhoseOverflowExtentsLiePastTheCutKeepsItsFirstExtents) {
  registerAllReaders();
  InitItemStatusNames();
  [&] {
    const std::string image = folder + "/tailext.img";
    ASSERT_TRUE(cutfrag::run({"python3", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/hfsbuild.py", "tailext",
                              image}));
    const std::string address = cutfrag::tskAddress(image, "", "hfs", "/frag.bin");
    ASSERT_FALSE(address.empty());
    std::string icat;
    ASSERT_TRUE(cutfrag::run({"icat", "-f", "hfs", image, address}, &icat));
    ASSERT_EQ(icat.size(), 12u * 1024 - 100);
    const cutfrag::Saved whole = cutfrag::saveImage(image, false, folder + "/whole");
    ASSERT_EQ(whole.errors, 0) << whole.log;
    ASSERT_TRUE(whole.files.count("HandBuilt/frag.bin") && whole.files.at("HandBuilt/frag.bin") == icat);
    // After the last file's data (block 122), before the extents overflow file (block 250).
    fs::resize_file(image, 200 * 1024 + 100);
    const cutfrag::Saved part = cutfrag::saveImage(image, false, folder + "/cut");
    EXPECT_EQ(part.files.count("HandBuilt/frag.bin"), 0u);
    ASSERT_EQ(part.files.count("HandBuilt/frag.bin.incomplete"), 1u) << part.log;
    const std::string& got = part.files.at("HandBuilt/frag.bin.incomplete");
    ASSERT_GE(got.size(), 8u * 1024) << "the extents the catalog record holds are lost";
    EXPECT_TRUE(got.compare(0, 8 * 1024, icat, 0, 8 * 1024) == 0);
    EXPECT_LE(got.size(), icat.size());
    for (size_t i = 8 * 1024; i < got.size(); ++i) ASSERT_EQ(got[i], '\0') << "byte " << i;
    EXPECT_GE(part.errors, 1);
    EXPECT_FALSE(part.log.empty());
    for (const auto& [name, bytes] : whole.files) {
      if (name == "HandBuilt/frag.bin") continue;
      EXPECT_TRUE(part.files.count(name) && part.files.at(name) == bytes) << name;
    }
  }();
  ReleaseItemStatusNames();
}

}  // namespace
}  // namespace enginetest
