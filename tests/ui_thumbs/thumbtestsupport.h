// Helpers of the thumbnail tests: the pictures made by other programs
// (tests/fixtures/thumb_pictures.sh), read into memory streams.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <string>

#include "foundation/stream.h"
#include "tests/common/fixturecache.h"
#include "tests/foundation/testsupport.h"

namespace vantrel::thumbtest {

// The folder of the pictures; "" (and a failed expectation) when they could not be made.
inline std::string pictureFolder() {
  static std::string failure;
  static const std::string folder = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/thumb_pictures.sh", "thumb_pictures", failure);
  EXPECT_FALSE(folder.empty()) << failure;
  return folder;
}

inline void fill(TMemoryStream& stream, const std::string& bytes) {
  stream.clear();
  stream.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.seek(0, TSeekOrigin::soBeginning);
}

// The picture file's bytes in a memory stream.
inline bool loadPicture(const std::string& name, TMemoryStream& stream) {
  const std::string folder = pictureFolder();
  if (folder.empty()) return false;
  const std::string bytes = vantrel::testing::readFile(folder + "/" + name);
  if (bytes.empty()) return false;
  fill(stream, bytes);
  return true;
}

// Whether the colour is near the expected one (lossy formats and scaling blur it).
inline bool near(QColor got, QColor want, int tolerance = 40) {
  return std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
         std::abs(got.blue() - want.blue()) <= tolerance;
}

}  // namespace vantrel::thumbtest
