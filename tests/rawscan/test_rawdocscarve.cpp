// The raw scan over an image of compound documents, RTF and archives made by
// real tools (libgsf, wixl, enscript, gzip, ar, dpkg-deb, rpmbuild, jlha):
// every file is found under its type folder, and each file whose end its
// analyser works out saves byte-identical; gzip files end where the next
// file starts.
#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using rawtest::RawScan;

const std::string& docsFixtures() { return rawtest::fixturesOf("docs_fixtures.sh", "rawdocs"); }

TEST(RawDocsCarve, EveryFileIsFoundWithItsTypeAndEnd) {
  const std::string dir = docsFixtures();
  ASSERT_FALSE(dir.empty());
  rawtest::expectImageCarvedAsManifest(dir, "docs.img", "docs.manifest", 30u);
}

// What the fixtures are made to show: the real tools wrote the structures the
// mended rules are about, so the scan above covers them.
TEST(RawDocsCarve, TheToolsWroteTheStructuresUnderTest) {
  const std::string dir = docsFixtures();
  ASSERT_FALSE(dir.empty());
  const auto bytes = [&](const std::string& name) {
    const std::string s = rawtest::readBytes(dir + "/sources/" + name);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  const auto large = bytes("large.doc");
  ASSERT_GE(large.size(), 512u);
  EXPECT_GT(Get32(large.data() + 44), 109u) << "FAT sectors past the header's table";
  const auto v4 = bytes("sectors4k.xls");
  ASSERT_GE(v4.size(), 512u);
  EXPECT_EQ(Get16(v4.data() + 30), 12) << "4096-byte sectors";
  const auto rpm = bytes("fixture.rpm");
  ASSERT_GE(rpm.size(), 112u);
  const uint32_t entries = GetBe32(rpm.data() + 96 + 8);
  const uint32_t data = GetBe32(rpm.data() + 96 + 12);
  EXPECT_NE((96 + 16 + 16 * entries + data) % 8, 0u) << "the header section needs the alignment";
  const auto level0 = bytes("level0.lzh");
  ASSERT_GE(level0.size(), 22u);
  EXPECT_EQ(level0[20], 0);
  EXPECT_NE(level0[1], 0) << "the checksum byte is not part of the header length";
  const std::string rtf = rawtest::readBytes(dir + "/sources/note.rtf");
  EXPECT_NE(rtf.find("\\}"), std::string::npos) << "escaped braces";
}

}  // namespace
}  // namespace vantrel
