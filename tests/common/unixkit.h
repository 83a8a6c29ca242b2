// The test kit of the Unix file-system readers: an image opened as a disk
// and mounted as a given kind (directly or by the engine's automount, the
// road of the explore scenario); the mounted tree dumped with sizes, times
// and SHA-256 and compared path for path with a manifest (from a folder on
// the host, or from The Sleuth Kit's fls and icat); a guard that the image
// did not change; and raw disks assembled from images with sfdisk tables
// (tests/fixtures/unix_disk.sh).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/parttables.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "tests/common/filebytes.h"
#include "tests/common/testtools.h"

namespace vantrel::unixkit {

// --- hashes and files ----------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

inline std::string sha256Of(const std::string& bytes) {
  Sha256 h;
  h.add(bytes.data(), bytes.size());
  return h.hex();
}

inline std::string fileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.add(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return h.hex();
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A tool's standard output; a failing tool is a test failure.
inline std::string toolOutput(const std::vector<std::string>& args) {
  std::string out;
  std::string err;
  const int rc = testing::runProgramTo(args, out, &err);
  EXPECT_EQ(rc, 0) << args[0] << ": " << err;
  return out;
}

// Fails the test when the image's bytes changed between construction and
// the end of its scope: the readers never write.
class ImageUnchanged {
 public:
  explicit ImageUnchanged(std::string path) : path_(std::move(path)), before_(fileSha256(path_)) {}
  ~ImageUnchanged() { EXPECT_EQ(fileSha256(path_), before_) << path_ << " changed"; }

 private:
  std::string path_;
  std::string before_;
};

// --- images as disks and volumes -----------------------------------------------

// The image as a read-only disk of 512-byte blocks.
inline std::unique_ptr<TRawFileDisk> openImage(const std::string& path) {
  auto disk = std::make_unique<TRawFileDisk>(path, 512);
  if (!disk->open(false)) {
    ADD_FAILURE() << "cannot open " << path;
    return nullptr;
  }
  return disk;
}

// Reads the disk's partition table into it and answers the partition that
// begins at the block; null when the table does not read or none begins there.
inline TPartition* partitionStartingAt(TDisk* disk, int64_t firstBlock) {
  TPartitionTableParser parser;
  if (!parser.parsePartitionTable(disk)) return nullptr;
  for (auto& listed : parser.takePartitions())
    if (!disk->addPartition(std::move(listed))) return nullptr;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->firstBlock == firstBlock) return p;
  return nullptr;
}

// Mounts the disk as the kind (its registration must have run); null when it does not mount.
inline std::unique_ptr<TVolume> mountAs(TDisk* disk, TFileSystemKind kind) {
  TRecoveryMounter mounter(nullptr);
  std::unique_ptr<TVolume> volume;
  if (!disk || !mounter.mountAs(disk, true, kind, volume, false)) return nullptr;
  return volume;
}

// --- trees ---------------------------------------------------------------------

struct TreeEntry {
  bool folder = false;
  bool link = false;  // a symbolic link (fls only)
  int64_t size = -1;   // -1 = not known
  int64_t mtime = 0;  // Unix seconds; 0 = not compared
  std::string sha256;  // of a file's data; empty = not compared
  int64_t id = 0;      // the file system's number (inode); 0 = not compared
};
using Tree = std::map<std::string, TreeEntry>;  // by path, "/" separated, no leading "/"

// A path as a save names it: blanks become "_".
inline std::string savedName(std::string path) {
  for (char& c : path)
    if (c == ' ') c = '_';
  return path;
}

// A tree under the names a save gives its paths.
inline Tree savedNames(const Tree& tree) {
  Tree saved;
  for (const auto& [path, e] : tree) saved[savedName(path)] = e;
  return saved;
}

// Reads a file item whole through readFileAt in pieces of an odd size, so
// reads start and end inside blocks; ok is false after a short read.
inline std::string readItem(TVolumeItem* item, bool& ok) {
  ok = true;
  const int64_t size = item->getFileSize();
  std::string data(static_cast<size_t>(size), '\0');
  int64_t pos = 0;
  while (pos < size) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(1000003, size - pos));
    const int32_t got = item->readFileAt(data.data() + pos, n, pos);
    if (got <= 0) {
      ok = false;
      data.resize(static_cast<size_t>(pos));
      break;
    }
    pos += got;
  }
  return data;
}

// The child of a folder by name (listing the folder first), or null.
inline TVolumeItem* childNamed(TVolumeItem* folder, const std::string& name) {
  folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i)
    if (folder->getChild(i, true)->getName() == name) return folder->getChild(i, true);
  return nullptr;
}

// The item at a "/"-separated path below root, or null.
inline TVolumeItem* itemAt(TVolumeItem* root, const std::string& path) {
  TVolumeItem* at = root;
  std::istringstream parts(path);
  for (std::string part; at && std::getline(parts, part, '/');)
    if (!part.empty()) at = childNamed(at, part);
  return at;
}

// Saves the item (a folder with everything below it) through the engine's
// save into the folder, overwriting without asking; the save's error count.
inline int32_t saveTree(TVolumeItem* item, const std::string& folder) {
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams save(buffer.data(), static_cast<int32_t>(buffer.size()));
  save.destinationFolder = folder;
  save.recursive = true;
  save.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };  // yes to all
  save.onDiskFull = [](TBaseObject*, TGeneralParams&) { return 1; };      // cancel
  TVolumeItemList list;
  list.push(item);
  saveItemList(list, save);
  return save.errorCounter;
}

// The item's bytes as its reads give them and as the engine's save writes
// them (into folder/saved, made here) both equal want.
inline void expectReadAndSaved(TVolumeItem* item, const std::string& want, const std::string& folder) {
  bool ok = false;
  EXPECT_TRUE(readItem(item, ok) == want) << "read";
  EXPECT_TRUE(ok);
  const std::string saved = folder + "/saved";
  std::filesystem::create_directory(saved);
  EXPECT_EQ(saveTree(item, saved), 0);
  // The save's own name for it (spaces become underscores): the one file there.
  const std::filesystem::directory_iterator it(saved);
  ASSERT_NE(it, std::filesystem::directory_iterator()) << "nothing saved";
  EXPECT_TRUE(readWholeFile(it->path().string()) == want) << "save";
}

struct DumpOptions {
  bool withData = true;
  bool skipDeleted = true;  // leave out items with status DELETED
  std::vector<std::string> skipNames;  // names left out at the top level ("lost+found")
};

// The tree below item, path for path; every folder is listed as deep as it goes.
inline void dumpTree(TVolumeItem* item, Tree& tree, const DumpOptions& options, const std::string& prefix = "",
                     int depth = 0) {
  ASSERT_LT(depth, 64) << "the tree is deeper than 64 levels at " << prefix;
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    if (options.skipDeleted && child->isDeleted()) continue;
    if (depth == 0 && std::find(options.skipNames.begin(), options.skipNames.end(), child->getName()) !=
                          options.skipNames.end())
      continue;
    const std::string path = prefix + child->getName();
    EXPECT_EQ(tree.count(path), 0u) << "listed twice: " << path;
    TreeEntry& e = tree[path];
    e.folder = child->isContainer();
    e.mtime = static_cast<uint32_t>(child->getModifiedTime());
    e.id = child->getID();
    if (e.folder) {
      dumpTree(child, tree, options, path + "/", depth + 1);
    } else {
      e.size = child->getFileSize();
      if (options.withData) {
        bool ok = false;
        const std::string data = readItem(child, ok);
        EXPECT_TRUE(ok) << "short read of " << path;
        e.sha256 = sha256Of(data);
      }
    }
  }
}

struct ManifestOptions {
  // Device nodes listed with their modification time alone, never opened
  // (size unknown): reading a node would read the device.
  bool nodesUnopened = false;
};

// A folder on the host as a manifest: sizes, modification times and SHA-256
// (a symbolic link: its target text, as a reader hands it out).
inline Tree manifestOfFolder(const std::string& root, const ManifestOptions& options = {}) {
  Tree tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    TreeEntry& e = tree[path];
    if (options.nodesUnopened && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
      e.mtime = st.st_mtime;
      continue;
    }
    e.folder = S_ISDIR(st.st_mode);
    e.size = 0;
    e.mtime = st.st_mtime;
    if (S_ISLNK(st.st_mode)) {
      const std::string target = fs::read_symlink(it->path()).string();
      e.size = static_cast<int64_t>(target.size());
      e.sha256 = sha256Of(target);
    } else if (!e.folder) {
      e.size = st.st_size;
      e.sha256 = fileSha256(it->path().string());
    }
  }
  return tree;
}

// The allocated names of The Sleuth Kit's `fls -r -p -u` (inode, folder
// flag; sizes and data from icat when withData), of the file system at
// sectorOffset sectors into the image; fsType, when given, is passed as -f
// (The Sleuth Kit does not tell UFS1 from UFS2 by itself); sectorSize, when
// given, is the size of those sectors (-b: 4096 on a disk of 4 KiB sectors).
inline Tree flsTree(const std::string& image, bool withData, int64_t sectorOffset = 0, const std::string& fsType = "",
                    int64_t sectorSize = 0) {
  Tree tree;
  std::vector<std::string> args = {"fls", "-r", "-p", "-u"};
  std::vector<std::string> icatArgs = {"icat"};
  if (sectorSize) {
    args.insert(args.end(), {"-b", std::to_string(sectorSize)});
    icatArgs.insert(icatArgs.end(), {"-b", std::to_string(sectorSize)});
  }
  if (!fsType.empty()) {
    args.insert(args.end(), {"-f", fsType});
    icatArgs.insert(icatArgs.end(), {"-f", fsType});
  }
  if (sectorOffset) {
    args.insert(args.end(), {"-o", std::to_string(sectorOffset)});
    icatArgs.insert(icatArgs.end(), {"-o", std::to_string(sectorOffset)});
  }
  args.push_back(image);
  std::istringstream lines(toolOutput(args));
  std::string line;
  while (std::getline(lines, line)) {
    // "r/r 12:\tpath" or "d/d 11:\tlost+found"; deleted names carry a "*".
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.find(" * ") != std::string::npos) continue;
    const std::string head = line.substr(0, tab);
    const size_t space = head.rfind(' ');
    const size_t colon = head.rfind(':');
    if (space == std::string::npos || colon == std::string::npos || colon <= space + 1) continue;
    const std::string path = line.substr(tab + 1);
    if (path.rfind("$OrphanFiles", 0) == 0) continue;
    TreeEntry& e = tree[path];
    e.folder = head[0] == 'd' || head[2] == 'd';
    e.link = head[0] == 'l';
    e.id = std::stoll(head.substr(space + 1, colon - space - 1));
    // icat reads a link whose target lies in its inode as block numbers:
    // links are compared with their targets elsewhere.
    if (!e.folder && !e.link && withData) {
      std::vector<std::string> a = icatArgs;
      a.push_back(image);
      a.push_back(std::to_string(e.id));
      const std::string data = toolOutput(a);
      e.size = static_cast<int64_t>(data.size());
      e.sha256 = sha256Of(data);
    }
  }
  return tree;
}

struct CompareOptions {
  bool sizes = true;
  bool times = true;
  bool data = true;
  bool ids = true;
};

// The differences between two trees, one line each ("" when equal): paths
// on one side only, folder flags, and the fields both sides hold.
inline std::string compareTrees(const Tree& ours, const Tree& oracle, const CompareOptions& o = {}) {
  std::ostringstream diff;
  int lines = 0;
  auto note = [&](const std::string& text) {
    if (++lines <= 40) diff << text << "\n";
  };
  for (const auto& [path, e] : oracle)
    if (!ours.count(path)) note("missing: " + path);
  for (const auto& [path, e] : ours) {
    auto it = oracle.find(path);
    if (it == oracle.end()) {
      note("extra: " + path);
      continue;
    }
    const TreeEntry& w = it->second;
    if (e.folder != w.folder) note("folder flag differs: " + path);
    if (e.folder || w.folder) continue;
    if (o.sizes && e.size >= 0 && w.size >= 0 && e.size != w.size)
      note("size of " + path + ": " + std::to_string(e.size) + " != " + std::to_string(w.size));
    if (o.times && e.mtime && w.mtime && e.mtime != w.mtime)
      note("mtime of " + path + ": " + std::to_string(e.mtime) + " != " + std::to_string(w.mtime));
    if (o.data && !e.sha256.empty() && !w.sha256.empty() && e.sha256 != w.sha256) note("data differs: " + path);
    if (o.ids && e.id && w.id && e.id != w.id)
      note("id of " + path + ": " + std::to_string(e.id) + " != " + std::to_string(w.id));
  }
  if (lines > 40) diff << "... " << lines - 40 << " more\n";
  return diff.str();
}

// --- the kernel-fixtures tool's manifests -----------------------------------------

// The manifest of make-image: the entries of one section ("## entries after
// deletion") with inode, folder flag, size and mtime, and the MD5 of every
// file from "## md5sum before deletion" in sha256 (the field the trees compare).
inline Tree manifestTree(const std::string& manifest, const std::string& section) {
  Tree tree;
  std::map<std::string, std::string> md5;
  std::istringstream in(readWholeFile(manifest));
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      current = line;
      continue;
    }
    if (current.rfind("## md5sum before deletion", 0) == 0 && line.size() > 36)
      md5[line.substr(34)] = line.substr(0, 32);  // "<md5>  ./path"
    if (current.rfind(section, 0) != 0) continue;
    // inode type mode links uid gid size mtime ./path [target]
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    if (f.size() < 9 || f[8].rfind("./", 0) != 0) continue;
    TreeEntry& e = tree[f[8].substr(2)];
    e.id = std::stoll(f[0]);
    e.folder = f[1] == "d";
    e.size = e.folder ? -1 : std::stoll(f[6]);
    e.mtime = std::stoll(f[7]);
  }
  for (auto& [path, e] : tree)
    if (!e.folder) {
      auto it = md5.find("./" + path);
      if (it != md5.end()) e.sha256 = it->second;
    }
  return tree;
}

// The tree below item with MD5 in place of SHA-256, as the manifest has it.
inline Tree dumpWithMd5(TVolumeItem* item, const std::string& prefix = "", int depth = 0) {
  Tree tree;
  if (depth > 32) return tree;
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    const std::string path = prefix + child->getName();
    TreeEntry& e = tree[path];
    e.folder = child->isContainer();
    e.id = child->getID();
    e.mtime = static_cast<uint32_t>(child->getModifiedTime());
    if (e.folder) {
      Tree below = dumpWithMd5(child, path + "/", depth + 1);
      tree.insert(below.begin(), below.end());
    } else {
      e.size = child->getFileSize();
      bool ok = false;
      e.sha256 = vantrel::testing::md5Hex(readItem(child, ok));
      EXPECT_TRUE(ok) << "short read of " << path;
    }
  }
  return tree;
}

// --- raw disks from images -------------------------------------------------------

// Assembles a raw disk with an MBR table (sfdisk) holding the images as
// partitions, each at a 1 MiB boundary; answers the start sector of each.
inline std::vector<int64_t> assembleDisk(const std::string& disk, const std::vector<std::string>& images,
                                         const std::string& type = "83") {
  std::vector<std::string> args = {"bash", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/unix_disk.sh",
                                   "-t", type, disk};
  args.insert(args.end(), images.begin(), images.end());
  std::istringstream out(toolOutput(args));
  std::vector<int64_t> starts;
  for (int64_t s; out >> s;) starts.push_back(s);
  EXPECT_EQ(starts.size(), images.size());
  return starts;
}

// The partitions of sfdisk's dump of a table, the extended one left out:
// start and size in the sectors of the disk it was read from.
inline std::vector<std::pair<int64_t, int64_t>> sfdiskPartitions(const std::string& dump) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    const size_t start = line.find("start=");
    const size_t size = line.find("size=", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || size == std::string::npos || line.find("type=5") != std::string::npos) continue;
    parts.emplace_back(std::stoll(line.substr(start + 6)), std::stoll(line.substr(size + 5)));
  }
  return parts;
}

}  // namespace vantrel::unixkit
