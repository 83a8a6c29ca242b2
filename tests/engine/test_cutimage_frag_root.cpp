// Images cut among the pieces of a fragmented file, for the volumes a kernel
// or FUSE writer makes on a loop device (tests/fixtures/cutfrag.sh): ext4
// and NTFS (ntfs-3g) and exFAT (exfat-fuse), a file appended to in three
// turns, each into the space of a file removed before it, one near the
// volume's start, one near its end, one near the start again. As
// test_cutimage_frag.cpp: the file is saved as incomplete and counted, with
// every piece the cut image holds equal to icat's of the uncut image, those
// after the missing one too. Needs root.
#include <unistd.h>

#include <set>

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
  cutfrag::checkRows(rows, folder);
}

// An NTFS volume whose $MFT grew in runs among the files' data (ntfs-3g,
// cutfrag.sh ntfsmft), cut at the start of a later run of it: the files
// whose records lie past the cut (istat gives the runs, fls the records) are
// never saved under their own names; each file saved under its own name has
// its bytes, each kept as incomplete is counted, and files lost are told.
TEST_F(CutImageFragRoot, NtfsRecordsPastTheCutInAFragmentedMftPassForNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  registerAllReaders();
  InitItemStatusNames();
  [&] {
    const std::string made = folder + "/made";
    ASSERT_TRUE(cutfrag::run({"bash", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/cutfrag.sh", "ntfsmft", made}));
    const std::string image = made + "/vol.img";
    // The $MFT's runs of clusters, and the cluster size.
    std::string istat, fsstat, fls;
    ASSERT_TRUE(cutfrag::run({"istat", "-f", "ntfs", image, "0"}, &istat));
    ASSERT_TRUE(cutfrag::run({"fsstat", "-f", "ntfs", image}, &fsstat));
    ASSERT_TRUE(cutfrag::run({"fls", "-f", "ntfs", "-r", "-p", image}, &fls));
    const size_t sizeAt = fsstat.find("Cluster Size: ");
    ASSERT_NE(sizeAt, std::string::npos);
    const int64_t cluster = std::stoll(fsstat.substr(sizeAt + 14));
    std::vector<int64_t> clusters;  // the $MFT's clusters in order (its $DATA attribute's list)
    {
      const size_t data = istat.find("Type: $DATA");
      ASSERT_NE(data, std::string::npos);
      std::istringstream rest(istat.substr(istat.find('\n', data) + 1));
      for (std::string word; rest >> word;) {
        if (word.find_first_not_of("0123456789") != std::string::npos) break;
        clusters.push_back(std::stoll(word));
      }
    }
    std::vector<size_t> runStarts;
    for (size_t k = 0; k < clusters.size(); ++k)
      if (k == 0 || clusters[k] != clusters[k - 1] + 1) runStarts.push_back(k);
    ASSERT_GE(runStarts.size(), 4u) << "the $MFT is not fragmented";
    const cutfrag::Saved whole = cutfrag::saveImage(image, false, folder + "/whole");
    ASSERT_EQ(whole.errors, 0) << whole.log;
    // Cut at the start of a run half-way through the list: the records of
    // that run and those after it lie past the cut, a record of 1024 bytes.
    const size_t first = runStarts[runStarts.size() / 2];
    const int64_t cut = clusters[first] * cluster + 300;
    const int64_t perCluster = cluster / 1024;
    std::set<int64_t> pastRecords;
    for (size_t k = first; k < clusters.size(); ++k)
      if (clusters[k] * cluster >= cut - 300)
        for (int64_t r = 0; r < perCluster; ++r) pastRecords.insert(static_cast<int64_t>(k) * perCluster + r);
    std::set<std::string> pastNames;  // the root's files whose records lie past the cut
    std::istringstream lines(fls);
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find(":\t");
      if (tab == std::string::npos || line.rfind("r/r ", 0) != 0) continue;
      const int64_t record = std::stoll(line.substr(4));
      if (pastRecords.count(record)) pastNames.insert(line.substr(tab + 2));
    }
    ASSERT_FALSE(pastNames.empty());
    fs::resize_file(image, static_cast<uintmax_t>(cut));
    const cutfrag::Saved part = cutfrag::saveImage(image, false, folder + "/cut");
    int incomplete = 0, lost = 0;
    for (const auto& [name, bytes] : whole.files) {
      const std::string base = name.substr(name.rfind('/') + 1);
      if (part.files.count(name)) {
        EXPECT_TRUE(part.files.at(name) == bytes) << name << " is saved under its name with bytes not its own";
        EXPECT_EQ(pastNames.count(base), 0u) << name << ": its record lies past the cut, yet it is saved whole";
      } else if (part.files.count(name + ".incomplete")) {
        ++incomplete;
      } else {
        ++lost;
      }
    }
    EXPECT_GE(part.errors, incomplete) << part.log;
    EXPECT_TRUE(lost == 0 || !part.log.empty()) << lost << " files lost without a word";
  }();
  ReleaseItemStatusNames();
}

}  // namespace
}  // namespace enginetest
