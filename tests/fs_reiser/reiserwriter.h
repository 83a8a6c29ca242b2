// A small ReiserFS writer of the tests: it takes an image that mkreiserfs
// made (format 3.5 or 3.6, an empty root folder in one leaf) and writes tree
// blocks of its own into it: leaves with stat data, directory, direct and
// indirect items in the image's key format, internal nodes above them, and
// data blocks. No kernel mounts a fresh 3.5 volume, so the 3.5 items the
// reader is tested on come from here; the writer's own format is checked
// against debugreiserfs by the format-conformance tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytes.h"

namespace vantrel::reisertest {

class ReiserWriter {
 public:
  struct Entry {
    std::string name;
    uint32_t dirId;
    uint32_t objectId;
  };
  struct Item {
    uint32_t dirId = 0;
    uint32_t objectId = 0;
    uint64_t offset = 0;
    uint8_t type = 0;  // 0 stat data, 1 indirect, 2 direct, 3 directory
    uint16_t entryCount = 0;
    std::vector<uint8_t> body;
  };

  explicit ReiserWriter(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_, std::ios::binary);
    uint8_t sb[204] = {};
    in.seekg(65536);
    in.read(reinterpret_cast<char*>(sb), sizeof sb);
    blockSize = Get16(sb + 44);
    blockCount = Get32(sb + 0);
    rootBlock = Get32(sb + 8);
    format35 = Get16(sb + 72) == 0;
    nextFree = blockCount - 1;
  }

  // The image's own root leaf, as mkreiserfs wrote it.
  std::vector<uint8_t> readBlock(uint32_t block) {
    std::vector<uint8_t> b(blockSize);
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(block) * blockSize);
    in.read(reinterpret_cast<char*>(b.data()), blockSize);
    return b;
  }
  void writeBlock(uint32_t block, const std::vector<uint8_t>& bytes) {
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(block) * blockSize);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // A free block from the end of the volume, filled with data (zero-padded).
  uint32_t writeDataBlock(const std::string& data) {
    const uint32_t b = nextFree--;
    std::vector<uint8_t> bytes(blockSize, 0);
    std::memcpy(bytes.data(), data.data(), std::min<size_t>(data.size(), blockSize));
    writeBlock(b, bytes);
    return b;
  }
  uint32_t allocBlock() { return nextFree--; }

  // --- items, in the image's key format
  static Item statData(bool v1, uint32_t dirId, uint32_t objectId, uint16_t mode, uint64_t size, uint32_t mtime,
                       uint32_t nlink = 1) {
    Item it{dirId, objectId, 0, 0, 0, {}};
    if (v1) {  // the 3.5 layout, 32 bytes
      it.body.assign(32, 0);
      Put16(&it.body[0], mode);
      Put16(&it.body[2], static_cast<uint16_t>(nlink));
      Put32(&it.body[8], static_cast<uint32_t>(size));
      Put32(&it.body[12], mtime);
      Put32(&it.body[16], mtime);
      Put32(&it.body[20], mtime);
      Put32(&it.body[28], 1);
    } else {  // the 3.6 layout, 44 bytes
      it.body.assign(44, 0);
      Put16(&it.body[0], mode);
      Put32(&it.body[4], nlink);
      Put64(&it.body[8], size);
      Put32(&it.body[24], mtime);
      Put32(&it.body[28], mtime);
      Put32(&it.body[32], mtime);
    }
    it.entryCount = v1 ? 1 : 0xFFFF;
    return it;
  }
  Item statData(uint32_t dirId, uint32_t objectId, uint16_t mode, uint64_t size, uint32_t mtime) const {
    return statData(format35, dirId, objectId, mode, size, mtime);
  }
  // Entry offsets: "." 1, ".." 2, the others rising from 128 in steps of 128.
  static Item directory(uint32_t dirId, uint32_t objectId, uint64_t keyOffset, const std::vector<Entry>& entries,
                        uint32_t firstOffset = 0) {
    Item it{dirId, objectId, keyOffset, 3, static_cast<uint16_t>(entries.size()), {}};
    size_t namesBytes = 0;
    for (const Entry& e : entries) namesBytes += e.name.size();
    const size_t headBytes = 16 * entries.size();
    it.body.assign(headBytes + namesBytes, 0);
    size_t end = it.body.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      end -= e.name.size();
      std::memcpy(&it.body[end], e.name.data(), e.name.size());
      uint8_t* h = &it.body[16 * i];
      const uint32_t off = e.name == "." ? 1 : e.name == ".." ? 2 : firstOffset + 128 * static_cast<uint32_t>(i + 1);
      Put32(h, off);
      Put32(h + 4, e.dirId);
      Put32(h + 8, e.objectId);
      Put16(h + 12, static_cast<uint16_t>(end));
      Put16(h + 14, 4);  // visible
    }
    return it;
  }
  static Item direct(uint32_t dirId, uint32_t objectId, uint64_t fileOffset1, const std::string& data) {
    Item it{dirId, objectId, fileOffset1, 2, 0xFFFF, std::vector<uint8_t>(data.begin(), data.end())};
    return it;
  }
  static Item indirect(uint32_t dirId, uint32_t objectId, uint64_t fileOffset1, const std::vector<uint32_t>& ptrs) {
    Item it{dirId, objectId, fileOffset1, 1, 0, std::vector<uint8_t>(4 * ptrs.size())};
    for (size_t i = 0; i < ptrs.size(); ++i) Put32(&it.body[4 * i], ptrs[i]);
    return it;
  }

  void encodeKey(uint8_t* p, const Item& it, bool oldFormat) const {
    Put32(p, it.dirId);
    Put32(p + 4, it.objectId);
    if (oldFormat) {
      static const uint32_t uniqueness[] = {0, 0xFFFFFFFEu, 0xFFFFFFFFu, 500};
      Put32(p + 8, static_cast<uint32_t>(it.offset));
      Put32(p + 12, uniqueness[it.type]);
    } else {
      Put64(p + 8, (it.offset & 0x0FFFFFFFFFFFFFFFull) | (static_cast<uint64_t>(it.type) << 60));
    }
  }
  // Items use the old key format on 3.5 volumes; 3.6 volumes keep it for
  // directory items (stat-data keys read the same in both).
  bool oldKeys(const Item& it) const { return format35 || it.type == 0 || it.type == 3; }
  // Item version: 0 (old stat data, old keys) on 3.5 and for 3.6 directory items.
  uint16_t itemVersion(const Item& it) const { return format35 || it.type == 3 ? 0 : 1; }

  static bool keyLess(const Item& a, const Item& b) {
    if (a.dirId != b.dirId) return a.dirId < b.dirId;
    if (a.objectId != b.objectId) return a.objectId < b.objectId;
    return a.offset < b.offset;
  }

  // A leaf of the items (sorted here); false when they do not fit.
  bool writeLeaf(uint32_t block, std::vector<Item> items) {
    std::sort(items.begin(), items.end(), keyLess);
    std::vector<uint8_t> b(blockSize, 0);
    size_t end = blockSize;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      if (end < it.body.size() || end - it.body.size() < 24 + 24 * (i + 1)) return false;
      end -= it.body.size();
      std::memcpy(&b[end], it.body.data(), it.body.size());
      uint8_t* h = &b[24 + 24 * i];
      const bool old = oldKeys(it);
      encodeKey(h, it, old);
      Put16(h + 16, it.entryCount);
      Put16(h + 18, static_cast<uint16_t>(it.body.size()));
      Put16(h + 20, static_cast<uint16_t>(end));
      Put16(h + 22, itemVersion(it));
    }
    Put16(&b[0], 1);
    Put16(&b[2], static_cast<uint16_t>(items.size()));
    Put16(&b[4], static_cast<uint16_t>(end - 24 - 24 * items.size()));
    writeBlock(block, b);
    return true;
  }
  // An internal node over children; keys[i] is the first key of children[i + 1].
  void writeInternal(uint32_t block, uint16_t level, const std::vector<Item>& keys,
                     const std::vector<uint32_t>& children) {
    std::vector<uint8_t> b(blockSize, 0);
    Put16(&b[0], level);
    Put16(&b[2], static_cast<uint16_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) encodeKey(&b[24 + 16 * i], keys[i], oldKeys(keys[i]));
    for (size_t i = 0; i < children.size(); ++i) {
      uint8_t* c = &b[24 + 16 * keys.size() + 8 * i];
      Put32(c, children[i]);
      Put16(c + 4, static_cast<uint16_t>(blockSize / 2));
    }
    Put16(&b[4], static_cast<uint16_t>(blockSize - 24 - 16 * keys.size() - 8 * children.size()));
    writeBlock(block, b);
  }
  // Points the superblock at a new root of the given tree height (levels + 1).
  void setRoot(uint32_t block, uint16_t height) {
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    uint8_t b4[4];
    Put32(b4, block);
    f.seekp(65536 + 8);
    f.write(reinterpret_cast<const char*>(b4), 4);
    uint8_t b2[2];
    Put16(b2, height);
    f.seekp(65536 + 68);
    f.write(reinterpret_cast<const char*>(b2), 2);
  }

  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  uint32_t rootBlock = 0;
  bool format35 = false;
  uint32_t nextFree = 0;

 private:
  std::string path_;
};

}  // namespace vantrel::reisertest
