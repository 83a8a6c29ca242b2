// The pools zfs-fuse wrote (tests/fixtures/make_zfs_pools.sh), unpacked once
// into the build tree, and the file contents the script put into them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/format.h"

namespace vantrel::zfs::testing {

inline std::string zfsDataDir() { return std::string(VANTREL_SOURCE_DIR) + "/tests/zfs/data"; }

// The path of the unpacked member ("mirror-m1", "raidz-r2", ...); "" when xz
// failed.
inline std::string zfsMember(const std::string& name) {
  const std::string dir = std::string(VANTREL_BINARY_DIR) + "/tests/zfs-pools";
  ::mkdir((std::string(VANTREL_BINARY_DIR) + "/tests").c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  const std::string out = dir + "/" + name + ".img";
  // A name in a folder of data ("openzfs/v1-d1") unpacks into the same folder.
  if (name.find('/') != std::string::npos) ::mkdir((dir + "/" + name.substr(0, name.rfind('/'))).c_str(), 0755);
  const std::string in = zfsDataDir() + "/" + name + ".xz";
  const int lock = ::open((out + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  struct stat si {}, so {};
  bool ok = ::stat(out.c_str(), &so) == 0 && ::stat(in.c_str(), &si) == 0 && so.st_mtime >= si.st_mtime;
  if (!ok) {
    // Written sparse: the members are mostly zeros.
    const std::string cmd = "xz -dc '" + in + "' | dd of='" + out +
                            ".tmp' bs=64K iflag=fullblock conv=sparse status=none && mv '" + out + ".tmp' '" + out + "'";
    ok = std::system(cmd.c_str()) == 0;
  }
  if (lock >= 0) ::close(lock);
  return ok ? out : std::string();
}

inline std::vector<uint8_t> readFileRange(const std::string& path, uint64_t offset, size_t length) {
  std::vector<uint8_t> b(length);
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
  if (static_cast<size_t>(f.gcount()) != length) b.clear();
  return b;
}

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The 128 KiB text file of the gzip-6 and lzjb datasets.
inline std::vector<uint8_t> fixtureText() {
  std::string s;
  for (int i = 1; s.size() < 131072; ++i) s += Format("line %d of a compressible file\n", i);
  s.resize(131072);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The 128 KiB file of the zle dataset: 100 bytes of text every 4 KiB.
inline std::vector<uint8_t> fixtureSparse() {
  std::vector<uint8_t> b(131072, 0);
  for (size_t i = 0; i < b.size(); i += 4096) {
    const std::string n = Format("%04d", static_cast<int>(i / 4096));
    for (size_t k = 0; k < 100; ++k) b[i + k] = static_cast<uint8_t>(n[k % 4]);
  }
  return b;
}

// One level-0 block of blocks.txt: "<dataset> <compression> <file> 0 L0
// <vdev>:<offset>:<asize> <lsize>L/<psize>P ...".
struct FixtureBlock {
  std::string dataset, compression, file;
  uint64_t vdev = 0, offset = 0, asize = 0, lsize = 0, psize = 0;
};

inline std::vector<FixtureBlock> fixtureBlocks() {
  std::vector<FixtureBlock> blocks;
  std::istringstream in(readText(zfsDataDir() + "/blocks.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    FixtureBlock b;
    std::string zero, level, dva, sizes;
    l >> b.dataset >> b.compression >> b.file >> zero >> level >> dva >> sizes;
    if (std::sscanf(dva.c_str(), "%lx:%lx:%lx", &b.vdev, &b.offset, &b.asize) != 3) continue;
    if (std::sscanf(sizes.c_str(), "%lxL/%lxP", &b.lsize, &b.psize) != 2) continue;
    blocks.push_back(b);
  }
  return blocks;
}

}  // namespace vantrel::zfs::testing
