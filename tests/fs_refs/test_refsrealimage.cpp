// The reader on real ReFS volumes, when there are any: no tool on Linux
// writes ReFS, so the other tests read only our own writer's images. Put
// raw images of early ReFS 1.x volumes (*.img) into tests/data/refs/ or
// name a folder in VANTREL_REFS_TEST_DATA; without one the test skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/common/logcapture.h"
#include "tests/fs_refs/refstestutil.h"

namespace vantrel {
namespace {

using namespace refstest;

std::vector<std::filesystem::path> realImages() {
  const char* env = std::getenv("VANTREL_REFS_TEST_DATA");
  const std::filesystem::path folder = env && *env ? env : std::string(VANTREL_SOURCE_DIR) + "/tests/data/refs";
  std::vector<std::filesystem::path> images;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".img") images.push_back(entry.path());
  return images;
}

TEST(ReFSRealImage, MountsWalksAndReadsEveryFile) {
  const auto images = realImages();
  if (images.empty())
    GTEST_SKIP() << "no real ReFS image: put *.img files into tests/data/refs/ or name a folder in "
                    "VANTREL_REFS_TEST_DATA (only our own writer's images were read)";
  for (const auto& path : images) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    vantrel::testing::LogCapture log;
    MountedImage m = openImage(std::move(bytes));
    ASSERT_TRUE(m.volume->mount(true, false)) << path;
    std::map<std::string, TVolumeItem*> all;
    collect(m.volume->RootItem(), "", all);
    EXPECT_FALSE(all.empty()) << path;
    for (auto& [p, item] : all)
      if (!item->isContainer()) { EXPECT_EQ(static_cast<int64_t>(readAll(item).size()), item->getFileSize()) << p; }
    for (const auto& [level, text] : log.lines())
      EXPECT_FALSE(level == TLogLevel::ERROR && text.find("ReFS") != std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantrel
