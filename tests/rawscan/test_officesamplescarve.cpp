// The raw scan over office documents other programs wrote (see the READMEs
// of the data folders): Excel's workbooks from libxlsxwriter's and openpyxl's
// tests (charts, pictures, comments, tables, macro workbooks and templates),
// a LibreOffice workbook, Visio drawings of three versions from libvisio's
// tests and a Word document from antiword's. mtools copies them onto a FAT16
// volume of 512-byte clusters and deletes them; every one lies in one piece
// on the image and must be found where it starts, under its type, byte for
// byte, with a clean log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

const std::string kData = std::string(VANTREL_SOURCE_DIR) + "/tests/rawscan/data/";

using Document = rawtest::CarveSample;

const Document kDocuments[] = {
    {"libxlsxwriter", "chart_area01.xlsx", "application\\zip-msexcel", -1},
    {"libvisio", "Visio5TextFieldsWithUnits.vsd", "application\\ole2", -1},
    {"libxlsxwriter", "image01.xlsx", "application\\zip-msexcel", -1},
    {"antiword", "testdoc.doc", "application\\msword", -1},
    {"libxlsxwriter", "macro01.xlsm", "application\\zip-msexcel", -1},
    {"libvisio", "fdo86729-utf8.vsd", "application\\ole2", -1},
    {"libxlsxwriter", "comment01.xlsx", "application\\zip-msexcel", -1},
    // Visio's own package: no Office part the scan names it by.
    {"libvisio", "bgcolor.vsdx", "application\\zip-compressed", -1},
    {"libxlsxwriter", "chartsheet01.xlsx", "application\\zip-msexcel", -1},
    {"libvisio", "dwg.vsd", "application\\ole2", -1},
    {"libxlsxwriter", "table01.xlsx", "application\\zip-msexcel", -1},
    {"openpyxl", "libreoffice_nrt.xlsx", "application\\zip-msexcel", -1},
    {"openpyxl", "empty.xltx", "application\\zip-msexcel", -1},
    {"openpyxl", "empty.xltm", "application\\zip-msexcel", -1},
    {"openpyxl", "empty.xlsm", "application\\zip-msexcel", -1},
};

TEST(OfficeSamplesCarve, DeletedWorkbooksDrawingsAndDocumentsComeBackWhole) {
  vantrel::testing::TempDir tmp("vantrel-officesamples");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kDocuments, std::size(kDocuments), tmp.path);
  rawtest::DeletedVolumeScan volume;
  ASSERT_NO_FATAL_FAILURE(volume.run(tmp / "fat16.img", files));
  rawtest::expectSamplesFoundWhole(volume, kDocuments, std::size(kDocuments), files);
}

TEST(OfficeSamplesCarve, WorkbooksDrawingsAndDocumentsAloneAndPacked) {
  vantrel::testing::TempDir tmp("vantrel-officesamplesalone");
  const std::vector<std::string> files = rawtest::unpackSamples(kData, kDocuments, std::size(kDocuments), tmp.path);
  rawtest::expectSamplesAloneAndPacked(kDocuments, std::size(kDocuments), files, true);
}

}  // namespace
}  // namespace vantrel
