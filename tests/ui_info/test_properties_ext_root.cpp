// The item properties window and the disk information window on an ext4
// volume the kernel's own driver filled (tests/fixtures/props_ext_kernel.sh,
// a loop mount): times past 2038 and before 1970 in the inodes' extra
// fields, nanoseconds, a folder the kernel removed a file from; compared row
// by row with debugfs and dumpe2fs, as the table of test_properties_filesystems.cpp does.
#include "propertiesfstest.h"

using namespace vantrel::infotest;

namespace {

TEST_F(PropertiesFs, KernelWrittenExt4EqualsDebugfs) {
  checkVolume("props_ext_kernel.sh", FsCase{"ext4k.img", "EXT2/3/4", "ctime", "mtime", "", "atime", false});
}

}  // namespace
