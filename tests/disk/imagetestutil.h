// Helpers of the image-disk tests: files, md5sum as the independent oracle,
// and the image-creation loop as the image job runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "disk/imagedisk.h"
#include "tests/common/testtools.h"

namespace vantrel::testing {

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline int64_t fileSize(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<int64_t>(f.tellg()) : -1;
}

// The first word md5sum prints for the file.
inline std::string md5sumOf(const std::string& path) {
  std::string out, err;
  if (runProgramTo({"md5sum", path}, out, &err) != 0 || out.size() < 32) return "md5sum failed";
  return out.substr(0, 32);
}

// Runs a script of tests/fixtures with its arguments; a failure carries the
// script's output.
inline ::testing::AssertionResult runFixtureScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  if (runProgram(argv, output) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << script << " failed:\n" << output;
}

// Copies every block of source into a new compressed image, one cluster per
// write, with the running MD5, and closes it: what the image job does.
inline bool writeImageOf(TDisk& source, const std::string& path, TImageCompression compression) {
  if (!source.open(false)) return false;
  TImageDisk image(path, source.getSize(), compression, true);
  if (!image.isFileOpen()) {
    source.close();
    return false;
  }
  image.startMD5();
  const int64_t bs = source.getBlockSize();
  const int64_t perChunk = compression == TImageCompression::RLE ? image.fHdr.ComprClusSize / bs : 2048;
  std::vector<uint8_t> chunk(static_cast<size_t>(perChunk * bs));
  bool ok = true;
  for (int64_t b = 0; ok && b < source.getBlockCount(); b += perChunk) {
    const int64_t n = std::min(perChunk, source.getBlockCount() - b);
    ok = source.readBlocks(b, n, chunk.data()) && image.writeBlocks(b, n, chunk.data());
  }
  image.finishMD5();
  image.close();
  source.close();
  return ok;
}

}  // namespace vantrel::testing
