// The save from an image cut among a fragmented file's pieces
// (test_cutimage_frag.cpp, and test_cutimage_frag_root.cpp for the volumes
// the kernel or a FUSE writer makes): the volume comes from
// tests/fixtures/cutfrag.sh, and the cut falls just
// inside the file's last-lying piece after which a later piece of the file
// lies before the cut again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "quietenginetestutil.h"
#include "quietscantestutil.h"
#include "savetestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/testtools.h"

namespace enginetest::cutfrag {

inline constexpr int64_t kPiece = 512;
inline constexpr int64_t kFirst = 2048;  // where the volume lies in a partitioned image

struct Row {
  std::string name;
  std::string kind;    // cutfrag.sh's kind
  std::string tsk;     // fls/icat's type: The Sleuth Kit gives the file's bytes ("" when it does not read the format)
  unsigned char type;  // the partition type
};

inline bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string output;
  const int rc = vantrel::testing::runProgramTo(args, output, nullptr);
  if (out) *out = output;
  return rc == 0;
}

struct Saved {
  int errors = -1;
  std::map<std::string, std::string> files;  // relative path (incomplete suffix kept) -> bytes
  std::string log;                           // its ERROR and WARNING lines
};

// Opens image as a user would (automount, browse) and saves the whole volume
// below out, emptied first: the files listed are this save's alone. (A row
// whose volume is made again saves into the same folders: the save numbers
// each name the earlier volume's save holds, "[Deleted]_f0050", and the
// earlier volume's file under the name was compared as the uncut save's.)
inline Saved saveImage(const std::string& image, bool partitioned, const std::string& out) {
  Saved result;
  std::error_code gone;
  fs::remove_all(out, gone);
  vantrel::testing::LogCapture log;
  QuietEngine quiet;
  TRecovery& engine = quiet.engine;
  TDisk* disk = quiet.manager.addImageDisk(image, true, false);
  if (!disk) return result;
  if (partitioned) {
    if (disk->getPartitionCount() != 1) return result;
    disk = disk->getPartition(0);
  }
  if (!engine.setDisk(disk)) return result;
  engine.openDiskAsVolume(true, true);
  if (TVolumeItem* item = engine.getRootItem()) {
    engine.FSavePath = out;
    TVolumeItemList list;
    list.push(item);
    engine.doSave(list);
    if (engine.FSaveParams) result.errors = engine.FSaveParams->errorCounter;
  }
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(out, ec))
    if (entry.is_regular_file())
      result.files[fs::relative(entry.path(), out).string()] = readFile(entry.path().string());
  for (const auto& [level, line] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) && result.log.size() < 3000) result.log += line + "\n";
  engine.setDisk(nullptr);
  return result;
}

// Where each piece of 512 bytes of a file lies in the image: found by its
// bytes among the image's sectors; -1 where it is not found, or found more than once.
inline std::vector<int64_t> placePieces(const std::string& image, const std::string& bytes) {
  std::unordered_map<std::string_view, int64_t> sectors;
  for (size_t at = 0; at + kPiece <= image.size(); at += kPiece) {
    auto [it, fresh] = sectors.emplace(std::string_view(image.data() + at, kPiece), static_cast<int64_t>(at));
    if (!fresh) it->second = -1;
  }
  std::vector<int64_t> at;
  for (size_t p = 0; p + kPiece <= bytes.size(); p += kPiece) {
    const auto it = sectors.find(std::string_view(bytes.data() + p, kPiece));
    at.push_back(it == sectors.end() ? -1 : it->second);
  }
  return at;
}

// fls's address of the file whose path is path ("" when none).
inline std::string tskAddress(const std::string& image, const std::string& offset, const std::string& type,
                              const std::string& path) {
  std::string out;
  std::vector<std::string> args = {"fls", "-r", "-p", "-f", type};
  if (!offset.empty()) args.insert(args.end(), {"-o", offset});
  args.push_back(image);
  if (!run(args, &out)) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos || "/" + line.substr(tab + 2) != path) continue;
    std::istringstream head(line.substr(0, tab));
    std::string kind, address;
    head >> kind >> address;
    if (address == "*") continue;
    return address;
  }
  return "";
}

// One row: made, saved whole, cut, saved again; bare and in a partition
// whose table entry claims the uncut size. With `unlaid` given, a volume
// whose writer laid the file's pieces in order after all (a kernel's
// allocator may take other free space when the machine is busy) sets it and
// ends the row, so that the caller makes the volume again.
inline void checkRow(const Row& row, const std::string& work, bool* unlaid = nullptr) {
  fs::create_directories(work);
  const std::string made = work + "/made";
  std::string answer, complaint;
  const int rc = vantrel::testing::runProgramTo(
      {"bash", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/cutfrag.sh", row.kind, made}, answer, &complaint);
  if (rc == 77) {
    // The kernel's writer cannot run here (no image maker or QEMU): the row is left out, and says so.
    std::printf("%s left out: %s\n", row.name.c_str(), complaint.c_str());
    return;
  }
  ASSERT_EQ(rc, 0) << "the fixture script failed: " << complaint;
  // The last line it prints.
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  const std::string path = answer.substr(answer.rfind('\n') + 1);
  const std::string volume = readFile(made + "/vol.img");
  ASSERT_FALSE(volume.empty());
  ASSERT_FALSE(path.empty());

  for (const bool partitioned : {false, true}) {
    SCOPED_TRACE(row.name + (partitioned ? ", in a partition" : ", bare"));
    const std::string image = work + (partitioned ? "/part.img" : "/bare.img");
    std::string bytes = volume;
    if (partitioned) bytes = inMbrPartition(volume, kFirst, row.type);
    writeFile(image, bytes);
    const std::string offset = partitioned ? std::to_string(kFirst) : "";

    // The file's bytes: The Sleuth Kit's of the uncut image where it reads
    // the format, else the uncut save, checked against the bytes the
    // fixture wrote: numbered lines of "x".
    const Saved whole = saveImage(image, partitioned, work + (partitioned ? "/whole-part" : "/whole-bare"));
    ASSERT_EQ(whole.errors, 0) << whole.log;
    // The saved file's path below the save folder, which starts with the root's name.
    std::string key;
    const std::string& tail = path;
    for (const auto& [name, saved] : whole.files)
      if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) key = name;
    ASSERT_FALSE(key.empty()) << path << " is not saved";
    std::string data = whole.files.at(key);
    if (!row.tsk.empty()) {
      const std::string address = tskAddress(image, offset, row.tsk, path);
      ASSERT_FALSE(address.empty()) << "fls does not list " << path;
      std::vector<std::string> args = {"icat", "-f", row.tsk};
      if (!offset.empty()) args.insert(args.end(), {"-o", offset});
      args.insert(args.end(), {image, address});
      std::string icat;
      ASSERT_TRUE(run(args, &icat));
      ASSERT_TRUE(icat == data) << "icat and the uncut save differ: " << icat.size() << " and " << data.size()
                                << " bytes";
      data = icat;
    } else {
      // What cutfrag.sh appended in three turns of 256 KiB.
      std::string lines;
      char line[32];
      for (int i = 0; lines.size() < 786432; ++i) {
        std::snprintf(line, sizeof line, "x-%08d\n", i);
        lines += line;
      }
      lines.resize(786432);
      ASSERT_TRUE(data == lines) << "the uncut save is not the file written: " << data.size() << " bytes";
    }

    // The cut: just inside the piece that lies furthest into the image of
    // those after which a later piece lies before it again.
    const std::vector<int64_t> at = placePieces(bytes, data);
    int64_t cut = -1;
    for (size_t i = 0; i < at.size(); ++i) {
      if (at[i] < 0 || (i > 0 && at[i - 1] == at[i] - kPiece)) continue;  // not the first piece of a run
      for (size_t j = i + 1; j < at.size(); ++j)
        if (at[j] >= 0 && at[j] + kPiece <= at[i] && at[i] + 300 > cut) cut = at[i] + 300;
    }
    if (cut <= 0 && unlaid) {
      *unlaid = true;
      return;
    }
    ASSERT_GT(cut, 0) << "no piece of the file lies before another that comes earlier in it";
    fs::resize_file(image, static_cast<uintmax_t>(cut));
    const int64_t onMedium = cut / kPiece * kPiece;

    const Saved part = saveImage(image, partitioned, work + (partitioned ? "/cut-part" : "/cut-bare"));
    EXPECT_EQ(part.files.count(key), 0u) << "saved under its own name";
    ASSERT_EQ(part.files.count(key + ".incomplete"), 1u) << part.log;
    const std::string& got = part.files.at(key + ".incomplete");
    // The save goes on to the file's end: it keeps every piece the cut
    // image holds, those after the first it lacks too, and zeros for the rest.
    EXPECT_EQ(got.size(), data.size());
    size_t held = 0, heldAfterLack = 0;
    bool lacked = false;
    std::string wrong;
    for (size_t k = 0; k * kPiece < data.size() && wrong.empty(); ++k) {
      const size_t from = k * kPiece;
      const size_t n = std::min<size_t>(kPiece, data.size() - from);
      const bool isHeld = k < at.size() && at[k] >= 0 && at[k] + kPiece <= onMedium;
      if (isHeld) {
        ++held;
        heldAfterLack += lacked;
        if (got.size() < from + n || got.compare(from, n, data, from, n) != 0)
          wrong = "piece " + std::to_string(k) + " (at " + std::to_string(at[k]) + ", the cut at " +
                  std::to_string(cut) + ") is not the file's; " + std::to_string(got.size()) + " bytes saved";
      } else {
        lacked |= k < at.size() && at[k] >= 0;
        for (size_t i = from; i < std::min(got.size(), from + n) && wrong.empty(); ++i)
          if (got[i] != data[i] && got[i] != '\0') wrong = "byte " + std::to_string(i) + " is neither its own nor zero";
      }
    }
    EXPECT_EQ(wrong, "");
    EXPECT_GT(heldAfterLack, 0u) << "the cut leaves no piece before it after one past it";
    // No other file passes for whole with bytes not its own; each kept
    // incomplete is an error of the save.
    int incomplete = 0;
    for (const auto& [name, bytesSaved] : part.files) {
      if (name.size() > 11 && name.compare(name.size() - 11, 11, ".incomplete") == 0) {
        ++incomplete;
        continue;
      }
      const auto it = whole.files.find(name);
      EXPECT_TRUE(it != whole.files.end() && it->second == bytesSaved)
          << name << " is saved under its name, not whole: " << bytesSaved.size() << " bytes, "
          << (it == whole.files.end() ? std::string("not in the uncut save")
                                      : std::to_string(it->second.size()) + " in the uncut save")
          << "; the cut at " << cut << "\n"
          << part.log;
    }
    EXPECT_GE(part.errors, incomplete) << part.log;
  }
}

// Each row in a folder of its own below folder, with every reader registered.
inline void checkRows(const std::vector<Row>& rows, const std::string& folder) {
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    registerAllReaders();
    InitItemStatusNames();
    // The writer is asked up to three times for a file whose pieces lie out of order.
    for (int attempt = 1;; ++attempt) {
      bool unlaid = false;
      checkRow(rows[i], folder + "/" + std::to_string(i), attempt < 3 ? &unlaid : nullptr);
      if (!unlaid) break;
      std::printf("%s: the writer laid the file's pieces in order; made again\n", rows[i].name.c_str());
    }
    ReleaseItemStatusNames();
  }
}

}  // namespace enginetest::cutfrag
