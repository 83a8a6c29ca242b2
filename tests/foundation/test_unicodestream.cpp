#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/unicodestream.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
namespace fs = std::filesystem;

namespace {

using vantrel::testing::TempDir;

void writeFile(const std::string& path, const std::string& text) {
  TFileStreamUNC f(path, fmCreate);
  f.writeString(text);
}

std::string readFile(const std::string& path) {
  TFileStreamUNC f(path, fmOpenRead);
  std::string text(static_cast<size_t>(f.size()), '\0');
  f.readBuffer(text.data(), static_cast<int64_t>(text.size()));
  return text;
}

std::set<std::string> listNames(const std::string& pattern, int32_t attr) {
  std::set<std::string> names;
  TSearchRecUNC rec;
  for (int r = FindFirstUNC(pattern, attr, rec); r == 0; r = FindNextUNC(rec)) names.insert(rec.Name);
  FindCloseUNC(rec);
  return names;
}

// A chain of folders whose total path is at least minLength characters.
std::string deepFolder(const std::string& root, size_t minLength, size_t nameLength) {
  std::string path = root;
  for (int i = 0; path.size() < minLength; ++i) path += "/" + std::string(nameLength - 3, 'd') + Format("%03d", i);
  return path;
}

TEST(UnicodeStream, FileLayerBelowLongPaths) {
  // 300+ characters as the classic limit would refuse, and beyond PATH_MAX,
  // which the system itself refuses in one call.
  for (const size_t minLength : {size_t{310}, size_t{PATH_MAX + 200}}) {
    SCOPED_TRACE(minLength);
    TempDir tmp;
    const std::string folder = deepFolder(tmp.path, minLength, minLength > 1000 ? 250 : 30);
    ASSERT_GE(folder.size(), minLength);
    ASSERT_TRUE(ForceDirectoriesUNC(folder));
    EXPECT_TRUE(DirectoryExistsUNC(folder));
    EXPECT_TRUE(DirectoryExistsUNC("\\\\?\\" + folder));

    const std::string file = folder + "/report.txt";
    writeFile(file, "hello long path");
    EXPECT_TRUE(FileExistsUNC(file));
    EXPECT_EQ(FileSizeUNC(file), 15);
    EXPECT_EQ(readFile(file), "hello long path");
    EXPECT_EQ(listNames(folder + "/*", faAnyFile), (std::set<std::string>{"report.txt"}));

    const std::string moved = folder + "/moved.txt";
    EXPECT_TRUE(RenameFileUNC(file, moved));
    EXPECT_FALSE(FileExistsUNC(file));
    EXPECT_EQ(readFile(moved), "hello long path");
    EXPECT_TRUE(SetFileDateUnix(moved, 1000000000, 0, 1000000000));
    EXPECT_EQ(FileDateUNC(moved), 1000000000);
    int64_t total = 0;
    int64_t free = 0;
    EXPECT_TRUE(GetDiskFreeSpaceUNC(folder, total, free));
    EXPECT_GT(total, 0);

    EXPECT_TRUE(DeleteFileUNC(moved));
    EXPECT_FALSE(PathExistsUNC(moved));
    EXPECT_TRUE(CreateDirUNC(folder + "/x"));
    EXPECT_TRUE(RemoveDirUNC(folder + "/x"));

    writeFile(folder + "/again.bin", "z");
    EXPECT_TRUE(DeleteDirTreeUNC(tmp / std::string(minLength > 1000 ? 247 : 27, 'd') + "000"));
    EXPECT_EQ(listNames(tmp / "*", faAnyFile), std::set<std::string>{});
  }
}

TEST(UnicodeStream, StreamErrorsNameTheFile) {
  TempDir tmp;
  const std::string missing = tmp / "missing.bin";
  try {
    TFileStreamUNC f(missing, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"" + missing + "\"");
  }
  EXPECT_THROW(TFileStreamUNC(tmp / "no/such/folder.bin", fmCreate), EFCreateError);
  // A create with sharing bits reports the open error, as callers of that mode expect.
  EXPECT_THROW(TFileStreamUNC(tmp / "no/such/folder.bin", fmCreate | fmShareDenyNone), EFOpenError);
  EXPECT_THROW(TFileStreamUNC(tmp / "bad-access", fmCreate | 0x0050), EFOpenError);
  writeFile(tmp / "present", "x");
  EXPECT_THROW(TFileStreamUNC(tmp / "present", 0x0003), EFOpenError);

  // Bad names: a NUL must not shorten the name to another file; an over-long
  // name and a folder where a file should be fail cleanly.
  const std::string withNul = tmp / std::string("cut\0tail", 8);
  EXPECT_THROW(TFileStreamUNC(withNul, fmCreate), EFCreateError);
  EXPECT_FALSE(PathExistsUNC(tmp / "cut"));
  EXPECT_FALSE(FileExistsUNC(withNul));
  EXPECT_FALSE(DeleteFileUNC(tmp / std::string("present\0", 8)));
  EXPECT_TRUE(FileExistsUNC(tmp / "present"));
  EXPECT_THROW(TFileStreamUNC(tmp / std::string(300, 'n'), fmCreate), EFCreateError);
  EXPECT_THROW(TFileStreamUNC(tmp / "present/", fmCreate), EFCreateError);
  EXPECT_THROW(TFileStreamUNC(tmp.path, fmOpenWrite), EFOpenError);

  EXPECT_EQ(FileOpenUNC(tmp / "present", 3), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileCreateUNC(tmp / "c", fmCreate | 0x0050, 0), INVALID_HANDLE_VALUE);
  const THandle h = FileCreateUNC(tmp / "c");
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  FileCloseUNC(h);
  const THandle u = FileCreateUnbufferedUNC(tmp / "u");
  EXPECT_NE(u, INVALID_HANDLE_VALUE);
  FileCloseUNC(u);
}

TEST(UnicodeStream, TruncateAndHandleStream) {
  TempDir tmp;
  const std::string name = tmp / "t.bin";
  writeFile(name, "0123456789");
  {
    TFileStreamUNC f(name, fmOpenReadWrite);
    f.setPosition(4);
    TruncateAtPosition(f);
    EXPECT_EQ(f.size(), 4);
  }
  EXPECT_EQ(readFile(name), "0123");
  {
    TFileStreamUNC f(name, fmCreate);  // an existing file is emptied
  }
  EXPECT_EQ(FileSizeUNC(name), 0);
}

TEST(UnicodeStream, QueriesOnFilesFoldersAndLinks) {
  TempDir tmp;
  writeFile(tmp / "f", "abc");
  ASSERT_EQ(::symlink("nowhere", (tmp / "dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool file, dir, exists;
    int64_t size;
  };
  const Case cases[] = {
      {"f", true, false, true, 3},
      {"", false, true, true, 0},  // the folder itself
      {"missing", false, false, false, 0},
      {"dangling", false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.name.empty() ? tmp.path : tmp / c.name;
    EXPECT_EQ(FileExistsUNC(p), c.file);
    EXPECT_EQ(DirectoryExistsUNC(p), c.dir);
    EXPECT_EQ(PathExistsUNC(p), c.exists);
    EXPECT_EQ(FileSizeUNC(p), c.size);
  }
  EXPECT_EQ(FileGetAttrUNC(tmp.path) & faDirectory, faDirectory);
  try {
    FileGetAttrUNC(tmp / "missing");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.errorCode, ENOENT);
  }
  int64_t total = -1;
  int64_t free = -1;
  EXPECT_FALSE(GetDiskFreeSpaceUNC(tmp / "missing", total, free));
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);
  EXPECT_TRUE(GetDiskFreeSpaceUNC(tmp.path, total, free));
  EXPECT_GE(total, free);
  const auto roots = GetLogicalDriveRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0], "/");
}

TEST(UnicodeStream, EnumerationFilters) {
  TempDir tmp;
  writeFile(tmp / "plain.txt", "12345");
  writeFile(tmp / "ro.txt", "");
  ASSERT_EQ(::chmod((tmp / "ro.txt").c_str(), 0444), 0);
  writeFile(tmp / ".hidden", "");
  ASSERT_TRUE(CreateDirUNC(tmp / "sub"));
  ASSERT_TRUE(CreateDirUNC(tmp / ".hiddendir"));
  ASSERT_EQ(::symlink("plain.txt", (tmp / "link").c_str()), 0);

  using S = std::set<std::string>;
  const S plainFiles{"plain.txt", "ro.txt", "link"};
  struct Case {
    std::string pattern;
    int32_t attr;
    S expected;
  };
  const Case cases[] = {
      {"*", 0, plainFiles},  // read-only files are plain files too
      {"*", faDirectory, {"plain.txt", "ro.txt", "link", "sub"}},
      {"*", faHidden, {"plain.txt", "ro.txt", "link", ".hidden"}},
      {"*", faHidden | faDirectory, {"plain.txt", "ro.txt", "link", ".hidden", "sub", ".hiddendir"}},
      {"*.*", faAnyFile, {"plain.txt", "ro.txt", "link", ".hidden", "sub", ".hiddendir"}},
      {"*.txt", 0, {"plain.txt", "ro.txt"}},
      {"p?ain.*", 0, {"plain.txt"}},
      {"sub", 0, {}},  // a plain name: the entry itself, filtered like any other
      {"sub", faDirectory, {"sub"}},
      {"plain.txt", 0, {"plain.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + Format(" attr %X", c.attr));
    EXPECT_EQ(listNames(tmp / c.pattern, c.attr), c.expected);
  }

  // The record of one entry.
  TSearchRecUNC rec;
  ASSERT_EQ(FindFirstUNC(tmp / "ro.txt", 0, rec), 0);
  EXPECT_EQ(rec.Attr, faReadOnly);
  FindCloseUNC(rec);
  ASSERT_TRUE(SetFileDateUnix(tmp / "plain.txt", 1500000000, 0, 1500000000));
  ASSERT_EQ(FindFirstUNC(tmp / "plain.*", 0, rec), 0);
  EXPECT_EQ(rec.Name, "plain.txt");
  EXPECT_EQ(rec.Size, 5);
  EXPECT_EQ(rec.Attr, 0);
  const time_t t = 1500000000;
  std::tm local{};
  localtime_r(&t, &local);
  const int32_t dos = ((local.tm_year - 80) << 25) | ((local.tm_mon + 1) << 21) | (local.tm_mday << 16) |
                      (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
  EXPECT_EQ(rec.Time, dos);
  EXPECT_EQ(FindNextUNC(rec), ERROR_NO_MORE_FILES);
  FindCloseUNC(rec);
  EXPECT_EQ(rec.FindHandle, nullptr);

  EXPECT_EQ(FindFirstUNC(tmp / "nothing/*", faAnyFile, rec), ENOENT);
  FindCloseUNC(rec);
  ASSERT_TRUE(CreateDirUNC(tmp / "empty"));
  EXPECT_EQ(FindFirstUNC(tmp / "empty/*", faAnyFile, rec), ERROR_NO_MORE_FILES);
  FindCloseUNC(rec);
}

TEST(UnicodeStream, DatesSetAndReadBack) {
  TempDir tmp;
  const std::string name = tmp / "dated";
  writeFile(name, "x");
  // modified, created, accessed: the creation time cannot be set and is skipped.
  ASSERT_TRUE(SetFileDateUnix(name, 1000000000, 900000000, 1200000000));
  struct stat st{};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
  EXPECT_EQ(FileDateUNC(name), 1000000000);

  // FILETIME: 100 ns ticks since 1601; 0 leaves a time as it is.
  const int64_t epoch = 116444736000000000LL;
  ASSERT_TRUE(SetFileDateWIN(name, 0, 0, epoch + 1234567890LL * 10000000 + 5));
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
  // Before 1970: stored, but the date query answers 0.
  ASSERT_TRUE(SetFileDateUnix(name, -86400, 0, 0));
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, -86400);
  EXPECT_EQ(FileDateUNC(name), 0);
  EXPECT_TRUE(PathExistsUNC(name));
  // Times beyond what a FILETIME holds (a damaged UFS2 or ext inode) leave
  // the file's times as they are; their product wrapped into some other date.
  ASSERT_TRUE(SetFileDateUnix(name, 1000000000, 0, 1200000000));
  for (const int64_t wild : {int64_t{2233785415175766016}, INT64_MAX, INT64_MIN, int64_t{-20000000000000}}) {
    SCOPED_TRACE(wild);
    ASSERT_TRUE(SetFileDateUnix(name, wild, 0, wild));
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1200000000);
  }

  EXPECT_FALSE(SetFileDateUnix(tmp / "missing", 1, 1, 1));
  EXPECT_EQ(FileDateUNC(tmp / "missing"), 0);
}

TEST(UnicodeStream, AttributesMapToWriteBits) {
  TempDir tmp;
  const std::string name = tmp / "a";
  writeFile(name, "x");
  ASSERT_EQ(::chmod(name.c_str(), 0664), 0);
  auto mode = [&name] {
    struct stat st{};
    ::stat(name.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_TRUE(SetFileACLUnix(name, 0444));  // owner-write clear: read-only
  EXPECT_EQ(mode(), 0444u);
  EXPECT_EQ(FileGetAttrUNC(name), faReadOnly);
  EXPECT_TRUE(SetFileAttrWIN(name, faArchive));  // not read-only: the owner may write again
  EXPECT_EQ(mode(), 0644u);
  EXPECT_EQ(FileSetAttrUNC(name, faReadOnly | faHidden), 0);
  EXPECT_EQ(mode(), 0444u);
  EXPECT_EQ(FileSetAttrUNC(name, 0), 0);
  // A mode from a medium never brings set-id or execute bits along.
  EXPECT_TRUE(SetFileACLUnix(name, 06777));
  EXPECT_EQ(mode(), 0644u);
  EXPECT_NE(FileSetAttrUNC(tmp / "missing", 0), 0);
  EXPECT_FALSE(SetFileACLUnix(tmp / "missing", 0));
}

TEST(UnicodeStream, RenameNeverReplaces) {
  TempDir tmp;
  writeFile(tmp / "a", "A");
  writeFile(tmp / "b", "B");
  EXPECT_FALSE(RenameFileUNC(tmp / "a", tmp / "b"));
  EXPECT_EQ(readFile(tmp / "a"), "A");
  EXPECT_EQ(readFile(tmp / "b"), "B");
  ASSERT_TRUE(CreateDirUNC(tmp / "d"));
  EXPECT_FALSE(RenameFileUNC(tmp / "a", tmp / "d"));
  EXPECT_TRUE(RenameFileUNC(tmp / "a", tmp / "c"));
  EXPECT_EQ(readFile(tmp / "c"), "A");
  EXPECT_FALSE(RenameFileUNC(tmp / "a", tmp / "e"));
}

TEST(UnicodeStream, ForceDirectories) {
  TempDir tmp;
  try {
    ForceDirectoriesUNC("");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.errorCode, 3);
    EXPECT_STREQ(e.what(), "Cannot create empty directory");
  }
  EXPECT_TRUE(ForceDirectoriesUNC(tmp / "a//b/c/"));
  EXPECT_TRUE(DirectoryExistsUNC(tmp / "a/b/c"));
  EXPECT_TRUE(ForceDirectoriesUNC(tmp / "a/b/c"));
  writeFile(tmp / "file", "");
  EXPECT_FALSE(ForceDirectoriesUNC(tmp / "file/sub"));
  EXPECT_FALSE(ForceDirectoriesUNC(tmp / std::string("x\0y", 3)));
  EXPECT_FALSE(ForceDirectoriesUNC(tmp / std::string(256, 'n')));
}

TEST(UnicodeStream, DeleteDirTree) {
  TempDir tmp;
  ASSERT_TRUE(ForceDirectoriesUNC(tmp / "tree/a/b"));
  writeFile(tmp / "tree/a/b/f1", "1");
  writeFile(tmp / "tree/a/f2", "2");
  writeFile(tmp / "tree/f3", "3");
  ASSERT_TRUE(DeleteDirTreeUNC(tmp / "tree/"));
  EXPECT_FALSE(PathExistsUNC(tmp / "tree"));

  // Links inside the tree go; what they point to outside it stays.
  ASSERT_TRUE(ForceDirectoriesUNC(tmp / "outside/deep"));
  writeFile(tmp / "outside/deep/keep.txt", "keep");
  writeFile(tmp / "outside/keep2.txt", "keep2");
  ASSERT_TRUE(ForceDirectoriesUNC(tmp / "tree2/sub"));
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree2/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/keep2.txt").c_str(), (tmp / "tree2/filelink").c_str()), 0);
  ASSERT_TRUE(DeleteDirTreeUNC(tmp / "tree2"));
  EXPECT_FALSE(PathExistsUNC(tmp / "tree2"));
  EXPECT_EQ(readFile(tmp / "outside/deep/keep.txt"), "keep");
  EXPECT_EQ(readFile(tmp / "outside/keep2.txt"), "keep2");

  // A link named as the tree is not followed.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "toplink").c_str()), 0);
  EXPECT_FALSE(DeleteDirTreeUNC(tmp / "toplink"));
  EXPECT_FALSE(DeleteDirTreeUNC(tmp / "toplink/"));
  EXPECT_EQ(readFile(tmp / "outside/deep/keep.txt"), "keep");

  // Hidden entries stay, and so does their folder.
  ASSERT_TRUE(ForceDirectoriesUNC(tmp / "tree3/sub"));
  writeFile(tmp / "tree3/.hidden", "h");
  writeFile(tmp / "tree3/sub/plain", "p");
  EXPECT_FALSE(DeleteDirTreeUNC(tmp / "tree3"));
  EXPECT_TRUE(FileExistsUNC(tmp / "tree3/.hidden"));
  EXPECT_FALSE(PathExistsUNC(tmp / "tree3/sub"));

  EXPECT_FALSE(DeleteDirTreeUNC(tmp / "missing"));
  EXPECT_FALSE(DeleteDirTreeUNC(""));
}

TEST(UnicodeStream, DeleteDirTreeRefusesTheHomeFolder) {
  TempDir tmp;
  ASSERT_TRUE(ForceDirectoriesUNC(tmp / "home/user"));
  writeFile(tmp / "home/user/precious", "p");
  const char* oldHome = std::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", (tmp / "home/user").c_str(), 1);
  // Spelled another way, it is still the home folder.
  const bool result = DeleteDirTreeUNC(tmp / "home/../home/./user");
  if (oldHome) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_FALSE(result);
  EXPECT_TRUE(FileExistsUNC(tmp / "home/user/precious"));
}

TEST(UnicodeStream, MakeSafeFileName) {
  struct Case {
    std::string in;
    bool dotNames;
    std::string out;
  };
  const Case cases[] = {
      {"a:b (1)?.txt", true, "a_b_[1]_.txt"},
      {"..", true, "_dotdot_"},
      {".", true, "_dot_"},
      {"..", false, ".."},
      {"a..b", true, "a..b"},
      {"x/y\\z*<>|\"", true, "x_y_z_____"},
      {std::string("nul\0byte", 8), true, "nul_byte"},
      {"CON", true, "CON"},
      {"tab\there.", true, "tab\there."},
      {"\xC3\xA4 \xE3\x83\x98", true, "\xC3\xA4_\xE3\x83\x98"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeSafeFileName(c.in, c.dotNames), c.out) << c.in;
}

TEST(UnicodeStream, MakeUniqueFileName) {
  TempDir tmp;
  std::string name = tmp / "report.txt";
  writeFile(name, "");
  ASSERT_TRUE(MakeUniqueFileName(name));
  EXPECT_EQ(name, tmp / "report0.txt");
  writeFile(tmp / "report0.txt", "");
  ASSERT_TRUE(CreateDirUNC(tmp / "report1.txt"));  // a folder takes the name as well
  name = tmp / "report.txt";
  ASSERT_TRUE(MakeUniqueFileName(name));
  EXPECT_EQ(name, tmp / "report2.txt");

  ASSERT_TRUE(CreateDirUNC(tmp / "v1.2"));
  name = tmp / "v1.2/data";
  ASSERT_TRUE(MakeUniqueFileName(name));
  EXPECT_EQ(name, tmp / "v1.2/data0");
}

TEST(UnicodeStream, NameFunctions) {
  EXPECT_EQ(RemoveFileExt("/a.b/c.tar.gz"), "/a.b/c.tar");
  EXPECT_EQ(RemoveFileExt("/a.b/c"), "/a.b/c");
  EXPECT_EQ(ExtractFileNameOnly("/x/a.b.c"), "a.b");
  EXPECT_EQ(ExtractFileNameOnly("/x/.profile"), ".profile");
  EXPECT_EQ(ExtractFileNameOnly("plain"), "plain");
  EXPECT_EQ(QuoteStr(""), "");
  EXPECT_EQ(QuoteStr("a b"), "\"a b\"");

  struct Shorten {
    std::string path;
    int maximum;
    std::string out;
  };
  const Shorten shorten[] = {
      {"/home/user/documents/file.txt", 100, "/home/user/documents/file.txt"},
      {"/home/user/documents/file.txt", 29, "/home/user/documents/file.txt"},  // fits as it is
      {"/home/user/documents/file.txt", 24, "/.../documents/file.txt"},
      {"/home/user/documents/file.txt", 15, "/.../file.txt"},
      {"/home/user/documents/file.txt", 5, "/.../file.txt"},  // no cut fits: the shortest
      {"file-without-folders.txt", 5, "file-without-folders.txt"},
  };
  for (const Shorten& c : shorten) EXPECT_EQ(ShortenPath(c.path, c.maximum), c.out) << c.path << " " << c.maximum;

  EXPECT_EQ(SplitLongPath("/short/path"), "/short/path");
  const std::string near = std::string(52, 'a') + "/rest";  // "/" at index 52: the break goes there
  EXPECT_EQ(SplitLongPath(near), std::string(52, 'a') + "\n/rest");
  const std::string far = std::string(70, 'b');
  EXPECT_EQ(SplitLongPath(far), std::string(49, 'b') + "\n" + std::string(21, 'b'));
  const std::string longer = std::string(120, 'c');
  const std::string split = SplitLongPath(longer);
  EXPECT_EQ(split.size(), 100u);
  EXPECT_EQ(split.substr(97), "...");

  EXPECT_EQ(Cp850ToAnsi("AZaz09 ~"), "AZaz09 ~");
  EXPECT_EQ(Cp850ToAnsi("\x80\x81\x9A\xE1"), "\xC3\x87\xC3\xBC\xC3\x9C\xC3\x9F");  // ÇüÜß
  EXPECT_EQ(Cp850ToAnsi("\xB0\xD5\xFE\xFF"), "\xE2\x96\x91\xC4\xB1\xE2\x96\xA0\xC2\xA0");  // ░ı■ NBSP
}

}  // namespace
