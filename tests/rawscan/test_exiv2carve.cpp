// The raw scan over Exiv2's test pictures (data/exiv2/, see its README):
// camera JPEGs with maker notes and Photoshop APP13 segments, a JPEG of
// metadata alone (segments, then EOI, no scan data), a Photoshop TIFF that
// kept the camera's Make, a Canon CRW, a PSD and PNGs with eXIf. mtools
// copies them onto a FAT16 volume of 512-byte clusters and deletes them;
// every one lies in one piece on the image and must be found where it
// starts, under its type, byte for byte, with a clean log. Exiv2's
// fuzzer-found files are scanned alone and packed each before a good picture:
// the scan ends and still finds the good pictures whole.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kExiv2 = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/exiv2";

struct Picture {
  const char* file;    // in data/exiv2, ".xz" dropped
  const char* folder;  // where the scan lists it
};

const Picture kPictures[] = {
    // Photoshop's TIFF of a Nikon D1X picture: Make "NIKON CORPORATION", one
    // full-size RGB strip and no raw data, a TIFF and no NEF.
    {"Reagan.tiff", "image\\tiff"},
    // APP13, COM, APP0 and APP1 segments, then EOI: nothing to run on into.
    {"table.jpg", "image\\jpeg"},
    {"exiv2-nikon-d70.jpg", "image\\jpeg"},
    {"exiv2-canon-eos-20d.jpg", "image\\jpeg"},
    {"exiv2-kodak-dc210.jpg", "image\\jpeg"},
    {"iptc-psAPP13-wIPTCempty.jpg", "image\\jpeg"},
    {"exiv2-gc.jpg", "image\\jpeg"},
    {"exiv2-nikon-e950.jpg", "image\\jpeg"},
    {"mini9.tif", "image\\tiff"},
    {"exiv2-bug922.tif", "image\\tiff"},
    {"exiv2-canon-powershot-s40.crw", "image\\crw"},
    {"exiv2-bug800-8BIM.psd", "image\\psd"},
    {"1343_exif.png", "image\\png"},
    {"exiv2-bug1074.png", "image\\png"},
};

// Fuzzer finds of the formats above: lying counts and offsets, directories
// that loop or overlap the header, cut-short chunks.
const char* const kDamaged[] = {
    // TIFF word 85 (a Panasonic raw's) and offsets of "0000": its minimum end
    // lay far past the disk's end, and every file behind it was hidden.
    "pocIssue283.jpg",
    // Its first directory overlaps the header; POC9's second counts 2^32 - 1
    // entries; the CVE reproducer's entries count no values: the offsets of
    // such directories gave minimum ends that hid the pictures behind them.
    "issue_1830_poc.tiff",
    "POC9",
    "cve_2017_18005_reproducer.tiff",
    "exiv2_0-26_exiv2_uncontrolled-recursion_printIFDStructure.tif",
    "heap-oob-write.tiff",
    "2018-01-09-exiv2-crash-003.tiff",
    "h02.psd",
    // Cut short behind sections that claim 4 KB more: the pixel count it gives
    // reached over the next picture, whose start now ends it.
    "issue_855_poc.psd",
    "issue_1097_poc.crw",
    "issue_1887_poc.crw",
    "issue_843_poc.crw",
    "issue_869_poc.png",
    "issue_ghsa_g44w_q3vm_gwjq_poc.jpg",
};

// The file of data/exiv2 into dir, unpacked.
std::string unpack(const std::string& name, const std::string& dir) {
  return rawtest::unpackSample(kExiv2, name, dir);
}

TEST(Exiv2Carve, DeletedPicturesComeBackWholeUnderTheirType) {
  vantrel::testing::TempDir tmp("vantrel-exiv2carve");
  std::vector<std::string> files;
  for (const auto& p : kPictures) files.push_back(unpack(p.file, tmp.path));
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));

  std::set<int64_t> starts;
  for (size_t i = 0; i < std::size(kPictures); ++i) {
    SCOPED_TRACE(kPictures[i].file);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectFoundWhereItLies(volume, files[i], kPictures[i].folder));
    starts.insert(rawtest::placeOf(volume.image, rawtest::readBytes(files[i])));
  }
  // Nothing else: the D70's maker note (a TIFF header behind "Nikon", on a
  // sector start) is no file of its own.
  for (const auto& [start, found] : volume.byStart) EXPECT_TRUE(starts.count(start)) << found.first;
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

TEST(Exiv2Carve, DamagedPicturesAloneAndPackedEndTheScan) {
  vantrel::testing::TempDir tmp("vantrel-exiv2damaged");
  // Alone: the damaged file at the disk's start, zeros behind it.
  for (const char* name : kDamaged) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectAloneRunsPastNothing(rawtest::readBytes(unpack(name, tmp.path))));
  }
  // Packed: each damaged file followed by a good picture (each a different
  // one), which is still found whole where it lies.
  static_assert(std::size(kDamaged) <= std::size(kPictures));
  std::vector<std::string> files;
  std::vector<size_t> good;
  for (size_t i = 0; i < std::size(kDamaged); ++i) {
    files.push_back(tmp / kDamaged[i]);
    const size_t p = (i * 5) % std::size(kPictures);
    files.push_back(unpack(kPictures[p].file, tmp.path));
    good.push_back(p);
  }
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "damaged.img", files));
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(std::string(kDamaged[i]) + " then " + kPictures[good[i]].file);
    const std::string bytes = rawtest::readBytes(files[2 * i + 1]);
    const int64_t at = rawtest::placeOf(volume.image, bytes);
    ASSERT_GE(at, 0);
    const auto it = volume.byStart.find(at);
    ASSERT_NE(it, volume.byStart.end()) << "nothing found at " << at;
    EXPECT_EQ(rawtest::folderOf(it->second.first), kPictures[good[i]].folder);
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes) << "not byte-identical";
  }
}

}  // namespace
}  // namespace vantrel
