// Images cut among the pieces of a fragmented file, for the volumes a kernel
// or FUSE writer makes on a loop device (tests/fixtures/cutfrag.sh): ext4
// and NTFS (ntfs-3g) and exFAT (exfat-fuse), a file appended to in three
// turns, each into the space of a file removed before it, one near the
// volume's start, one near its end, one near the start again. As
// test_cutimage_frag.cpp: the file is saved as incomplete and counted, with
// every piece the cut image holds equal to icat's of the uncut image, those
// after the missing one too. Needs root.
#include <unistd.h>

#include "cutfragtestutil.h"

namespace enginetest {
namespace {

class CutImageFragRoot : public EngineTest {};

TEST_F(CutImageFragRoot, LaterPiecesBeforeTheCutAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  const std::vector<cutfrag::Row> rows = {
      {"ext4", "ext4", "ext", 0x83},
      {"NTFS", "ntfs", "ntfs", 0x07},
      {"exFAT", "exfat", "exfat", 0x07},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    registerAllReaders();
    InitItemStatusNames();
    cutfrag::checkRow(rows[i], folder + "/" + std::to_string(i));
    ReleaseItemStatusNames();
  }
}

}  // namespace
}  // namespace enginetest
