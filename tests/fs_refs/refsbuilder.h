// A writer of small ReFS images for the reader's format-conformance tests.
// No tool on Linux writes ReFS, so these images come from the layouts the
// reader is built to (the early 1.x format): they show that the reader and
// this writer agree, not that either matches a real volume. A real image
// placed in the test-data folder is read by the optional real-image test.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::refstest {

inline constexpr int64_t kBlock = 16384;

struct Extent {
  uint64_t fileBlock = 0;
  uint64_t count = 0;
  uint64_t volumeBlock = 0;
  uint32_t flags = 0;
};

struct FileRecord {
  uint64_t created = 0x01D0000000000000ULL;
  uint64_t modified = 0x01D0000000000000ULL;
  uint64_t accessed = 0x01D0000000000000ULL;
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t marker = 0;
};

// Seconds since 1970 as a FILETIME.
inline uint64_t fileTime(int64_t unixSeconds) {
  return static_cast<uint64_t>(unixSeconds + 11644473600LL) * 10000000ULL;
}

class Builder {
 public:
  explicit Builder(int64_t blocks) : img(static_cast<size_t>(blocks * kBlock), 0) {}

  std::vector<uint8_t> img;

  uint8_t* at(uint64_t block, size_t ofs = 0) { return img.data() + block * kBlock + ofs; }
  void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
  void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
  void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
  void putText(uint8_t* p, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) put16(p + 2 * i, s[i]);
  }

  void bootSector(uint64_t volumeBytes, uint64_t atByte = 0) {
    uint8_t* b = img.data() + atByte;
    std::memcpy(b + 3, "ReFS\0\0\0\0", 8);
    put64(b + 24, volumeBytes / 512);
    put32(b + 32, 512);
    put32(b + 36, 64);
  }

  void metadataHeader(uint64_t nr, uint64_t objectId = 0) {
    uint8_t* b = at(nr);
    put64(b, nr);
    put64(b + 24, objectId);
    put64(b + 32, 1);
  }

  void pomb(uint64_t momb, uint64_t backup) {
    metadataHeader(30);
    uint8_t* b = at(30);
    put32(b + 80, 160);
    put32(b + 84, 2);
    put32(b + 88, 172);
    put32(b + 92, 24);
    put64(b + 160, momb);
    put64(b + 168, backup);
    put64(b + 176, 30);
    b[186] = 2;
    b[187] = 8;
    b[188] = 8;
  }

  void momb(uint64_t nr, const std::vector<uint64_t>& entries) {
    metadataHeader(nr);
    uint8_t* b = at(nr);
    put16(b + 52, 1);
    put16(b + 54, 1);
    put32(b + 56, 128);
    put32(b + 60, 24);
    put64(b + 64, 10);
    put32(b + 88, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size() && i < 6; ++i) {
      const uint32_t ofs = static_cast<uint32_t>(200 + 32 * i);
      put32(b + 92 + 4 * i, ofs);
      put64(b + ofs, entries[i]);
    }
  }

  // Object entries (id, block) and secondary entries (id, block).
  void mftmb(uint64_t nr, const std::vector<std::pair<uint32_t, uint64_t>>& objects,
             const std::vector<std::pair<uint32_t, uint64_t>>& secondary = {}) {
    metadataHeader(nr);
    uint8_t* b = at(nr);
    put32(b + 48, 240);
    put32(b + 52, 40);
    put32(b + 60, 0xE030);
    put32(b + 64, 0xE030);
    put32(b + 68, 2);
    put64(b + 80, objects.size());
    size_t pos = 320;
    for (const auto& [id, block] : objects) {
      put32(b + pos + 24, id);
      put64(b + pos + 32, block);
      pos += 56;
    }
    for (const auto& [id, block] : secondary) {
      put32(b + pos, 1);
      put16(b + pos + 4, 16);
      put16(b + pos + 6, 16);
      put32(b + pos + 24, id);
      put64(b + pos + 32, block);
      pos += 56;
    }
  }

  void pmb(uint64_t nr, const std::u16string& label) {
    metadataHeader(nr, 0x500);
    uint8_t* b = at(nr);
    put64(b + 80, 2);
    size_t pos = 312;
    // A first entry of another type, then the label.
    put32(b + pos, 32);
    put16(b + pos + 12, 8);
    put64(b + pos + 16, 0x520);
    pos += 32;
    const uint32_t dataLength = static_cast<uint32_t>(2 * label.size());
    put32(b + pos, static_cast<uint32_t>(24 + ((dataLength + 7) & ~7u)));
    put16(b + pos + 12, static_cast<uint16_t>(dataLength));
    put64(b + pos + 16, 0x510);
    putText(b + pos + 24, label);
  }

  // --- directory tables
  // Starts a table; named: a folder header with a name (length 1064).
  // Answers the block offset where the first entry goes.
  size_t table(uint64_t nr, uint64_t objectId, bool named, const std::u16string& name, uint64_t parentId,
               uint64_t ghostFlag = 0, uint64_t entryLimit = 0, uint64_t folderTime = 0) {
    metadataHeader(nr, objectId);
    uint8_t* b = at(nr);
    put64(b + 16, 0);
    put32(b + 48, 232);
    put64(b + 48 + 24, ghostFlag);
    put64(b + 48 + 32, entryLimit);
    const size_t header = 48 + 232 + 32;
    if (!named) return header;
    uint8_t* h = b + header;
    put32(h, 1064);
    put16(h + 4, 16);
    put64(h + 64, folderTime);
    put64(h + 72, folderTime);
    put64(h + 88, folderTime);
    put64(h + 460, parentId);
    putText(h + 542, name);
    return header + 1064;
  }

  void head(uint8_t* p, uint32_t length, uint16_t type, uint16_t keyLength = 0, uint16_t flags = 0) {
    put32(p, length);
    put16(p + 4, 16);
    put16(p + 6, keyLength);
    put16(p + 8, flags);
    put16(p + 18, type);
  }

  size_t folderEntry(uint64_t nr, size_t pos, const std::u16string& name, uint64_t objectId, uint16_t flags = 0,
                     uint64_t time = 0) {
    const size_t valueAt = (pos + 20 + 2 * name.size() + 7) & ~size_t{7};
    const size_t end = valueAt + 72;
    uint8_t* p = at(nr, pos);
    head(p, static_cast<uint32_t>(end - pos), 2, static_cast<uint16_t>(2 * name.size()), flags);
    putText(p + 20, name);
    uint8_t* v = at(nr, valueAt);
    put64(v, objectId);
    put64(v + 16, time);
    put64(v + 24, time);
    put64(v + 40, time);
    return end;
  }

  size_t nameEntry(uint64_t nr, size_t pos, const std::u16string& name, bool at60 = false, uint32_t length = 0) {
    const size_t nameAt = at60 ? 60 : 52;
    if (length == 0) length = static_cast<uint32_t>((nameAt + 2 * name.size() + 7) & ~size_t{7});
    uint8_t* p = at(nr, pos);
    head(p, length, 0x8000);
    if (at60) put16(p + 48, 1800);
    put16(p + 50, static_cast<uint16_t>(2 * name.size()));
    putText(p + nameAt, name);
    return pos + length;
  }

  size_t fileEntry(uint64_t nr, size_t pos, const std::u16string& name, const FileRecord& r,
                   const std::vector<Extent>& extents, uint16_t flags = 0) {
    const size_t valueAt = (pos + 20 + 2 * name.size() + 7) & ~size_t{7};
    const size_t extentsAt = valueAt + 400;
    const size_t end = extentsAt + 48 * extents.size() + 8;
    uint8_t* p = at(nr, pos);
    head(p, static_cast<uint32_t>(std::max<size_t>(end - pos, 256)), 1, static_cast<uint16_t>(2 * name.size() + 4),
         flags);
    putText(p + 20, name);
    uint8_t* v = at(nr, valueAt);
    put64(v + 40, r.created);
    put64(v + 48, r.modified);
    put64(v + 64, r.accessed);
    put32(v + 72, r.attributes);
    put64(v + 104, r.size);
    put32(v + 376, r.marker);
    for (size_t i = 0; i < extents.size(); ++i) {
      uint8_t* e = at(nr, extentsAt + 48 * i);
      put32(e, 48);
      put32(e + 8, extents[i].flags);
      put64(e + 16, extents[i].fileBlock);
      put64(e + 24, extents[i].count);
      put64(e + 32, extents[i].volumeBlock);
    }
    return pos + std::max<size_t>(end - pos, 256);
  }

  // A short file entry: a reference to further tables of the same folder.
  size_t referenceEntry(uint64_t nr, size_t pos, const std::u16string& name, const std::vector<uint64_t>& blocks) {
    const size_t listAt = (pos + 20 + 2 * name.size() + 3) & ~size_t{3};
    // The entry is long enough to hold its name past the 44 bytes a short entry keeps.
    size_t end = listAt + 8 * blocks.size();
    while (end < pos + 44 + 2 * name.size()) end += 8;
    uint8_t* p = at(nr, pos);
    head(p, static_cast<uint32_t>(end - pos), 1, static_cast<uint16_t>(name.size() + 4));
    putText(p + 20, name);
    for (size_t i = 0; i < blocks.size(); ++i) put64(at(nr, listAt + 8 * i), blocks[i]);
    return end;
  }

  size_t ghost40(uint64_t nr, size_t pos, const std::vector<uint64_t>& blocks, uint16_t type = 1) {
    uint8_t* p = at(nr, pos);
    head(p, 40, type);
    for (size_t i = 0; i < blocks.size() && i < 3; ++i) put64(p + 16 + 8 * i, blocks[i]);
    return pos + 40;
  }

  size_t ghost64(uint64_t nr, size_t pos, const std::vector<uint64_t>& blocks) {
    uint8_t* p = at(nr, pos);
    head(p, 64, 0x8000);
    for (size_t i = 0; i < blocks.size() && i < 3; ++i) put64(p + 52 + 8 * i, blocks[i]);
    return pos + 64;
  }

  // Writes bytes into consecutive blocks from first.
  void data(uint64_t first, const std::string& bytes) {
    std::memcpy(at(first), bytes.data(), bytes.size());
  }
};

// A test pattern of n bytes that differs from file to file.
inline std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// What the standard image holds: path -> bytes (folders map to no entry).
struct StandardImage {
  std::vector<uint8_t> bytes;
  std::map<std::string, std::string> files;     // live files, path -> content
  std::map<std::string, std::string> deleted;   // deleted files, path -> content
  // Files of tables that no folder entry names (a scan finds them), path -> content.
  std::map<std::string, std::string> scanOnly;
  std::vector<std::string> folders;
};

struct StandardOptions {
  bool zeroBootSector = false;
  bool breakPrimaryMasterOffset = false;
  bool masterOffsetWithoutEntries = false;   // the master file table then lies at 85
  bool masterFileTableWithoutObjects = false;  // the partition block then lies at 98
  bool masterOffsetAt359 = false;
  // File data of repeated text instead of noise: images that compress to little (fuzz seeds).
  bool plainData = false;
};

// The standard volume: label "TestVol", a root folder with two folders,
// files of one and several extents, a deleted file, a reference to a
// second table of the root, ghost references and a deleted folder table.
inline StandardImage makeStandardImage(const StandardOptions& o = {}) {
  const int64_t blocks = 400;
  Builder b(blocks);
  StandardImage out;
  if (!o.zeroBootSector) b.bootSector(static_cast<uint64_t>(blocks * kBlock));
  const uint64_t mombNr = o.masterOffsetAt359 ? 359 : 40;
  b.pomb(mombNr, 41);
  const uint64_t mftNr = o.masterOffsetWithoutEntries ? 85 : 50;
  if (!o.breakPrimaryMasterOffset) b.momb(mombNr, o.masterOffsetWithoutEntries ? std::vector<uint64_t>{} : std::vector<uint64_t>{mftNr});
  else b.metadataHeader(mombNr);
  b.momb(41, o.masterOffsetWithoutEntries ? std::vector<uint64_t>{} : std::vector<uint64_t>{mftNr});
  const uint64_t pmbNr = o.masterFileTableWithoutObjects ? 98 : 55;
  if (o.masterFileTableWithoutObjects)
    b.mftmb(mftNr, {}, {{0x600, 60}, {0x701, 61}, {0x702, 63}});
  else
    b.mftmb(mftNr, {{0x500, pmbNr}, {0x600, 60}, {0x701, 61}, {0x702, 63}});
  b.pmb(pmbNr, u"TestVol");

  const int64_t t0 = 1600000000;
  uint64_t nextData = 100;
  auto addFile = [&](uint64_t table, size_t pos, const std::u16string& name, const std::string& path, size_t size,
                     uint32_t seed, bool deleted, bool fragmented, uint32_t attributes = 0) {
    std::string content = pattern(size, seed);
    if (o.plainData)
      for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i + seed) % 26);
    const uint64_t count = (size + kBlock - 1) / kBlock;
    std::vector<Extent> extents;
    if (fragmented && count >= 2) {
      // Two pieces with a gap between them on the volume.
      const uint64_t first = count / 2;
      b.data(nextData, content.substr(0, first * kBlock));
      extents.push_back({0, first, nextData, 0});
      nextData += first + 3;
      b.data(nextData, content.substr(first * kBlock));
      extents.push_back({first, count - first, nextData, 0});
      nextData += count - first;
    } else {
      b.data(nextData, content);
      extents.push_back({0, count, nextData, deleted ? 0x100004u : 0u});
      nextData += count;
    }
    FileRecord r;
    r.size = size;
    r.modified = fileTime(t0 + seed);
    r.accessed = fileTime(t0 + seed + 1);
    r.created = fileTime(t0 + seed + 2);
    r.marker = deleted ? 184 : 0;
    r.attributes = attributes;
    pos = b.nameEntry(table, pos, name);
    pos = b.fileEntry(table, pos, name, r, extents);
    (deleted ? out.deleted : out.files)[path] = content;
    return pos;
  };

  // Root directory table (no folder header of its own).
  size_t pos = b.table(60, 0x600, false, u"", 0, /*ghostFlag=*/1);
  pos = b.folderEntry(60, pos, u"Docs", 0x701, 0, fileTime(t0));
  pos = b.folderEntry(60, pos, u"Pictures", 0x702, 0, fileTime(t0));
  pos = addFile(60, pos, u"readme.txt", "readme.txt", 1000, 1, false, false, 1);
  pos = addFile(60, pos, u"big.bin", "big.bin", 3 * kBlock + 123, 2, false, true);
  pos = addFile(60, pos, u"gone.txt", "gone.txt", 5000, 3, true, false);
  // A reference to the root's second table (block 62): its files join the root.
  pos = b.nameEntry(60, pos, u"more-tables");
  pos = b.referenceEntry(60, pos, u"more-tables", {62});
  pos = b.ghost40(60, pos, {64});
  pos = b.ghost64(60, pos, {65, 0, 0});
  b.put32(b.at(60, pos), 0);

  // The root's second table, reached only through the reference entry.
  pos = b.table(62, 0x600, false, u"", 0);
  pos = addFile(62, pos, u"extra.dat", "extra.dat", 20000, 4, false, false);
  pos = addFile(62, pos, u"readme.txt", "readme.txt", 1000, 1, false, false, 1);  // a duplicate: skipped

  // Table reached through the ghost of length 40.
  pos = b.table(64, 0x600, false, u"", 0);
  pos = addFile(64, pos, u"ghosted.txt", "ghosted.txt", 300, 5, false, false);

  // Docs (0x701) and its table.
  pos = b.table(61, 0x701, true, u"Docs", 0x600, 0, 0, fileTime(t0));
  pos = addFile(61, pos, u"letter.doc", "Docs/letter.doc", 40000, 6, false, false);
  pos = addFile(61, pos, u"old.doc", "Docs/old.doc", 700, 7, true, false);
  out.folders.push_back("Docs");

  // Pictures (0x702).
  pos = b.table(63, 0x702, true, u"Pictures", 0x600, 0, 0, fileTime(t0));
  pos = addFile(63, pos, u"photo.jpg", "Pictures/photo.jpg", 2 * kBlock, 8, false, true);
  out.folders.push_back("Pictures");

  // A folder table whose folder entry is gone: only a scan finds it.
  pos = b.table(70, 0x705, true, u"Lost", 0x600, 0, 0, fileTime(t0));
  pos = addFile(70, pos, u"found.txt", "Lost/found.txt", 100, 9, false, false);
  pos = addFile(70, pos, u"erased.txt", "Lost/erased.txt", 100, 11, true, false);

  // A table whose parent folder exists nowhere.
  pos = b.table(71, 0x706, true, u"Stray", 0x9999, 0, 0, fileTime(t0));
  pos = addFile(71, pos, u"stray.txt", "Stray/stray.txt", 100, 10, false, false);

  for (const char* path : {"Lost/found.txt", "Lost/erased.txt", "Stray/stray.txt"}) {
    auto it = out.files.find(path);
    if (it == out.files.end()) it = out.deleted.find(path);
    out.scanOnly[path] = it->second;
    (out.files.count(path) ? out.files : out.deleted).erase(path);
  }
  out.bytes = std::move(b.img);
  return out;
}

}  // namespace vantrel::refstest
