// Helpers of the ReFS reader's tests: a volume over builder bytes, its tree by path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/refs/refsvolume.h"
#include "tests/fs_refs/refsbuilder.h"

namespace vantrel::refstest {

struct MountedImage {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TReFSVolume> volume;
};

inline MountedImage openImage(std::vector<uint8_t> bytes) {
  MountedImage m;
  m.disk = std::make_unique<TMemoryDisk>(std::move(bytes));
  m.volume = std::make_unique<TReFSVolume>(m.disk.get(), nullptr);
  return m;
}

inline std::string readAll(TVolumeItem* item) {
  std::string out;
  std::vector<char> buf(7000);
  for (int64_t at = 0; at < item->getFileSize();) {
    const int32_t n = item->readFileAt(buf.data(), static_cast<int32_t>(buf.size()), at);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// A short fingerprint of file data for listings that are compared path for path.
inline std::string digest(const std::string& bytes) {
  return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

inline std::map<std::string, std::string> digests(const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : files) out[path] = digest(bytes);
  return out;
}

// Every item below folder by path ("a/b"), loading folders on the way.
inline void collect(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                    int depth = 0) {
  if (depth > 16) return;
  folder->addChildren(0);
  for (int64_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* c = folder->children.get(static_cast<uint32_t>(i));
    const std::string path = prefix.empty() ? c->Name : prefix + "/" + c->Name;
    out[path] = c;
    if (c->isContainer()) collect(c, path, out, depth + 1);
  }
}

}  // namespace vantrel::refstest
