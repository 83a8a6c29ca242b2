// The item properties window and the disk information window on one volume
// of each Unix, optical and Apple file system (and exFAT), compared row by row
// with what the file system's own tools say (tests/fixtures/props_fixtures.sh
// and props_oracle.py): names, sizes, IDs, first data blocks, the four dates
// (shown in a zone east of UTC by a half hour, so a time taken for local or
// for UTC the wrong way shows), the folder totals, the volume's label and
// allocation block size. The same tree on every volume: a file past 2038, one
// before 1970 and one with a fraction of a second; on the kernel-written
// exFAT volume a deleted file too. ZFS: the times pool of tests/zfs/data
// against its writer's record.
#include "propertiesfstest.h"

using namespace vantrel::infotest;

namespace {

class PropertiesFsTable : public PropertiesFs, public ::testing::WithParamInterface<FsCase> {};

TEST_P(PropertiesFsTable, RowsEqualTheFileSystemsOwnTools) { checkVolume("props_fixtures.sh", GetParam()); }

// ext and UFS volumes keep no name of their label (the reader leaves it);
// ISO 9660 items show their recording time only; HFS Plus shows the
// attribute change as modified and the content change as last write; ext,
// XFS and ReiserFS show the inode change time as created.
INSTANTIATE_TEST_SUITE_P(
    Volumes, PropertiesFsTable,
    ::testing::Values(FsCase{"ext4.img", "EXT2/3/4", "ctime", "mtime", "", "atime", false},
                      FsCase{"ufs1.img", "UFS", "ctime", "mtime", "", "atime", false},
                      FsCase{"iso.iso", "ISO", "", "rec", "", "", true},
                      FsCase{"hfsplus.img", "HFS", "crtime", "attrmod", "contentmod", "atime", true},
                      FsCase{"exfat.img", "ExFAT", "crtime", "mtime", "", "atime", true},
                      FsCase{"xfs4.img", "XFS", "ctime", "mtime", "", "atime", true},
                      FsCase{"jfs.img", "JFS", "crtime", "mtime", "", "atime", true},
                      FsCase{"reiserfs.img", "Reiser", "ctime", "mtime", "", "atime", true},
                      FsCase{"zfs.img", "ZFS", "crtime", "mtime", "", "atime", true}),
    [](const auto& info) {
      std::string name = info.param.image;
      return name.substr(0, name.find('.'));
    });

// The kernel's deletions on JFS and ReiserFS as the search for deleted files
// lists them. (On XFS v4 and ext4 the kernel leaves a deleted small file no
// name and no mapped blocks: the search lists none, as debugfs and xfs_db see none.)
class PropertiesDeleted : public PropertiesFs, public ::testing::WithParamInterface<const char*> {};

TEST_P(PropertiesDeleted, TheSearchShowsWhatTheKernelDeleted) { checkDeletedSearch("props_fixtures.sh", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Volumes, PropertiesDeleted, ::testing::Values("jfs.img", "reiserfs.img"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
