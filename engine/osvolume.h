// A folder tree of the running system (a mounted disk's mount point) shown as
// a volume, so that views, the wipe and the folder report treat live files
// like found ones; and the wipe of live files and folders.
//
// Nothing here follows a symbolic link: entries are examined with lstat, every
// path is opened one component at a time with O_NOFOLLOW (a path through a
// link is refused), a link inside a wiped folder is unlinked and never written
// through, and only regular files are overwritten. Folders of another file
// system (mount points, bind mounts) are listed but never entered or wiped.
// A file with more than one name (hard links) is neither overwritten nor
// deleted: its other names may lie outside what was picked. Of a sparse
// file only the stretches that hold data are overwritten.
//
// Wipe result codes (the wipe parameters' itemError and the answer of wipe):
//   0 wiped, 3 not overwritten completely (or the overwrite could not be
//   flushed to the medium), 5 overwritten but not deleted, 7 the folder could
//   not be removed, 20 not wiped (refused, cancelled, failed), 21 the job was
//   already cancelled, 22 the volume's root, 23 the file could not be opened
//   for writing, 24 the folder still holds items after its children were wiped.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volumes.h"

namespace vantrel {

enum : int32_t {
  wipeResultWiped = 0,
  wipeResultIncomplete = 3,
  wipeResultNotDeleted = 5,
  wipeResultFolderNotRemoved = 7,
  wipeResultNotWiped = 20,
  wipeResultCancelled = 21,
  wipeResultRoot = 22,
  wipeResultCannotOpen = 23,
  wipeResultFolderNotEmpty = 24,
};

class TOSVolume : public TVolume {
 public:
  TOSVolume(TDisk* disk, TGeneralParams* jobParams);
  ~TOSVolume() override;

  bool isAllocationBlockUsed(int64_t block) override { return false; }
  // The disk's mount point becomes the root item's folder; true when it is a folder.
  bool mount(bool addRootItem, bool withDeleted) override;
};

class TOSVolumeItem : public TVolumeItem {
 public:
  // folder: the folder that holds the item (a trailing "/" is added).
  TOSVolumeItem(const std::string& name, int64_t size, bool isContainer, TVolume* volume, const std::string& folder);
  ~TOSVolumeItem() override;

  int64_t getID() override { return 0; }
  int32_t getModifiedTime() override { return fileDate; }
  // The size found when the item was listed; a negative size raises std::range_error.
  int64_t getFileSize() override;
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override;
  // Lists the folder (never "." or ".."; hidden entries too). A link is a
  // file; a folder of another file system is listed but answers false here.
  bool addChildren(int32_t depth) override;
  int32_t wipe(TWipeParams& params) override;

  // Opens the file in mode 0 (read) or 1 (write) unless it is open so already;
  // only a regular file reached without following a link is opened.
  void AutoOpenHandle(int32_t mode);
  // folder + Name.
  std::string path() const { return folder + Name; }
  // Unix seconds as the 32-bit date of the items (0 when outside 1..2^32-1).
  static int32_t unixDate(int64_t seconds);
  // What the path is, without following a link on the way or at its end:
  // false when nothing is there; size 0 for anything but a regular file.
  static bool lookupPath(const std::string& path, int64_t& size, int32_t& date);

  int32_t fileDate = 0;
  int64_t fileSize = 0;
  std::string folder;
  int32_t handle = -1;
  int32_t handleMode = 0;
  // A folder on another file system than the folder holding it (a mount point).
  bool foreignFileSystem = false;

 private:
  void closeHandle();
  int32_t wipeFolder(TWipeParams& params);
  int32_t wipeFile(TWipeParams& params);
};

}  // namespace vantrel
