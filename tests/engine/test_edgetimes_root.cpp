// File times at the edges, volume by volume: what the file list shows of each
// file (its modification and access times, as the views read them) and what
// the save writes (the saved file's mtime and atime to the nanosecond),
// against what the writer's own driver reads back from the volume
// (tests/fixtures/edge_times.sh: ext4 of both inode sizes, XFS v4, JFS, NTFS,
// ISO 9660, FAT16 and exFAT): before 1970, around 2038-01-19 03:14:07,
// 2106-02-07 06:28:15 (the end of what the views show), past it, fractions of
// a second, NTFS's 1601 and 30828, FAT's 1980 and 2107. Each volume is read
// in UTC, in America/New_York and in Asia/Kolkata: a time kept in UTC must
// not move with the zone. Needs root (the writers' loop and FUSE mounts).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "foundation/datetime.h"
#include "tests/common/fixturecache.h"
#include "tests/common/utcenvironment.h"
#include "tsksavetestutil.h"

namespace enginetest {
namespace {

using vantrel::testing::TimeZoneScope;

struct Instant {
  int64_t seconds = 0;
  long nanoseconds = 0;
  bool operator==(const Instant& o) const { return seconds == o.seconds && nanoseconds == o.nanoseconds; }
};
std::string text(const Instant& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.seconds), t.nanoseconds);
  return buf;
}
Instant instantOf(const timespec& ts) { return {static_cast<int64_t>(ts.tv_sec), ts.tv_nsec}; }

// What the program shows of a file and what its save wrote.
struct Seen {
  int32_t modified = 0;
  int32_t accessed = 0;
  bool saved = false;
  Instant savedModified;
  Instant savedAccessed;
};

// The files at the volume's top as the file list shows them, all saved into
// out as the user saves them.
std::map<std::string, Seen> showAndSave(const std::string& image, const std::string& out) {
  std::map<std::string, Seen> seen;
  {
    QuietEngine quiet;
    TRecovery& engine = quiet.engine;
    TDisk* disk = quiet.manager.addImageDisk(image, true, false);
    if (!disk || !engine.setDisk(disk)) return seen;
    engine.openDiskAsVolume(true, true);
    TVolumeItem* root = engine.getRootItem();
    if (root) {
      if (root->needsChildren()) root->addChildren(0);
      TVolumeItemList list;
      for (uint32_t i = 0; i < root->children.count(); ++i) {
        TVolumeItem* item = root->children.get(i);
        if (item->isContainer() || item->getName().empty() || item->getName()[0] == '$') continue;
        Seen& s = seen[item->getName()];
        s.modified = item->getModifiedTime();
        s.accessed = item->getAccessTime();
        list.push(item);
      }
      std::filesystem::create_directories(out);
      engine.FSavePath = out;
      engine.doSave(list);
    }
    engine.setDisk(nullptr);
  }
  for (auto& [name, s] : seen) {
    struct stat st {};
    if (::stat((out + "/" + tsksave::savedName(name)).c_str(), &st) != 0) continue;
    s.saved = true;
    s.savedModified = instantOf(st.st_mtim);
    s.savedAccessed = instantOf(st.st_atim);
  }
  return seen;
}

// The instant as the save's destination keeps it (it clamps what lies
// outside its range: ext4 1901-12-13 to 2446-05-10), found by giving it to a
// file there.
Instant destinationKeeps(const std::string& folder, const Instant& t) {
  const std::string probe = folder + "/.probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return {};
  const timespec times[2] = {{static_cast<time_t>(t.seconds), t.nanoseconds},
                             {static_cast<time_t>(t.seconds), t.nanoseconds}};
  struct stat st {};
  const bool ok = ::futimens(fd, times) == 0 && ::fstat(fd, &st) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok ? instantOf(st.st_mtim) : Instant{};
}

// <image>.times: what the writer's driver reads back.
struct Truth {
  Instant modified;
  Instant accessed;
};
std::map<std::string, Truth> truthOf(const std::string& file) {
  std::map<std::string, Truth> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cells(line);
    std::string name;
    Truth t;
    if (cells >> name >> t.modified.seconds >> t.modified.nanoseconds >> t.accessed.seconds >> t.accessed.nanoseconds)
      out[name] = t;
  }
  return out;
}

const char* const kZones[] = {"UTC", "America/New_York", "Asia/Kolkata"};

class EdgeTimes : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the writers need root (loop and FUSE mounts)";
    registerAllReaders();
    InitItemStatusNames();
    const auto& built = vantrel::testing::scriptFixturesOnce("edge_times.sh", "edge_times");
    ASSERT_FALSE(built.dir.empty()) << built.failure;
    dir = built.dir;
  }
  void TearDown() override {
    ReleaseItemStatusNames();
    EngineTest::TearDown();
  }
  std::string dir;
  int runs = 0;
  std::string nextFolder() { return folder + "/" + std::to_string(runs++); }
};

// Volumes that keep UTC instants, against their writer's driver. keepsAll:
// the save writes every time the volume holds (the reader keeps it whole);
// otherwise a time the views cannot show (before 1970, past 2106) is none,
// and the saved file keeps the time of the save there. shownAccess: the
// views show an access time of its own.
struct UtcCase {
  const char* image;
  const char* times;
  bool keepsAll;
  bool shownAccess;
};

void PrintTo(const UtcCase& c, std::ostream* os) { *os << c.image; }

class EdgeTimesUtc : public EdgeTimes, public ::testing::WithParamInterface<UtcCase> {};

TEST_P(EdgeTimesUtc, ShownAndSavedAsTheWriterReadsThem) {
  const UtcCase& c = GetParam();
  // The kernel-written volumes need the shared make-image tool and QEMU.
  if (!std::filesystem::exists(dir + "/" + c.image)) GTEST_SKIP() << c.image << " was not made (no make-image here)";
  const std::map<std::string, Truth> truth = truthOf(dir + "/" + c.times);
  ASSERT_GE(truth.size(), 5u);
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeZoneScope tz(zone);
    const std::string out = nextFolder();
    const int64_t saveStart = std::time(nullptr);
    const std::map<std::string, Seen> seen = showAndSave(dir + "/" + c.image, out);
    for (const auto& [name, t] : truth) {
      SCOPED_TRACE(name);
      const auto it = seen.find(name);
      ASSERT_NE(it, seen.end());
      const Seen& s = it->second;
      // The views show unsigned 32-bit seconds: none before 1970 or past 2106.
      EXPECT_EQ(static_cast<uint32_t>(s.modified), static_cast<uint32_t>(UnixTimeForView(t.modified.seconds)));
      if (c.shownAccess)
        EXPECT_EQ(static_cast<uint32_t>(s.accessed), static_cast<uint32_t>(UnixTimeForView(t.accessed.seconds)));
      ASSERT_TRUE(s.saved);
      for (const auto& [what, stored, saved] : {std::tuple{"mtime", t.modified, s.savedModified},
                                                std::tuple{"atime", t.accessed, s.savedAccessed}}) {
        if (c.keepsAll || UnixTimeForView(stored.seconds) != 0)
          EXPECT_EQ(text(saved), text(destinationKeeps(out, stored))) << what;
        else
          EXPECT_GE(saved.seconds, saveStart) << what << ": a time the reader has none of dates the save";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, EdgeTimesUtc,
    ::testing::Values(UtcCase{"ext4.img", "ext4.img.times", true, true},
                      UtcCase{"ext4-128.img", "ext4-128.img.times", true, true},
                      UtcCase{"ntfs.img", "ntfs.times", true, true},
                      UtcCase{"xfs4.img", "xfs4.img.times", true, true},
                      UtcCase{"jfs.img", "jfs.img.times", true, true},
                      UtcCase{"joliet.iso", "joliet.iso.times", false, false}),
    [](const auto& info) {
      std::string name = info.param.image;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// FAT keeps local time (the program reads it with the zone of its start),
// exFAT UTC stamps (offset field 0x80 from exfat-fuse). Both hold dates to
// 2107, past what the views show: those show none, and the saved file keeps
// the time of the save rather than 1970. Every other time is saved as shown.
TEST_F(EdgeTimes, FatFamilySavesWhatItShows) {
  std::map<std::string, int32_t> exfatInUtc;
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    TimeZoneScope tz(zone);
    for (const char* image : {"fat16.img", "exfat.img"}) {
      SCOPED_TRACE(image);
      const std::string out = nextFolder();
      const int64_t saveStart = std::time(nullptr);
      const std::map<std::string, Seen> seen = showAndSave(dir + "/" + image, out);
      ASSERT_EQ(seen.size(), 5u);
      for (const auto& [name, s] : seen) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(s.saved);
        for (const auto& [what, shown, saved] : {std::tuple{"mtime", s.modified, s.savedModified},
                                                 std::tuple{"atime", s.accessed, s.savedAccessed}}) {
          if (shown != 0)
            EXPECT_EQ(text(saved), text({static_cast<uint32_t>(shown), 0})) << what;
          else
            EXPECT_GE(saved.seconds, saveStart) << what << ": a time the reader has none of dates the save";
        }
      }
      ASSERT_TRUE(seen.count("f2107.txt"));
      EXPECT_EQ(seen.at("f2107.txt").modified, 0);
      if (std::string(image) == "fat16.img") {
        // Local midnight of 1980-01-01, the first FAT date, wherever the program runs.
        EXPECT_EQ(static_cast<uint32_t>(seen.at("f1980.txt").modified),
                  static_cast<uint32_t>(315532800 + TimeZoneBias() * 60));
      } else {
        for (const auto& [name, s] : seen) {
          auto [at, fresh] = exfatInUtc.try_emplace(name, s.modified);
          EXPECT_EQ(s.modified, at->second) << name << ": a UTC stamp moved with the zone";
        }
      }
    }
  }
  EXPECT_EQ(static_cast<uint32_t>(exfatInUtc.at("f2038.txt")), 2147483648u);
}

}  // namespace
}  // namespace enginetest
