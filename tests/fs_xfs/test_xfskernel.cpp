// The XFS reader on version-4 volumes written and then partly deleted by the
// Linux kernel's own driver (make-image; kept compressed in tests/fs_xfs/data
// so that the tests run without QEMU): the live tree path for path against
// the kernel's own listing after the deletions (inode numbers, sizes, times,
// MD5s), a folder of 1,500 entries whose data fork is a B-tree (extents
// against xfs_db), the names the kernel removed listed as "[Deleted] name"
// with their old inode numbers, and a deleted-files scan that finds the
// removed folder's directory block with the removed names. At 4 KiB and
// 1 KiB blocks, at 512-byte blocks with 64 KiB directory blocks, and at
// 2 KiB blocks with 16 KiB directory blocks and 1 KiB inodes. No image may change. Also a 1 TiB volume (sparse) whose
// second allocation group has inode numbers above 2^32, with names removed
// there. And folders whose directory blocks the kernel laid in pieces (8 KiB
// ones at 512-byte blocks, 64 KiB ones at 4 KiB blocks). And files with
// extended attributes, removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <ctime>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/paths.h"
#include "fs/xfs/xfsitems.h"
#include "tests/common/filebytes.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

const std::string& kernelDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_kernel_fixtures.sh", "xfskernel", failure);
  *error = failure;
  return dir;
}

using vantrel::testing::md5Hex;

// The kernel's tree after the deletions, as the reader's dump shows a tree.
Tree treeOf(const Manifest& m) {
  Tree t;
  for (const auto& [path, e] : m.after) {
    TreeEntry& w = t[path];
    w.folder = e.type == 'd';
    w.id = e.inode;
    if (w.folder) continue;
    w.mtime = e.mtime;
    w.size = e.type == 'l' ? static_cast<int64_t>(e.target.size()) : e.size;
  }
  return t;
}

// The tree below root without data, every name in it (none skipped).
Tree everyNameBelow(TVolumeItem* root) {
  Tree tree;
  DumpOptions o;
  o.withData = false;
  o.skipNames = {};
  dumpTree(root, tree, o);
  return tree;
}

// The live tree of the mounted volume, without data, path for path against
// the kernel's.
void expectLiveTree(TVolume* volume, const Manifest& m) {
  Tree ours;
  DumpOptions o;
  o.withData = false;
  dumpTree(volume->RootItem(), ours, o);
  EXPECT_EQ(compareTrees(ours, treeOf(m)), "");
}

// A kernel-written image, its label, and whether its big folder's data fork
// is a B-tree (with 64 KiB or 16 KiB directory blocks its extents fit in the
// inode).
struct KernelCase {
  const char* image;
  const char* label;
  bool btree;
};

class XfsKernel : public ::testing::TestWithParam<KernelCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = kernelDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().image + ".img";
    manifest_ = readManifest(image_ + ".manifest");
    ASSERT_GT(manifest_.after.size(), 1000u);
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_, image_;
  Manifest manifest_;
};

TEST_P(XfsKernel, LiveTreeMatchesTheKernelsListing) {
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  expectLiveTree(m.volume.get(), manifest_);
  // Every file's bytes as the kernel's md5sum saw them.
  for (const auto& [path, e] : manifest_.after) {
    if (e.type != 'f') continue;
    TVolumeItem* item = itemAt(m.volume->RootItem(), path);
    ASSERT_NE(item, nullptr) << path;
    bool ok = false;
    EXPECT_EQ(md5Hex(readItem(item, ok)), manifest_.md5.at(path)) << path;
    EXPECT_TRUE(ok) << path;
  }
  bool ok = false;
  EXPECT_EQ(readItem(itemAt(m.volume->RootItem(), "link"), ok), "hello.txt");
  EXPECT_EQ(readerProblems(log), "");
}

TEST_P(XfsKernel, BigFolderHasTheDataForkXfsDbShows) {
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  auto* many = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "many"));
  ASSERT_NE(many, nullptr);
  TXFSInode* inode = many->getInode();
  if (GetParam().btree) {
    EXPECT_EQ(xfsDbField(image_, "/many", "core.format"), "3 (btree)");
    EXPECT_EQ(inode->core.format, xfs::fmtBTree);
    EXPECT_GE(inode->btreeLevels, 2);
  } else {
    EXPECT_EQ(xfsDbField(image_, "/many", "core.format"), "2 (extents)");
    EXPECT_EQ(inode->core.format, xfs::fmtExtents);
  }
  std::vector<DbExtent> ours;
  for (const auto& e : inode->extents) ours.push_back({e.fileOffset, e.startBlock, e.blockCount});
  EXPECT_EQ(ours, xfsDbExtents(image_, "/many"));
  EXPECT_GT(ours.size(), GetParam().btree ? 9u : 1u);
}

// A B-tree block that claims the wrong level and points back at itself
// (a loop) is refused: the walk ends with the extents of the other blocks.
TEST_P(XfsKernel, BTreeBlockOfTheWrongLevelIsRefused) {
  if (!GetParam().btree) GTEST_SKIP() << "the big folder's extents fit in its inode";
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "copy.img";
  std::filesystem::copy_file(image_, copy);
  uint64_t childBlock = 0;
  uint64_t childFsb = 0;
  uint32_t blockSize = 0;
  size_t allExtents = 0;
  {
    Mounted m = mountXfs(copy);
    ASSERT_NE(m.volume, nullptr);
    auto* many = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "many"));
    ASSERT_NE(many, nullptr);
    TXFSInode* inode = many->getInode();
    ASSERT_EQ(inode->btreeLevels, 2) << "the test expects a root right above the leaves";
    allExtents = inode->extents.size();
    const auto& fork = inode->fork;
    const size_t maxRecords = (fork.size() - 4) / 16;
    childFsb = GetBe64(fork.data() + 4 + maxRecords * 8);
    ASSERT_TRUE(xfs::TXFSGeometry(m.xfs()->sb).fsbToBlock(childFsb, childBlock));
    blockSize = m.xfs()->blockSize;
  }
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> block(blockSize);
    f.seekg(static_cast<std::streamoff>(childBlock * blockSize));
    f.read(reinterpret_cast<char*>(block.data()), blockSize);
    PutBe16(block.data() + 4, 1);
    PutBe64(block.data() + 24 + (blockSize - 24) / 16 * 8, childFsb);
    f.seekp(static_cast<std::streamoff>(childBlock * blockSize));
    f.write(reinterpret_cast<const char*>(block.data()), blockSize);
  }
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(copy);
  ASSERT_NE(m.volume, nullptr);
  auto* many = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "many"));
  ASSERT_NE(many, nullptr);
  EXPECT_LT(many->getInode()->extents.size(), allExtents);
  EXPECT_TRUE(log.contains("is damaged (level 1 where 0 belongs)")) << readerProblems(log);
}

TEST_P(XfsKernel, RemovedNamesAreListedAsDeletedWithTheirOldInodes) {
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  // With inodes of 1 KiB the kernel turned docs into a short-form folder
  // once 23 entries were left, and a name removed from one leaves nothing.
  const bool docsShortForm = xfsDbField(image_, "/docs", "core.format") == "1 (local)";
  std::set<std::string> removed;  // "folder/name" of the files the kernel removed from live folders
  for (const auto& [path, e] : manifest_.before)
    if (!manifest_.after.count(path) && path.rfind("gone", 0) != 0 && !(docsShortForm && path.rfind("docs/", 0) == 0))
      removed.insert(path);
  ASSERT_EQ(removed.size(), 500u + (docsShortForm ? 0u : 7u));
  std::set<std::string> listed;
  // The kernel's delete zeroes the inode's size and extent count but leaves
  // its extent records, and nothing was written after it: every removed file
  // reads as the bytes it had, then the zeros the kernel wrote to the end of
  // its last block (its size is gone, so the reader gives its whole blocks).
  const int64_t bs = m.xfs()->blockSize;
  std::vector<std::string> misread;
  for (const char* folder : {"docs", "many"}) {
    TVolumeItem* f = itemAt(m.volume->RootItem(), folder);
    ASSERT_NE(f, nullptr);
    f->addChildren(0);
    for (int32_t i = 0; i < f->getChildrenCount(true); ++i) {
      auto* item = dynamic_cast<TXFSVolumeItem*>(f->getChild(i, true));
      if (!item->isDeleted()) continue;
      const std::string name = item->getName();
      ASSERT_EQ(name.rfind("[Deleted] ", 0), 0u) << name;
      const std::string path = std::string(folder) + "/" + name.substr(10);
      listed.insert(path);
      ASSERT_TRUE(manifest_.before.count(path)) << path;
      EXPECT_EQ(static_cast<int64_t>(item->inodeNumber), manifest_.before.at(path).inode) << path;
      const int64_t size = manifest_.before.at(path).size;
      bool ok = false;
      const std::string data = readItem(item, ok);
      if (!ok || static_cast<int64_t>(data.size()) != (size + bs - 1) / bs * bs ||
          md5Hex(data.substr(0, static_cast<size_t>(size))) != manifest_.md5.at(path) ||
          data.find_first_not_of('\0', static_cast<size_t>(size)) != std::string::npos)
        misread.push_back(path + " (" + std::to_string(data.size()) + " bytes read)");
    }
  }
  EXPECT_EQ(listed, removed);
  EXPECT_EQ(misread, std::vector<std::string>{});
  // What the freed inode of one of them still holds, as xfs_db shows it.
  const std::string inode = std::to_string(manifest_.before.at("docs/doc03.txt").inode);
  const std::string core = toolOutput(
      {"xfs_db", "-r", "-c", "inode " + inode, "-c", "p core.mode core.size core.nextents", image_});
  EXPECT_EQ(core, "core.mode = 0\ncore.size = 0\ncore.nextents = 0\n");

  if (docsShortForm) return;
  // A removed file whose freed inode kept its old extent list reads its old
  // bytes: the whole blocks they lie in, the file's text first.
  TVolumeItem* gone = itemAt(m.volume->RootItem(), "docs/[Deleted] doc03.txt");
  ASSERT_NE(gone, nullptr);
  bool ok = false;
  const std::string data = readItem(gone, ok);
  std::string text;
  for (int i = 0; i < 3 * 50 + 1; ++i) text += "document 03\n";
  EXPECT_EQ(data.substr(0, text.size()), text);
  EXPECT_EQ(data.size() % m.xfs()->blockSize, 0u);
}

TEST_P(XfsKernel, DeletedFilesScanFindsTheRemovedFoldersBlock) {
  ImageUnchanged guard(image_);
  std::set<std::string> goneNames;
  for (const auto& [path, e] : manifest_.before)
    if (path.rfind("gone/", 0) == 0 && path.find('/', 5) == std::string::npos) goneNames.insert(path.substr(5));
  ASSERT_EQ(goneNames.size(), 41u);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  XfsScan s(disk.get(), scanDeletedFiles);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  std::set<std::string> found;  // names of the removed folder found in the folders of found objects
  for (uint32_t i = 0; i < root->children.count(); ++i) {
    TVolumeItem* folder = root->children.get(i);
    const std::string name = folder->getName();
    if (name.rfind("Dir Block Nr ", 0) != 0 && name.rfind("Inode Nr ", 0) != 0) continue;
    folder->addChildren(0);
    for (int32_t k = 0; k < folder->getChildrenCount(true); ++k) {
      std::string n = folder->getChild(k, true)->getName();
      if (n.rfind("[Deleted] ", 0) == 0) n = n.substr(10);
      if (goneNames.count(n)) found.insert(n);
    }
  }
  EXPECT_GE(found.size(), goneNames.size() / 2) << "the removed folder's names are not found";
}

// A lost-files scan of the same image: the volume with its live tree, and
// the removed folder's names in a folder of found objects under its root.
TEST_P(XfsKernel, LostFilesScanKeepsTheTreeAndAddsTheRemovedFolder) {
  ImageUnchanged guard(image_);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  XfsScan s(disk.get(), scanLostFiles);
  s.run();
  const std::string label = GetParam().label;
  EXPECT_EQ(s.rootNames(), std::set<std::string>{label});
  TVolumeItem* root = s.engine.getRootItem()->findChild(label);
  ASSERT_NE(root, nullptr);
  Tree ours = everyNameBelow(root);
  // The removed folder's names, live in a block the kernel let go of as
  // they were, or removed ("[Deleted] ...") where it emptied the block first.
  Tree withRemoved;
  DumpOptions all;
  all.withData = false;
  all.skipDeleted = false;
  dumpTree(root, withRemoved, all);
  int found = 0;
  for (const auto& [path, e] : withRemoved) {
    if (path.rfind("Dir Block Nr ", 0) != 0 && path.rfind("Inode Nr ", 0) != 0) continue;
    if (path.find("removed-file-") != std::string::npos) ++found;
  }
  EXPECT_GT(found, 0) << "the removed folder's names are not found";
  // A folder the scan made up has no inode and so no time of its own: saved,
  // it keeps the time of the save, not the start of 1970.
  const time_t beforeSave = ::time(nullptr) - 5;
  for (uint32_t i = 0; i < root->children.count(); ++i) {
    TVolumeItem* folder = root->children.get(i);
    if (folder->getName().rfind("Dir Block Nr ", 0) != 0) continue;
    vantrel::testing::TempDir saved;
    EXPECT_EQ(saveTree(folder, saved.path), 0);
    // The save's own name for it (spaces become underscores): the one folder there.
    const std::filesystem::directory_iterator it(saved.path);
    ASSERT_NE(it, std::filesystem::directory_iterator()) << "nothing saved";
    struct stat st {};
    ASSERT_EQ(::stat(it->path().c_str(), &st), 0) << folder->getName();
    EXPECT_GE(st.st_mtime, beforeSave) << folder->getName();
    break;
  }
  for (auto it = ours.begin(); it != ours.end();)
    it = it->first.rfind("Dir Block Nr ", 0) == 0 || it->first.rfind("Inode Nr ", 0) == 0 ? ours.erase(it) : std::next(it);
  EXPECT_EQ(compareTrees(ours, treeOf(manifest_)), "");
}

// A 1 TiB volume whose second allocation group's inode numbers lie above
// 2^32 (make-image, kept as a sparse tar member). The unused region a
// removed name becomes starts with a header over the high half of its
// inode number, so the reader takes that half from the folder (the kernel
// gives a file an inode in its folder's group): every removed name of the
// folders in either group leads to its old inode, also where a later
// removal next to it merged the regions (whole numbers, or an old header
// left inside), and reads the removed file's text. The removed folder of
// the second group, listed in the root, cannot be placed: no WARNING.
TEST(XfsKernelWideInodes, RemovedNamesLeadToTheirInodesAboveFourGiB) {
  std::string error;
  const std::string image = kernelDir(&error) + "/xfs4-kernel-ino64.img";
  ASSERT_TRUE(error.empty()) << error;
  const Manifest manifest = readManifest(image + ".manifest");
  ASSERT_GT(manifest.before.at("folder1").inode, int64_t{1} << 32) << "folder1 must lie in the second group";
  ASSERT_GT(manifest.before.at("folder3").inode, int64_t{1} << 32);
  ASSERT_LT(manifest.before.at("folder0").inode, int64_t{1} << 32);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image);
  ASSERT_NE(m.volume, nullptr);
  expectLiveTree(m.volume.get(), manifest);

  std::map<std::string, int64_t> removed;  // "folder/name" -> old inode
  for (const auto& [path, e] : manifest.before)
    if (!manifest.after.count(path) && path.rfind("folder3", 0) != 0) removed[path] = e.inode;
  ASSERT_EQ(removed.size(), 36u);
  std::map<std::string, int64_t> listed;
  for (const char* folder : {"folder0", "folder1", "folder2"}) {
    TVolumeItem* f = itemAt(m.volume->RootItem(), folder);
    ASSERT_NE(f, nullptr) << folder;
    for (int32_t i = 0; i < f->getChildrenCount(true); ++i) {
      auto* item = dynamic_cast<TXFSVolumeItem*>(f->getChild(i, true));
      if (!item->isDeleted()) continue;
      ASSERT_EQ(item->getName().rfind("[Deleted] ", 0), 0u) << item->getName();
      listed[std::string(folder) + "/" + item->getName().substr(10)] = static_cast<int64_t>(item->inodeNumber);
    }
  }
  EXPECT_EQ(listed, removed);

  // The freed inode of a removed file of the second group kept its extent
  // list: its old text comes first.
  for (const char* name : {"file-04.txt", "file-07.txt", "file-10.txt"}) {
    TVolumeItem* gone = itemAt(m.volume->RootItem(), std::string("folder1/[Deleted] ") + name);
    ASSERT_NE(gone, nullptr) << name;
    bool ok = false;
    const std::string data = readItem(gone, ok);
    const int n = std::stoi(std::string(name).substr(5, 2));
    std::string text;
    for (int i = 0; i < n * 30 + 1; ++i) text += "folder 1 file " + std::string(name).substr(5, 2) + "\n";
    EXPECT_EQ(data.rfind(text, 0), 0u) << name << ": " << data.size() << " bytes read";
  }
  EXPECT_NE(childNamed(m.volume->RootItem(), "[Deleted] folder3"), nullptr);
  EXPECT_EQ(readerProblems(log), "");
}

// The volume of make_kernel_fragments.sh, written by the kernel in a job of
// its own: 512-byte blocks and 8 KiB directory blocks, two files appended in
// turns with fsync (data forks that are B-trees of extents), a file of holes
// only, a sparse file of 1 GiB on a volume of 20 MiB, a preallocation whose
// unwritten extents lie over the bytes of a removed file, hard links, a
// symbolic link of 999 bytes, a file and a folder dated before 1970; then
// files removed and a folder grown by 1,500 hard links.
class XfsKernelFragments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    image_ = kernelDir(&error) + "/xfs4-kernel-frag.img";
    ASSERT_TRUE(error.empty()) << error;
    manifest_ = readManifest(image_ + ".manifest");
    ASSERT_GT(manifest_.after.size(), 1800u);
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string image_;
  Manifest manifest_;
};

// The MD5 of a file read through readFileAt in pieces of 1 MiB (a file of
// 1 GiB is not held whole); ok is false after a short read.
std::string streamedMd5(TVolumeItem* item, bool& ok) {
  ok = true;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  for (int64_t at = 0; at < item->getFileSize();) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(buffer.size()), item->getFileSize() - at));
    const int32_t got = item->readFileAt(buffer.data(), n, at);
    if (got <= 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TEST_F(XfsKernelFragments, EveryFileReadsAsTheKernelWroteIt) {
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();
  // Inode numbers (hard links share theirs), sizes (1 GiB for the sparse
  // one) and times path for path.
  expectLiveTree(m.volume.get(), manifest_);
  for (const auto& [path, e] : manifest_.after) {
    TVolumeItem* item = itemAt(root, path);
    ASSERT_NE(item, nullptr) << path;
    if (e.type == 'l') {
      bool ok = false;
      EXPECT_EQ(readItem(item, ok), e.target) << path;
      EXPECT_TRUE(ok) << path;
    }
    if (e.type != 'f') continue;
    ASSERT_TRUE(manifest_.md5After.count(path)) << path;
    bool ok = false;
    EXPECT_EQ(streamedMd5(item, ok), manifest_.md5After.at(path)) << path;
    EXPECT_TRUE(ok) << path;
  }
  EXPECT_EQ(manifest_.after.at("long-link").target.size(), 999u);
  EXPECT_EQ(root->findChild("holes.bin")->getFileSize(), 1 << 20);
  EXPECT_EQ(root->findChild("beyond-the-volume.bin")->getFileSize(), int64_t{1} << 30);

  // The files appended in turns have B-trees of extents, as xfs_db maps them.
  for (const char* path : {"/frag/a.bin", "/frag/c.bin"}) {
    auto* item = dynamic_cast<TXFSVolumeItem*>(itemAt(root, path));
    ASSERT_NE(item, nullptr) << path;
    EXPECT_EQ(xfsDbField(image_, path, "core.format"), "3 (btree)") << path;
    std::vector<DbExtent> ours;
    for (const auto& e : item->getInode()->extents) ours.push_back({e.fileOffset, e.startBlock, e.blockCount});
    EXPECT_EQ(ours, xfsDbExtents(image_, path)) << path;
    EXPECT_GT(ours.size(), 50u) << path;
  }
  // The preallocation's unwritten extents lie over the removed file's
  // bytes; they read as zeros (the MD5s above), not as those bytes.
  auto* prealloc = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "prealloc.bin"));
  ASSERT_NE(prealloc, nullptr);
  const auto& extents = prealloc->getInode()->extents;
  ASSERT_FALSE(extents.empty());
  EXPECT_TRUE(extents.front().unwritten);
  uint64_t block = 0;
  ASSERT_TRUE(xfs::TXFSGeometry(m.xfs()->sb).fsbToBlock(extents.front().startBlock, block));
  std::string stale(512, '\0');
  ASSERT_TRUE(m.xfs()->readVolume(stale.data(), 512, static_cast<int64_t>(block) * 512));
  EXPECT_EQ(stale.rfind("STALE record", 0), 0u) << "the fixture's preallocation no longer lies over old bytes";
  std::string head(512, 'x');
  EXPECT_EQ(prealloc->readFileAt(head.data(), 512, 0), 512);
  EXPECT_EQ(head, std::string(512, '\0'));

  // Dated before 1970: the views, whose times are unsigned, show none
  // rather than one of 2105; a save gives the file its own time back.
  EXPECT_LT(manifest_.after.at("old-1969.txt").mtime, 0);
  EXPECT_EQ(root->findChild("old-1969.txt")->getModifiedTime(), 0);
  EXPECT_EQ(root->findChild("old-folder")->getModifiedTime(), 0);
  vantrel::testing::TempDir saved;
  for (const char* path : {"old-1969.txt", "holes.bin", "prealloc.bin", "frag"})
    EXPECT_EQ(saveTree(root->findChild(path), saved.path), 0) << path;
  const Tree out = manifestOfFolder(saved.path);
  EXPECT_EQ(out.at("old-1969.txt").mtime, manifest_.after.at("old-1969.txt").mtime);
  for (const char* path : {"old-1969.txt", "holes.bin", "prealloc.bin", "frag/a.bin", "frag/c.bin"})
    EXPECT_EQ(vantrel::testing::md5Hex(readWholeFile(saved / path)), manifest_.md5After.at(path)) << path;
  EXPECT_EQ(readerProblems(log), "");
}

// The names the kernel removed stay in their folders' blocks and lead to the
// freed inodes, which keep their old extent lists; the file appended in
// turns kept the root of its B-tree, whose freed blocks still hold its
// records: it reads as it was but for the pieces the grown folder took.
// Before, that file was listed with 0 bytes.
TEST_F(XfsKernelFragments, RemovedFilesReadFromTheirFreedInodes) {
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  std::map<std::string, int64_t> removed;
  for (const auto& [path, e] : manifest_.before)
    if (!manifest_.after.count(path)) removed[path] = e.inode;
  ASSERT_EQ(removed.size(), 7u);
  std::map<std::string, int64_t> listed;
  std::map<std::string, std::string> data;
  for (const char* folder : {"", "block", "leaf", "frag"}) {
    TVolumeItem* f = *folder ? itemAt(m.volume->RootItem(), folder) : m.volume->RootItem();
    ASSERT_NE(f, nullptr) << folder;
    f->addChildren(0);
    for (int32_t i = 0; i < f->getChildrenCount(true); ++i) {
      auto* item = dynamic_cast<TXFSVolumeItem*>(f->getChild(i, true));
      if (!item->isDeleted()) continue;
      ASSERT_EQ(item->getName().rfind("[Deleted] ", 0), 0u) << item->getName();
      const std::string path = (*folder ? std::string(folder) + "/" : "") + item->getName().substr(10);
      listed[path] = static_cast<int64_t>(item->inodeNumber);
      bool ok = false;
      data[path] = readItem(item, ok);
      EXPECT_TRUE(ok) << path;
    }
  }
  EXPECT_EQ(listed, removed);
  // A record of the job: its text padded to 511 bytes and a line end.
  auto record = [](const std::string& text) { return text + std::string(511 - text.size(), ' ') + "\n"; };
  for (const char* path : {"block/b05.txt", "block/b06.txt", "block/b20.txt"})
    EXPECT_EQ(vantrel::testing::md5Hex(data[path]), manifest_.md5.at(path)) << path;
  EXPECT_EQ(data["leaf/entry-of-the-leaf-folder-0100.txt"].rfind("leaf 100\n", 0), 0u);
  const std::string& sparse = data["sparse.bin"];
  ASSERT_GE(sparse.size(), 3001u * 512);
  // (Its block of record 3000 went to the grown folder.)
  for (int n : {0, 1000}) EXPECT_EQ(sparse.substr(n * 512, 512), record("sparse record " + std::to_string(n))) << n;
  EXPECT_EQ(sparse.substr(512, 999 * 512), std::string(999 * 512, '\0'));
  // d.bin: two records appended at a time; its size comes from the tree.
  const std::string& d = data["frag/d.bin"];
  EXPECT_EQ(static_cast<int64_t>(d.size()), manifest_.before.at("frag/d.bin").size);
  size_t same = 0;
  for (size_t i = 0; (i + 1) * 1024 <= d.size(); ++i)
    same += d.substr(i * 1024, 1024) ==
            record("frag-d record " + std::to_string(i)) + record("frag-d record " + std::to_string(i) + ".5");
  // The pairs the image still holds where the old B-tree's records put them
  // (followed by hand over its blocks): the grown folder took the others.
  EXPECT_EQ(same, 563u) << "of " << d.size() / 1024 << " pairs of records";
  EXPECT_EQ(readerProblems(log), "");
}

// The volume of make_kernel_attrs.sh: files whose extended attributes took
// the end of their inodes, their data forks only the room before that (6
// extents and 8 bytes, 6 extents exactly, a B-tree root beyond), and one
// whose attribute lies in a block of its own; then the kernel removed them.
// A freed inode no longer says where its attribute fork began: an extent
// list that filled its room ends there, not with the attribute's bytes read
// as one more extent, and a B-tree root keeps its pointers where the smaller
// room put them. Every removed name leads to its old inode and reads the
// bytes the kernel wrote (whole blocks, as written) with their size. Before,
// every one but the file of 7 pieces beside a large attribute read as nothing.
TEST(XfsKernelAttributes, RemovedFilesWithAttributesReadFromTheirFreedInodes) {
  std::string error;
  const std::string image = kernelDir(&error) + "/xfs4-kernel-attrs.img";
  ASSERT_TRUE(error.empty()) << error;
  ImageUnchanged guard(image);
  const Manifest manifest = readManifest(image + ".manifest");
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image);
  ASSERT_NE(m.volume, nullptr);
  expectLiveTree(m.volume.get(), manifest);
  std::map<std::string, int64_t> removed, listed;
  for (const auto& [path, e] : manifest.before)
    if (!manifest.after.count(path)) removed[path] = e.inode;
  ASSERT_EQ(removed.size(), 7u);
  TVolumeItem* folder = itemAt(m.volume->RootItem(), "attrs");
  ASSERT_NE(folder, nullptr);
  folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    auto* item = dynamic_cast<TXFSVolumeItem*>(folder->getChild(i, true));
    if (!item->isDeleted()) continue;
    ASSERT_EQ(item->getName().rfind("[Deleted] ", 0), 0u) << item->getName();
    const std::string path = "attrs/" + item->getName().substr(10);
    listed[path] = static_cast<int64_t>(item->inodeNumber);
    ASSERT_TRUE(manifest.before.count(path)) << path;
    EXPECT_EQ(item->getFileSize(), manifest.before.at(path).size) << path;
    bool ok = false;
    EXPECT_EQ(md5Hex(readItem(item, ok)), manifest.md5.at(path)) << path;
    EXPECT_TRUE(ok) << path;
  }
  EXPECT_EQ(listed, removed);
  EXPECT_EQ(readerProblems(log), "");
}

// A lost-files scan of the same image: the one volume with the kernel's live
// tree path for path (inode numbers, sizes, times), every file's bytes as the
// kernel wrote them (B-trees of extents, holes, unwritten extents, a file
// of 1 GiB larger than the volume), the removed files' names only among
// the objects found besides; nothing logged at ERROR or WARNING.
TEST_F(XfsKernelFragments, LostFilesScanRebuildsTheTreeWithItsBytes) {
  ImageUnchanged guard(image_);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  // The program's resources beside it, as it finds them.
  SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
  vantrel::testing::LogCapture log;
  XfsScan s(disk.get(), scanLostFiles);
  s.run();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{"FRAGS"});
  TVolumeItem* root = s.engine.getRootItem()->findChild("FRAGS");
  ASSERT_NE(root, nullptr);
  Tree ours = everyNameBelow(root);
  for (auto it = ours.begin(); it != ours.end();)
    it = it->first.rfind("Dir Block Nr ", 0) == 0 || it->first.rfind("Inode Nr ", 0) == 0 ? ours.erase(it) : std::next(it);
  EXPECT_EQ(compareTrees(ours, treeOf(manifest_)), "");
  for (const auto& [path, e] : manifest_.after) {
    if (e.type != 'f') continue;
    TVolumeItem* item = itemAt(root, path);
    ASSERT_NE(item, nullptr) << path;
    bool ok = false;
    EXPECT_EQ(streamedMd5(item, ok), manifest_.md5After.at(path)) << path;
    EXPECT_TRUE(ok) << path;
  }
  std::string problems;
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::WARNING || level == TLogLevel::ERROR) problems += text + "\n";
  EXPECT_EQ(problems.substr(0, 3000), "");
  SetExePath("");
}

// A volume whose free space the kernel was made to leave in short runs, and
// a folder grown by thousands of hard links afterwards: its directory blocks
// lie in pieces, in extents that end inside a directory block; then ten of
// its names were removed (and a second such folder, whole). The image, its
// block size and directory block size, and how many of the removed folder's
// names a deleted-files scan finds at least (only a directory block's first
// piece starts with its magic, and the pieces hold what it read on).
struct SplitCase {
  const char* image;
  uint32_t blockSize;
  uint32_t dirBlockSize;
  size_t foundAtLeast;
};

class XfsKernelSplitDirs : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp() override {
    std::string error;
    image_ = kernelDir(&error) + "/" + GetParam().image + ".img";
    ASSERT_TRUE(error.empty()) << error;
    manifest_ = readManifest(image_ + ".manifest");
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string image_;
  Manifest manifest_;
};

// Every name is listed with its inode and every file reads and saves as the
// kernel wrote it; the removed names are listed as "[Deleted] name". Before,
// the entries of every directory block in pieces were missing.
TEST_P(XfsKernelSplitDirs, DirectoryBlocksInPiecesAreReadWhole) {
  ImageUnchanged guard(image_);
  ASSERT_GT(manifest_.after.size(), 1500u);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  ASSERT_EQ(m.xfs()->blockSize, GetParam().blockSize);
  ASSERT_EQ(m.xfs()->sb.dirBlockSize(), GetParam().dirBlockSize);
  const uint64_t perDirBlock = GetParam().dirBlockSize / GetParam().blockSize;
  // The directory blocks of the folder that xfs_db maps in more than one extent.
  std::map<uint64_t, size_t> piecesOf;
  for (const DbExtent& e : xfsDbExtents(image_, "/split")) {
    if (e.offset >= xfs::kDirLeafOffset / GetParam().blockSize) continue;
    for (uint64_t b = e.offset / perDirBlock; b * perDirBlock < e.offset + e.count; ++b) ++piecesOf[b];
  }
  size_t split = 0;
  for (const auto& [block, pieces] : piecesOf) split += pieces > 1;
  ASSERT_GT(split, 4u) << "the fixture's folder no longer has directory blocks in pieces";
  expectLiveTree(m.volume.get(), manifest_);
  for (const auto& [path, e] : manifest_.after) {
    if (e.type != 'f') continue;
    bool ok = false;
    EXPECT_EQ(vantrel::testing::md5Hex(readItem(itemAt(m.volume->RootItem(), path), ok)), manifest_.md5After.at(path))
        << path;
  }
  std::map<std::string, int64_t> removed, listed;
  for (const auto& [path, e] : manifest_.before)
    if (!manifest_.after.count(path) && path.rfind("split/", 0) == 0) removed[path] = e.inode;
  ASSERT_EQ(removed.size(), 10u);
  TVolumeItem* folder = itemAt(m.volume->RootItem(), "split");
  ASSERT_NE(folder, nullptr);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    auto* item = dynamic_cast<TXFSVolumeItem*>(folder->getChild(i, true));
    if (item->isDeleted()) listed["split/" + item->getName().substr(10)] = static_cast<int64_t>(item->inodeNumber);
  }
  EXPECT_EQ(listed, removed);
  // The folder saved: its files, name for name, with their sizes and bytes;
  // the removed names (saved as "[Deleted]_name") with those of the files
  // they still lead to, as the other names of those files keep them.
  vantrel::testing::TempDir saved;
  EXPECT_EQ(saveTree(folder, saved.path), 0);
  std::map<std::string, int64_t> want, got;
  for (const auto& [path, e] : manifest_.after)
    if (path == "split" || path.rfind("split/", 0) == 0) want[path] = e.type == 'd' ? 0 : e.size;
  for (const auto& [path, e] : removed) want[path] = manifest_.before.at(path).size;
  for (const auto& [path, e] : manifestOfFolder(saved.path)) {
    std::string name = path;
    if (name.rfind("split/[Deleted]_", 0) == 0) name = "split/" + name.substr(16);
    got[name] = e.size;
    const auto& md5 = removed.count(name) ? manifest_.md5 : manifest_.md5After;
    if (!e.folder && md5.count(name)) {
      EXPECT_EQ(vantrel::testing::md5Hex(readWholeFile(saved / path)), md5.at(name)) << path;
    }
  }
  EXPECT_EQ(got, want);
  std::string problems;
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::WARNING || level == TLogLevel::ERROR) problems += text + "\n";
  EXPECT_EQ(problems.substr(0, 3000), "");
}

// What a deleted-files scan of an image lists in the folders it makes of the
// objects it finds ("Dir Block Nr ..", "Inode Nr .."): the names of the
// removed folder (gone) and any others; and the WARNING and ERROR lines.
struct ScanNames {
  std::set<std::string> found, foreign;
  std::string problems;
};

ScanNames deletedScanNames(const std::string& image, const std::set<std::string>& gone) {
  ScanNames out;
  // The program's resources beside it, as it finds them.
  SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
  vantrel::testing::LogCapture log;
  auto disk = openImage(image);
  EXPECT_NE(disk, nullptr);
  if (!disk) return out;
  XfsScan s(disk.get(), scanDeletedFiles);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  EXPECT_NE(root, nullptr);
  for (uint32_t i = 0; root && i < root->children.count(); ++i) {
    TVolumeItem* folder = root->children.get(i);
    folder->addChildren(0);
    for (int32_t k = 0; k < folder->getChildrenCount(true); ++k) {
      std::string n = folder->getChild(k, true)->getName();
      if (n.rfind("[Deleted] ", 0) == 0) n = n.substr(10);
      (gone.count(n) ? out.found : out.foreign).insert(n);
    }
  }
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::WARNING || level == TLogLevel::ERROR) out.problems += text + "\n";
  SetExePath("");
  return out;
}

// The second folder, removed whole: a deleted-files scan lists the names its
// directory blocks hold, through its freed inode where that still maps them,
// else from the first pieces it finds on the disk, and only those names; the
// bytes read on past a piece (another file's) give none, and no WARNING, as a
// removed folder is no damage. Before, they gave names of "FFFF...", inode
// numbers outside the volume and WARNING lines.
TEST_P(XfsKernelSplitDirs, DeletedFilesScanListsOnlyTheNamesOfTheRemovedFolder) {
  ImageUnchanged guard(image_);
  std::set<std::string> gone;
  for (const auto& [path, e] : manifest_.before)
    if (path.rfind("gone/", 0) == 0) gone.insert(path.substr(5));
  ASSERT_EQ(gone.size(), 400u);
  const ScanNames names = deletedScanNames(image_, gone);
  EXPECT_GE(names.found.size(), GetParam().foundAtLeast);
  EXPECT_TRUE(names.foreign.empty()) << names.foreign.size() << " names not of the removed folder, "
                                     << *names.foreign.begin();
  EXPECT_EQ(names.problems.substr(0, 3000), "");
}

// The removed folder of 64 KiB directory blocks was a single-block one, its
// block in 16 pieces of one block: the leaf count at its end lies in the last
// piece. With its freed inode overwritten (as when a new file takes its
// number), the scan finds the block by its first piece, the rest read from
// what follows it on the disk, here a file's text where the tail is read:
// the names that piece holds are listed. Before, that tail made the whole
// block damage, and no name was listed.
TEST(XfsKernelSplitBigDirs, RemovedSingleBlockFolderIsListedFromItsFirstPiece) {
  std::string error;
  const std::string image = kernelDir(&error) + "/xfs4-kernel-split-b4k-n64k.img";
  ASSERT_TRUE(error.empty()) << error;
  const Manifest manifest = readManifest(image + ".manifest");
  std::set<std::string> gone;
  for (const auto& [path, e] : manifest.before)
    if (path.rfind("gone/", 0) == 0) gone.insert(path.substr(5));
  ASSERT_EQ(gone.size(), 400u);
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "copy.img";
  std::filesystem::copy_file(image, copy);
  uint64_t position = 0;
  {
    Mounted m = mountXfs(copy);
    ASSERT_NE(m.volume, nullptr);
    ASSERT_TRUE(xfs::TXFSGeometry(m.xfs()->sb).inodePosition(manifest.before.at("gone").inode, position));
    std::string head(4, '\0');
    ASSERT_TRUE(m.xfs()->readVolume(head.data(), 4, static_cast<int64_t>(position)));
    ASSERT_EQ(head.substr(0, 2), "IN");
  }
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(256, '\0');
    f.seekp(static_cast<std::streamoff>(position));
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    // The directory block's first piece; the block 15 on from it (a filler
    // file's, never written) gets a file's text.
    const std::string bytes = readWholeFile(copy);
    int64_t first = -1;
    for (size_t at = 0; at + 4096 <= bytes.size() && first < 0; at += 4096)
      if (bytes.compare(at, 4, "XD2B") == 0 && bytes.find("a-removed-hard-link", at) < at + 4096)
        first = static_cast<int64_t>(at);
    ASSERT_GE(first, 0);
    std::string text;
    while (text.size() < 4096) text += "a line of a file's text\n";
    f.seekp(static_cast<std::streamoff>(first + 15 * 4096));
    f.write(text.data(), 4096);
  }
  const ScanNames names = deletedScanNames(copy, gone);
  // A 4 KiB piece holds some 50 entries of these names (80 bytes each).
  EXPECT_GE(names.found.size(), 40u);
  EXPECT_LT(names.found.size(), gone.size());
  EXPECT_TRUE(names.foreign.empty()) << names.foreign.size() << " names not of the removed folder, "
                                     << *names.foreign.begin();
  EXPECT_EQ(names.problems.substr(0, 3000), "");
}

// 512-byte blocks, 8 KiB directory blocks in two pieces of 4 KiB
// (make_kernel_split_dirs.sh); 4 KiB blocks, 64 KiB directory blocks in 16
// pieces of one block each, the folder's extents in a B-tree, the removed
// folder a single-block one whose leaves and tail lie in its last piece
// (make_kernel_split_big_dirs.sh).
INSTANTIATE_TEST_SUITE_P(Xfs, XfsKernelSplitDirs,
                         ::testing::Values(SplitCase{"xfs4-kernel-split", 512, 8192, 134},
                                           SplitCase{"xfs4-kernel-split-b4k-n64k", 4096, 65536, 400}),
                         [](const auto& info) {
                           std::string n = info.param.image;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

INSTANTIATE_TEST_SUITE_P(Xfs, XfsKernel,
                         ::testing::Values(KernelCase{"xfs4-kernel-4k", "KERNEL4K", true},
                                           KernelCase{"xfs4-kernel-1k", "KERNEL1K", true},
                                           KernelCase{"xfs4-kernel-b512-n64k", "B512N64K", false},
                                           KernelCase{"xfs4-kernel-b2k-n16k", "B2KN16K", false}),
                         [](const auto& info) {
                           std::string n = info.param.image;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
