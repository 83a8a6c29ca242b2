// The raw scan over PDFs as their writers make them: qpdf's test documents
// (data/qpdf/: cross-reference streams, object streams, incremental updates,
// linearized and encrypted files, PDF 1.1 to 2.0) and Ghostscript's output
// rewritten by qpdf (data/pdf-writers/: linearized, object streams, AES-256,
// merged, and files written for editing that keep an attached PDF or EPS
// unfiltered, their "%PDF-" and "%%EOF" lines inside a stream). mtools copies
// them onto a FAT16 volume of 512-byte clusters and deletes them; every one
// lies in one piece and must be found where it starts, as a PDF, byte for
// byte, with a clean log. A PDF that fills its last sector is followed by an
// EPS file, whose "%!PS" line is no comment of the PDF's: the EPS is found
// where it starts. qpdf's damaged documents (no "%%EOF", junk after it,
// fuzzer finds) alone end the scan, and packed before a good PDF hide it not;
// a linearized or updated PDF cut short past its first "%%EOF", or one longer
// than the walk may read, is not ended at that "%%EOF".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rawscan/analysers/bulkstructures.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

struct Sample {
  const char* dir;   // under data/
  const char* file;  // ".xz" dropped
};

const Sample kPdfs[] = {
    {"qpdf", "minimal.pdf"},
    {"qpdf", "good19.pdf"},
    {"qpdf", "reuse-xref-stream.pdf"},
    {"qpdf", "override-compressed-object.pdf"},
    {"qpdf", "nontrivial-crypt-filter.pdf"},
    {"qpdf", "c-r6-in.pdf"},
    {"qpdf", "lin-delete-and-reuse.pdf"},
    {"qpdf", "ostream1.pdf"},
    {"qpdf", "pound-in-name.pdf"},
    {"qpdf", "extensions-adbe-force-1.8.5.pdf"},
    {"pdf-writers", "gs-1.7.pdf"},
    {"pdf-writers", "gs-1.4.pdf"},
    {"pdf-writers", "gs-fastwebview.pdf"},
    {"pdf-writers", "qpdf-linearized.pdf"},
    {"pdf-writers", "qpdf-object-streams.pdf"},
    {"pdf-writers", "qpdf-aes256.pdf"},
    {"pdf-writers", "qpdf-linearized-objstm-aes256.pdf"},
    {"pdf-writers", "qpdf-merged.pdf"},
    {"pdf-writers", "qpdf-attached-pdf.pdf"},
    {"pdf-writers", "qpdf-qdf-attached-pdf.pdf"},
    {"pdf-writers", "qpdf-qdf-attached-eps.pdf"},
    // Ends on a sector boundary: the EPS file below follows it with no gap.
    {"pdf-writers", "gs-whole-sectors.pdf"},
};

const Sample kEps = {"pdf-writers", "line.eps"};

const Sample kDamaged[] = {
    {"qpdf", "recover-xref-stream.pdf"},      {"qpdf", "bad38.pdf"},
    {"qpdf", "issue-117.pdf"},                {"qpdf", "issue-146.pdf"},
    {"qpdf", "issue-335a.pdf"},               {"qpdf", "minimal-linearize-pass1.pdf"},
};

std::string unpack(const Sample& s, const std::string& dir) { return rawtest::unpackSample(kData + s.dir, s.file, dir); }

TEST(PdfCarve, DeletedPdfsComeBackWholeAndTheFileAfterOneStaysFound) {
  vantrel::testing::TempDir tmp("vantrel-pdfcarve");
  std::vector<std::string> files;
  for (const auto& s : kPdfs) files.push_back(unpack(s, tmp.path));
  const std::string eps = unpack(kEps, tmp.path);
  files.push_back(eps);
  ASSERT_EQ(rawtest::readBytes(files[files.size() - 2]).size() % 512, 0u);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));

  for (size_t i = 0; i < std::size(kPdfs); ++i) {
    SCOPED_TRACE(kPdfs[i].file);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectFoundWhereItLies(volume, files[i], "document\\pdf"));
  }
  // The EPS has no end of its own the scan reads: it is found where it starts,
  // holding its bytes first.
  const std::string epsBytes = rawtest::readBytes(eps);
  const int64_t at = rawtest::placeOf(volume.image, epsBytes);
  ASSERT_GE(at, 0);
  const auto it = volume.byStart.find(at);
  ASSERT_NE(it, volume.byStart.end()) << "the EPS after the PDF is hidden";
  EXPECT_EQ(rawtest::folderOf(it->second.first), "image\\eps");
  EXPECT_EQ(rawtest::readWhole(*it->second.second).substr(0, epsBytes.size()), epsBytes);
  EXPECT_EQ(rawtest::complaints(volume.log), std::vector<std::string>{});
}

TEST(PdfCarve, AloneOrPackedBackToBackEachPdfComesBackTheSame) {
  vantrel::testing::TempDir tmp("vantrel-pdfpacked");
  std::vector<std::string> bytes;
  for (const auto& s : kPdfs) bytes.push_back(rawtest::readBytes(unpack(s, tmp.path)));
  // Alone: the file at the disk's start, zeros behind it.
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(kPdfs[i].file);
    rawtest::MemoryScan mem(rawtest::zeroPadded(bytes[i], 64));
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto it = byStart.find(0);
    ASSERT_NE(it, byStart.end()) << "not found";
    EXPECT_EQ(rawtest::folderOf(it->second.first), "document\\pdf");
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes[i]) << "not byte-identical";
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
  // Packed: each file at the sector after the previous one's last byte.
  std::string packed;
  std::vector<int64_t> at;
  for (const auto& b : bytes) {
    at.push_back(static_cast<int64_t>(packed.size()));
    packed += b;
    packed.resize((packed.size() + 511) / 512 * 512, '\0');
  }
  rawtest::MemoryScan mem(rawtest::zeroPadded(packed, 8));
  const auto byStart = rawtest::foundByStart(mem.scan);
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(kPdfs[i].file);
    const auto it = byStart.find(at[i]);
    ASSERT_NE(it, byStart.end()) << "not found";
    EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes[i]) << "not byte-identical";
  }
  EXPECT_EQ(byStart.size(), bytes.size());
  EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
}

TEST(PdfCarve, DamagedPdfsAloneAndPackedEndTheScan) {
  vantrel::testing::TempDir tmp("vantrel-pdfdamaged");
  for (const auto& s : kDamaged) {
    SCOPED_TRACE(s.file);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectAloneRunsPastNothing(rawtest::readBytes(unpack(s, tmp.path))));
  }
  // Packed: each damaged file followed by a good PDF, which is still found whole.
  std::vector<std::string> files;
  std::vector<std::string> good;
  for (size_t i = 0; i < std::size(kDamaged); ++i) {
    files.push_back(tmp / kDamaged[i].file);
    good.push_back(unpack(kPdfs[(i * 5) % std::size(kPdfs)], tmp.path));
    files.push_back(good.back());
  }
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "damaged.img", files));
  for (const auto& f : good) {
    SCOPED_TRACE(f);
    ASSERT_NO_FATAL_FAILURE(rawtest::expectFoundWhereItLies(volume, f, "document\\pdf"));
  }
}

// A PDF cut short on the disk, past the "%%EOF" of a linearized file's first
// page or of an early revision, or before any, ends where the next PDF
// begins: its bytes up to there are all the scan can give back. The PDFs
// after it are found whole.
TEST(PdfCarve, APdfCutShortEndsAtTheNextPdf) {
  vantrel::testing::TempDir tmp("vantrel-pdfcut");
  struct Row {
    Sample cut;
    size_t sectors;  // what is left of it
  };
  const Row rows[] = {
      {{"pdf-writers", "qpdf-linearized.pdf"}, 4},
      {{"pdf-writers", "gs-fastwebview.pdf"}, 4},
      {{"qpdf", "lin-delete-and-reuse.pdf"}, 16},
      {{"pdf-writers", "gs-1.7.pdf"}, 2},
  };
  const Sample after[] = {{"pdf-writers", "gs-1.4.pdf"}, {"pdf-writers", "qpdf-merged.pdf"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cut.file);
    std::string disk = rawtest::readBytes(unpack(r.cut, tmp.path));
    ASSERT_GT(disk.size(), r.sectors * 512);
    disk.resize(r.sectors * 512);
    std::vector<int64_t> at;
    std::vector<std::string> bytes;
    for (const auto& s : after) {
      at.push_back(static_cast<int64_t>(disk.size()));
      bytes.push_back(rawtest::readBytes(unpack(s, tmp.path)));
      disk += bytes.back();
      disk.resize((disk.size() + 511) / 512 * 512, '\0');
    }
    rawtest::MemoryScan mem(rawtest::zeroPadded(disk, 8));
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto first = byStart.find(0);
    ASSERT_NE(first, byStart.end());
    EXPECT_EQ(rawtest::folderOf(first->second.first), "document\\pdf");
    EXPECT_EQ(first->second.second->getFileSize(), at[0]);
    for (size_t i = 0; i < bytes.size(); ++i) {
      SCOPED_TRACE(after[i].file);
      const auto it = byStart.find(at[i]);
      ASSERT_NE(it, byStart.end()) << "hidden";
      EXPECT_TRUE(rawtest::readWhole(*it->second.second) == bytes[i]) << "not byte-identical";
    }
    EXPECT_EQ(rawtest::complaints(mem.log), std::vector<std::string>{});
  }
}

// A document whose file system kept its first sectors apart from the rest,
// with another file written between the pieces, ends in the trailer of its
// second piece: that trailer's cross-reference offset counts the first piece
// only and lands in the file between, which must not be hidden. The writers'
// own documents, whole, point at their cross-references (their ends sure).
TEST(PdfCarve, ADocumentInTwoPiecesHidesNoFileWrittenBetweenThem) {
  vantrel::testing::TempDir tmp("vantrel-pdfpieces");
  for (const Sample& s : kPdfs) {
    SCOPED_TRACE(s.file);
    const std::string bytes = rawtest::readBytes(unpack(s, tmp.path));
    const std::string padded = rawtest::zeroPadded(bytes, 64);
    rawtest::StreamDisk d(std::vector<uint8_t>(padded.begin(), padded.end()), rawtest::DiskKind::Memory);
    const bulkwalk::TWalkEnd w = bulkwalk::walkPdf(*d.stream, 0, static_cast<int64_t>(padded.size()));
    EXPECT_TRUE(w.closed);
    EXPECT_EQ(w.claimedFrom, 0) << "a whole document's end taken for claimed";
  }
  const std::string between = rawtest::readBytes(rawtest::unpackSample(kData + "writers", "jpeg_base.jpg", tmp.path));
  const Sample pieces[] = {
      {"pdf-writers", "gs-1.7.pdf"},
      {"pdf-writers", "qpdf-linearized.pdf"},
      {"pdf-writers", "qpdf-object-streams.pdf"},
      {"qpdf", "lin-delete-and-reuse.pdf"},
  };
  for (const Sample& s : pieces) {
    SCOPED_TRACE(s.file);
    const std::string whole = rawtest::readBytes(unpack(s, tmp.path));
    const size_t cut = whole.size() / 2 / 512 * 512;
    ASSERT_GT(cut, 0u);
    const std::string image =
        whole.substr(0, cut) + rawtest::zeroPadded(between, 1) + rawtest::zeroPadded(whole.substr(cut), 64);
    rawtest::MemoryScan mem(image);
    const auto byStart = rawtest::foundByStart(mem.scan);
    const auto first = byStart.find(0);
    ASSERT_NE(first, byStart.end());
    EXPECT_EQ(rawtest::folderOf(first->second.first), "document\\pdf");
    EXPECT_EQ(first->second.second->getFileSize(), static_cast<int64_t>(cut));
    rawtest::expectFoundWholeAt(byStart, static_cast<int64_t>(cut), "image\\jpeg", between,
                                "the picture between the pieces");
  }
}

// How far the walk over a PDF may read is bounded; where the bound falls
// inside the document, past the "%%EOF" that closes a linearized file's first
// page or an early revision, the walk has seen no end and gives none, rather
// than an end that cuts the document short.
TEST(PdfCarve, AWalkBoundedInsideTheDocumentGivesNoEnd) {
  vantrel::testing::TempDir tmp("vantrel-pdfwalk");
  struct Case {
    Sample pdf;
    int64_t reach;  // bytes the walk may read; 0: the whole disk
    bool closed;
  };
  const Case cases[] = {
      {{"pdf-writers", "qpdf-linearized.pdf"}, 0, true},
      {{"pdf-writers", "qpdf-linearized.pdf"}, 2048, false},
      {{"pdf-writers", "gs-fastwebview.pdf"}, 0, true},
      {{"pdf-writers", "gs-fastwebview.pdf"}, 1024, false},
      {{"qpdf", "lin-delete-and-reuse.pdf"}, 0, true},
      {{"qpdf", "lin-delete-and-reuse.pdf"}, 8192, false},
      {{"pdf-writers", "gs-1.7.pdf"}, 0, true},
      // The bound past the end: the zeros after the "%%EOF" end the walk.
      {{"pdf-writers", "gs-1.7.pdf"}, 8192, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pdf.file) + " reach " + std::to_string(c.reach));
    const std::string bytes = rawtest::readBytes(unpack(c.pdf, tmp.path));
    const std::string padded = rawtest::zeroPadded(bytes, 64);
    rawtest::StreamDisk d(std::vector<uint8_t>(padded.begin(), padded.end()), rawtest::DiskKind::Memory);
    const int64_t reach = c.reach > 0 ? c.reach : static_cast<int64_t>(padded.size());
    const bulkwalk::TWalkEnd w = bulkwalk::walkPdf(*d.stream, 0, reach);
    EXPECT_TRUE(w.valid);
    EXPECT_EQ(w.closed, c.closed);
    if (c.closed) {
      EXPECT_EQ(w.last, static_cast<int64_t>(bytes.size()) - 1);
    }
  }
}

}  // namespace
}  // namespace vantrel
