// The data runs an item answers for a save's kernel copy (getDataRun)
// checked against its own reads: every run must hold, in the image file, the
// very bytes readFileAt gives for that range of the file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/volumes.h"

namespace vantrel::testing {

struct TDataRunsSeen {
  int64_t bytes = 0;  // of the file, in runs
  int64_t runs = 0;
};

// Walks the file by its runs (in steps of 512 bytes, the smallest cluster,
// where it has none) and checks
// each one; what the runs covered.
inline TDataRunsSeen checkDataRuns(TVolumeItem& item) {
  TDataRunsSeen seen;
  const int64_t size = item.getSize();
  for (int64_t offset = 0; offset < size;) {
    int fd = -1;
    int64_t at = 0, length = 0;
    if (!item.getDataRun(offset, fd, at, length)) {
      offset += 512;
      continue;
    }
    EXPECT_GT(length, 0) << item.getName() << " at " << offset;
    EXPECT_LE(length, size - offset) << item.getName() << " at " << offset;
    if (length <= 0 || length > size - offset) break;
    std::string inRun(static_cast<size_t>(length), '\0');
    std::string read(static_cast<size_t>(length), '\1');
    EXPECT_EQ(::pread(fd, inRun.data(), inRun.size(), at), length) << item.getName() << " at " << offset;
    for (int64_t done = 0; done < length;) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(length - done, 1 << 20));
      const int32_t got = item.readFileAt(read.data() + done, n, offset + done);
      if (got <= 0) break;
      done += got;
    }
    EXPECT_TRUE(inRun == read) << item.getName() << ": the run at " << offset << " (" << length
                               << " bytes) is not what readFileAt gives";
    seen.bytes += length;
    ++seen.runs;
    offset += length;
  }
  return seen;
}

}  // namespace vantrel::testing
