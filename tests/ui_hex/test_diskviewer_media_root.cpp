// The hex disk viewer on read-only loop devices: a drive of 4 KiB sectors
// and a drive with unreadable sectors (through badsectors_fuse.py). Bytes
// against xxd, hits against grep, saved selections against the backing file.
#include "disk/windisk.h"
#include "platform/blockdevices.h"
#include "tests/ui_hex/mediatestsupport.h"

namespace vantrel {
namespace {

using namespace mediatest;

// A backing file of 8 MiB whose bytes follow from their offsets, with marks.
std::string patternedBacking(const std::string& file, const std::vector<std::pair<int64_t, std::string>>& marks) {
  std::string bytes(8 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(hextest::patternByte(static_cast<int64_t>(i)));
  for (const auto& [at, text] : marks) bytes.replace(static_cast<size_t>(at), text.size(), text);
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::unique_ptr<TWinDisk> deviceDisk(const vantrel::testing::LoopDevice& loop) {
  TBlockDeviceInfo info;
  if (loop.path().empty() || !QueryBlockDevice(loop.name(), info)) return nullptr;
  return std::make_unique<TWinDisk>(info);
}

TEST_F(DiskViewerMediaTest, DriveOfFourKibibyteSectors) {
  REQUIRE_ROOT();
  const std::string image = root + "/tmp/4k.img";
  const std::vector<std::pair<int64_t, std::string>> marks = {
      {3 * 4096 + 100, "QuadMark"}, {7 * 4096 + 100, "quadmark"}, {9 * 4096 - 3, "QUADMARK"}, {600, "QuadMark"}};
  const std::string bytes = patternedBacking(image, marks);
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
  std::unique_ptr<TWinDisk> disk = deviceDisk(loop);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getBlockSize(), 4096u);
  open(disk.get());
  EXPECT_EQ(grid->BlockSize(), 4096);

  // The cursor's block and place inside it count in 4 KiB blocks.
  viewer->SpinEditCursorOfs->setValue(3 * 4096 + 100);
  EXPECT_EQ(viewer->SpinEditCursorBlk->Value(), 3);
  EXPECT_EQ(viewer->LabelBlkOfsVal->text(), "100");
  EXPECT_EQ(gridHex(grid, 256), xxdHex(image, grid->TopOffset(), 256));
  viewer->SpinEditCursorBlk->setValue(5);
  EXPECT_EQ(grid->SelStart(), 5 * 4096);

  // Hits against grep; only at place 100 of a block; a place beyond 511 is
  // one of these blocks' own.
  const std::string piece = root + "/tmp/piece.bin";
  EXPECT_EQ(searchFrom(0, "quadmark", false, true), grepHits(image, 0, 8 << 20, "(?i)quadmark", piece));
  search->CheckBoxSearchAtBlkOfs->setChecked(true);
  search->SpinEditBlkOfs->setValue(100);
  EXPECT_EQ(searchFrom(0, "quadmark", false, true), (std::vector<int64_t>{3 * 4096 + 100, 7 * 4096 + 100}));
  search->SpinEditBlkOfs->setValue(4093);
  EXPECT_EQ(search->SpinEditBlkOfs->value(), 4093);
  EXPECT_EQ(searchFrom(0, "quadmark", false, true), std::vector<int64_t>{9 * 4096 - 3});
  search->SpinEditBlkOfs->setValue(5000);
  EXPECT_EQ(search->SpinEditBlkOfs->value(), 4095);
  search->CheckBoxSearchAtBlkOfs->setChecked(false);

  // Saved selections that start and end inside blocks, in both directions.
  struct Case {
    int64_t start, end;
  };
  for (const Case& c : {Case{4096 + 7, 3 * 1048576 + 5}, Case{2 * 1048576 + 4095, 100}, Case{4095, 4095}}) {
    grid->setSelStart(c.start);
    grid->setSelEnd(c.end);
    TMemoryStream out;
    EXPECT_TRUE(viewer->SaveSelToStream(out)) << c.start;
    const int64_t lo = std::min(c.start, c.end);
    EXPECT_EQ(out.text(), bytes.substr(static_cast<size_t>(lo), static_cast<size_t>(std::abs(c.end - c.start) + 1)))
        << c.start;
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  viewer.reset();
}

// Two unreadable sectors: one the search and a save meet first, one the
// window meets first.
TEST_F(DiskViewerMediaTest, DriveWithUnreadableSectors) {
  REQUIRE_ROOT();
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse";
  const std::string backing = root + "/tmp/backing.img";
  constexpr int64_t kBad = 5000, kBadSeen = 12000;
  const std::vector<std::pair<int64_t, std::string>> marks = {
      {kBad * 512 - 600, "BadMark"}, {kBad * 512 + 700, "BadMark"}, {6 << 20, "BadMark"}};
  const std::string bytes = patternedBacking(backing, marks);
  const std::string mountPoint = root + "/tmp/fuse";
  std::filesystem::create_directories(mountPoint);
  ASSERT_EQ(vantrel::testing::runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/badsectors_fuse.py", backing,
                                          mountPoint,
                                          Format("%d-%d,%d-%d", kBad, kBad, kBadSeen, kBadSeen)}),
            0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", point}); }
  } unmount{mountPoint};
  {
    vantrel::testing::LoopDevice loop(mountPoint + "/disk.img", vantrel::testing::LoopDevice::Kind::ReadOnly);
    std::unique_ptr<TWinDisk> disk = deviceDisk(loop);
    ASSERT_NE(disk, nullptr);
    open(disk.get());
    // Rows beside a bad sector the window meets first show their bytes.
    for (const int64_t at : {kBadSeen * 512 - 1024, kBadSeen * 512 + 512}) {
      grid->gotoOffset(at);
      EXPECT_EQ(gridHex(grid, 256), xxdHex(backing, grid->TopOffset(), 256)) << at;
    }
    // A window whose read fails shows the unread mark "23", never bytes the
    // disk does not hold.
    grid->gotoOffset(kBadSeen * 512 + 256);
    std::string unread;
    for (int i = 0; i < 256; ++i) unread += "23";
    EXPECT_EQ(gridHex(grid, 256), unread);
    EXPECT_EQ(grid->cellText(1, 19), "#");
    // The search runs past the bad sector and finds the marks on both sides
    // (the sector itself reads as zeros, as the disk skips it).
    const std::string piece = root + "/tmp/piece.bin";
    const std::vector<int64_t> hits = grepHits(backing, 0, 8 << 20, "BadMark", piece);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(searchFrom(0, "BadMark", false, false), hits);
    EXPECT_EQ(search->searchState(), 2);
    // A selection across it saves with zeros in its place.
    grid->setSelStart(kBad * 512 - 1000);
    grid->setSelEnd(kBad * 512 + 1000);
    TMemoryStream out;
    EXPECT_TRUE(viewer->SaveSelToStream(out));
    std::string expected = bytes.substr(kBad * 512 - 1000, 2001);
    expected.replace(1000, 512, std::string(512, '\0'));
    EXPECT_EQ(out.text(), expected);

    viewer.reset();
  }
}

}  // namespace
}  // namespace vantrel
