// Shared pieces of the fuzz targets: a quiet logger that still formats every
// line, a scratch folder of the process in memory (/dev/shm) for the readers
// that open files, a set of named files packed into one input, and the check
// that ends a run with a report when an invariant is broken.
//
// Every target defines LLVMFuzzerTestOneInput; libFuzzer drives it when the
// targets are built with clang and VANTREL_FUZZ, and replaymain.cpp feeds it
// the stored inputs in the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A broken invariant: the message goes to stderr and the run aborts, so the
// fuzzer keeps the input and the replay counts it as a failure.
#define FUZZ_CHECK(cond, ...)                                       \
  do {                                                              \
    if (!(cond)) ::vantrel::fuzz::fail(__FILE__, __LINE__, #cond, __VA_ARGS__); \
  } while (0)

namespace vantrel::fuzz {

[[noreturn]] void fail(const char* file, int line, const char* cond, const char* what);

// Installs a logger that formats the lines of INFO and up and drops them (or
// every line, DEBUG included, after formatDebugLines), sets TZ=UTC and the
// time-zone bias, and points HOME, the XDG folders and TMPDIR into a folder
// of the process in memory. Once per process; each target calls it first.
void init();
// DEBUG lines formatted too: the replay of the stored inputs does it; the
// fuzzer leaves them out, as the program does at its usual level, since
// formatting them took a fifth of a scan target's time. Before init.
void formatDebugLines(bool on);

// The folders of a process in memory: under /dev/shm (TMPDIR when /dev/shm is
// missing), "vantrel-fuzz-<pid>" and "vantrel-fuzz-<pid>-env"; removed when
// the process ends normally (the replay removes those of a crashed child).
std::string processFolder(int pid, const char* kind);
void removeProcessFolders(int pid);

// The scratch folder of this process, emptied at each call: one run's files
// never meet the next run's.
const std::string& freshScratch();
// Removes a folder tree (never following symbolic links).
void removeTree(const std::string& folder);
void writeFile(const std::string& path, const uint8_t* data, size_t size);
void writeFile(const std::string& path, const std::string& data);

// Named files packed into one input: records of a name length (1 byte), the
// name, a size (u32 little-endian) and that many bytes, until the input
// ends. A record cut short takes what is there. Names are made plain file
// names (no "/", not "." or ".."), so every file lands in the scratch folder.
struct PackedFile {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<PackedFile> unpackFiles(const uint8_t* data, size_t size, size_t maxFiles);

// The section and key of every "key=value" line of an ini text (at most
// 4096), in order, as a reader would ask for them; keys before the first
// section header belong to firstSection.
std::vector<std::pair<std::string, std::string>> iniKeys(const std::string& text, const std::string& firstSection);
// Makes folder the first place the resource lookup searches
// (<PROGRAM>_DEV_PATH of this executable); answers the program's name.
std::string useResourceFolder(const std::string& folder);

// Entries (files, folders, links) below a folder, counted without following links.
struct TreeCount {
  int64_t files = 0;
  int64_t folders = 0;
  int64_t links = 0;
  int64_t bytes = 0;
  int64_t others = 0;
};
TreeCount countTree(const std::string& folder);
// The names in a folder, "." and ".." left out.
std::vector<std::string> folderNames(const std::string& folder);

}  // namespace vantrel::fuzz

namespace vantrel::fuzz {
// What the runs of a process found, kept only when asked for: the check that
// an input gives the same alone as after others (replaymain --isolation)
// compares it. The targets keep an engine and buffers from one input to the
// next; nothing of one input may show in the next one's result.
void keepOutcome(bool on);
bool outcomeKept();
void noteOutcome(const std::string& text);
// The outcome noted since the last call.
std::string takeOutcome();
}  // namespace vantrel::fuzz

namespace vantrel {
class TDisk;
class TDiskManager;
}  // namespace vantrel

namespace vantrel::fuzz {
// Reads a disk the way views and scans do, bounded whatever size it claims:
// its first and last blocks, blocks spread over the whole, a multi-block
// read and one past the end (which must fail). Then the same for each of its
// partitions.
void readSample(TDisk* disk);
// readSample for every disk the manager lists.
void readSampleAll(TDiskManager& manager);
}  // namespace vantrel::fuzz

namespace vantrel {
class TVolumeItem;
}

namespace vantrel::fuzz {
// Lists every folder below item (at most maxDepth levels, maxItems items in
// all) and reads every file: whole up to readCap bytes, in pieces, and at
// its end. A read never answers more than it was asked for.
struct WalkStats {
  int64_t items = 0;
  int64_t folders = 0;
  int64_t bytesRead = 0;
};
void walkAndRead(TVolumeItem* item, WalkStats& stats, int depth = 0);

// Saves the tree below root into a fresh destination folder of the scratch
// folder, as a user who ticks it does: yes to every overwrite, cancel on a
// full disk, cancelled past byteBudget bytes or when cancel (asked with the
// destination at every check) says so. Then nothing may lie beside the
// destination and nothing in it may be a link or a special file. Answers
// what the destination holds.
TreeCount saveTreeChecked(TVolumeItem* root, int64_t byteBudget,
                          const std::function<bool(const std::string& dest)>& cancel);
}  // namespace vantrel::fuzz

namespace vantrel {
class TDisk;
class TVolume;
}

namespace vantrel::fuzz {
// What a mount target does with a volume that mounted: its properties
// dumped, every file read (walkAndRead), then the tree saved as
// saveTreeChecked does, within 32 MiB and maxChecks cancel checks (a folder
// reached on several paths can make the tree far larger than the image).
void walkDumpAndSave(TVolume& volume, int64_t maxChecks);
// The whole of a mount target: the input read as a disk, the volume that
// makeVolume builds on it mounted with its deleted names, and, when it
// mounts with a root, walkDumpAndSave.
void mountWalkDumpAndSave(const uint8_t* data, size_t size,
                          const std::function<std::unique_ptr<TVolume>(TDisk*)>& makeVolume, int64_t maxChecks);
}  // namespace vantrel::fuzz

namespace vantrel::fuzz {
// Saves the whole tree below root, as a user who ticks the root does: first
// the overall-size walk, then the save into a destination folder of a fresh
// scratch folder. Each saved file or folder stands for something the volume
// holds, so neither the walk nor the save may meet more than maxEntries of
// them; nothing may land outside the destination, and nothing saved is a
// link or a special file.
void saveWholeTree(TVolumeItem* root, int64_t maxEntries);
}  // namespace vantrel::fuzz
