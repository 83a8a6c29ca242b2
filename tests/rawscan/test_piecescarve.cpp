// The raw scan over the first piece of a file whose rest its file system put
// elsewhere, with another file written in the blocks behind that piece (as
// ext4 lays out a fragmented file): the size the piece's header states runs
// over the file behind, which must be found whole and end the piece where it
// starts. The pieces are other programs' sound files and pictures (mutagen's
// and TagLib's AIFF files, ImageMagick's and netpbm's ILBM pictures; see the
// READMEs of their data folders); the file behind is libwmf's sample2.wmf.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

struct Piece {
  const char* dir;     // below data/
  const char* file;    // ".xz" dropped
  const char* folder;  // where the scan lists the piece
  size_t kept;         // bytes of it in its first piece, whole sectors
};

const Piece kPieces[] = {
    {"mutagen", "48k-2ch-s16-silence.aif", "application\\x-aif", 4096},
    {"mutagen", "with-id3.aif", "application\\x-aif", 4096},
    {"taglib", "duplicate_id3v2.aiff", "application\\x-aif", 4096},
    {"writers", "ilbm_c.iff", "application\\x-iff", 4096},
    {"writers", "ilbmham.iff", "application\\x-iff", 4096},
};

TEST(PiecesCarve, AFilesFirstPieceHidesNoFileWrittenBehindIt) {
  vantrel::testing::TempDir tmp("vantrel-pieces");
  const std::string behind = rawtest::readBytes(rawtest::unpackSample(kData + "libwmf", "sample2.wmf", tmp.path));
  for (const Piece& piece : kPieces) {
    SCOPED_TRACE(piece.file);
    const std::string bytes = rawtest::readBytes(rawtest::unpackSample(kData + piece.dir, piece.file, tmp.path));
    ASSERT_GT(bytes.size(), piece.kept + 512);
    const std::string image = bytes.substr(0, piece.kept) + rawtest::zeroPadded(behind, 64);
    rawtest::expectPieceEndsAtTheMetafileBehind(image, piece.kept, piece.folder, behind);
  }
}

}  // namespace
}  // namespace vantrel
